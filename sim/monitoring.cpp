// Monitors beyond the collection: POST /monitors adds a check on a VM, GET
// /monitors/services lists the kinds of check, /monitors/events the outages
// (most recent first) and /monitors/uptime a month's report, also as CSV
// (/monitors/uptime/csv). A start state may give the outages as
// "monitor_events", a list of records with "time", "vm", "label", "event",
// "detail" and "uuid" (the VM's); without it they are made from the
// monitors that are down.
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "impl.hpp"

namespace sim {

namespace {

// The optional tells "not given" from "given but empty": with an empty list there are no outages,
// while without a value outages() makes them from the monitors.
struct Monitoring : AreaState {
  std::optional<std::vector<json>> events;
};

// The one place that names the state's key, so the loader and the routes work on the same object.
Monitoring& monitoring(Engine::Impl& e) {
  return e.state<Monitoring>("monitoring");
}

// Built once, on first use. A "port" of null marks a kind without a port of its own, and 0 one
// that has no default. addMonitor takes a kind as known when it is a key here, so a new kind needs
// only an entry in this table.
const json& services() {
  static const json s = {
      {"ping", {{"label", "answers a ping"}, {"network", true}, {"port", nullptr}}},
      {"http", {{"label", "a web page answers"}, {"network", true}, {"port", 80}}},
      {"https", {{"label", "a web page answers over TLS"}, {"network", true}, {"port", 443}}},
      {"tcp", {{"label", "a port accepts connections"}, {"network", true}, {"port", 0}}},
      {"smtp", {{"label", "a mail server answers"}, {"network", true}, {"port", 25}}},
      {"imap", {{"label", "a mailbox server answers"}, {"network", true}, {"port", 143}}},
      {"diskspace", {{"label", "enough free disk space"}, {"network", false}, {"port", nullptr}}},
      {"patchlevel", {{"label", "no updates waiting"}, {"network", false}, {"port", nullptr}}},
  };
  return s;
}

std::string loadMonitoring(Engine::Impl& e, const json& st) {
  auto it = st.find("monitor_events");
  if (it == st.end() || it->is_null()) return "";
  if (!it->is_array()) return "\"monitor_events\" must be a list";
  // Collected aside and moved into the state at the end, so a bad entry halfway through leaves the
  // state as it was.
  std::vector<json> events;
  for (const auto& ev : *it) {
    if (!ev.is_object()) return "every entry of \"monitor_events\" must be an object";
    events.push_back(ev);
  }
  monitoring(e).events = std::move(events);
  return "";
}

// The VM a monitor checks (by its "vmuuid", else by the VM's name).
const json* vmOf(Engine::Impl& e, const json& m) {
  // The uuid goes first because names may repeat or change; by name the first match wins. The
  // result is null when neither finds a VM, and callers have to allow for that.
  if (json* vm = Engine::Impl::find(e.servers, "uuid", str(m, "vmuuid"))) return vm;
  for (const auto& vm : e.servers)
    if (str(vm, "name") == str(m, "vm")) return &vm;
  return nullptr;
}

// Whether a record about a VM falls under a stack's or a VM's uuid.
bool under(Engine::Impl& e, const std::string& vmUuid, const std::string& target) {
  // No target means no filter, so everything passes.
  if (target.empty()) return true;
  if (vmUuid == target) return true;
  // Stack membership is read from the VM as it is now. A record whose VM is gone can therefore
  // match by the VM's uuid but not by its stack's.
  json* vm = Engine::Impl::find(e.servers, "uuid", vmUuid);
  return vm && str(*vm, "system") == target;
}

// The monitor's own name when it has one, else its kind, so a list does not show a blank label.
std::string label(const json& m) {
  std::string n = str(m, "name");
  return n.empty() ? str(m, "kind") : n;
}

Reply addMonitor(Engine::Impl& e, Request& req, Who& who) {
  if (who.readOnly) return detail(403, "This account is read-only");
  // With the last argument false, parse does not throw on bad JSON but returns a discarded value,
  // which the next line turns into a validation answer.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return validation({{"body", "a JSON object is expected"}});
  std::string uuid = str(body, "uuid"), service = str(body, "service");
  if (uuid.empty()) return validation({{"uuid", "field required"}});
  json* vm = Engine::Impl::find(e.servers, "uuid", uuid);
  // A VM the account may not see gives the same answer as a missing one, and does so before the
  // service is looked at.
  if (!vm || !e.sees(who, *vm)) return detail(404, "No VM with uuid " + uuid);
  if (!services().contains(service)) return validation({{"service", "unknown service " + service}});
  const json& kind = services()[service];
  // A port that is missing or not an integer counts as 0, and 0 is then replaced by the kind's
  // default: "https" without a port gets 443, while "ping" and "tcp" stay at 0.
  long long port = body.contains("port") && body["port"].is_number_integer() ? body["port"].get<long long>() : 0;
  if (port == 0 && kind["port"].is_number()) port = kind["port"].get<long long>();
  std::string stack;
  // A VM outside any stack leaves the name empty.
  if (json* s = Engine::Impl::find(e.systems, "uuid", str(*vm, "system"))) stack = str(*s, "name");
  std::string address = str(body, "address");
  // The VM's name, stack and user are copied as they are at this moment and do not follow later
  // changes; "vmuuid" is the lasting link, which vmOf tries first. A new monitor is "unknown", so
  // it makes no outage until its state becomes "down".
  json m{{"id", newUuid()},
         {"name", str(body, "name")},
         {"vm", str(*vm, "name")},
         {"vmuuid", uuid},
         {"stack", stack},
         {"service", service},
         {"kind", service},
         {"state", "unknown"},
         {"since", nowSecs()},
         {"where", address.empty() ? str(*vm, "internalip") : address},
         {"port", port},
         {"request", str(body, "request")},
         {"expect", str(body, "expect")},
         {"address", address},
         {"detail", ""},
         {"checked", 0},
         {"enabled", "true"},
         {"acked", ""},
         {"uptime", ""},
         {"created", nowSecs()},
         {"user", str(*vm, "user")}};
  e.monitors.push_back(m);
  e.changed();
  return jsonReply(200, m);
}

std::vector<json> outages(Engine::Impl& e) {
  // Records from the start state win, even an empty list, and are returned in their own order.
  if (monitoring(e).events) return *monitoring(e).events;
  std::vector<json> out;
  for (const auto& m : e.monitors) {
    if (str(m, "state") != "down") continue;
    const json* vm = vmOf(e, m);
    // The outage's time is the monitor's "since". The uuid is left empty when the VM cannot be
    // found, and "user" is copied along because events() hands the record itself to sees().
    out.push_back(json{{"time", num(m, "since")},
                       {"vm", str(m, "vm")},
                       {"uuid", vm ? str(*vm, "uuid") : ""},
                       {"label", label(m)},
                       {"event", "DOWN"},
                       {"detail", str(m, "detail")},
                       {"user", str(m, "user")}});
  }
  // Newest first. std::sort promises no order between outages with the same time.
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return num(a, "time") > num(b, "time"); });
  return out;
}

