// A month as typed on the command line: "2026-09".
#pragma once

#include <string_view>

namespace vorn::cmd {

// The message of a month that does not read as one.
extern const char* const kBadMonth;

// Four digits, a hyphen, and a month from 01 to 12.
bool isMonth(std::string_view s);

}  // namespace vorn::cmd
