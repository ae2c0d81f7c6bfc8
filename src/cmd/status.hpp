// The status dashboard: how much the account has of everything, counted on
// the client from the engine's lists, and a word on the health of each part.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "cmd/backups.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::cmd {

// One counted line of the dashboard (also its JSON form).
struct statusCard {
  std::string Name;
  std::string Value;
  std::vector<std::string> Notes;
};
void to_json(nlohmann::json& j, const statusCard& c);

// Everything gathered before counting.
struct statusData {
  std::vector<api::Record> systems, vms, images, networks, monitors, nodes;
  bool admin = false;
  // The engine's own verdicts on VMs and nodes, when it gave them.
  std::optional<statusHealth> healthVMs, healthNodes;
};

// The cards and the health lines of one dashboard.
struct statusReport {
  std::vector<statusCard> Cards;
  std::vector<statusHealth> Health;
};

// A number of a record's field that is safe to count with: 0 when missing,
// not a number or not finite.
double reading(const api::Record& rec, std::string_view field);
// A whole number from a floating-point one, cut toward zero; not finite or
// out of range is clamped (NaN is 0), never cast as it is.
long long whole(double v);

// The six lists at once, then the engine's health and, for an administrator,
// the nodes.
Result<statusData> gather(const ContextPtr& ctx, api::Client& c);
// Reads the engine's health answer: its "vms" and "nodes" sections.
void readHealth(std::string_view answer, statusData& d);
statusReport takeStock(const statusData& d,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
statusHealth monitorHealth(const std::vector<api::Record>& monitors);
statusHealth updateHealth(const std::vector<api::Record>& vms);
// The text form of the dashboard, styled or plain.
std::string statusText(const statusReport& r, bool styledLayout);
// Writes the text form to standard output.
Error printStatus(const statusReport& r);
// The error of --check: the "bad" lines, or none.
Error checkHealth(const std::vector<statusHealth>& health);

std::string plural(long long n, std::string_view one, std::string_view many);
std::string runningOf(long long total, long long up, std::string_view word);
std::string bytesOr(std::string_view fallback, double bytes);
std::string levelPaint(std::string_view level, std::string_view word);
std::string pad(std::string_view text, size_t width);

}  // namespace vorn::cmd
