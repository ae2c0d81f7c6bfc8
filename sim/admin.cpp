// The engine's own settings and its link to the registry, the account's
// own record, health, session settings, setup and the node totals.
//
// A start state may give: "engine" (fields of the engine record),
// "registry" (the link state; "accounts" maps registry account names to
// {"password", "totp"}; "reachable": false makes unlinking fail with 502),
// "engine_settings", "health", "nodes_stats" (the whole answer of
// /nodes/stats, instead of one added up from the nodes) and
// "node_identities".
#include "admin.hpp"

#include <optional>
#include <string>
#include <vector>

namespace sim {

namespace {

// One Admin state per engine backs everything here: loadAdmin fills it from the start state,
// adminRoutes reads and changes it, and health answers from it outside the API. Engine settings
// are kept as overrides and laid over defaults whenever engineRecord is asked, so a change shows
// at once. Linking to the registry adds an owner and may bring managed settings, which engineInfo
// then refuses to change until unlink empties the list. These keys are the settings engineInfo
// accepts.
const char* const kEngineKeys[] = {
    "downloadmasters",    "downloadallmasters", "disablesnat",     "enforceiolimits", "externaliprangestart",
    "externaliprangeend", "proxyiprangestart",  "proxyiprangeend", "proxygw",         "vmreadlimit",
    "vmwritelimit",       "vmiopsreadlimit",    "vmiopswritelimit"};
// Each name stands at the same position as its key in kEngineKeys, and managed pairs the two by
// index. Add, remove or move entries in both lists together.
const char* const kRegistryNames[] = {"DOWNLOAD_MASTERS",     "DOWNLOAD_ALL_MASTERS",    "DISABLE_SNAT",
                                      "ENFORCE_IO_LIMITS",    "EXTERNAL_IP_RANGE_START", "EXTERNAL_IP_RANGE_END",
                                      "PROXY_IP_RANGE_START", "PROXY_IP_RANGE_END",      "PROXY_GW",
                                      "VM_READ_LIMIT",        "VM_WRITE_LIMIT",          "VM_IOPS_READ_LIMIT",
                                      "VM_IOPS_WRITE_LIMIT"};

// What the administration routes remember between requests; the values here hold until a start
// state or a request replaces them.
struct Admin : AreaState {
  // Holds only overrides, not the whole record; engineRecord supplies the defaults for fields
  // missing here.
  json engine = json::object();
  // GET /registry answers with this object as it is, so anything put in it is shown to the caller.
  json registry = json{{"url", "https://registry.example.test"},
                       {"linked", false},
                       {"verified", false},
                       {"engine", json::object()},
                       {"message", ""},
                       {"managed", json::array()}};
  // Kept apart from registry so that the passwords and codes that link checks do not appear in the
  // answer of GET /registry.
  json registryAccounts = json{{"ops", {{"password", "ops-registry-pass"}}},
                               {"secure", {{"password", "secure-registry-pass"}, {"totp", "424242"}}}};
  bool reachable = true;
  json sessions = json{{"idle_timeout", 3600}, {"session_cap", 0}};
  // Stays null unless the start state gives an object; health and the node statistics both test
  // for an object to choose between the given answer and a built one.
  json health;
  json nodesStats;
  json identities = json::array({{{"id", "kvm-x86"},
                                  {"name", "KVM on x86-64"},
                                  {"identity", "local_kvm"},
                                  {"hypervisor", "kvm"},
                                  {"arch", "x86_64"},
                                  {"formats", "qcow2, raw"}}});
  int setups = 0;
};

Admin& admin(Engine::Impl& e) {
  return e.state<Admin>("admin");
}

// Returns an empty text on success, or the first error, at which loading stops.
std::string loadAdmin(Engine::Impl& e, const json& st) {
  Admin& a = admin(e);
  // An absent or null section keeps the defaults. Merging writes key by key, so a "registry" of
  // {"linked": true} still has its url and its empty managed list; without merging the given
  // object replaces the field whole.
  auto object = [&](const char* key, json& into, bool merge) -> std::string {
    auto it = st.find(key);
    if (it == st.end() || it->is_null()) return "";
    if (!it->is_object()) return fmt::format("\"{}\" must be an object", key);
    if (merge)
      for (auto& [k, v] : it->items()) into[k] = v;
    else
      into = *it;
    return "";
  };
  std::string err;
  if (!(err = object("engine", a.engine, true)).empty()) return err;
  if (!(err = object("registry", a.registry, true)).empty()) return err;
  if (!(err = object("engine_settings", a.sessions, true)).empty()) return err;
  if (!(err = object("health", a.health, false)).empty()) return err;
  if (!(err = object("nodes_stats", a.nodesStats, false)).empty()) return err;
  // The accounts are moved out and the key erased before the registry can be shown. A value that
  // is not an object is dropped and the built-in accounts remain.
  if (a.registry.contains("accounts")) {
    if (a.registry["accounts"].is_object()) a.registryAccounts = a.registry["accounts"];
    a.registry.erase("accounts");
  }
  if (a.registry.contains("reachable")) {
    // Only a literal false makes the registry unreachable; null or a text such as "no" still
    // counts as reachable.
    a.reachable = a.registry["reachable"] != false;
    a.registry.erase("reachable");
  }
  if (auto it = st.find("node_identities"); it != st.end() && it->is_array()) a.identities = *it;
  return "";
}

// Builds the record anew on each call: fixed defaults, the name and id from the engine's settings,
// then the overrides. A name set through PATCH therefore wins over the setting.
json engineRecord(Engine::Impl& e) {
  Admin& a = admin(e);
  json rec{{"enginename", e.setting("enginename", "vorn-sim")},
           {"engineid", e.setting("engineid", "5e1f0c2a-0d1e-4c55-9a3e-000000000001")},
           {"downloadmasters", "1"},
           {"downloadallmasters", "0"},
           {"disablesnat", "0"},
           {"enforceiolimits", "0"},
           {"externaliprangestart", "192.0.2.10"},
           {"externaliprangeend", "192.0.2.99"},
           {"proxyiprangestart", ""},
           {"proxyiprangeend", ""},
           {"proxygw", ""},
           {"vmreadlimit", "0"},
           {"vmwritelimit", "0"},
           {"vmiopsreadlimit", "0"},
           {"vmiopswritelimit", "0"},
           {"imagesdevice", "/dev/vdb"},
           {"backupdevice", ""}};
  for (auto& [k, v] : a.engine.items()) {
    // A null override removes the field instead of showing null. Only a start state can bring one,
    // since the routes store texts.
    if (v.is_null())
      rec.erase(k);
    else
      rec[k] = v;
  }
  return rec;
}

// Translates a key to its registry name and looks for that in the managed list: "disablesnat" is
// third in kEngineKeys, so it is managed when the list holds "DISABLE_SNAT".
bool managed(Admin& a, const std::string& key) {
  for (std::size_t i = 0; i < std::size(kEngineKeys); ++i) {
    if (key != kEngineKeys[i]) continue;
    for (const auto& m : a.registry["managed"])
      if (m.is_string() && m.get<std::string>() == kRegistryNames[i]) return true;
  }
  return false;
}

// Checks in a fixed order: already linked, then account and password, then the code. An unknown
// account and a wrong password get the same answer, and the code is only mentioned once the
// password fits.
Reply link(Engine::Impl& e, const json& body) {
  Admin& a = admin(e);
  if (registryLinked(e)) return detail(409, "the engine is linked already");
  std::string user = str(body, "username"), pass = str(body, "password"), code = str(body, "code");
  auto acct = a.registryAccounts.find(user);
  if (acct == a.registryAccounts.end() || str(*acct, "password") != pass)
    return detail(403, "the registry does not know that account and password");
  // An account without a "totp" skips this step, whatever code was sent. A missing code and a
  // wrong one differ in text, but both carry totp_required so the caller can ask for a code.
  if (std::string want = str(*acct, "totp"); !want.empty() && code != want)
    return jsonReply(403, json{{"detail", code.empty() ? "the account has two-factor sign-in"
                                                       : "the registry did not accept that code"},
                               {"totp_required", true}});
  // Read through engineRecord so that a name changed earlier is the one registered.
  std::string name = str(engineRecord(e), "enginename");
  a.registry["linked"] = true;
  a.registry["verified"] = true;
  a.registry["engine"] = {{"name", name}, {"owner", user}};
  a.registry["message"] = "";
  return ok(fmt::format("Linked {} to the registry, owned by {}", name, user));
}

Reply unlink(Engine::Impl& e, const Request& req) {
  Admin& a = admin(e);
  if (!registryLinked(e)) return detail(409, "the engine is not linked");
  // With the registry unreachable only force=true goes on, and then just this side forgets the
  // link, as the message says.
  if (!a.reachable && queryParam(req.query, "force") != "true") return detail(502, "the registry did not answer");
  a.registry["linked"] = false;
  a.registry["verified"] = false;
  a.registry["engine"] = json::object();
  // Emptying the list frees the settings the registry managed, so engineInfo takes them again.
  a.registry["managed"] = json::array();
  return ok(a.reachable ? "Unlinked from the registry" : "Forgot the link; the registry still lists the engine");
}

Reply engineInfo(Engine::Impl& e, const json& body) {
  Admin& a = admin(e);
  if (body.empty()) return validation({{"body", "one setting is expected"}});
  // Every key is checked before any is stored, so a request mixing good and bad settings changes
  // nothing.
  for (auto& [k, v] : body.items()) {
    if (std::find(std::begin(kEngineKeys), std::end(kEngineKeys), k) == std::end(kEngineKeys))
      return validation({{k, "not a setting of the engine"}});
    if (managed(a, k)) return detail(409, fmt::format("{} is managed by the registry", k));
    if (!v.is_string()) return validation({{k, "a text is expected"}});
  }
  for (auto& [k, v] : body.items()) a.engine[k] = v;
  return jsonReply(200, json{{"status", "ok"}});
}

// Adds up the answer of /nodes/stats from the current nodes. VMs are counted from the nodes' own
// figures, but virtual CPUs from the list of servers.
json nodeTotals(Engine::Impl& e) {
  long long total = 0, ready = 0, cores = 0, memfree = 0, memtotal = 0, storfree = 0, stortotal = 0, vms = 0;
  double load = 0;
  for (const auto& n : e.nodes) {
    ++total;
    if (str(n, "status") == "running") ++ready;
    // The core count is per CPU and taken as at least one: 2 CPUs of 8 cores add 16, and 2 CPUs
    // with a core count of 0 add 2.
    cores += num(n, "cpucount") * std::max(1LL, num(n, "cpucores"));
    memfree += num(n, "memfree");
    memtotal += num(n, "memtotal");
    storfree += num(n, "storfree");
    stortotal += num(n, "stortotal");
    vms += num(n, "vms");
    // A node without a numeric load adds 0 but still counts in the average, so loads of 0.5 and
    // none give 0.25.
    load += n.contains("cpuload") && n["cpuload"].is_number() ? n["cpuload"].get<double>() : 0;
  }
  long long vcpus = 0;
  for (const auto& vm : e.servers) vcpus += num(vm, "vcpu");
  return json{{"status", "ok"},
              {"avgs",
               {{"nodestotal", total},
                {"readynodes", ready},
                {"corestotal", cores},
                {"cpuloadavg", total ? load / static_cast<double>(total) : 0},
                {"memfreesum", memfree},
                {"memtotalsum", memtotal},
                {"nodestorfree", storfree},
                {"nodestortotal", stortotal},
                {"vmstotal", vms},
                {"vmvcpustotal", vcpus}}},
              {"storavgs", json::object()}};
}

// Tests the paths one by one and returns nullopt when none fits. A known path with a wrong method
// is answered 405 here.
std::optional<Reply> adminRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  const std::string& m = req.method;
  Admin& a = admin(e);
  // True only for the whole path: the lengths must agree first, which also keeps the index within
  // seg.
  auto is = [&](std::initializer_list<const char*> path) {
    if (seg.size() != path.size()) return false;
    std::size_t i = 0;
    for (const char* p : path)
      if (seg[i++] != p) return false;
    return true;
  };
  if (is({"registry"})) {
    if (m != "GET") return detail(405, "Method Not Allowed");
    return jsonReply(200, a.registry);
  }
  if (is({"registry", "link"})) {
    // The administrator check comes before the method here, so other accounts get 403 even for a
    // method that does not exist; the other restricted paths check the method first.
    if (!who.admin) return adminsOnly();
    if (m == "POST") {
      json body = bodyObject(req);
      if (body.is_null()) return validation({{"body", "a JSON object is expected"}});
      return link(e, body);
    }
    if (m == "DELETE") return unlink(e, req);
    return detail(405, "Method Not Allowed");
  }
  if (is({"registry", "engine"})) {
    if (m != "PATCH") return detail(405, "Method Not Allowed");
    if (!who.admin) return adminsOnly();
    json body = bodyObject(req);
    std::string name = body.is_null() ? "" : str(body, "name");
    if (name.empty()) return validation({{"name", "a name is expected"}});
    // Stored as an override, so engineRecord shows it at once; a linked registry keeps its own
    // copy of the name, which must change along with it.
    a.engine["enginename"] = name;
    if (registryLinked(e)) a.registry["engine"]["name"] = name;
    return ok(fmt::format("The engine is called {} now", name));
  }
  if (is({"systems", "engineinfo"})) {
    if (m != "POST") return detail(405, "Method Not Allowed");
    if (!who.admin) return adminsOnly();
    json body = bodyObject(req);
    if (body.is_null()) return validation({{"body", "a JSON object is expected"}});
    return engineInfo(e, body);
  }
  if (is({"engine", "settings"})) {
    if (m == "GET") return jsonReply(200, a.sessions);
    if (m != "POST") return detail(405, "Method Not Allowed");
    if (!who.admin) return adminsOnly();
    json body = bodyObject(req);
    // The null test must come first, since the later ones read the body as an object. 0 and 3600
    // pass; -1, 1.5 and "60" are refused. Other keys in the body are ignored.
    if (body.is_null() || !body.contains("session_cap") || !body["session_cap"].is_number_integer() ||
        body["session_cap"].get<long long>() < 0)
      return validation({{"session_cap", "a whole number of seconds, 0 for none"}});
    a.sessions["session_cap"] = body["session_cap"];
    return ok("Saved");
  }
  if (is({"engine", "setup"})) {
    if (m != "POST") return detail(405, "Method Not Allowed");
    if (!who.admin) return adminsOnly();
    ++a.setups;
    std::string msg = e.setting("setup_message", "Set up again: firewall rules, storage mounts and limits");
    // An empty setup_message setting switches the answer from a message to a list of steps.
    if (msg.empty()) return jsonReply(200, json{{"status", "ok"}, {"steps", {"firewall", "mounts", "limits"}}});
    return ok(msg);
  }
  if (is({"nodes", "stats"})) {
    if (m != "GET") return detail(405, "Method Not Allowed");
    if (!who.admin) return adminsOnly();
    return jsonReply(200, a.nodesStats.is_object() ? a.nodesStats : nodeTotals(e));
  }
  if (is({"nodes", "identities"})) {
    if (m != "GET") return detail(405, "Method Not Allowed");
    if (!who.admin) return adminsOnly();
    // The list shape decides between a plain array and the same array under "items".
    if (e.listShape() == "bare") return jsonReply(200, a.identities);
    return jsonReply(200, json{{"items", a.identities}});
  }
  return std::nullopt;
}

// /health, outside the API: whether the engine and its own jobs run.
std::optional<Reply> health(Engine::Impl& e, Request& req) {
  // The area's plain handler matches the full path, not segments, and leaves other requests alone
  // by returning nullopt.
  if (req.path != "/health" || req.method != "GET") return std::nullopt;
  Admin& a = admin(e);
  if (a.health.is_object()) return jsonReply(200, a.health);
  long long t = nowSecs();
  // The last runs are reckoned from the present time, 30 and 60 seconds back, so they look recent
  // however long the engine has run.
  return jsonReply(200, json{{"status", "ok"},
                             {"heartbeat", {{"last_error", ""}, {"last_run", t - 30}}},
                             {"monitoring", {{"last_error", ""}, {"last_run", t - 60}}}});
}

// Initialising this constant registers the API routes, the plain /health handler and the loader
// together.
const bool registered = [] {
  Area a;
  a.name = "admin";
  a.api = adminRoutes;
  a.plain = health;
  a.load = loadAdmin;
  return addArea(std::move(a));
}();

}  // namespace

