// The substitute engine's insides, shared by the files of routes: the state,
// sessions, jobs, events and visibility rules, and the way an area of routes
// hangs itself in (Area). engine.cpp holds the request flow; each area's
// routes live in a file of their own.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "engine.hpp"
#include "util.hpp"

namespace sim {

// The kinds of record and how they are told apart.
struct Kind {
  const char* path;     // collection name under /api/v1
  const char* idField;  // key that identifies a record
  const char* singular;
};

inline const Kind kServers{"servers", "uuid", "VM"};
inline const Kind kSystems{"systems", "uuid", "stack"};
inline const Kind kImages{"images", "uuid", "image"};
inline const Kind kNetworks{"networks", "uuid", "network"};
inline const Kind kNodes{"nodes", "mac", "node"};
inline const Kind kUsers{"users", "username", "account"};
inline const Kind kMonitors{"monitors", "id", "monitor"};

inline const std::set<std::string> kVmTransitional = {"starting",   "shuttingdown", "suspending", "resuming",
                                                      "destroying", "aborting",     "moving",     "upgrading",
                                                      "deleting",   "backingup"};

inline const char* const kContactKeys[] = {"services", "recovery",   "autostart", "fullname", "email",
                                           "phone",    "opfullname", "opemail",   "opphone",  "alertemail"};

struct Session {
  std::string username;
  long long started = 0;
  long long ends = 0;
  long long lifetime = 0;
};

struct Fault {
  std::string method;
  std::string path;
  bool prefix = false;
  int delayMs = 0;
  int status = 0;
  std::string body;
  std::string contentType;
  Headers headers;
  bool drop = false;
  bool stall = false;
  long long times = -1;  // -1: every matching request
};

// Who is asking: the signed-in account, the account acted for, and what
// that allows.
struct Who {
  std::string user;     // signed in
  std::string account;  // acted for (the user when nobody)
  bool admin = false;   // the signed-in account is an administrator
  bool readOnly = false;
  bool all = false;  // an administrator acting as themself sees everything
  std::string newToken;
};

// How a VM moves from one state to another under a verb.
struct VmMove {
  const char* verb;
  std::initializer_list<const char*> from;
  const char* through;
  const char* to;
  const char* start;  // message when it begins, {} the name
  const char* done;   // message when it is over
};
// The move a verb makes, or nullptr.
const VmMove* vmMove(const std::string& verb);

// The catalogue of applications (catalog.cpp), for the areas that build
// stacks from it or fetch into it.
std::vector<json>& catalogEntries(Engine::Impl& e);
// Fills in what the account's own record (/users/listids) carries beyond
// its name: its own settings, and the engine record for administrators
// (admin.cpp).
void fillOwnRecord(Engine::Impl& e, const Who& who, json& rec);

// What an area keeps of its own between requests; see Engine::Impl::state.
struct AreaState {
  virtual ~AreaState() = default;
};

// A group of routes that belongs together (images, monitors, the registry...).
// Every part is optional; a part answers std::nullopt for a request that is
// not its own. All are called with the engine's lock held.
struct Area {
  const char* name = "";
  // Under /api/v1, signed in; seg holds the decoded path elements after
  // /api/v1. Tried before the collections, so that fixed words after a
  // collection ("available", "stacks") are never taken for ids.
  std::function<std::optional<Reply>(Engine::Impl&, Request&, const std::vector<std::string>& seg, Who&)> api;
  // The control interface (/_sim/<sub>), when it is on.
  std::function<std::optional<Reply>(Engine::Impl&, Request&, const std::string& sub)> control;
  // Any other path, without signing in (static files and the like).
  std::function<std::optional<Reply>(Engine::Impl&, Request&)> plain;
  // Sees every signed-in API request with its answer, after it was made.
  std::function<void(Engine::Impl&, const Request&, const std::vector<std::string>& seg, const Who&, const Reply&)>
      after;
  // The sink for a request whose body the area takes as it streams in
  // (headers known, body not read); its route then finds it in req.sink.
  std::function<std::shared_ptr<BodySink>(Engine::Impl&, const Request&)> sink;
  // Reads the area's part of a start state; an error message, or "".
  std::function<std::string(Engine::Impl&, const json& state)> load;
};

// Every area hung in so far, in the order they were.
std::vector<Area>& areas();
// Hangs an area in; returns true so that a file can hang itself in at
// namespace scope: `const bool registered = [] { Area a; a.name = ...;
// a.api = ...; return addArea(std::move(a)); }();` (see catalog.cpp).
bool addArea(Area a);

struct Engine::Impl {
  Options opts;
  std::string startErr;
  json startState;

