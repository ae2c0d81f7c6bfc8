// How busy a VM, a stack or the engine has been: the engine's readings
// summed up (now, average, peak) and drawn as one-line charts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/error.hpp"
#include "ui/table.hpp"

namespace vorn::cmd {

// The periods --range takes, in order, and the default.
extern const std::vector<std::string> kPeriods;
inline constexpr std::string_view kDefaultPeriod = "20m";

// A chart of block characters, never wider than `width` (when above 0).
std::string sparkline(const std::vector<double>& values, int width);
// Bytes per second: "1.5 KB/s", "0 B/s".
std::string rate(double bytesPerSecond);
// Bytes: "1.5 KB", "0 B".
std::string size(double bytes);

// The values of one series as the engine gives it for itself: the second
// element of each [time, value] point. Values that are not finite count 0.
std::vector<double> pointValues(const api::json& points);
// The series of several VMs added index by index, as long as the longest.
std::vector<double> sumByPosition(const std::vector<std::vector<double>>& series);
// The heading line (with its line end) of a stack's or VM's answer.
std::string vmsHeading(std::string_view name, const api::json& answer);
// The heading line (with its line end) of the engine's answer.
std::string engineHeading(std::string_view name, const api::json& answer);
// The table of one answer: a row per measure, the period in the last head.
Table metricsTable(const api::json& answer, bool engine, std::string_view period);

}  // namespace vorn::cmd
