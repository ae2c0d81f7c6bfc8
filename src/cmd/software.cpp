// The `software` group: what a scan found installed in VMs, the updates
// waiting, and when they are installed.
#include <algorithm>
#include <memory>
#include <optional>

#include "cmd/commands.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/naming.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/details.hpp"
#include "ui/json_out.hpp"
#include "ui/prompt.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/table.hpp"

namespace vorn::cmd {

using api::Str;

namespace {

// Registers the software commands and carries them out against the engine's /systems paths.
// addSoftwareCommands ties the flags of a command to an options object of its own, and the
// command's action hands what it needs to a run function. That function gets a client, turns the
// word for a stack or VM into a target where one is given, sends its request and writes the result
// to standard output, while progress and hints go to standard error. Forgetting scan results and
// installing updates ask for confirmation between finding the target and sending the request.
const char* kSoftwareLong =
    "What is installed in your VMs, as last scanned. Scanning is done a stack or a VM\n"
    "at a time ('vorn software scan'); a VM whose stack has an update service also\n"
    "says which updates are waiting, and can be told to install them, now or on a\n"
    "schedule.";

// The flags of the software commands, owned by the group's commands.
struct softwareOptions {
  // The stack or VM a listing is narrowed to; empty means no narrowing.
  std::string of;
  bool updates = false;
  bool csv = false;
  // For update it narrows what is installed now. For schedule it is sent as part of the new
  // schedule, and is not read when the schedule is only shown.
  bool security = false;
  // The word as typed; everyCode turns it into the one-letter code that is sent.
  std::string every;
  // Wins over every: with both set, runSchedule leaves the code empty and does not look at the
  // word.
  bool never = false;
};

// Only the uuid is escaped. The rest is appended as it stands, so callers pass a fixed text with
// its own leading slash: "/packages" gives /systems/UUID/packages.
std::string targetPath(const target& t, std::string_view rest) {
  return "/systems/" + esc(t.uuid) + std::string(rest);
}

// A truthy flag of the engine: neither empty nor "0".
bool flagged(const Record& r, const char* key) {
  std::string v = Str(r, key);
  return !v.empty() && v != "0";
}

// Writes a CSV answer to stdout byte for byte.
Error downloadCSV(const ContextPtr& ctx, api::Client& c, const std::string& path, const target* t) {
  std::string full = path;
  if (t) full += "?uuid=" + esc(t->uuid);
  VORN_ASSIGN(std::string body, c.Get(ctx, full));
  // Only a terminal gets the text by way of visibleLines. Into a file or a pipe the body goes
  // unchanged, as a program reading the CSV needs it.
  out(stdoutIsTTY() ? visibleLines(body) : body);
  return {};
}

Error runLs(cli::Command& cmd, const std::vector<std::string>& args, const softwareOptions& o) {
  std::string filter = args.empty() ? "" : args[0];
  // With --csv the filter is never applied, so it is not checked either.
  if (!o.csv) VORN_TRY(validateFilter(filter));
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  std::string path = "/systems/packages";
  std::optional<target> t;
  if (!o.of.empty()) {
    VORN_ASSIGN(t, findTarget(cmd, c, o.of));
    path = targetPath(*t, "/packages");
  }
  // The CSV request names its target in the query, not in the path. Returning here skips the
  // filter, --updates and the sorting, so the CSV is the engine's own selection and order.
  if (o.csv) return downloadCSV(ctx, c, "/systems/packages/csv", t ? &*t : nullptr);
  VORN_ASSIGN(Records all, c.List(ctx, path));
  Records kept;
  for (auto& r : all) {
    // An entry without a new version has no update waiting.
    if (o.updates && Str(r, "app_new_version").empty()) continue;
    if (!matchFilterAny(filter, {Str(r, "app_name"), Str(r, "app_display_name")})) continue;
    kept.push_back(std::move(r));
  }
  // Sorts by the bytes of the name. Being stable, the sort leaves entries with the same name in
  // the order the engine sent them.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Record& a, const Record& b) { return Str(a, "app_name") < Str(b, "app_name"); });
  // Comes before the check for an empty list, so that JSON output is still JSON when the filter
  // leaves nothing.
  if (jsonOutput()) return printJSON(api::json(kept));
  if (kept.empty()) {
    errOut("Nothing to list - has it been scanned? ('vorn software scan')\n");
    return {};
  }
  Table tab({"NAME", "VERSION", "UPDATE", "SECURITY", "ON"});
  for (const auto& r : kept) {
    tab.Row({dash(Str(r, "app_name")), dash(Str(r, "app_version")), dash(Str(r, "app_new_version")),
             dash(flagged(r, "app_security") ? "yes" : ""), dash(Str(r, "app_count"))});
  }
  return tab.Flush();
}

Error runOS(cli::Command& cmd, const softwareOptions& o) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  std::string path = "/systems/register";
  std::optional<target> t;
  if (!o.of.empty()) {
    VORN_ASSIGN(t, findTarget(cmd, c, o.of));
    // The register is narrowed by a query on the one path, unlike the package list, which has a
    // path for each target.
    path += "?uuid=" + esc(t->uuid);
  }
  if (o.csv) return downloadCSV(ctx, c, "/systems/register/csv", t ? &*t : nullptr);
  VORN_ASSIGN(Records all, c.List(ctx, path));
  if (jsonOutput()) return printJSON(api::json(all));
  Table tab({"VM", "HOSTNAME", "OS", "UPDATES", "SECURITY", "RESTART", "OWNER"});
  for (const auto& r : all) {
    tab.Row({dash(Str(r, "name")), dash(Str(r, "hostname")), dash(Str(r, "os")), dash(Str(r, "updates")),
             dash(Str(r, "secupdates")), dash(flagged(r, "needrestart") ? "needed" : ""), dash(Str(r, "user"))});
  }
  return tab.Flush();
}

Error runScan(cli::Command& cmd, const std::string& word) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(target t, findTarget(cmd, c, word));
  // Goes to standard error before the request, which may take a while, so that standard output
  // holds the result alone.
  errOut("Scanning " + t.name + "...\n");
  VORN_ASSIGN(std::string answer, c.Post(ctx, targetPath(t, "/packages/scan") + t.issystem()));
  std::string m = message(answer);
  // The engine's own message is preferred; the fixed wording is used when the answer has none.
  out((m.empty() ? "Scanned " + t.name : m) + "\n");
  return {};
}