  std::mutex mu;
  std::vector<json> servers, systems, images, networks, nodes, users, monitors;
  std::map<std::string, std::string> passwords, totp;
  json settings = json::object();
  int transitionMs = 1500;
  std::unordered_map<std::string, std::shared_ptr<Session>> tokens;
  std::vector<Fault> faults;
  std::vector<json> requestLog;
  std::vector<std::shared_ptr<Subscriber>> subs;
  std::unordered_map<std::string, std::uint64_t> jobGen;
  std::unordered_map<std::string, std::string> prior;  // VM status before its job
  std::uint64_t seq = 0;
  std::uint64_t epoch = 0;
  std::map<std::string, std::shared_ptr<const std::string>> listCache;

  // Delayed steps of jobs.
  std::thread timerThread;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::function<void()>> timers;
  bool stopping = false;

  // What each area keeps of its own (see Area): made on first use, dropped
  // whenever the state is loaded anew.
  std::map<std::string, std::unique_ptr<AreaState>> areaStates;
  template <class T>
  T& state(const std::string& area) {
    auto& p = areaStates[area];
    if (!p) p = std::make_unique<T>();
    return static_cast<T&>(*p);
  }

  explicit Impl(Options o) : opts(std::move(o)), transitionMs(opts.transitionMs) {}

  // ---- state ---------------------------------------------------------

  void changed() { listCache.clear(); }

  std::vector<json>& coll(const Kind& k) {
    std::string p = k.path;
    if (p == "servers") return servers;
    if (p == "systems") return systems;
    if (p == "images") return images;
    if (p == "networks") return networks;
    if (p == "nodes") return nodes;
    if (p == "users") return users;
    return monitors;
  }

  static json* find(std::vector<json>& v, const char* idField, const std::string& id) {
    for (auto& r : v)
      if (str(r, idField) == id) return &r;
    return nullptr;
  }
  static void erase(std::vector<json>& v, const char* idField, const std::string& id) {
    v.erase(std::remove_if(v.begin(), v.end(), [&](const json& r) { return str(r, idField) == id; }), v.end());
  }

  json* user(const std::string& name) { return find(users, "username", name); }
  bool isAdmin(const std::string& name) {
    json* u = user(name);
    return u && str(*u, "privileges").find('a') != std::string::npos;
  }

  std::string setting(const char* key, const std::string& dflt) {
    auto it = settings.find(key);
    if (it == settings.end() || it->is_null()) return dflt;
    return it->is_string() ? it->get<std::string>() : it->dump();
  }

  static bool isStack(const json& r) {
    return r.contains("children") || str(r, "issystem") == "1" || !str(r, "appid").empty();
  }

  static json defaultUser(const std::string& name, const std::string& privileges, const std::string& fullname) {
    long long t = nowSecs();
    return json{{"username", name},
                {"fullname", fullname},
                {"email", name + "@example.test"},
                {"alertemail", ""},
                {"phone", ""},
                {"privileges", privileges},
                {"status", "active"},
                {"totp", ""},
                {"created", t - 86400 * 200},
                {"curlogin", t - 3600},
                {"curloginfrom", "127.0.0.1"},
                {"allowfrom", ""},
                {"accounts", ""},
                {"storagequota", 0},
                {"nodestoragequota", 0},
                {"memoryquota", 0},
                {"vcpuquota", 0},
                {"externalipquota", 0},
                {"notes", ""}};
  }