Reply events(Engine::Impl& e, Request& req, Who& who) {
  std::string limitText = queryParam(req.query, "limit");
  long long limit = 50;
  if (!limitText.empty()) {
    try {
      // stoll throws both for text without a number and for one too large for a long long; either
      // becomes the same validation answer.
      limit = std::stoll(limitText);
    } catch (...) {
      return validation({{"limit", "a whole number is expected"}});
    }
  }
  if (limit < 1 || limit > 500) return validation({{"limit", "from 1 to 500"}});
  std::string target = queryParam(req.query, "uuid");
  json items = json::array();
  for (const auto& ev : outages(e)) {
    // The limit counts records that passed the filters, not those looked at: with a limit of 2 and
    // the first two hidden from the account, the third and fourth are returned.
    if (static_cast<long long>(items.size()) >= limit) break;
    if (!e.sees(who, ev) || !under(e, str(ev, "uuid"), target)) continue;
    items.push_back(ev);
  }
  return jsonReply(200, json{{"items", items}});
}

// Quotes a field only when it holds a comma, a quote or a newline, and doubles the quotes inside,
// so a "b" c becomes "a ""b"" c" with the outer quotes added.
std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Reply uptime(Engine::Impl& e, Request& req, Who& who, bool csv) {
  std::string month = queryParam(req.query, "month");
  if (month.empty()) {
    std::time_t t = std::time(nullptr);
    // The default month is the current one in UTC, so it does not depend on the machine's time
    // zone. tm_year counts from 1900 and tm_mon from 0, hence the additions.
    std::tm tm{};
    gmtime_r(&t, &tm);
    month = fmt::format("{:04d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1);
  }
  // The month is repeated in the JSON answer but picks no rows: those show the monitors as they
  // stand now.
  if (month.size() != 7 || month[4] != '-') return validation({{"month", "a month is written 2026-09"}});
  std::string target = queryParam(req.query, "uuid");
  json rows = json::array();
  for (const auto& m : e.monitors) {
    if (!e.sees(who, m)) continue;
    const json* vm = vmOf(e, m);
    // With a target, a monitor whose VM cannot be found drops out; without one it stays in the
    // report.
    if (!target.empty() && !(vm && under(e, str(*vm, "uuid"), target))) continue;
    const bool down = str(m, "state") == "down";
    // The CSV below is built from these same rows, so a new field has to be added there by hand,
    // to the heading as well as the format. "measured" is a fixed twelve days in seconds, 1036800.
    rows.push_back(json{{"vm", str(m, "vm")},
                        {"stack", str(m, "stack")},
                        {"label", label(m)},
                        {"uptime", str(m, "uptime")},
                        {"outages", down ? 1 : 0},
                        {"down", down ? nowSecs() - num(m, "since") : 0},
                        {"measured", 86400 * 12}});
  }
  if (!csv) return jsonReply(200, json{{"month", month}, {"monitors", rows}});
  Reply r;
  r.contentType = "text/csv; charset=utf-8";
  // The heading is written even when no monitor matches, and the lines end in CRLF.
  r.body = "vm,stack,check,uptime,outages,down,measured\r\n";
  for (const auto& row : rows) {
    r.body += fmt::format("{},{},{},{},{},{},{}\r\n", csvField(str(row, "vm")), csvField(str(row, "stack")),
                          csvField(str(row, "label")), str(row, "uptime"), num(row, "outages"), num(row, "down"),
                          num(row, "measured"));
  }
  return r;
}

std::optional<Reply> monitoringRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  if (seg.empty() || seg[0] != "monitors") return std::nullopt;
  const std::string& m = req.method;
  if (seg.size() == 1) {
    if (m == "POST") return addMonitor(e, req, who);
    // Only POST on the collection belongs to this area; with nullopt any other method is left
    // unanswered here.
    return std::nullopt;
  }
  const std::string& what = seg[1];
  // Paths such as /monitors/{id} are left alone too. This comes before the method check, so the
  // 405 is given only for the three names handled here.
  if (what != "services" && what != "events" && what != "uptime") return std::nullopt;
  if (m != "GET") return detail(405, "Method Not Allowed");
  if (what == "services" && seg.size() == 2) return jsonReply(200, services());
  if (what == "events" && seg.size() == 2) return events(e, req, who);
  if (what == "uptime" && seg.size() == 2) return uptime(e, req, who, false);
  if (what == "uptime" && seg.size() == 3 && seg[2] == "csv") return uptime(e, req, who, true);
  return detail(404, "Not Found");
}

// The unnamed namespace gives this name internal linkage, so each area can have a `registered` of
// its own.
const bool registered = [] {
  Area a;
  a.name = "monitoring";
  a.api = monitoringRoutes;
  a.load = loadMonitoring;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