Error runClear(cli::Command& cmd, const std::string& word) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(target t, findTarget(cmd, c, word));
  // An error from confirm returns here, before the DELETE is sent. The target is looked up first
  // so that the question can show its name.
  VORN_TRY(confirm(fill("Forget what is known about the software in %s?", t.name)));
  VORN_TRY(c.Delete(ctx, targetPath(t, "/packages") + t.issystem()).Err());
  out("Forgot the software of " + t.name + "\n");
  return {};
}

Error runUpdate(cli::Command& cmd, const std::string& word, bool security) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(target t, findTarget(cmd, c, word));
  VORN_TRY(confirm(fmt::format("Install {} waiting in {}?", security ? "the security fixes" : "every update", t.name)));
  // The query can hold neither, one or both of these, so it is joined from parts. A stack with
  // --security gives "?security=true&issystem=true"; a single VM without it gets no query at all.
  std::vector<std::string> query;
  if (security) query.push_back("security=true");
  if (t.isStack) query.push_back("issystem=true");
  std::string path = targetPath(t, "/packages/update");
  if (!query.empty()) path += "?" + Join(query, "&");
  VORN_ASSIGN(std::string answer, c.Post(ctx, path));
  std::string m = message(answer);
  out((m.empty() ? "Installing updates in " + t.name : m) + "\n");
  return {};
}

// The word of a schedule code; empty when the code has none.
std::string scheduleWord(std::string_view code) {
  // Having no code is a known state with words of its own. The empty result is left for a code
  // that is not in this list, and showSchedule then prints the code itself.
  if (code.empty()) return "not scheduled";
  if (code == "w") return "weekly";
  if (code == "d") return "daily";
  if (code == "h") return "hourly";
  return "";
}