  // Replaces the whole state by `st` (the shape the control reset takes).
  std::string load(const json& st) {
    if (!st.is_object()) return "the state must be a JSON object";
    servers.clear();
    systems.clear();
    images.clear();
    networks.clear();
    nodes.clear();
    users.clear();
    monitors.clear();
    passwords.clear();
    totp.clear();
    settings = json::object();
    jobGen.clear();
    prior.clear();
    ++epoch;
    changed();

    auto listOf = [&](const char* key, std::vector<json>& dst, const char* idField, bool makeId) -> std::string {
      auto it = st.find(key);
      if (it == st.end() || it->is_null()) return "";
      if (!it->is_array()) return fmt::format("\"{}\" must be a list", key);
      for (const auto& r : *it) {
        if (!r.is_object()) return fmt::format("every entry of \"{}\" must be an object", key);
        json rec = r;
        if (str(rec, idField).empty()) {
          if (!makeId) return fmt::format("an entry of \"{}\" has no \"{}\"", key, idField);
          rec[idField] = newUuid();
        }
        dst.push_back(std::move(rec));
      }
      return "";
    };
    std::string err;
    if (st.contains("users")) {
      if (!(err = listOf("users", users, "username", false)).empty()) return err;
    } else {
      users.push_back(defaultUser("admin", "a", "Ada Admin"));
      users.push_back(defaultUser("alice", "", "Alice Example"));
    }
    if (!(err = listOf("servers", servers, "uuid", true)).empty()) return err;
    if (!(err = listOf("images", images, "uuid", true)).empty()) return err;
    if (!(err = listOf("networks", networks, "uuid", true)).empty()) return err;
    if (!(err = listOf("nodes", nodes, "mac", true)).empty()) return err;
    if (!(err = listOf("monitors", monitors, "id", true)).empty()) return err;
    std::vector<json> sys;
    if (!(err = listOf("systems", sys, "uuid", true)).empty()) return err;

    // Stacks keep their VMs in /servers (their children are made when
    // listed); lone VMs given under /systems are VMs too.
    for (auto& s : sys) {
      if (isStack(s)) {
        std::string sid = str(s, "uuid");
        if (s.contains("children") && s["children"].is_array()) {
          for (const auto& c : s["children"]) {
            if (!c.is_object()) continue;
            json child = c;
            if (str(child, "uuid").empty()) child["uuid"] = newUuid();
            if (json* vm = find(servers, "uuid", str(child, "uuid"))) {
              for (auto& [k, v] : child.items())
                if (!vm->contains(k)) (*vm)[k] = v;
              (*vm)["system"] = sid;
            } else {
              child["system"] = sid;
              if (!child.contains("user")) child["user"] = s.value("user", json("admin"));
              servers.push_back(std::move(child));
            }
          }
        }
        s.erase("children");
        if (str(s, "issystem").empty()) s["issystem"] = "1";
        systems.push_back(std::move(s));
      } else if (json* vm = find(servers, "uuid", str(s, "uuid"))) {
        for (auto& [k, v] : s.items())
          if (!vm->contains(k)) (*vm)[k] = v;
      } else {
        servers.push_back(std::move(s));
      }
    }
    for (auto* v : {&servers, &images, &networks, &nodes, &monitors, &systems})
      for (auto& r : *v)
        if (!r.contains("user") && v != &nodes) r["user"] = "admin";
    for (auto& r : users) {
      if (!r.contains("status")) r["status"] = "active";
      if (!r.contains("privileges")) r["privileges"] = "";
    }

    if (auto it = st.find("settings"); it != st.end() && it->is_object()) settings = *it;
    if (auto it = st.find("cli_version"); it != st.end()) settings["cli_version"] = *it;
    if (auto it = st.find("passwords"); it != st.end() && it->is_object())
      for (auto& [k, v] : it->items())
        if (v.is_string()) passwords[k] = v.get<std::string>();
    if (auto it = st.find("totp"); it != st.end() && it->is_object())
      for (auto& [k, v] : it->items())
        if (v.is_string()) totp[k] = v.get<std::string>();
    if (!passwords.count("admin") && user("admin")) passwords["admin"] = opts.adminPassword;
    if (!passwords.count("alice") && user("alice")) passwords["alice"] = opts.userPassword;
    for (auto& r : users)
      if (totp.count(str(r, "username"))) r["totp"] = "1";
    areaStates.clear();
    for (const Area& a : areas())
      if (a.load)
        if (std::string e = a.load(*this, st); !e.empty()) return e;
    return "";
  }

  void resetAll(const json* st) {
    std::string err = load(st ? *st : startState);
    (void)err;
    faults.clear();
    requestLog.clear();
    tokens.clear();
    transitionMs = opts.transitionMs;
  }

  // ---- sessions --------------------------------------------------------

  long long sessionSeconds() {
    try {
      return std::max(1LL, std::stoll(setting("session_seconds", "28800")));
    } catch (...) {
      return 28800;
    }
  }

