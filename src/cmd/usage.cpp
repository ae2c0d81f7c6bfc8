// `usage`: what an account uses of each kind of resource, beside its quota.
#include "cmd/usage.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>

#include "api/query.hpp"
#include "cmd/commands.hpp"
#include "cmd/month.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/naming.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/json_out.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/table.hpp"

namespace vorn::cmd {

using api::Str;

// Turns a JSON number into plain decimal text; anything else, and a float that is not finite,
// gives empty text, which printUsage reads as no value. For example 3.0 gives "3" and 0.25 gives
// "0.25".
std::string number(const nlohmann::json& value) {
  // Unsigned first: an unsigned number counts as an integer too.
  if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (!value.is_number_float()) return "";
  double d = value.get<double>();
  if (!std::isfinite(d)) return "";
  // Zero is handled apart because -0.0 would print as "-0", and printUsage compares a quota with
  // exactly "0".
  if (d == 0) return "0";
  // Fixed notation without a precision: the shortest text that reads back
  // as the same number.
  char buf[400];
  // The buffer covers the extremes: the largest double takes 309 digits in fixed notation, and the
  // smallest ones stay under 330 characters.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

namespace {

const char* kUsageLong =
    "Shows what is in use now - or, with --month, the average over a month - beside\n"
    "what the account may use. --of narrows it to one stack or VM. --csv gives each\n"
    "month of a year so far, as a spreadsheet.\n"
    "\n"
    "Examples:\n"
    "  vorn usage\n"
    "  vorn usage --month 2026-09\n"
    "  vorn usage --of shop\n"
    "  vorn usage --csv > usage.csv";

// The rows of the report: the answer's key and its label.
const std::pair<const char*, const char*> kRows[] = {
    {"vcpus", "vCPUs"},
    {"memory", "Memory"},
    {"shared_storage", "Storage"},
    {"node_storage", "Node storage"},
    {"backup_storage", "Backup storage"},
    {"external_ips", "External addresses"},
    {"network_traffic_in", "Traffic in"},
    {"network_traffic_out", "Traffic out"},
    {"vgpus", "vGPUs"},
    {"vmemory", "GPU memory"},
};

// The flags of `usage`, owned by the command.
struct usageOptions {
  // Empty text means the flag was not given.
  std::string month, of, user;
  bool csv = false;
  long long year = 0;
};

// The present year and month (1 to 12) in local time.
std::pair<long long, int> today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900LL, tm.tm_mon + 1};
}

// An empty amount stays empty, without a lone unit, so the caller can still tell that there is no
// value.
std::string withUnit(std::string amount, const std::string& unit) {
  if (!amount.empty() && !unit.empty()) amount += " " + unit;
  return amount;
}

Error printUsage(const std::string& answer, bool average) {
  api::json doc = ParseOrDiscard(answer);
  if (doc.is_discarded()) return Error::New("the engine's answer is not JSON");
  if (!doc.is_object()) return Error::New("the engine's answer is not an object");
  Table t({"", average ? "AVERAGE" : "IN USE", "QUOTA"});
  for (const auto& [key, label] : kRows) {
    auto it = doc.find(key);
    // A kind the engine leaves out gets no row, and keys outside kRows are not shown; the order is
    // that of kRows, not of the answer.
    if (it == doc.end()) continue;
    if (!it->is_object()) return Error::Format("the engine's answer for {} is not an object", key);
    const api::json& row = *it;
    std::string unit;
    if (auto u = row.find("unit"); u != row.end() && u->is_string()) unit = u->get<std::string>();
    std::string amount = row.contains("quantity") ? number(row["quantity"]) : "";
    std::string quota = row.contains("quota") ? number(row["quota"]) : "";
    // A missing or non-numeric quota shows "-", zero shows "no limit", and 8 with the unit "GB"
    // shows "8 GB". The tests come before the unit is added, since "0 GB" would not equal "0".
    if (quota.empty()) {
      quota = "-";
    } else if (quota == "0") {
      quota = "no limit";
    } else {
      quota = withUnit(quota, unit);
    }
    t.Row({label, dash(withUnit(amount, unit)), quota});
  }
  return t.Flush();
}

Error runUsage(cli::Command& cmd, const usageOptions& o) {
  // Checked before the first request, and the digit arithmetic further down relies on it. With
  // --csv the month is not used, so it is not checked either.
  if (!o.csv && !o.month.empty()) {
    if (!isMonth(o.month)) return Error::New(kBadMonth);
  }
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  std::string account = o.user;
  // Without --user the account is the signed-in one, which costs a request to learn its id.
  if (account.empty()) {
    VORN_ASSIGN(Record self, me(ctx, c));
    account = Str(self, "id");
  }
  std::map<std::string, std::string> query;
  if (!o.of.empty()) {
    VORN_ASSIGN(target t, findTarget(cmd, c, o.of));
    query["uuid"] = t.uuid;
  }
  std::string path = "/users/" + esc(account) + "/usage";
  if (o.csv) {
    auto [year, month] = today();
    long long asked = o.year == 0 ? year : o.year;
    query["year"] = std::to_string(asked);
    // The present year stops at the present month, another year runs to December: asked in
    // September 2026, 2026 ends at 9 and 2025 at 12.
    query["endmonth"] = asked == year ? std::to_string(month) : "12";
    VORN_ASSIGN(std::string body, c.Get(ctx, path + "/csv?" + api::EncodeQuery(query)));
    // Made visible only on a terminal; redirected output gets the body as it came, so a saved file
    // holds the engine's CSV unchanged.
    out(stdoutIsTTY() ? visibleLines(body) : body);
    return {};
  }
  if (!o.month.empty()) {
    query["year"] = o.month.substr(0, 4);
    // "2026-09" gives 0 * 10 + 9, so the month is sent as 9, without the leading zero.
    query["month"] = std::to_string((o.month[5] - '0') * 10 + (o.month[6] - '0'));
    path += "/avg";
  }
  if (!query.empty()) path += "?" + api::EncodeQuery(query);
  VORN_ASSIGN(std::string answer, c.Get(ctx, path));
  if (jsonOutput()) return printRawJSON(answer);
  return printUsage(answer, !o.month.empty());
}

}  // namespace

void addUsageCommand(cli::Command& root) {
  // Shared with the Run function, whose copy keeps the flags' storage alive for as long as the
  // command can be run.
  auto o = std::make_shared<usageOptions>();
  cli::Command* usage = root.Add("usage", "What your account uses, against its quotas");
  usage->Long = kUsageLong;
  usage->Args = cli::NoArgs();
  usage->String(&o->month, "month", "", "", "the average over this month (2026-09) rather than what is in use now");
  usage->String(&o->of, "of", "", "", "only this stack or VM").complete =
      [](cli::Command& cmd, const std::string& word) { return completeTarget(cmd, {}, word); };
  usage->String(&o->user, "user", "", "", "another account's usage (administrators)").complete =
      [](cli::Command& cmd, const std::string& word) { return usersRow->complete(cmd, {}, word); };
  usage->Bool(&o->csv, "csv", "", "each month of the year so far, as CSV");
  usage->Int(&o->year, "year", "", 0, "with --csv: which year (this one if left out)");
  usage->Run = [o](cli::Command& cmd, const std::vector<std::string>&) { return runUsage(cmd, *o); };
}

}  // namespace vorn::cmd