// The code that a value of --every means, or an error.
Result<std::string> everyCode(const std::string& value) {
  // Lower case first, so "Weekly" finds "weekly" and gives "w". The error quotes the value as it
  // was typed.
  std::string v = ToLower(value);
  for (const auto& [code, words] : {std::pair<const char*, std::vector<std::string>>{"w", {"w", "week", "weekly"}},
                                    {"d", {"d", "day", "daily"}},
                                    {"h", {"h", "hour", "hourly"}}}) {
    if (std::find(words.begin(), words.end(), v) != words.end()) return std::string(code);
  }
  return Error::Format("--every is weekly, daily or hourly, not {}", Quote(value));
}

Error showSchedule(cli::Command& cmd, api::Client& c, const target& t) {
  VORN_ASSIGN(std::string answer, c.Get(cmd.Ctx(), targetPath(t, "/updateschedule") + t.issystem()));
  if (jsonOutput()) return printRawJSON(answer);
  // The brackets make a list of the answer whether it is one object or several with commas between
  // them. An empty answer becomes "[]", in which no object is found, and ends in the error below.
  api::json list = ParseOrDiscard("[" + answer + "]");
  const Record* rec = nullptr;
  if (list.is_array()) {
    for (const auto& item : list) {
      if (item.is_object()) {
        // Points into list, which therefore has to stay in place until the rows have been read
        // from it. The first object is the one used.
        rec = &item;
        break;
      }
    }
  }
  if (!rec) return Error::New("the engine did not say");
  std::string code = Str(*rec, "schedule");
  std::string action = Str(*rec, "action");
  bool securityOnly = !code.empty() && action == "1";
  // The action decides whether a schedule is in force, and a code left beside an action of "0"
  // does not count. Schedule "w" with action "0" shows "not scheduled"; with action "1" it shows
  // "weekly, security fixes only".
  if (action.empty() || action == "0") code.clear();
  std::string word = scheduleWord(code);
  if (word.empty()) word = code;
  if (securityOnly && !code.empty()) word += ", security fixes only";
  Details d;
  d.Row(t.isStack ? "Stack" : "VM", t.name);
  d.Row("Updates installed", word);
  d.Row("Restart", flagged(*rec, "needrestart") ? "needed" : "");
  d.Row("Note", Str(*rec, "message"));
  return d.Flush();
}

Error runSchedule(cli::Command& cmd, const std::string& word, const softwareOptions& o) {
  // Asks whether --every was typed, not whether it has a value, so an empty --every reaches
  // everyCode and is refused there instead of quietly showing the schedule.
  bool changing = o.never || cmd.Changed("every");
  std::string code;
  if (changing && !o.never) {
    // Done before the client is made, so a wrong word fails without a request.
    VORN_ASSIGN(code, everyCode(o.every));
  }
  api::Client c = client();
  VORN_ASSIGN(target t, findTarget(cmd, c, word));
  if (!changing) return showSchedule(cmd, c, t);
  // An empty code, as --never leaves it, is what takes the schedule off.
  api::json body{{"schedule", code}, {"security", o.security}};
  VORN_TRY(c.Put(cmd.Ctx(), targetPath(t, "/updateschedule") + t.issystem(), &body).Err());
  if (code.empty()) {
    out(t.name + " no longer installs updates by itself\n");
  } else if (o.security) {
    out(fmt::format("{} installs security fixes {}\n", t.name, scheduleWord(code)));
  } else {
    out(fmt::format("{} installs updates {}\n", t.name, scheduleWord(code)));
  }
  return {};
}

}  // namespace