json bodyObject(const Request& req) {
  // Parsing runs without exceptions, so broken or empty text comes back as a discarded value and
  // turns into null. "[1]" gives null as well, while "{}" gives an empty object, which callers
  // must judge themselves.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return nullptr;
  return body;
}

// A start state may write the flag as a text, so "1", "yes" and "true" count as linked besides a
// real true. A number 1 does not.
bool registryLinked(Engine::Impl& e) {
  const json& linked = admin(e).registry.value("linked", json(false));
  return linked == true || (linked.is_string() && in({"1", "yes", "true"}, linked.get<std::string>()));
}

Reply adminsOnly() {
  return detail(403, "Only administrators may do that");
}

// Adds to the caller's rec and copies just the fields the account has, so missing ones leave rec
// untouched.
void fillOwnRecord(Engine::Impl& e, const Who& who, json& rec) {
  if (json* u = e.user(who.account)) {
    for (const char* key : {"phone", "opfullname", "opemail", "opphone", "alertemail", "allowfrom", "allowinternalapi",
                            "lastlogin", "lastloginfrom"})
      if (u->contains(key)) rec[key] = (*u)[key];
    // Without a last login in rec, the current one stands in, or null if the account has neither.
    if (!rec.contains("lastlogin")) rec["lastlogin"] = (*u).value("curlogin", json());
    if (!rec.contains("lastloginfrom")) rec["lastloginfrom"] = (*u).value("curloginfrom", json());
  }
  if (who.admin) rec["engine"] = engineRecord(e);
}

}  // namespace sim
