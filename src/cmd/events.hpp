// The engine's activity as it happens: one printed line per event.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "api/client.hpp"

namespace vorn::cmd {

// The line printed for one event, at the local time `at`.
std::string eventLine(std::string_view name, const api::Record& rec, std::time_t at, bool styledLayout);
// The same, now, styled as standard output allows.
std::string eventLine(std::string_view name, const api::Record& rec);

}  // namespace vorn::cmd