void addSoftwareCommands(cli::Command& root) {
  cli::Command* g = root.Add("software", "What is installed in your VMs, and its updates");
  g->Aliases = {"sw", "packages"};
  g->Long = kSoftwareLong;
  // Each of these commands takes one target, so nothing more is offered once a word stands on the
  // line.
  auto targetArg = [](cli::Command& cmd, const std::vector<std::string>& args, const std::string& word) {
    if (!args.empty()) return cli::Candidates{};
    return completeTarget(cmd, args, word);
  };
  // The flag keeps a bare pointer into opts, so the object has to live as long as the command
  // does. Completion passes no earlier words, because a flag's value is not one of the command's
  // arguments.
  auto ofFlag = [](cli::Command* cmd, softwareOptions* opts) {
    cmd->String(&opts->of, "of", "", "", "only this stack or VM").complete =
        [](cli::Command& c, const std::string& word) { return completeTarget(c, {}, word); };
  };

  // Shared with the Run closure below, which keeps the object alive for the flags that write into
  // it. The commands with flags each get their own, so --csv on ls does not set --csv on os.
  auto ols = std::make_shared<softwareOptions>();
  cli::Command* ls = g->Add("ls [FILTER]", "List installed software");
  ls->Aliases = {"list"};
  ls->Args = cli::MaximumArgs(1);
  ofFlag(ls, ols.get());
  ls->Bool(&ols->updates, "updates", "", "only what has an update waiting");
  ls->Bool(&ols->csv, "csv", "", "everything, as CSV");
  ls->Run = [ols](cli::Command& cmd, const std::vector<std::string>& args) { return runLs(cmd, args, *ols); };

  auto oos = std::make_shared<softwareOptions>();
  cli::Command* os = g->Add("os", "List your VMs' operating systems and how many updates each has waiting");
  os->Args = cli::NoArgs();
  ofFlag(os, oos.get());
  os->Bool(&oos->csv, "csv", "", "as CSV");
  os->Run = [oos](cli::Command& cmd, const std::vector<std::string>&) { return runOS(cmd, *oos); };

  cli::Command* scan = g->Add("scan TARGET", "Read what is installed in a stack or VM");
  scan->Long =
      "Reads the software off a VM's disk - or off every VM in a stack - and asks its\n"
      "update service, if it has one, what is waiting. Takes half a minute or so a VM.";
  scan->Args = cli::ExactArgs(1);
  scan->ValidArgs = targetArg;
  scan->Run = [](cli::Command& cmd, const std::vector<std::string>& args) { return runScan(cmd, args[0]); };

  cli::Command* clear = g->Add("clear TARGET", "Forget what a scan found in a stack or VM");
  clear->Args = cli::ExactArgs(1);
  clear->ValidArgs = targetArg;
  clear->Run = [](cli::Command& cmd, const std::vector<std::string>& args) { return runClear(cmd, args[0]); };

  auto oupdate = std::make_shared<softwareOptions>();
  cli::Command* update = g->Add("update TARGET", "Install the updates waiting in a stack or VM");
  update->Long =
      "Tells a VM's update service - or that of every VM in a stack - to install what\n"
      "is waiting. Only a VM whose stack has an update service can be told.";
  update->Args = cli::ExactArgs(1);
  update->ValidArgs = targetArg;
  update->Bool(&oupdate->security, "security", "", "only the security fixes");
  update->Run = [oupdate](cli::Command& cmd, const std::vector<std::string>& args) {
    return runUpdate(cmd, args[0], oupdate->security);
  };

  auto oschedule = std::make_shared<softwareOptions>();
  cli::Command* schedule = g->Add("schedule TARGET", "Show or set when a stack or VM installs its updates by itself");
  schedule->Long =
      "Without flags, shows the schedule. --every sets it: weekly, daily or hourly, with\n"
      "--security for security fixes only. --never takes it off.";
  schedule->Args = cli::ExactArgs(1);
  schedule->ValidArgs = targetArg;
  schedule->String(&oschedule->every, "every", "", "", "weekly, daily or hourly")
      .Choices({"weekly", "daily", "hourly"});
  schedule->Bool(&oschedule->security, "security", "", "with --every: security fixes only");
  schedule->Bool(&oschedule->never, "never", "", "do not install updates by itself");
  schedule->Run = [oschedule](cli::Command& cmd, const std::vector<std::string>& args) {
    return runSchedule(cmd, args[0], *oschedule);
  };
}

}  // namespace vorn::cmd
