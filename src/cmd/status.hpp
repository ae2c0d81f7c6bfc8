// The status dashboard: how much the account has of everything, counted on
// the client from the engine's lists, and a word on the health of each part.
#pragma once

#include <chrono>
#include <functional>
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

// Each list the dashboard reads is counted as its answer arrives, one record
// at a time, and let go of: a tally is given the texts (as Str shows them) of
// the fields it reads, in the order of its keys(), and keeps only counts,
// sums and the names the dashboard lists. Made from a list read whole, a
// tally counts it the same way.

// The stacks ("/systems").
struct stackTally {
  static const std::vector<std::string>& keys();
  stackTally() = default;
  stackTally(const std::vector<api::Record>& recs);  // NOLINT: a list read whole
  void add(const std::string_view* t);
  long long stacks = 0, running = 0;
};

// The VMs ("/servers"): their cards and the updates they wait for.
struct vmTally {
  static const std::vector<std::string>& keys();
  vmTally() = default;
  vmTally(const std::vector<api::Record>& recs);  // NOLINT: a list read whole
  void add(const std::string_view* t);
  long long total = 0, alone = 0, running = 0;
  double vcpus = 0, memory = 0;  // of the running ones
  long long scanned = 0, updates = 0, security = 0;
  std::vector<std::string> fixes, restart;  // names: security fixes waiting, restart needed
};

// The nodes ("/nodes").
struct nodeTally {
  static const std::vector<std::string>& keys();
  nodeTally() = default;
  nodeTally(const std::vector<api::Record>& recs);  // NOLINT: a list read whole
  void add(const std::string_view* t);
  long long total = 0, up = 0, cores = 0;
  double memfree = 0, memtotal = 0;  // KB, of the running ones
};

// The images ("/images"): the storage of the account's own, and the backups
// of all. The backups are judged at `now`.
struct imageTally {
  static const std::vector<std::string>& keys();
  explicit imageTally(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  imageTally(const std::vector<api::Record>& recs,  // NOLINT: a list read whole
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  void add(const std::string_view* t);
  long long own = 0;
  double real = 0, virt = 0;  // bytes, of the own ones
  backupTally backups;
};

// The networks ("/networks"): the account's own.
struct networkTally {
  static const std::vector<std::string>& keys();
  networkTally() = default;
  networkTally(const std::vector<api::Record>& recs);  // NOLINT: a list read whole
  void add(const std::string_view* t);
  long long own = 0, up = 0, external = 0;
};

// The monitors ("/monitors").
struct monitorTally {
  static const std::vector<std::string>& keys();
  monitorTally() = default;
  monitorTally(const std::vector<api::Record>& recs);  // NOLINT: a list read whole
  void add(const std::string_view* t);
  long long total = 0, enabled = 0, passing = 0, failing = 0;
  std::vector<std::string> unacked, known;  // failing ones, named "where - what"
};

// The accounts ("/users/listids"): the first one's privileges.
struct accountTally {
  static const std::vector<std::string>& keys();
  accountTally() = default;
  accountTally(const std::vector<api::Record>& recs);  // NOLINT: a list read whole
  void add(const std::string_view* t);
  bool any = false;
  std::string privileges;
};

// Everything gathered before counting.
struct statusData {
  stackTally systems;
  vmTally vms;
  imageTally images;
  networkTally networks;
  monitorTally monitors;
  nodeTally nodes;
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
// The same, from the field's text as Str shows it.
double readingOf(std::string_view text);
// A whole number from a floating-point one, cut toward zero; not finite or
// out of range is clamped (NaN is 0), never cast as it is.
long long whole(double v);

// The six lists at once, each counted as it arrives, then the engine's
// health and, for an administrator, the nodes. Backups are judged at `now`.
Result<statusData> gather(const ContextPtr& ctx, api::Client& c,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Reads the list at `path` as its answer arrives, handing each record's
// texts of `keys` to `add` and letting the answer go as it is read. An
// answer the one pass does not take in (another shape, a second "items"
// list, a malformed answer) is read by the general reader instead, after
// `restart`: the same records and the same errors as reading it whole.
Error countList(const ContextPtr& ctx, api::Client& c, std::string_view path, const std::vector<std::string>& keys,
                const std::function<void(const std::string_view*)>& add, const std::function<void()>& restart);
// Reads the engine's health answer: its "vms" and "nodes" sections.
void readHealth(std::string_view answer, statusData& d);
statusReport takeStock(const statusData& d);
statusHealth monitorHealth(const monitorTally& monitors);
statusHealth updateHealth(const vmTally& vms);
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
