// Numbers from the engine as people read them: sizes, times, spans, flags.
// Each gives "" for a value it cannot read.
#pragma once

#include <string>
#include <string_view>

namespace vorn::cmd {

// A count of bytes as "512 B", "1.5 KB", "3.2 GB".
std::string humanBytes(std::string_view v);
// A count of kilobytes, as humanBytes shows it.
std::string humanKB(std::string_view v);
// Seconds since 1970 as a local "YYYY-MM-DD hh:mm".
std::string when(std::string_view v);
// A number of seconds as "45s", "12m", "3h 5m" or "2d 4h".
std::string span(std::string_view v);
// Megabytes: the number and " MB".
std::string mb(std::string_view v);
// "yes" for 1, yes or true (any case), "no" for anything else.
std::string yesNo(std::string_view v);
// "used of total" in kilobytes, as humanKB shows them.
std::string ofTotal(std::string_view used, std::string_view total);

}  // namespace vorn::cmd
