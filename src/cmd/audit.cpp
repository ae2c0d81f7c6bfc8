// `audit` lists the engine's record of changes; `audit clear` removes rows.
#include "cmd/audit.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <memory>

#include "api/query.hpp"
#include "cmd/commands.hpp"
#include "core/text.hpp"
#include "resource/naming.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/json_out.hpp"
#include "ui/prompt.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/table.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

using api::Str;

// Reads the engine's record of changes as a filtered table and clears it, wholly or up to an age.
// A period such as 24h is turned into seconds here and then, by the listing and the clearing
// alike, subtracted from the present time to give the absolute moment the engine is sent. Listing
// builds a query from the flags that were set, then prints either the raw answer or rows put into
// words by the small helpers. Clearing settles its range first and asks for confirmation before it
// deletes.
Result<long long> sinceSeconds(std::string_view text) {
  auto refuse = [&] { return Error::Format("{} is not a period - say 30m, 24h, 7d or 4w", Quote(text)); };
  std::string p = ToLower(Trim(text));
  // At least one digit and a unit letter are needed, so a lone h or an empty text is refused.
  if (p.size() < 2) return refuse();
  long long unit = 0;
  switch (p.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 604800; break;
    default: return refuse();
  }
  long long n = 0;
  // Goes over everything but the unit letter. For 30m, n becomes 3 and then 30, and times 60 that
  // makes 1800 seconds.
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    char c = p[i];
    if (c < '0' || c > '9') return refuse();
    // Each step is checked, so a very long number is refused instead of wrapping into a wrong
    // period.
    if (__builtin_mul_overflow(n, 10LL, &n) || __builtin_add_overflow(n, static_cast<long long>(c - '0'), &n)) {
      return refuse();
    }
  }
  long long seconds = 0;
  // The digits may fit while the product does not, hence a second check for the unit.
  if (__builtin_mul_overflow(n, unit, &seconds)) return refuse();
  return seconds;
}

namespace {

const char* kAuditLong =
    "Lists the changes made on the engine, newest first: who made them, from where,\n"
    "what was done to what, and how it went. An administrator sees everyone's; anyone\n"
    "else what they did, or what was done as them. Reads are not recorded.\n"
    "\n"
    "--what is servers, systems, images, networks, nodes, users, monitors, registry,\n"
    "engine or auth (sign-in); --from is ui, cli, vm, engine or node.";

const char* kClearLong =
    "Removes every row from the audit log - or, with --older-than, the rows older than\n"
    "that - for everyone. Only an administrator may, and only where Engine settings\n"
    "let the log be cleared at all. That it was cleared, and by whom, is recorded.";

// The flags of `audit`, owned by the command.
struct auditOptions {
  // Empty text means no filter; runAudit leaves such a field out of the query.
  std::string since, user, as, on, what, from, search;
  bool failed = false;
  long long limit = 50;
};

// Seconds since the epoch by this machine's clock, so the moments sent to the engine depend on
// that clock being right.
long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string sourceName(const std::string& source) {
  static const std::map<std::string, std::string> names{
      {"ui", "web UI"}, {"cli", "CLI"}, {"vm", "a VM"}, {"engine", "engine"}, {"node", "node"}};
  auto it = names.find(source);
  // A source that is not in the table is shown as it came, not hidden.
  return it == names.end() ? source : it->second;
}

// User ann with account bob gives "ann as bob", and ann for both gives just ann. With neither, a
// row whose source is engine is put down to the engine.
std::string who(const Record& row) {
  std::string user = Str(row, "user"), account = Str(row, "account");
  std::string w = Trim(user).empty() ? account : user;
  if (!user.empty() && !account.empty() && user != account) w += " as " + account;
  if (w.empty() && Str(row, "source") == "engine") w = "the engine";
  return w;
}

std::string result(const Record& row) {
  // Only the value true counts as success; a missing or different value shows as failed. With a
  // message it reads, for example, "failed: no such VM".
  std::string r = Str(row, "ok") == "true" ? "ok" : "failed";
  std::string m = Str(row, "message");
  if (!m.empty()) r += ": " + m;
  return r;
}

Error runAudit(cli::Command& cmd, const auditOptions& o) {
  std::map<std::string, std::string> query;
  if (!o.since.empty()) {
    VORN_ASSIGN(long long seconds, sinceSeconds(o.since));
    // With a present time of 1000000 and a period of 24h, the query carries 1000000 - 86400 =
    // 913600.
    query["since"] = std::to_string(nowSeconds() - seconds);
  }
  // Pairs the engine's query names with the options, and the two differ: --as becomes account,
  // --on target, --what resource and --search q. Pointers avoid copying the strings into the list.
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"user", &o.user},
                                   {"account", &o.as},
                                   {"target", &o.on},
                                   {"resource", &o.what},
                                   {"source", &o.from},
                                   {"q", &o.search}}) {
    if (!value->empty()) query[key] = *value;
  }
  if (o.failed) query["failed"] = "true";
  // Sent on every listing, and with no range check on this side.
  query["limit"] = std::to_string(o.limit);
  api::Client c = client();
  VORN_ASSIGN(std::string answer, c.Get(cmd.Ctx(), "/audit?" + api::EncodeQuery(query)));
  // Printed before the rows are decoded, so JSON output keeps whatever fields the engine sent, and
  // an empty result does not become a sentence.
  if (jsonOutput()) return printRawJSON(answer);
  VORN_ASSIGN(Records rows, api::Records(answer));
  if (rows.empty()) {
    out("Nothing recorded for this.\n");
    return {};
  }
  Table t({"WHEN", "WHO", "FROM", "WHAT", "ON", "RESULT"});
  for (const auto& row : rows) {
    t.Row({dash(when(Str(row, "at"))), dash(who(row)), dash(sourceName(Str(row, "source"))),
           dash(Trim(Str(row, "resource") + " " + Str(row, "action"))), dash(Str(row, "target")), result(row)});
  }
  return t.Flush();
}

