// The monitor commands the resource table cannot make: adding a check, the
// kinds of check, outages and the monthly uptime report.
#include <chrono>
#include <map>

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
#include "ui/units.hpp"

namespace vorn::cmd {

using api::Str;

namespace {

const char* kAddLong =
    "Adds a check on a VM. What kinds there are is in 'vorn monitors services': the\n"
    "ones that knock on a port (ping, http, https, tcp, smtp, ...) are made from the\n"
    "engine, and diskspace and patchlevel are read off the VM's disks and its update\n"
    "service. Nothing is installed in the VM for any of them.\n"
    "\n"
    "For http and https, --request is the path to ask for and --expect is text the\n"
    "answer must contain. For diskspace, --request is the least free space allowed,\n"
    "in percent. For patchlevel, --request all counts every update, not only\n"
    "security fixes.\n"
    "\n"
    "Examples:\n"
    "  vorn monitors add web-01\n"
    "  vorn monitors add web-01 --service https --request /health --expect ok\n"
    "  vorn monitors add db-01 --service tcp --port 5432";

const char* kUptimeLong =
    "Shows, for a month, how much of the time each check passed, and how often and\n"
    "for how long it did not. This month so far unless --month says another.";

// Empty text and port 0 stand for "not given"; addMonitor then leaves the field out of the
// request.
struct addOptions {
  std::string service = "ping";
  std::string name;
  std::string request;
  std::string expect;
  std::string address;
  long long port = 0;
};

// Shared by two commands: `events` reads `of` and `limit`, `uptime` reads `of`, `month` and `csv`.
struct reportOptions {
  std::string of;
  long long limit = 50;
  std::string month;
  bool csv = false;
};

// Puts the uuid of --of, when given, in the query.
Error addTarget(cli::Command& cmd, api::Client& c, const std::string& of, std::map<std::string, std::string>& query) {
  // Without --of the query stays as it is, so the report is not narrowed to one target. A failed
  // lookup returns its error before the query is touched.
  if (of.empty()) return {};
  VORN_ASSIGN(target t, findTarget(cmd, c, of));
  query["uuid"] = t.uuid;
  return {};
}

// Finds the VM by the word given, posts the check and reports what the engine made of it. Nothing
// is sent unless the VM was found.
Error addMonitor(cli::Command& cmd, const std::string& word, const addOptions& o) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(Records vms, vmsRow->findAll(ctx, c, {word}));
  if (vms.empty()) return Error::Format("no VM named {}", Quote(word));
  const Record& vm = vms.front();
  // The uuid comes from the record found, not from what was typed, and the service is lowercased,
  // so --service HTTPS is sent as "https".
  api::json body = {{"uuid", Str(vm, "uuid")}, {"service", ToLower(o.service)}};
  // Only options that were given are sent, so the engine sees a missing field instead of empty
  // text or port 0.
  if (!o.name.empty()) body["name"] = o.name;
  if (!o.request.empty()) body["request"] = o.request;
  if (!o.expect.empty()) body["expect"] = o.expect;
  if (!o.address.empty()) body["address"] = o.address;
  if (o.port != 0) body["port"] = o.port;
  VORN_ASSIGN(std::string answer, c.Do(ctx, "POST", "/monitors", &body));
  if (jsonOutput()) return printRawJSON(answer);
  api::json rec = ParseOrDiscard(answer);
  if (rec.is_discarded() || !rec.is_object()) return Error::New("the engine's answer is not a JSON object");
  std::string kind = Str(rec, "kind");
  // The kind is the one the engine answered with, or the service as typed when the answer has
  // none. The line end is added outside Visible, so it is not part of the text Visible works on.
  out(Visible(fmt::format("Added a {} check on {} ({})", kind.empty() ? o.service : kind, Str(vm, "name"),
                          Str(rec, "id"))) +
      "\n");
  return {};
}

Error listServices(cli::Command& cmd) {
  api::Client c = client();
  VORN_ASSIGN(std::string answer, c.Do(cmd.Ctx(), "GET", "/monitors/services"));
  if (jsonOutput()) return printRawJSON(answer);
  api::json services = ParseOrDiscard(answer);
  if (services.is_discarded() || !services.is_object()) return Error::New("the list of services could not be read");
  Table t({"SERVICE", "CHECKS", "PORT", "MADE"});
  // The answer is an object keyed by service name, not a list, so the name comes from the key and
  // the rest from its value.
  for (const auto& [name, s] : services.items()) {
    // One unreadable entry fails the whole list, unlike completion below, which still offers the
    // bare name.
    if (!s.is_object()) return Error::Format("the service {} could not be read", Quote(name));
    auto port = s.find("port");
    // The type is tested before get<bool>(), which throws on a value that is not a boolean. A
    // missing or odd "network" counts as false.
    const bool network = s.contains("network") && s["network"].is_boolean() && s["network"].get<bool>();
    // A service without a port, or with a null one, shows "-".
    t.Row({name, Str(s, "label"), port == s.end() || port->is_null() ? "-" : api::StrValue(*port),
           network ? "from the engine" : "from the VM's disks"});
  }
  return t.Flush();
}

// The kinds of check, as --service takes them, each with what it checks.
cli::Candidates serviceCandidates(cli::Command& cmd) {
  // Completion runs while someone is typing, so it stays quiet: with no valid session, a failed
  // request or an unreadable answer it offers nothing and reports no error.
  if (!current().SessionValid()) return {};
  api::Client c = client();
  // Three seconds at most, so that a slow engine does not hold up the shell.
  Result<std::string> answer = c.Do(cmd.Ctx()->WithTimeout(std::chrono::seconds(3)), "GET", "/monitors/services");
  if (!answer.Ok()) return {};
  api::json services = ParseOrDiscard(*answer);
  if (services.is_discarded() || !services.is_object()) return {};
  cli::Candidates out;
  for (const auto& [name, s] : services.items()) {
    const std::string label = s.is_object() ? Visible(Str(s, "label")) : "";
    // A tab parts the word to insert from its description. A service without a label is offered as
    // the name alone, with no trailing tab.
    out.push_back(label.empty() ? Visible(name) : Visible(name) + "\t" + label);
  }
  return out;
}

Error listEvents(cli::Command& cmd, const reportOptions& o) {
  api::Client c = client();
  // The limit is always sent and is not checked here against the 500 the help text speaks of.
  std::map<std::string, std::string> query{{"limit", std::to_string(o.limit)}};
  VORN_TRY(addTarget(cmd, c, o.of, query));
  VORN_ASSIGN(Records events, c.List(cmd.Ctx(), "/monitors/events?" + api::EncodeQuery(query)));
  // JSON comes before the empty check, so a script gets the list even when it has no events, not
  // the sentence meant for people.
  if (jsonOutput()) return printJSON(events);
  if (events.empty()) {
    errOut("Nothing has happened.\n");
    return {};
  }
  Table t({"WHEN", "VM", "CHECK", "STATE", "FOUND"});
  // Column 3, counting from 0, is STATE.
  t.PaintStatus(3);
  for (const auto& e : events) {
    t.Row({dash(when(Str(e, "time"))), dash(Str(e, "vm")), dash(Str(e, "label")), ToLower(Str(e, "event")),
           dash(Str(e, "detail"))});
  }
  return t.Flush();
}

// Fetches the report as CSV or JSON, then prints it as it came or as a table. The month is checked
// before any request, so a mistyped one costs no lookup of --of either.
Error uptime(cli::Command& cmd, const reportOptions& o) {
  if (!o.month.empty() && !isMonth(o.month)) return Error::New(kBadMonth);
  api::Client c = client();
  std::map<std::string, std::string> query;
  // Left out when not given, which leaves the choice of month to the engine.
  if (!o.month.empty()) query["month"] = o.month;
  VORN_TRY(addTarget(cmd, c, o.of, query));
  std::string path = "/monitors/uptime";
  if (o.csv) path += "/csv";
  // The question mark is added only when there is something to ask. With --csv and --month 2026-09
  // the path is "/monitors/uptime/csv?month=2026-09".
  if (!query.empty()) path += "?" + api::EncodeQuery(query);
  VORN_ASSIGN(std::string answer, c.Do(cmd.Ctx(), "GET", path));
  // CSV is settled before JSON, so --csv wins when both are asked for. On a terminal the text goes
  // through visibleLines first; in a pipe or a file it goes out unchanged.
  if (o.csv) {
    out(stdoutIsTTY() ? visibleLines(answer) : answer);
    return {};
  }
  if (jsonOutput()) return printRawJSON(answer);
  api::json report = ParseOrDiscard(answer);
  if (report.is_discarded() || !report.is_object()) return Error::New("the uptime report could not be read");
  auto monitors = report.find("monitors");
  // A missing or null "monitors" means there are no checks, which is not an error; any other value
  // that is not an array is. This has to come first, as the loop below takes each element for a
  // check.
  if (monitors != report.end() && !monitors->is_null() && !monitors->is_array()) {
    return Error::New("the uptime report could not be read");
  }
  if (monitors == report.end() || monitors->is_null() || monitors->empty()) {
    errOut("No checks to report on.\n");
    return {};
  }
  // The month is read from the answer, so the heading can name it even when --month was left out.
  out(fmt::format("Uptime for {}\n", Visible(Str(report, "month"))));
  Table t({"VM", "STACK", "CHECK", "UPTIME", "OUTAGES", "DOWN FOR", "MEASURED"});
  for (const auto& m : *monitors) {
    std::string up = Str(m, "uptime");
    // The sign is added only to a figure, so "99.95" becomes "99.95%" while a missing one stays
    // empty and shows as a dash.
    if (!up.empty()) up += "%";
    t.Row({dash(Str(m, "vm")), dash(Str(m, "stack")), dash(Str(m, "label")), dash(up), dash(Str(m, "outages")),
           dash(span(Str(m, "down"))), dash(span(Str(m, "measured")))});
  }
  return t.Flush();
}

}  // namespace