  std::string newSession(const std::string& username, long long lifetime) {
    auto s = std::make_shared<Session>();
    s->username = username;
    s->started = nowSecs();
    s->lifetime = lifetime;
    s->ends = s->started + lifetime;
    std::string token = "vst_" + randomHex(24);
    tokens[token] = s;
    return token;
  }

  // ---- events ----------------------------------------------------------

  void emit(const std::string& topic, const std::string& verb, const json& rec, const char* idField,
            const std::string& message, const std::string& status) {
    json data{{"message", message}, {"status", status}, {"name", str(rec, "name")},
              {"topic", topic},     {"seq", ++seq},     {"user", str(rec, "user")}};
    data[idField] = str(rec, idField);
    if (std::string(idField) != "uuid") data["uuid"] = str(rec, idField);
    // Events are named "job.<topic>.<verb>": after the first dot comes the
    // topic a client filters on.
    std::string frame = fmt::format("id: {}\nevent: job.{}.{}\ndata: {}\n\n", seq, topic, verb, dumpSafe(data));
    std::string owner = str(rec, "user");
    for (auto& s : subs) {
      std::function<void()> notify;
      {
        std::lock_guard lk(s->mu);
        if (s->closed) continue;
        if (!s->everything && owner != s->account && owner != "common") continue;
        if (s->frames.size() > 10000) continue;  // a reader that stopped reading
        s->frames.push_back(frame);
        notify = s->notify;
      }
      if (notify) notify();
    }
  }

  // ---- jobs --------------------------------------------------------------

  // Runs step 0 now and step i after i transition periods. A step is
  // skipped when the state was reset or the record got another job since.
  void job(const std::string& key, std::vector<std::function<void()>> steps) {
    std::uint64_t gen = ++jobGen[key];
    std::uint64_t ep = epoch;
    if (steps.empty()) return;
    steps[0]();
    changed();
    if (transitionMs <= 0) {
      for (std::size_t i = 1; i < steps.size(); ++i) steps[i]();
      changed();
      return;
    }
    auto start = Clock::now();
    for (std::size_t i = 1; i < steps.size(); ++i) {
      auto when = start + std::chrono::milliseconds(static_cast<long long>(transitionMs) * static_cast<long long>(i));
      auto fn = steps[i];
      timers.emplace(when, [this, key, gen, ep, fn] {
        if (epoch != ep) return;
        auto it = jobGen.find(key);
        if (it == jobGen.end() || it->second != gen) return;
        fn();
        changed();
      });
    }
    cv.notify_all();
  }

  void timerLoop() {
    std::unique_lock lk(mu);
    while (!stopping) {
      if (timers.empty()) {
        cv.wait(lk);
        continue;
      }
      auto first = timers.begin()->first;
      if (Clock::now() < first) {
        cv.wait_until(lk, first);
        continue;
      }
      auto fn = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      try {
        fn();
      } catch (...) {
      }
    }
  }

  // ---- visibility --------------------------------------------------------

  bool sees(const Who& who, const json& rec) {
    if (who.all) return true;
    std::string owner = str(rec, "user");
    return owner == who.account || owner == "common";
  }
  bool mayChange(const Who& who, const json& rec) {
    if (who.all) return true;
    std::string owner = str(rec, "user");
    if (owner == "common") return who.admin;
    return owner == who.account;
  }

  json vmChild(const json& vm) { return vm; }

  json systemView(const json& s) {
    json out = s;
    json children = json::array();
    std::string sid = str(s, "uuid");
    for (const auto& vm : servers)
      if (str(vm, "system") == sid) children.push_back(vm);
    out["children"] = std::move(children);
    return out;
  }

  std::string listShape() { return setting("list_shape", "items"); }

  std::shared_ptr<const std::string> list(const Kind& k, const Who& who) {
    std::string key = std::string(k.path) + "|" + (who.all ? std::string("*") : who.account);
    if (auto it = listCache.find(key); it != listCache.end()) return it->second;
    std::string body;
    bool bare = listShape() == "bare";
    body.reserve(1 << 16);
    body += bare ? "[" : "{\"items\":[";
    bool first = true;
    auto add = [&](const json& r) {
      if (!first) body += ',';
      first = false;
      body += dumpSafe(r);
    };
    if (std::string(k.path) == "systems") {
      for (const auto& s : systems)
        if (sees(who, s)) add(systemView(s));
      for (const auto& vm : servers)
        if (str(vm, "system").empty() && sees(who, vm)) add(vm);
    } else if (std::string(k.path) == "users") {
      for (const auto& u : users)
        if (who.admin || str(u, "username") == who.account) add(u);
    } else {
      for (const auto& r : coll(k))
        if (sees(who, r)) add(r);
    }
    body += bare ? "]" : "]}";
    auto p = std::make_shared<const std::string>(std::move(body));
    listCache[key] = p;
    return p;
  }