Error runClear(cli::Command& cmd, const std::string& olderThan) {
  std::string path = "/audit";
  std::string what = "the whole audit log";
  if (!olderThan.empty()) {
    // A bad period is refused here, before the question is asked.
    VORN_ASSIGN(long long seconds, sinceSeconds(olderThan));
    // The moment is fixed before the confirmation, so rows that pass the age while the question
    // waits are not included. Without this part the path stands for the whole log.
    path += "?before=" + std::to_string(nowSeconds() - seconds);
    what = "the audit log's rows older than " + olderThan;
  }
  // The question names the range chosen above, and the delete request is reached only once it has
  // been passed.
  VORN_TRY(confirm("Clear " + what + "? It cannot be got back."));
  api::Client c = client();
  VORN_ASSIGN(std::string answer, c.Delete(cmd.Ctx(), path));
  std::string m = message(answer);
  out((m.empty() ? "Cleared" : m) + "\n");
  return {};
}

}  // namespace

void addAuditCommands(cli::Command& root) {
  // The flags hold raw pointers into this object, and the handler's copy of the shared pointer
  // keeps it alive as long as the command can run.
  auto o = std::make_shared<auditOptions>();
  cli::Command* audit = root.Add("audit", "Who changed what on the engine");
  audit->Aliases = {"log"};
  audit->Long = std::string(kAuditLong) +
                "\n\nExamples:\n"
                "  vorn audit\n"
                "  vorn audit --since 7d --what servers\n"
                "  vorn audit --failed --from cli\n"
                "  vorn audit --on 3f2a9c1e-5b7d-4e8a-9c21-7d4e5f6a8b90";
  audit->Args = cli::NoArgs();
  audit->String(&o->since, "since", "", "", "only this far back: 30m, 24h, 7d, 4w");
  // Passes no earlier arguments, so the users row completes a flag's value as it would its own
  // first argument.
  auto users = [](cli::Command& cmd, const std::string& word) { return usersRow->complete(cmd, {}, word); };
  audit->String(&o->user, "user", "", "", "the account that signed in (administrators)").complete = users;
  // Shadows the global --as: here it filters, it does not act for anyone.
  audit->String(&o->as, "as", "", "", "the account acted as").complete = users;
  audit->String(&o->on, "on", "", "", "the id of the thing acted on - a uuid, a username");
  audit->String(&o->what, "what", "", "", "servers, images, networks, users, ...");
  audit->String(&o->from, "from", "", "", "ui, cli, vm, engine or node").Choices({"ui", "cli", "vm", "engine", "node"});
  audit->String(&o->search, "search", "", "", "text in the path, message, request or target");
  audit->Bool(&o->failed, "failed", "", "only what failed");
  audit->Int(&o->limit, "limit", "n", 50, "how many, newest first (at most 1000)");
  audit->Run = [o](cli::Command& cmd, const std::vector<std::string>&) { return runAudit(cmd, *o); };

  // Owned by the clear handler in the same way, apart from the listing's options, so the two
  // commands share no flag values.
  auto olderThan = std::make_shared<std::string>();
  cli::Command* clear = audit->Add("clear", "Clear the audit log (administrators, where the engine allows it)");
  clear->Long = std::string(kClearLong) +
                "\n\nExamples:\n"
                "  vorn audit clear\n"
                "  vorn audit clear --older-than 30d -y";
  clear->Args = cli::NoArgs();
  clear->String(olderThan.get(), "older-than", "", "", "only rows older than this: 30m, 24h, 7d, 4w");
  clear->Run = [olderThan](cli::Command& cmd, const std::vector<std::string>&) { return runClear(cmd, *olderThan); };
}

}  // namespace vorn::cmd