// Adds to the group that the monitors row of the resource table names, so that row's command has
// to be in `root` before this runs.
void addMonitorCommands(cli::Command& root) {
  cli::Command& group = findCommand(root, monitorsRow->use);

  {
    // The flags store into this object through raw pointers, and the Run lambda shares ownership,
    // so it outlives this function.
    auto o = std::make_shared<addOptions>();
    cli::Command* c = group.Add("add VM", "Add a check on a VM");
    c->Long = kAddLong;
    c->Args = cli::ExactArgs(1);
    c->String(&o->service, "service", "", "ping", "what kind of check (see 'vorn monitors services')").complete =
        [](cli::Command& cmd, const std::string&) { return serviceCandidates(cmd); };
    c->Int(&o->port, "port", "", 0, "the port to knock on, when not the service's usual one");
    c->String(&o->request, "request", "", "", "what to ask for - see above");
    c->String(&o->expect, "expect", "", "", "what the answer must contain");
    c->String(&o->address, "address", "", "", "an address to check instead of the VM's own - one of its networks'");
    c->String(&o->name, "name", "", "", "a name for it, to tell it from another of the same kind");
    c->Run = [o](cli::Command& cmd, const std::vector<std::string>& args) { return addMonitor(cmd, args[0], *o); };
    // Only the first word is a VM; once it is there, nothing more is offered.
    c->ValidArgs = [](cli::Command& cmd, const std::vector<std::string>& args, const std::string& word) {
      if (!args.empty()) return cli::Candidates{};
      return vmsRow->complete(cmd, args, word);
    };
  }
  {
    cli::Command* c = group.Add("services", "List the kinds of check there are");
    c->Args = cli::NoArgs();
    c->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return listServices(cmd); };
  }
  // Used for --of by both `events` and `uptime`. The empty argument list makes completeTarget
  // treat the flag's value as a first word.
  auto completeOf = [](cli::Command& cmd, const std::string& word) { return completeTarget(cmd, {}, word); };
  {
    auto o = std::make_shared<reportOptions>();
    cli::Command* c = group.Add("events", "List when checks went down and came back");
    c->Args = cli::NoArgs();
    c->String(&o->of, "of", "", "", "only this stack or VM").complete = completeOf;
    c->Int(&o->limit, "limit", "", 50, "how many, most recent first (up to 500)");
    c->Run = [o](cli::Command& cmd, const std::vector<std::string>&) { return listEvents(cmd, *o); };
  }
  {
    // A separate object from the one `events` uses, so the two commands' flags do not overwrite
    // each other.
    auto o = std::make_shared<reportOptions>();
    cli::Command* c = group.Add("uptime", "How much of a month each check was up");
    c->Long = kUptimeLong;
    c->Args = cli::NoArgs();
    c->String(&o->of, "of", "", "", "only this stack or VM").complete = completeOf;
    c->String(&o->month, "month", "", "", "which month (2026-09); this one so far if left out");
    c->Bool(&o->csv, "csv", "", "as CSV");
    c->Run = [o](cli::Command& cmd, const std::vector<std::string>&) { return uptime(cmd, *o); };
  }
}

}  // namespace vorn::cmd
