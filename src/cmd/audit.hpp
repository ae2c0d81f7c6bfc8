// The audit log: who changed what on the engine, and clearing it.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace vorn::cmd {

// The seconds a period such as 30m, 24h, 7d or 4w means (blanks around it
// and the unit's case do not matter). A period whose seconds do not fit a
// 64-bit integer is refused like any other malformed one.
Result<long long> sinceSeconds(std::string_view text);

}  // namespace vorn::cmd
