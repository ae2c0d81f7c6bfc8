// Software found in VMs and its updates: /systems/packages and
// /systems/register (with CSV forms), and per stack or VM scan, clear,
// update and the update schedule. A start state may give "software" (VM uuid
// to a list of packages) and "updateschedules" (uuid to a schedule record).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "impl.hpp"

namespace sim {

namespace {

// Answers package and update-schedule requests from two maps kept in the engine, filled by
// loadSoftware and changed by the routes. softwareRoutes serves the listings across VMs first,
// through listed and then packagesOf or registerOf; the paths for one target go through aim, which
// turns an id into VMs or a refusal. app_new_version carries the state of an update: a scan may
// fill it, an update moves it into app_version and empties it, and the register counts the
// packages where it is set. An update only edits these records.
struct Software : AreaState {
  std::map<std::string, std::vector<json>> packages;  // by VM uuid
  std::map<std::string, json> schedules;              // by stack or VM uuid
};

Software& software(Engine::Impl& e) {
  return e.state<Software>("software");
}

// Returns an error text, or an empty string on success. A malformed "software" is refused, while
// an "updateschedules" that is not an object is skipped without an error.
std::string loadSoftware(Engine::Impl& e, const json& st) {
  auto& sw = software(e);
  if (auto it = st.find("software"); it != st.end() && !it->is_null()) {
    if (!it->is_object()) return "\"software\" must be an object of lists";
    for (const auto& [uuid, list] : it->items()) {
      if (!list.is_array()) return "\"software\" must be an object of lists";
      // The first push creates the VM's entry, so a VM given an empty list gets none and starts
      // outside the register.
      for (const auto& p : list) sw.packages[uuid].push_back(p);
    }
  }
  if (auto it = st.find("updateschedules"); it != st.end() && it->is_object())
    for (const auto& [uuid, rec] : it->items()) sw.schedules[uuid] = rec;
  return "";
}

// Empty text and "0" mean no; any other text, such as "1", means yes.
bool flagged(const json& r, const char* key) {
  std::string v = str(r, key);
  return !v.empty() && v != "0";
}

// The VMs a request about one target means: the VM, or a stack's VMs.
struct Aim {
  std::string name;
  std::vector<json*> vms;
};

// Gives a refusal, or nullopt once out is filled. The pointers in out lead into e.servers, so use
// them before that collection gains or loses elements.
std::optional<Reply> aim(Engine::Impl& e, const Request& req, const std::string& id, const Who& who, Aim& out) {
  // Without issystem=true the id is sought among the VMs only, so a stack's uuid then ends in 404.
  bool stack = queryParam(req.query, "issystem") == "true";
  if (stack) {
    json* s = Engine::Impl::find(e.systems, "uuid", id);
    if (!s || !e.sees(who, *s)) return detail(404, "No stack with id " + id);
    out.name = e.label(*s, "uuid");
    for (auto& vm : e.servers)
      if (str(vm, "system") == id) out.vms.push_back(&vm);
    return std::nullopt;
  }
  json* vm = Engine::Impl::find(e.servers, "uuid", id);
  if (!vm || !e.sees(who, *vm)) return detail(404, "No VM with id " + id);
  out.name = e.label(*vm, "uuid");
  out.vms.push_back(vm);
  return std::nullopt;
}

// The VMs a listing covers: all visible ones, or those of ?uuid=.
std::vector<const json*> listed(Engine::Impl& e, const Request& req, const Who& who) {
  // Takes a VM's or a stack's uuid; one that matches nothing visible gives an empty listing, not a
  // 404.
  std::string only = queryParam(req.query, "uuid");
  std::vector<const json*> out;
  for (const auto& vm : e.servers) {
    if (!e.sees(who, vm)) continue;
    if (!only.empty() && str(vm, "uuid") != only && str(vm, "system") != only) continue;
    out.push_back(&vm);
  }
  return out;
}

// Merges packages of equal name and version into one row. bash 5.2.15 in three VMs gives one row
// with app_count 3; a fourth VM with another version adds a second row.
json packagesOf(Engine::Impl& e, const std::vector<const json*>& vms) {
  std::map<std::string, json> rows;
  // The map sorts by key, so the order of first appearance is kept here for the output.
  std::vector<std::string> order;
  for (const json* vm : vms) {
    auto it = software(e).packages.find(str(*vm, "uuid"));
    if (it == software(e).packages.end()) continue;
    for (const auto& p : it->second) {
      std::string key = str(p, "app_name") + "\n" + str(p, "app_version");
      // p is copied only for a new key, so the row keeps the first VM's other fields,
      // app_new_version among them, even where later VMs differ.
      auto [row, fresh] = rows.try_emplace(key, p);
      if (fresh) {
        order.push_back(key);
        // Replaces an app_count that came with a loaded package, so that only this listing is
        // counted.
        row->second["app_count"] = 0;
      }
      row->second["app_count"] = row->second["app_count"].get<int>() + 1;
    }
  }
  json out = json::array();
  for (const auto& k : order) out.push_back(rows[k]);
  return out;
}

json registerOf(Engine::Impl& e, const std::vector<const json*>& vms) {
  json out = json::array();
  for (const json* vm : vms) {
    auto it = software(e).packages.find(str(*vm, "uuid"));
    // A VM without an entry gets no row; one whose entry is an empty list gets a row with zero
    // updates.
    if (it == software(e).packages.end()) continue;
    int updates = 0, security = 0;
    for (const auto& p : it->second) {
      // A security flag counts only while a newer version waits. One flagged openssl with 3.0.13
      // waiting makes both counts 1; once updated it adds to neither, though its flag stays.
      if (str(p, "app_new_version").empty()) continue;
      ++updates;
      if (flagged(p, "app_security")) ++security;
    }
    out.push_back({{"name", str(*vm, "name")},
                   {"hostname", str(*vm, "hostname")},
                   {"os", str(*vm, "os")},
                   {"updates", updates},
                   {"secupdates", security},
                   {"needrestart", str(*vm, "needrestart")},
                   {"user", str(*vm, "user")}});
  }
  return out;
}

// keys sets both the header line and the column order; fields of a row that are not in keys are
// left out.
Reply csv(const json& rows, const std::vector<const char*>& keys) {
  Reply r;
  r.contentType = "text/csv; charset=utf-8";
  // Appended piece by piece: no temporary strings to join.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) r.body += ',';
    r.body += keys[i];
  }
  r.body += "\n";
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) r.body += ',';
      r.body += str(row, keys[i]);
    }
    r.body += "\n";
  }
  return r;
}