  // ---- the handlers --------------------------------------------------------

  Reply handle(Request& req);
  Reply control(Request& req, const std::string& sub);
  Reply api(Request& req, std::vector<std::string>& seg);
  Reply signIn(Request& req);
  Reply authenticate(Request& req, Who& who);
  Reply collection(Request& req, const Kind& k, std::vector<std::string>& seg, Who& who);
  Reply verb(const Kind& k, json& rec, const std::string& verb, bool pause, Who& who);
  Reply vmVerb(json& vm, const std::string& verb);
  Reply stackVerb(json& st, const std::string& verb, bool pause);
  Reply imageVerb(json& img, const std::string& verb, bool pause, Who& who);
  Reply networkVerb(json& net, const std::string& verb);
  Reply nodeVerb(json& node, const std::string& verb);
  Reply userVerb(json& u, const std::string& verb, Who& who);
  Reply monitorVerb(json& m, const std::string& verb);
  Reply remove(const Kind& k, json& rec, Who& who);
  Reply change(const Kind& k, json& rec, const json& body, Who& who);

  // helpers of the jobs
  std::string label(const json& r, const char* idField) {
    std::string n = str(r, "name");
    return n.empty() ? str(r, idField) : n;
  }
  void vmStep(const std::string& uuid, const std::string& verb, const std::string& status, const std::string& msg) {
    json* vm = find(servers, "uuid", uuid);
    if (!vm) return;
    (*vm)["status"] = status;
    emit("servers", verb, *vm, "uuid", msg, status);
    refreshImagesOf(*vm);
  }
  void refreshImagesOf(const json& vm) {
    for (const char* key : {"image", "image2"}) {
      std::string id = str(vm, key);
      if (id.empty()) continue;
      if (json* img = find(images, "uuid", id)) settleImageStatus(*img);
    }
  }
  void settleImageStatus(json& img) {
    std::string st = str(img, "status");
    static const std::set<std::string> busy = {"cloning",   "snapshotting", "reverting", "unsnapping",
                                               "mastering", "unmastering",  "rebasing",  "backingup",
                                               "deleting",  "uploading",    "converting"};
    if (busy.count(st)) return;
    std::string uuid = str(img, "uuid");
    bool used = false, running = false;
    for (const auto& vm : servers)
      if (str(vm, "image") == uuid || str(vm, "image2") == uuid) {
        used = true;
        if (str(vm, "status") == "running") running = true;
      }
    if (!used) used = !str(img, "domains").empty();
    img["status"] = running ? "active" : used ? "used" : "unused";
  }
  void dropFromLists(std::vector<json>& v, const char* idsKey, const char* namesKey, const std::string& id,
                     const std::string& name) {
    for (auto& r : v) {
      auto ids = splitList(str(r, idsKey));
      auto it = std::find(ids.begin(), ids.end(), id);
      if (it == ids.end()) continue;
      ids.erase(it);
      auto names = splitList(str(r, namesKey));
      auto nit = std::find(names.begin(), names.end(), name);
      if (nit != names.end()) names.erase(nit);
      r[idsKey] = joinList(ids);
      r[namesKey] = joinList(names);
    }
  }
  void forgetVm(const json& vm) {
    std::string id = str(vm, "uuid"), name = str(vm, "name");
    dropFromLists(images, "domains", "domainnames", id, name);
    dropFromLists(networks, "domains", "domainnames", id, name);
    for (auto& n : nodes) {
      if (str(n, "mac") != str(vm, "mac") && str(n, "name") != str(vm, "macname")) continue;
      auto names = splitList(str(n, "vmnames"));
      auto it = std::find(names.begin(), names.end(), name);
      if (it != names.end()) {
        names.erase(it);
        n["vmnames"] = joinList(names);
        n["vms"] = std::max(0LL, num(n, "vms") - 1);
      }
    }
    erase(servers, "uuid", id);
    for (auto& img : images) settleImageStatus(img);
  }
};

}  // namespace sim