Reply listReply(Engine::Impl& e, json list) {
  if (e.listShape() == "bare") return jsonReply(200, list);
  return jsonReply(200, json{{"items", std::move(list)}});
}

// Whether a VM's stack has an update service.
bool updatable(Engine::Impl& e, const json& vm) {
  json* s = Engine::Impl::find(e.systems, "uuid", str(vm, "system"));
  return s && !str(*s, "updateurl").empty();
}

std::optional<Reply> softwareRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  if (seg.size() < 2 || seg[0] != "systems") return std::nullopt;
  const std::string& m = req.method;
  static const std::vector<const char*> packageKeys = {"app_name",        "app_display_name", "app_version",
                                                       "app_new_version", "app_security",     "app_count"};
  static const std::vector<const char*> registerKeys = {"name",       "hostname",    "os",  "updates",
                                                        "secupdates", "needrestart", "user"};
  // Tested before seg[1] is read as an id, so these two words never reach aim.
  if (seg[1] == "packages" || seg[1] == "register") {
    if (m != "GET") return detail(405, "Method Not Allowed");
    bool packages = seg[1] == "packages";
    auto vms = listed(e, req, who);
    json rows = packages ? packagesOf(e, vms) : registerOf(e, vms);
    if (seg.size() == 3 && seg[2] == "csv") return csv(rows, packages ? packageKeys : registerKeys);
    if (seg.size() != 2) return detail(404, "Not Found");
    return listReply(e, std::move(rows));
  }
  if (seg.size() < 3 || (seg[2] != "packages" && seg[2] != "updateschedule")) return std::nullopt;
  Aim a;
  // Comes before the method checks, so an unknown id gives 404 whatever the method.
  if (auto refused = aim(e, req, seg[1], who, a)) return refused;
  auto& sw = software(e);
  if (seg[2] == "updateschedule") {
    if (seg.size() != 3) return detail(404, "Not Found");
    if (m == "GET") {
      auto it = sw.schedules.find(seg[1]);
      if (it != sw.schedules.end()) return jsonReply(200, it->second);
      // A target without a saved schedule answers in the same shape as a saved one that is
      // switched off.
      return jsonReply(200, json{{"schedule", ""}, {"action", "0"}, {"needrestart", ""}, {"message", ""}});
    }
    if (m != "PUT") return detail(405, "Method Not Allowed");
    // With false as the last argument bad JSON does not throw; it yields a discarded value, which
    // fails is_object below.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("schedule") || !body["schedule"].is_string())
      return validation({{"schedule", "field required"}});
    std::string code = body["schedule"];
    if (!in({"", "w", "d", "h"}, code)) return validation({{"schedule", "one of \"\", w, d, h"}});
    bool security = body.value("security", false);
    // The action follows from both inputs: "w" with security gives "1", "w" without it gives "2",
    // and an empty schedule gives "0" whatever security says.
    sw.schedules[seg[1]] = json{{"schedule", code},
                                {"action", code.empty() ? "0"
                                           : security   ? "1"
                                                        : "2"},
                                {"needrestart", ""},
                                {"message", ""}};
    return ok("Saved the update schedule of " + a.name);
  }
  if (seg.size() == 3) {
    if (m == "GET") {
      std::vector<const json*> vms(a.vms.begin(), a.vms.end());
      return listReply(e, packagesOf(e, vms));
    }
    if (m != "DELETE") return detail(405, "Method Not Allowed");
    // Erasing the entry, not just emptying it, also takes the VM out of the register until it has
    // an entry again.
    for (json* vm : a.vms) sw.packages.erase(str(*vm, "uuid"));
    return ok("Forgot the software of " + a.name);
  }
  if (seg.size() != 4 || m != "POST") return detail(404, "Not Found");
  if (seg[3] == "scan") {
    if (a.vms.empty()) return detail(409, a.name + " has no VMs");
    for (json* vm : a.vms) {
      auto& list = sw.packages[str(*vm, "uuid")];
      // A scan fills only empty lists, so loaded packages and earlier updates survive it. To get a
      // fresh list, DELETE first.
      if (!list.empty()) continue;
      // Decided at scan time: with an updateurl on the stack, openssl 3.0.11 is listed with 3.0.13
      // waiting and flagged; without one nothing waits.
      bool upd = updatable(e, *vm);
      list = {json{{"app_name", "bash"},
                   {"app_display_name", "GNU Bash"},
                   {"app_version", "5.2.15"},
                   {"app_new_version", ""},
                   {"app_security", "0"}},
              json{{"app_name", "openssl"},
                   {"app_display_name", "OpenSSL"},
                   {"app_version", "3.0.11"},
                   {"app_new_version", upd ? "3.0.13" : ""},
                   {"app_security", upd ? "1" : "0"}}};
    }
    return ok("Read the software of " + a.name);
  }
  if (seg[3] == "update") {
    bool security = queryParam(req.query, "security") == "true";
    int n = 0;
    for (json* vm : a.vms) {
      if (!updatable(e, *vm)) return detail(409, e.label(*vm, "uuid") + " has no update service");
      for (auto& p : sw.packages[str(*vm, "uuid")]) {
        if (str(p, "app_new_version").empty() || (security && !flagged(p, "app_security"))) continue;
        // Copy before clearing, or the new version is lost. openssl goes from 3.0.11 to 3.0.13,
        // and a repeated request skips it and reports 0 updates.
        p["app_version"] = p["app_new_version"];
        p["app_new_version"] = "";
        ++n;
      }
    }
    return ok(fmt::format("Installing {} update{} in {}", n, n == 1 ? "" : "s", a.name));
  }
  return detail(404, "Not Found");
}

// The initializer runs addArea during static initialization, so no other code has to call into
// here to register the routes and the loader.
const bool registered = [] {
  Area a;
  a.name = "software";
  a.api = softwareRoutes;
  a.load = loadSoftware;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
