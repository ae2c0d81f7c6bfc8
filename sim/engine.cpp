#include "engine.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <fmt/core.h>
#include <openssl/rand.h>

#include "demo.hpp"

namespace sim {

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    std::random_device rd;
    for (auto& b : buf) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  out.reserve(bytes * 2);
  static const char* hex = "0123456789abcdef";
  for (auto b : buf) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

long long nowSecs() {
  return static_cast<long long>(std::time(nullptr));
}

std::string newUuid() {
  std::string h = randomHex(16);
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

std::string dumpSafe(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Text of a field the way the client reads it: "--" and null are empty.
std::string str(const json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return "";
  std::string s;
  if (it->is_string())
    s = it->get<std::string>();
  else if (it->is_number_integer() || it->is_number_unsigned())
    s = std::to_string(it->get<long long>());
  else if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)))
      s = std::to_string(static_cast<long long>(d));
    else
      s = fmt::format("{}", d);
  } else if (it->is_boolean())
    s = it->get<bool>() ? "true" : "false";
  else
    s = it->dump();
  return s == "--" ? "" : s;
}

long long num(const json& rec, const char* key) {
  std::string s = str(rec, key);
  try {
    return s.empty() ? 0 : static_cast<long long>(std::stod(s));
  } catch (...) {
    return 0;
  }
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else
      cur += c;
  }
  out.push_back(cur);
  std::vector<std::string> clean;
  for (auto& x : out) {
    auto b = x.find_first_not_of(' ');
    auto e = x.find_last_not_of(' ');
    if (b != std::string::npos) clean.push_back(x.substr(b, e - b + 1));
  }
  return clean;
}

std::string joinList(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& x : v) {
    if (!out.empty()) out += ", ";
    out += x;
  }
  return out;
}

bool contains(std::initializer_list<const char*> set, const std::string& s) {
  for (const char* x : set)
    if (s == x) return true;
  return false;
}

std::string pctDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1 + 0 + 0) {
      auto hexv = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int a = hexv(s[i + 1]), b = hexv(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string queryParam(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    std::string k = pctDecode(part.substr(0, eq));
    if (k == key) return eq == std::string::npos ? "" : pctDecode(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

Reply jsonReply(int status, const json& body) {
  Reply r;
  r.status = status;
  r.body = dumpSafe(body);
  return r;
}

Reply detail(int status, const std::string& text) {
  return jsonReply(status, json{{"detail", text}});
}

Reply detailObject(int status, const std::string& text) {
  return jsonReply(status, json{{"detail", {{"message", text}, {"code", status}}}});
}

Reply validation(const std::vector<std::pair<std::string, std::string>>& problems) {
  json list = json::array();
  for (const auto& [field, msg] : problems)
    list.push_back({{"loc", json::array({"body", field})}, {"msg", msg}, {"type", "value_error"}});
  return jsonReply(422, json{{"detail", list}});
}

Reply ok(const std::string& message, json extra = json::object()) {
  extra["status"] = "ok";
  extra["message"] = message;
  return jsonReply(200, extra);
}

// The kinds of record and how they are told apart.
struct Kind {
  const char* path;     // collection name under /api/v1
  const char* idField;  // key that identifies a record
  const char* singular;
};

const Kind kServers{"servers", "uuid", "VM"};
const Kind kSystems{"systems", "uuid", "stack"};
const Kind kImages{"images", "uuid", "image"};
const Kind kNetworks{"networks", "uuid", "network"};
const Kind kNodes{"nodes", "mac", "node"};
const Kind kUsers{"users", "username", "account"};
const Kind kMonitors{"monitors", "id", "monitor"};

const std::set<std::string> kVmTransitional = {"starting", "shuttingdown", "suspending", "resuming", "destroying",
                                               "aborting", "moving",       "upgrading",  "deleting", "backingup"};

const char* kContactKeys[] = {"services", "recovery",   "autostart", "fullname", "email",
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

}  // namespace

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

// ==== requests ================================================================

Reply Engine::Impl::handle(Request& req) {
  std::lock_guard lk(mu);
  const std::string& p = req.path;
  for (const char* pre : {"/_sim/", "/api/v1/_sim/"}) {
    std::string_view sv(pre);
    if (p.compare(0, sv.size(), sv) == 0) {
      if (!opts.control) return detail(404, "Not Found");
      return control(req, p.substr(sv.size()));
    }
  }

  json entry{{"method", req.method}, {"path", req.path}, {"query", req.query}, {"headers", json::object()}};
  for (const auto& [k, v] : req.headers) entry["headers"][k] = v;
  entry["body"] = req.body.size() > 65536 ? req.body.substr(0, 65536) : req.body;
  if (requestLog.size() < 100000) requestLog.push_back(std::move(entry));

  int delay = 0;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    Fault& f = *it;
    if (!f.method.empty() && f.method != req.method) continue;
    if (f.prefix ? p.compare(0, f.path.size(), f.path) != 0 : p != f.path) continue;
    if (f.times == 0) continue;
    if (f.times > 0) --f.times;
    Fault hit = f;
    if (f.times == 0) faults.erase(it);
    if (hit.drop) {
      Reply r;
      r.kind = Reply::Kind::Drop;
      r.delayMs = hit.delayMs;
      return r;
    }
    if (hit.stall) {
      Reply r;
      r.kind = Reply::Kind::Stall;
      r.delayMs = hit.delayMs;
      return r;
    }
    if (hit.status > 0) {
      Reply r;
      r.status = hit.status;
      r.body = hit.body;
      r.contentType = hit.contentType.empty() ? (!hit.body.empty() && (hit.body[0] == '{' || hit.body[0] == '[')
                                                     ? "application/json"
                                                     : "text/plain; charset=utf-8")
                                              : hit.contentType;
      r.headers = hit.headers;
      r.delayMs = hit.delayMs;
      return r;
    }
    delay = hit.delayMs;
    break;
  }

  Reply r;
  if (p == "/static/cli/version.txt" && (req.method == "GET" || req.method == "HEAD")) {
    std::string v = setting("cli_version", "0.9.0");
    if (v.empty()) {
      r.status = 404;
      r.contentType = "text/html; charset=utf-8";
      r.body = "<html><body><h1>404 Not Found</h1></body></html>\n";
    } else {
      r.contentType = "text/plain; charset=utf-8";
      r.body = v + "\n";
    }
  } else if (p == "/health") {
    r = jsonReply(200, json{{"status", "ok"}});
  } else if (p == "/api/v1" || p.compare(0, 8, "/api/v1/") == 0) {
    std::vector<std::string> seg;
    std::string rest = p.size() > 8 ? p.substr(8) : "";
    std::size_t pos = 0;
    while (pos <= rest.size() && !rest.empty()) {
      auto slash = rest.find('/', pos);
      seg.push_back(pctDecode(rest.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos)));
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    while (!seg.empty() && seg.back().empty()) seg.pop_back();
    r = api(req, seg);
  } else {
    r.status = 404;
    r.contentType = "text/html; charset=utf-8";
    r.body = "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n";
  }
  if (delay > 0) r.delayMs = delay;
  return r;
}

Reply Engine::Impl::control(Request& req, const std::string& sub) {
  json body;
  auto parseBody = [&]() -> bool {
    if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) {
      body = nullptr;
      return true;
    }
    try {
      body = json::parse(req.body);
      return true;
    } catch (...) {
      return false;
    }
  };
  const std::string& m = req.method;
  if (sub == "reset" && m == "POST") {
    if (!parseBody()) return detail(400, "the body is not JSON");
    if (body.is_null()) {
      resetAll(nullptr);
    } else {
      if (!body.is_object()) return detail(400, "the state must be a JSON object");
      json saved = startState;
      std::string err = load(body);
      if (!err.empty()) {
        load(saved);
        return detail(400, err);
      }
      faults.clear();
      requestLog.clear();
      tokens.clear();
      transitionMs = opts.transitionMs;
    }
    return jsonReply(200, json{{"status", "ok"}});
  }
  if (sub == "requests" && m == "GET") {
    Reply r;
    r.body = "[";
    for (std::size_t i = 0; i < requestLog.size(); ++i) {
      if (i) r.body += ',';
      r.body += dumpSafe(requestLog[i]);
    }
    r.body += "]";
    return r;
  }
  if (sub == "requests" && m == "DELETE") {
    requestLog.clear();
    return jsonReply(200, json{{"status", "ok"}});
  }
  if (sub == "faults" && m == "DELETE") {
    faults.clear();
    return jsonReply(200, json{{"status", "ok"}});
  }
  if (sub == "faults" && m == "POST") {
    if (!parseBody() || !body.is_object()) return detail(400, "a fault is a JSON object");
    Fault f;
    try {
      f.method = body.value("method", "");
      f.path = body.value("path", "");
      if (f.path.empty()) return detail(400, "a fault needs a \"path\"");
      if (f.path.back() == '*') {
        f.prefix = true;
        f.path.pop_back();
      }
      f.delayMs = body.value("delay_ms", 0);
      f.status = body.value("status", 0);
      f.body = body.value("body", "");
      f.contentType = body.value("content_type", "");
      if (auto it = body.find("headers"); it != body.end() && it->is_object())
        for (auto& [k, v] : it->items()) f.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
      f.drop = body.value("drop", false);
      f.stall = body.value("stall", false);
      if (body.contains("times") && !body["times"].is_null()) f.times = body["times"].get<long long>();
    } catch (const std::exception& e) {
      return detail(400, std::string("bad fault: ") + e.what());
    }
    if (f.status != 0 && (f.status < 100 || f.status > 599)) return detail(400, "status must be 100 to 599");
    faults.push_back(std::move(f));
    return jsonReply(200, json{{"status", "ok"}, {"faults", faults.size()}});
  }
  if (sub == "config" && m == "POST") {
    if (!parseBody() || !body.is_object()) return detail(400, "the config is a JSON object");
    for (auto& [k, v] : body.items()) {
      if (k == "transition_ms") {
        if (!v.is_number_integer() || v.get<long long>() < 0)
          return detail(400, "transition_ms is a whole number of milliseconds");
        transitionMs = v.get<int>();
      } else {
        settings[k] = v;
      }
    }
    changed();
    return jsonReply(200, json{{"status", "ok"}, {"transition_ms", transitionMs}});
  }
  if (sub == "expire" && m == "POST") {
    for (auto& [t, s] : tokens) s->ends = 0;
    return jsonReply(200, json{{"status", "ok"}});
  }
  if (sub == "session" && m == "POST") {
    if (!parseBody()) return detail(400, "the body is not JSON");
    std::string name = "admin";
    long long lifetime = sessionSeconds();
    if (body.is_object()) {
      if (body.contains("username") && body["username"].is_string()) name = body["username"];
      if (body.contains("expires_in") && body["expires_in"].is_number()) lifetime = body["expires_in"].get<long long>();
    }
    if (!user(name)) return detail(404, fmt::format("no account named {}", name));
    std::string token = newSession(name, lifetime);
    return jsonReply(200,
                     json{{"token", token}, {"access_token", token}, {"username", name}, {"expires_in", lifetime}});
  }
  if (sub == "blob" && m == "GET") {
    Reply r;
    r.kind = Reply::Kind::Blob;
    std::string s = queryParam(req.query, "size");
    try {
      r.blobSize = s.empty() ? 0 : std::stoull(s);
    } catch (...) {
      return detail(400, "size is a number of bytes");
    }
    return r;
  }
  if (sub == "state" && m == "GET") {
    json st{{"servers", servers}, {"images", images},     {"networks", networks}, {"nodes", nodes},
            {"users", users},     {"monitors", monitors}, {"settings", settings}};
    st["systems"] = systems;
    return jsonReply(200, st);
  }
  return detail(404, "no such control: " + m + " " + sub);
}

Reply Engine::Impl::signIn(Request& req) {
  if (req.method != "POST") return detail(405, "Method Not Allowed");
  json body;
  try {
    body = json::parse(req.body);
  } catch (...) {
    return validation({{"body", "a JSON object with username and password is expected"}});
  }
  if (!body.is_object() || !body.contains("username") || !body["username"].is_string() || !body.contains("password") ||
      !body["password"].is_string()) {
    std::vector<std::pair<std::string, std::string>> probs;
    if (!body.is_object() || !body.contains("username") || !body["username"].is_string())
      probs.emplace_back("username", "field required");
    if (!body.is_object() || !body.contains("password") || !body["password"].is_string())
      probs.emplace_back("password", "field required");
    return validation(probs);
  }
  std::string name = body["username"], pw = body["password"];
  json* u = user(name);
  auto pit = passwords.find(name);
  if (!u || pit == passwords.end() || pit->second != pw) return detail(401, "Incorrect username or password");
  if (str(*u, "status") == "disabled") return detail(401, "This account is disabled");
  if (auto tit = totp.find(name); tit != totp.end()) {
    std::string code = body.contains("totp") && body["totp"].is_string() ? body["totp"].get<std::string>() : "";
    if (code != tit->second) return jsonReply(200, json{{"status", "2fa_required"}});
  }
  long long lifetime = sessionSeconds();
  std::string token = newSession(name, lifetime);
  (*u)["curlogin"] = nowSecs();
  (*u)["curloginfrom"] = "127.0.0.1";
  changed();
  return jsonReply(200, json{{"status", "ok"},
                             {"username", name},
                             {"access_token", token},
                             {"token_type", "bearer"},
                             {"expires_in", lifetime}});
}

Reply Engine::Impl::authenticate(Request& req, Who& who) {
  const std::string* auth = req.header("authorization");
  std::string token;
  if (auth && auth->size() > 7 && (auth->compare(0, 7, "Bearer ") == 0 || auth->compare(0, 7, "bearer ") == 0))
    token = auth->substr(7);
  if (token.empty()) return detail(401, "Not authenticated");
  auto it = tokens.find(token);
  if (it == tokens.end()) return detail(401, "Invalid token");
  auto s = it->second;
  long long now = nowSecs();
  if (now >= s->ends) return detail(401, "Session expired");
  json* u = user(s->username);
  if (!u || str(*u, "status") == "disabled") return detail(401, "Account not available");
  who.user = s->username;
  who.admin = isAdmin(s->username);
  who.readOnly = str(*u, "privileges").find('r') != std::string::npos;
  who.account = who.user;
  if (const std::string* acct = req.header("x-vorn-account"); acct && !acct->empty() && *acct != who.user) {
    json* other = user(*acct);
    bool allowed = false;
    if (other) {
      if (who.admin)
        allowed = true;
      else {
        auto granted = splitList(str(*u, "accounts"));
        allowed = std::find(granted.begin(), granted.end(), *acct) != granted.end();
      }
    }
    if (!allowed) return detail(403, fmt::format("{} may not act for {}", who.user, *acct));
    who.account = *acct;
  }
  who.all = who.admin && who.account == who.user;

  std::string renew = setting("renew", "half");
  bool doRenew = renew == "always" || (renew == "half" && (s->ends - now) * 2 < s->lifetime);
  if (doRenew) {
    s->ends = now + s->lifetime;
    who.newToken = "vst_" + randomHex(24);
    tokens[who.newToken] = s;
  }
  return Reply{};
}

Reply Engine::Impl::api(Request& req, std::vector<std::string>& seg) {
  if (seg.size() == 2 && seg[0] == "auth" && seg[1] == "token") return signIn(req);
  Who who;
  Reply auth = authenticate(req, who);
  if (auth.status != 200) return auth;
  Reply r = [&]() -> Reply {
    const std::string& m = req.method;
    if (seg.empty()) return jsonReply(200, json{{"engine", "vorn-sim"}, {"api", "v1"}});
    if (seg[0] == "auth" && seg.size() == 2 && seg[1] == "session") {
      if (m != "GET") return detail(405, "Method Not Allowed");
      auto s = tokens.find(req.header("authorization")->substr(7))->second;
      return jsonReply(200, json{{"username", s->username},
                                 {"started", s->started},
                                 {"ends", s->ends},
                                 {"expires_in", std::max(0LL, s->ends - nowSecs())}});
    }
    if (seg[0] == "events" && seg.size() == 2 && seg[1] == "stream") {
      if (m != "GET") return detail(405, "Method Not Allowed");
      auto sub = std::make_shared<Subscriber>();
      sub->account = who.account;
      sub->everything = who.all;
      sub->frames.push_back(fmt::format("event: ready\ndata: {}\n\n",
                                        dumpSafe(json{{"status", "ready"}, {"seq", seq}, {"user", who.account}})));
      subs.push_back(sub);
      Reply r;
      r.kind = Reply::Kind::Events;
      r.subscriber = sub;
      return r;
    }
    if (seg[0] == "users" && seg.size() == 2 && (seg[1] == "listids" || seg[1] == "listaccounts")) {
      if (m != "GET") return detail(405, "Method Not Allowed");
      if (seg[1] == "listids") {
        json* a = user(who.account);
        json rec{{"id", who.account},
                 {"tktuser", who.user},
                 {"username", who.account},
                 {"privileges", a ? str(*a, "privileges") : ""},
                 {"fullname", a ? str(*a, "fullname") : ""},
                 {"email", a ? str(*a, "email") : ""}};
        if (who.admin)
          rec["engine"] = {{"enginename", setting("enginename", "vorn-sim")},
                           {"engineid", setting("engineid", "5e1f0c2a-0d1e-4c55-9a3e-000000000001")}};
        return jsonReply(200, json::array({rec}));
      }
      json out = json::array();
      json* me = user(who.user);
      auto granted = me ? splitList(str(*me, "accounts")) : std::vector<std::string>{};
      for (const auto& u : users) {
        std::string name = str(u, "username");
        if (who.admin || name == who.user || std::find(granted.begin(), granted.end(), name) != granted.end())
          out.push_back({{"id", name},
                         {"name", name},
                         {"fullname", str(u, "fullname")},
                         {"privileges", str(u, "privileges")},
                         {"email", str(u, "email")}});
      }
      return jsonReply(200, out);
    }
    for (const Kind* k : {&kServers, &kSystems, &kImages, &kNetworks, &kNodes, &kUsers, &kMonitors})
      if (seg[0] == k->path) return collection(req, *k, seg, who);
    return detail(404, "Not Found");
  }();
  if (!who.newToken.empty()) r.headers.emplace_back("X-Vorn-Token", who.newToken);
  return r;
}

Reply Engine::Impl::collection(Request& req, const Kind& k, std::vector<std::string>& seg, Who& who) {
  const std::string& m = req.method;
  std::string kp = k.path;
  if (kp == "nodes" && !who.admin) return detail(403, "Only administrators may see the nodes");
  if (seg.size() == 1) {
    if (m != "GET") return detail(405, "Method Not Allowed");
    Reply r;
    r.shared = list(k, who);
    return r;
  }
  const std::string& id = seg[1];
  json* rec = nullptr;
  const Kind* kind = &k;
  if (kp == "systems") {
    rec = find(systems, "uuid", id);
    if (!rec) {
      // A VM's contact fields live under /systems too, also for a VM in a stack.
      rec = find(servers, "uuid", id);
      if (rec) kind = &kServers;
    }
  } else {
    rec = find(coll(k), k.idField, id);
  }
  bool visible = rec && (kp == "users" ? (who.admin || str(*rec, "username") == who.account) : sees(who, *rec));
  if (!visible) return detail(404, fmt::format("No {} with id {}", k.singular, id));

  if (seg.size() == 2) {
    if (m == "GET") {
      if (kp == "systems" && kind == &kSystems) return jsonReply(200, systemView(*rec));
      return jsonReply(200, *rec);
    }
    bool mine = kp == "users" ? (who.admin || (str(*rec, "username") == who.account)) : mayChange(who, *rec);
    if (m == "PUT" || m == "PATCH" || m == "DELETE") {
      if (who.readOnly) return detail(403, "This account is read-only");
      if (!mine) return detail(403, fmt::format("You may not change {}", label(*rec, k.idField)));
    }
    if (m == "PUT" || m == "PATCH") {
      json body;
      try {
        body = json::parse(req.body);
      } catch (const std::exception&) {
        Reply r = validation({{"body", "the body is not valid JSON"}});
        return r;
      }
      if (!body.is_object()) return validation({{"body", "a JSON object is expected"}});
      return change(kp == "systems" ? k : *kind, *rec, body, who);
    }
    if (m == "DELETE") {
      if (kp == "systems" && kind == &kServers)
        return detail(409, fmt::format("{} is a VM, not a stack - remove it as a VM", label(*rec, "uuid")));
      if (kp == "users" && !who.admin) return detail(403, "Only administrators may remove accounts");
      return remove(k, *rec, who);
    }
    return detail(405, "Method Not Allowed");
  }
  if (seg.size() == 3) {
    if (m != "POST") return detail(405, "Method Not Allowed");
    if (who.readOnly) return detail(403, "This account is read-only");
    bool mine = kp == "users" ? who.admin : mayChange(who, *rec);
    if (!mine) return detail(403, fmt::format("You may not act on {}", label(*rec, k.idField)));
    bool pause = queryParam(req.query, "pause") == "true" || queryParam(req.query, "pause") == "1";
    return verb(*kind, *rec, seg[2], pause, who);
  }
  return detail(404, "Not Found");
}

Reply Engine::Impl::verb(const Kind& k, json& rec, const std::string& v, bool pause, Who& who) {
  std::string kp = k.path;
  if (kp == "servers") {
    if (v == "backup") return detail(404, "Not Found");
    return vmVerb(rec, v);
  }
  if (kp == "systems") return stackVerb(rec, v, pause);
  if (kp == "images") return imageVerb(rec, v, pause, who);
  if (kp == "networks") return networkVerb(rec, v);
  if (kp == "nodes") return nodeVerb(rec, v);
  if (kp == "users") return userVerb(rec, v, who);
  return monitorVerb(rec, v);
}

// ---- VMs ----------------------------------------------------------------------

namespace {
struct VmMove {
  const char* verb;
  std::initializer_list<const char*> from;
  const char* through;
  const char* to;
  const char* start;  // message when it begins, %s the name
  const char* done;   // message when it is over
};
const VmMove kVmMoves[] = {
    {"start", {"shutoff", "inactive", "crashed"}, "starting", "running", "Starting {}", "{} is running"},
    {"shutdown", {"running"}, "shuttingdown", "shutoff", "Shutting down {}", "{} is shut off"},
    {"destroy", {"running", "paused", "shuttingdown"}, "destroying", "shutoff", "Powering off {}", "{} is off"},
    {"suspend", {"running"}, "suspending", "paused", "Pausing {}", "{} is paused"},
    {"resume", {"paused"}, "resuming", "running", "Resuming {}", "{} is running again"},
};
const VmMove* vmMove(const std::string& verb) {
  for (const auto& mv : kVmMoves)
    if (verb == mv.verb) return &mv;
  return nullptr;
}
bool in(std::initializer_list<const char*> set, const std::string& s) {
  return contains(set, s);
}
}  // namespace

Reply Engine::Impl::vmVerb(json& vm, const std::string& v) {
  std::string uuid = str(vm, "uuid"), name = label(vm, "uuid"), st = str(vm, "status");
  if (v == "abort") {
    if (!kVmTransitional.count(st))
      return detail(409, fmt::format("{} is {} - there is nothing to give up", name, st.empty() ? "settled" : st));
    std::string back = prior.count(uuid) ? prior[uuid] : "shutoff";
    job(uuid, {[=, this] { vmStep(uuid, "abort", "aborting", fmt::format("Giving up on what {} was doing", name)); },
               [=, this] { vmStep(uuid, "abort", back, fmt::format("{} is {} again", name, back)); }});
    return ok(fmt::format("Giving up on what {} was doing", name), {{"uuid", uuid}});
  }
  const VmMove* mv = vmMove(v);
  if (!mv) return detail(404, fmt::format("VMs have no action {}", v));
  if (!in(mv->from, st)) {
    if (kVmTransitional.count(st)) return detail(409, fmt::format("{} is busy ({}) - wait, or abort it", name, st));
    return detail(409, fmt::format("{} is {} - it cannot {} now", name, st.empty() ? "in no known state" : st,
                                   v == "destroy" ? "be powered off" : v));
  }
  prior[uuid] = st;
  std::string through = mv->through, to = mv->to;
  std::string startMsg = fmt::format(fmt::runtime(mv->start), name),
              doneMsg = fmt::format(fmt::runtime(mv->done), name);
  job(uuid, {[=, this] { vmStep(uuid, v, through, startMsg); }, [=, this] { vmStep(uuid, v, to, doneMsg); }});
  return ok(startMsg, {{"uuid", uuid}});
}

// ---- stacks -------------------------------------------------------------------

Reply Engine::Impl::stackVerb(json& st, const std::string& v, bool pause) {
  if (!isStack(st)) return vmVerb(st, v);
  std::string sid = str(st, "uuid"), name = label(st, "uuid");
  std::vector<std::string> members;
  for (const auto& vm : servers)
    if (str(vm, "system") == sid) members.push_back(str(vm, "uuid"));
  auto statusOf = [&](const std::string& id) {
    json* vm = find(servers, "uuid", id);
    return vm ? str(*vm, "status") : std::string();
  };
  auto stackStep = [this, sid](const std::string& verb, const std::string& status, const std::string& msg) {
    json* s = find(systems, "uuid", sid);
    if (!s) return;
    (*s)["status"] = status;
    emit("systems", verb, *s, "uuid", msg, status);
  };

  if (v == "removesystem") {
    std::vector<std::string> imgs, nets;
    for (const auto& id : members) {
      json* vm = find(servers, "uuid", id);
      for (const char* key : {"image", "image2"})
        if (!str(*vm, key).empty()) imgs.push_back(str(*vm, key));
    }
    for (const auto& n : networks) {
      auto sys = splitList(str(n, "systems"));
      if (std::find(sys.begin(), sys.end(), sid) != sys.end()) nets.push_back(str(n, "uuid"));
    }
    std::string msg = fmt::format("Removing {} and all that is in it", name);
    job(sid, {[=, this] {
                stackStep("removesystem", "removing", msg);
                for (const auto& id : members) vmStep(id, "removesystem", "destroying", msg);
              },
              [=, this] {
                for (const auto& id : members)
                  if (json* vm = find(servers, "uuid", id)) forgetVm(*vm);
                for (const auto& id : imgs)
                  if (json* img = find(images, "uuid", id)) {
                    emit("images", "delete", *img, "uuid", fmt::format("{} is gone", label(*img, "uuid")), "deleted");
                    erase(images, "uuid", id);
                  }
                for (const auto& id : nets)
                  if (json* n = find(networks, "uuid", id)) {
                    emit("networks", "delete", *n, "uuid", fmt::format("{} is gone", label(*n, "uuid")), "deleted");
                    erase(networks, "uuid", id);
                  }
                if (json* s = find(systems, "uuid", sid)) {
                  emit("systems", "removesystem", *s, "uuid", fmt::format("{} is gone", name), "deleted");
                  erase(systems, "uuid", sid);
                }
              }});
    return ok(msg, {{"uuid", sid}});
  }
  if (members.empty()) return detail(409, fmt::format("{} has no VMs", name));

  if (v == "backup") {
    std::vector<std::string> imgs, toPause;
    for (const auto& id : members) {
      json* vm = find(servers, "uuid", id);
      bool running = str(*vm, "status") == "running";
      for (const char* key : {"image", "image2"}) {
        std::string iid = str(*vm, key);
        json* img = iid.empty() ? nullptr : find(images, "uuid", iid);
        if (!img || str(*img, "type") == "iso") continue;
        if (running && str(*img, "lvm") != "1") {
          if (!pause)
            return detailObject(409, fmt::format("{} is running and its image {} is not on LVM storage - "
                                                 "pause it for the backup",
                                                 label(*vm, "uuid"), label(*img, "uuid")));
          if (std::find(toPause.begin(), toPause.end(), id) == toPause.end()) toPause.push_back(id);
        }
        imgs.push_back(iid);
      }
    }
    if (imgs.empty()) return detail(409, fmt::format("{} has no images to back up", name));
    std::string msg = toPause.empty()
                          ? fmt::format("Backing up {} image{} of {}", imgs.size(), imgs.size() == 1 ? "" : "s", name)
                          : fmt::format("Pausing {} VM{} of {}, backing up {} image{}, then resuming", toPause.size(),
                                        toPause.size() == 1 ? "" : "s", name, imgs.size(), imgs.size() == 1 ? "" : "s");
    std::vector<std::function<void()>> steps;
    steps.push_back([=, this] {
      stackStep("backup", "backingup", msg);
      for (const auto& id : toPause) vmStep(id, "backup", "paused", fmt::format("Paused {} for its backup", id));
      for (const auto& iid : imgs)
        if (json* img = find(images, "uuid", iid)) {
          (*img)["status"] = "backingup";
          emit("images", "backup", *img, "uuid", fmt::format("Backing up {}", label(*img, "uuid")), "backingup");
        }
    });
    steps.push_back([=, this] {
      long long t = nowSecs();
      for (const auto& iid : imgs)
        if (json* img = find(images, "uuid", iid)) {
          (*img)["btime"] = t;
          (*img)["backup"] = fmt::format("{}.{}.bak", str(*img, "name"), t);
          (*img)["backupsize"] = num(*img, "realsize");
          (*img)["status"] = "used";
          settleImageStatus(*img);
          emit("images", "backup", *img, "uuid", fmt::format("{} is backed up", label(*img, "uuid")),
               str(*img, "status"));
        }
      for (const auto& id : toPause) vmStep(id, "backup", "running", fmt::format("Resumed {}", id));
      json* s = find(systems, "uuid", sid);
      if (s) {
        std::map<std::string, int> count;
        for (const auto& id : members) ++count[statusOf(id)];
        std::string best;
        int n = -1;
        for (auto& [k2, c] : count)
          if (c > n) best = k2, n = c;
        stackStep("backup", best, fmt::format("{} is backed up", name));
      }
    });
    job(sid, steps);
    return ok(msg, {{"uuid", sid}});
  }

  struct StackMove {
    const char* verb;
    std::initializer_list<const char*> from;
    const char* vmVerb;
  };
  static const StackMove moves[] = {
      {"start", {"shutoff", "inactive", "crashed"}, "start"},
      {"shutdown", {"running", "paused"}, "shutdown"},
      {"destroy", {"running", "paused", "shuttingdown"}, "destroy"},
      {"suspend", {"running"}, "suspend"},
      {"resume", {"paused"}, "resume"},
  };
  const StackMove* mv = nullptr;
  for (const auto& x : moves)
    if (v == x.verb) mv = &x;
  if (!mv) return detail(404, fmt::format("stacks have no action {}", v));
  std::vector<std::string> act;
  for (const auto& id : members)
    if (in(mv->from, statusOf(id))) act.push_back(id);
  if (act.empty())
    return detail(409, fmt::format("no VM of {} can {} now", name, v == "destroy" ? "be powered off" : v));
  const VmMove* vmv = vmMove(mv->vmVerb);
  std::string through = vmv->through, to = vmv->to;
  std::string startMsg = fmt::format(fmt::runtime(vmv->start), name);
  std::string doneMsg = fmt::format(fmt::runtime(vmv->done), name);
  for (const auto& id : act) prior[id] = statusOf(id);
  std::map<std::string, std::string> names;
  for (const auto& id : act) names[id] = label(*find(servers, "uuid", id), "uuid");
  job(sid, {[=, this] {
              stackStep(v, through, startMsg);
              for (const auto& id : act) vmStep(id, v, through, fmt::format(fmt::runtime(vmv->start), names.at(id)));
            },
            [=, this] {
              for (const auto& id : act) vmStep(id, v, to, fmt::format(fmt::runtime(vmv->done), names.at(id)));
              stackStep(v, to, doneMsg);
            }});
  for (const auto& id : act) ++jobGen[id];  // a VM's own job is overtaken by the stack's
  return ok(startMsg, {{"uuid", sid}, {"vms", act.size()}});
}

// ---- images -------------------------------------------------------------------

Reply Engine::Impl::imageVerb(json& img, const std::string& v, bool pause, Who& who) {
  std::string uuid = str(img, "uuid"), name = label(img, "uuid"), st = str(img, "status");
  static const std::set<std::string> busy = {"cloning",     "snapshotting", "reverting", "unsnapping", "mastering",
                                             "unmastering", "rebasing",     "backingup", "deleting",   "uploading"};
  static const std::set<std::string> verbs = {"clone",  "snapshot", "revert", "unsnap",
                                              "master", "unmaster", "rebase", "backup"};
  if (!verbs.count(v)) return detail(404, fmt::format("images have no action {}", v));
  if (busy.count(st)) return detail(409, fmt::format("{} is busy ({})", name, st));
  bool iso = str(img, "type") == "iso";
  if (iso && v != "clone") return detail(409, fmt::format("{} is an ISO image - it cannot {}", name, v));
  std::string path = str(img, "path");
  bool isMaster = path.find(".master.qcow2") != std::string::npos;
  std::vector<std::string> users_;  // VMs using it
  std::vector<std::string> runningVms;
  for (const auto& vm : servers)
    if (str(vm, "image") == uuid || str(vm, "image2") == uuid) {
      users_.push_back(str(vm, "uuid"));
      if (str(vm, "status") == "running") runningVms.push_back(str(vm, "uuid"));
    }
  bool inUse = !users_.empty() || !str(img, "domains").empty();

  auto simple = [&](const char* through, const std::string& startMsg, const std::string& doneMsg,
                    std::function<void(json&)> finish) {
    job(uuid, {[=, this] {
                 if (json* i = find(images, "uuid", uuid)) {
                   (*i)["status"] = through;
                   emit("images", v, *i, "uuid", startMsg, through);
                 }
               },
               [=, this] {
                 if (json* i = find(images, "uuid", uuid)) {
                   (*i)["status"] = "";
                   finish(*i);
                   settleImageStatus(*i);
                   emit("images", v, *i, "uuid", doneMsg, str(*i, "status"));
                 }
               }});
    return ok(startMsg, {{"uuid", uuid}});
  };

  if (v == "clone") {
    std::string base = str(img, "name") + "-clone";
    std::string nm = base;
    for (int i = 2; std::any_of(images.begin(), images.end(), [&](const json& r) { return str(r, "name") == nm; }); ++i)
      nm = base + "-" + std::to_string(i);
    json c = img;
    std::string cid = newUuid();
    c["uuid"] = cid;
    c["name"] = nm;
    c["status"] = "cloning";
    c["user"] = who.account == "" ? str(img, "user")
                                  : (str(img, "user") == "common" && !who.all ? who.account : str(img, "user"));
    c["domains"] = "";
    c["domainnames"] = "";
    c["master"] = iso ? "--" : str(img, "name");
    c["snap1"] = "--";
    c["backup"] = "--";
    c["btime"] = "";
    c["backupsize"] = 0;
    c["created"] = nowSecs();
    std::string dir = path.substr(0, path.rfind('/') + 1);
    c["path"] = dir + nm + (iso ? ".iso" : ".qcow2");
    if (dir.find("/common/") != std::string::npos && c["user"] != "common")
      c["path"] = "/mnt/stabile/images/" + str(c, "user") + "/" + nm + (iso ? ".iso" : ".qcow2");
    c["realsize"] = iso ? num(img, "realsize") : 196608;
    std::string msg = fmt::format("Cloning {}", name);
    job(cid, {[=, this] {
                images.push_back(c);
                emit("images", "clone", c, "uuid", msg, "cloning");
              },
              [=, this] {
                if (json* i = find(images, "uuid", cid)) {
                  (*i)["status"] = "unused";
                  emit("images", "clone", *i, "uuid", fmt::format("{} is cloned as {}", name, nm), "unused");
                }
              }});
    return ok(msg, {{"uuid", cid}, {"name", nm}});
  }
  if (v == "snapshot") {
    if (!str(img, "snap1").empty()) return detail(409, fmt::format("{} already has a snapshot - drop it first", name));
    return simple("snapshotting", fmt::format("Taking a snapshot of {}", name), fmt::format("{} has a snapshot", name),
                  [](json& i) {
                    std::time_t t = std::time(nullptr);
                    char buf[32];
                    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
                    i["snap1"] = buf;
                  });
  }
  if (v == "revert" || v == "unsnap") {
    if (str(img, "snap1").empty()) return detail(409, fmt::format("{} has no snapshot", name));
    if (v == "revert" && !runningVms.empty())
      return detail(409, fmt::format("{} is in use by a running VM - shut it down first", name));
    if (v == "revert")
      return simple("reverting", fmt::format("Putting {} back to its snapshot", name),
                    fmt::format("{} is back at its snapshot", name), [](json&) {});
    return simple("unsnapping", fmt::format("Dropping the snapshot of {}", name),
                  fmt::format("{} has no snapshot now", name), [](json& i) { i["snap1"] = "--"; });
  }
  if (v == "master") {
    if (isMaster) return detail(409, fmt::format("{} is a master already", name));
    if (inUse)
      return detail(409, fmt::format("{} is in use by {} - a master may not be", name, str(img, "domainnames")));
    return simple("mastering", fmt::format("Making {} a master", name), fmt::format("{} is a master", name),
                  [](json& i) {
                    std::string p = str(i, "path");
                    auto dot = p.rfind(".qcow2");
                    i["path"] = dot == std::string::npos ? p + ".master.qcow2" : p.substr(0, dot) + ".master.qcow2";
                  });
  }
  if (v == "unmaster") {
    if (!isMaster) return detail(409, fmt::format("{} is not a master", name));
    std::string nm = str(img, "name");
    for (const auto& r : images)
      if (str(r, "master") == nm && str(r, "uuid") != uuid)
        return detail(409, fmt::format("{} still has clones, such as {}", name, label(r, "uuid")));
    return simple("unmastering", fmt::format("Making {} an ordinary image", name),
                  fmt::format("{} is an ordinary image", name), [](json& i) {
                    std::string p = str(i, "path");
                    auto dot = p.rfind(".master.qcow2");
                    if (dot != std::string::npos) i["path"] = p.substr(0, dot) + ".qcow2";
                  });
  }
  if (v == "rebase") {
    if (str(img, "master").empty())
      return detail(409, fmt::format("{} is not a clone - it has nothing to rebase on", name));
    return simple("rebasing", fmt::format("Rebasing {}", name), fmt::format("{} stands on its own", name), [](json& i) {
      i["master"] = "--";
      i["realsize"] = std::max(num(i, "realsize"), num(i, "virtualsize") / 4);
    });
  }
  // backup
  if (!runningVms.empty() && str(img, "lvm") != "1" && !pause)
    return detailObject(409, fmt::format("{} is in use by a running VM and is not on LVM storage - "
                                         "pause the VM for the backup",
                                         name));
  std::vector<std::string> toPause =
      (!runningVms.empty() && str(img, "lvm") != "1") ? runningVms : std::vector<std::string>{};
  std::string msg = toPause.empty() ? fmt::format("Backing up {}", name)
                                    : fmt::format("Pausing the VM using {}, backing it up, then resuming the VM", name);
  job(uuid, {[=, this] {
               for (const auto& id : toPause) vmStep(id, "backup", "paused", "Paused for a backup");
               if (json* i = find(images, "uuid", uuid)) {
                 (*i)["status"] = "backingup";
                 emit("images", "backup", *i, "uuid", msg, "backingup");
               }
             },
             [=, this] {
               if (json* i = find(images, "uuid", uuid)) {
                 long long t = nowSecs();
                 (*i)["status"] = "";
                 (*i)["btime"] = t;
                 (*i)["backup"] = fmt::format("{}.{}.bak", str(*i, "name"), t);
                 (*i)["backupsize"] = num(*i, "realsize");
                 settleImageStatus(*i);
                 emit("images", "backup", *i, "uuid", fmt::format("{} is backed up", name), str(*i, "status"));
               }
               for (const auto& id : toPause) vmStep(id, "backup", "running", "Resumed after a backup");
             }});
  return ok(msg, {{"uuid", uuid}});
}

// ---- networks -----------------------------------------------------------------

Reply Engine::Impl::networkVerb(json& n, const std::string& v) {
  std::string uuid = str(n, "uuid"), name = label(n, "uuid"), st = str(n, "status"), type = str(n, "type");
  std::string vlan = str(n, "id");
  if (vlan == "0" || vlan == "1")
    return detail(403, fmt::format("{} is one of the engine's own networks and cannot be changed", name));
  bool byVms = !str(n, "domains").empty(), byStacks = !str(n, "systems").empty();
  bool hasAddr = !str(n, "internalip").empty() || !str(n, "externalip").empty();
  const char *through = nullptr, *to = nullptr;
  std::string startMsg, doneMsg;
  if (v == "activate") {
    bool okay =
        st.empty() || (st == "nat" && hasAddr && (byStacks || byVms)) || (st == "down" && (byVms || type == "gateway"));
    if (!okay) return detail(409, fmt::format("{} is {} - it cannot be brought up now", name, st));
    through = "activating", to = "up";
    startMsg = fmt::format("Bringing {} up", name), doneMsg = fmt::format("{} is up", name);
  } else if (v == "deactivate") {
    if (st != "up") return detail(409, fmt::format("{} is not up", name));
    through = "deactivating", to = "down";
    startMsg = fmt::format("Taking {} down", name), doneMsg = fmt::format("{} is down", name);
  } else if (v == "stop") {
    if (type != "gateway" || (st != "up" && st != "nat"))
      return detail(409, fmt::format("{} is not a gateway passing traffic", name));
    through = "stopping", to = "nat";
    startMsg = fmt::format("Stopping traffic on {}", name), doneMsg = fmt::format("{} passes no traffic", name);
  } else {
    return detail(404, fmt::format("networks have no action {}", v));
  }
  std::string t1 = through, t2 = to;
  job(uuid, {[=, this] {
               if (json* r = find(networks, "uuid", uuid)) {
                 (*r)["status"] = t1;
                 emit("networks", v, *r, "uuid", startMsg, t1);
               }
             },
             [=, this] {
               if (json* r = find(networks, "uuid", uuid)) {
                 (*r)["status"] = t2;
                 emit("networks", v, *r, "uuid", doneMsg, t2);
               }
             }});
  return ok(startMsg, {{"uuid", uuid}});
}

// ---- nodes ----------------------------------------------------------------------

Reply Engine::Impl::nodeVerb(json& node, const std::string& v) {
  std::string mac = str(node, "mac"), name = label(node, "mac"), st = str(node, "status");
  bool own = str(node, "identity") == "local_kvm";
  long long vms = num(node, "vms");
  bool mgmt = !str(node, "amtip").empty() || !str(node, "ipmiip").empty();
  bool upish = st == "running" || st == "maintenance";
  std::string through, to, startMsg, doneMsg;
  auto refuse = [&](const std::string& why) { return detail(409, fmt::format("{} cannot {}: {}", name, v, why)); };
  if (v == "reboot" || v == "shutdown" || v == "halt" || v == "sleep" || v == "unjoin") {
    if (own) return refuse("it is the engine's own machine");
    if (!upish) return refuse(fmt::format("it is {}", st));
    if (vms > 0) return refuse("VMs run on it");
    if (v == "reboot") through = "rebooting", to = "running", startMsg = "Restarting {}", doneMsg = "{} is back";
    if (v == "shutdown")
      through = "shuttingdown", to = "shutdown", startMsg = "Shutting down {}", doneMsg = "{} is shut down";
    if (v == "halt") through = "halting", to = "shutdown", startMsg = "Halting {}", doneMsg = "{} is halted";
    if (v == "sleep") through = "sleeping", to = "asleep", startMsg = "Putting {} to sleep", doneMsg = "{} is asleep";
    if (v == "unjoin") through = "unjoining", to = "", startMsg = "{} is leaving", doneMsg = "{} has left";
  } else if (v == "wake") {
    if (own) return refuse("it is the engine's own machine");
    if (!in({"shutdown", "inactive", "asleep"}, st)) return refuse(fmt::format("it is {}", st));
    through = "waking", to = "running", startMsg = "Waking {}", doneMsg = "{} is awake";
  } else if (v == "reset") {
    if (!mgmt) return refuse("it has no management controller");
    if (!(in({"waking", "inactive", "shutdown", "sleeping", "shuttingdown"}, st) || (st == "maintenance" && vms == 0)))
      return refuse(fmt::format("it is {}", st));
    through = "resetting", to = "running", startMsg = "Power-cycling {}", doneMsg = "{} is back";
  } else if (v == "reload") {
    if (!upish) return refuse(fmt::format("it is {}", st));
    through = "reloading", to = st, startMsg = "Reloading {}", doneMsg = "{} is reloaded";
  } else if (v == "maintenance") {
    if (st != "running") return refuse(fmt::format("it is {}", st));
    through = "maintenance", to = "maintenance", startMsg = "{} takes no new VMs", doneMsg = "{} is in maintenance";
  } else if (v == "carryon") {
    if (st != "maintenance") return refuse("it is not in maintenance");
    through = "carryingon", to = "running", startMsg = "{} is back in use", doneMsg = "{} is running";
  } else if (v == "evacuate") {
    if (st != "maintenance") return refuse("it is not in maintenance");
    if (vms == 0) return refuse("no VMs run on it");
    json* other = nullptr;
    for (auto& n : nodes)
      if (str(n, "mac") != mac && str(n, "status") == "running") other = &n;
    if (!other) return refuse("there is no other running node to move its VMs to");
    std::string omac = str(*other, "mac");
    std::string nm = name;
    job(mac, {[=, this] {
                if (json* n = find(nodes, "mac", mac)) {
                  (*n)["status"] = "evacuating";
                  emit("nodes", v, *n, "mac", fmt::format("Moving VMs off {}", nm), "evacuating");
                }
              },
              [=, this] {
                json* n = find(nodes, "mac", mac);
                json* o = find(nodes, "mac", omac);
                if (!n || !o) return;
                for (auto& vm : servers)
                  if (str(vm, "mac") == mac || str(vm, "macname") == str(*n, "name")) {
                    vm["mac"] = omac;
                    vm["macname"] = str(*o, "name");
                    vm["macip"] = str(*o, "ip");
                  }
                auto moved = splitList(str(*n, "vmnames"));
                auto there = splitList(str(*o, "vmnames"));
                there.insert(there.end(), moved.begin(), moved.end());
                (*o)["vmnames"] = joinList(there);
                (*o)["vms"] = num(*o, "vms") + num(*n, "vms");
                (*n)["vmnames"] = "";
                (*n)["vmusers"] = "";
                (*n)["vms"] = 0;
                (*n)["status"] = "maintenance";
                emit("nodes", v, *n, "mac", fmt::format("The VMs of {} are on {}", nm, str(*o, "name")), "maintenance");
              }});
    return ok(fmt::format("Moving VMs off {}", name), {{"mac", mac}});
  } else if (v == "wipe") {
    through = "wiping", to = st, startMsg = "Erasing the storage of {}", doneMsg = "The storage of {} is erased";
  } else {
    return detail(404, fmt::format("nodes have no action {}", v));
  }
  startMsg = fmt::format(fmt::runtime(startMsg), name);
  doneMsg = fmt::format(fmt::runtime(doneMsg), name);
  bool leaves = v == "unjoin";
  job(mac, {[=, this] {
              if (json* n = find(nodes, "mac", mac)) {
                (*n)["status"] = through;
                emit("nodes", v, *n, "mac", startMsg, through);
              }
            },
            [=, this] {
              if (json* n = find(nodes, "mac", mac)) {
                if (leaves) {
                  emit("nodes", v, *n, "mac", doneMsg, "gone");
                  erase(nodes, "mac", mac);
                  return;
                }
                (*n)["status"] = to;
                (*n)["timestamp"] = nowSecs();
                emit("nodes", v, *n, "mac", doneMsg, to);
              }
            }});
  return ok(startMsg, {{"mac", mac}});
}

// ---- accounts and monitors ---------------------------------------------------------

Reply Engine::Impl::userVerb(json& u, const std::string& v, Who& who) {
  std::string name = str(u, "username");
  bool disabled = str(u, "status") == "disabled";
  if (!who.admin && str(*user(who.user), "privileges").find('m') == std::string::npos)
    return detail(403, "Only administrators and account managers may do that");
  std::string msg, to;
  if (v == "enable") {
    if (!disabled) return detail(409, fmt::format("{} may sign in already", name));
    msg = fmt::format("{} may sign in", name), to = "active";
  } else if (v == "disable") {
    if (disabled) return detail(409, fmt::format("{} is disabled already", name));
    if (name == who.user) return detail(409, "You cannot disable your own account");
    msg = fmt::format("{} may not sign in", name), to = "disabled";
  } else if (v == "resetpassword") {
    if (disabled) return detail(409, fmt::format("{} is disabled", name));
    std::string mail = str(u, "email");
    if (mail.empty()) return detail(409, fmt::format("{} has no email address", name));
    json copy = u;
    job("user:" + name, {[=, this] {
          emit("users", v, copy, "username", fmt::format("Mailed a password link to {}", mail), str(copy, "status"));
        }});
    return ok(fmt::format("Mailed a password link to {}", mail), {{"username", name}});
  } else {
    return detail(404, fmt::format("accounts have no action {}", v));
  }
  job("user:" + name, {[=, this] {
        if (json* r = user(name)) {
          (*r)["status"] = to;
          emit("users", v, *r, "username", msg, to);
        }
      }});
  if (to == "disabled")
    for (auto& [t, s] : tokens)
      if (s->username == name) s->ends = 0;
  return ok(msg, {{"username", name}});
}

Reply Engine::Impl::monitorVerb(json& m, const std::string& v) {
  std::string id = str(m, "id"), name = str(m, "name");
  if (name.empty()) name = id;
  std::string en = str(m, "enabled");
  bool on = en == "1" || en == "true";
  std::string msg;
  std::function<void(json&)> apply;
  if (v == "enable") {
    if (on) return detail(409, fmt::format("the monitor {} is on already", name));
    msg = fmt::format("Switched on {}", name);
    apply = [](json& r) { r["enabled"] = "1"; };
  } else if (v == "disable") {
    if (!on) return detail(409, fmt::format("the monitor {} is off already", name));
    msg = fmt::format("Switched off {}", name);
    apply = [](json& r) { r["enabled"] = "0"; };
  } else if (v == "acknowledge") {
    msg = fmt::format("Acknowledged {}", name);
    apply = [](json& r) { r["acked"] = nowSecs(); };
  } else if (v == "check") {
    msg = fmt::format("Checking {}", name);
    apply = [](json& r) { r["checked"] = nowSecs(); };
  } else {
    return detail(404, fmt::format("monitors have no action {}", v));
  }
  job("monitor:" + id, {[=, this] {
        if (json* r = find(monitors, "id", id)) {
          apply(*r);
          emit("monitors", v, *r, "id", msg, str(*r, "state"));
        }
      }});
  return ok(msg, {{"id", id}});
}

// ---- removal ------------------------------------------------------------------

Reply Engine::Impl::remove(const Kind& k, json& rec, Who& who) {
  (void)who;
  std::string kp = k.path;
  std::string id = str(rec, k.idField), name = label(rec, k.idField), st = str(rec, "status");
  std::string msg = fmt::format("Removing {}", name);
  if (kp == "servers") {
    if (!in({"shutoff", "inactive", "crashed"}, st))
      return detail(409, fmt::format("{} is {} - shut it down before removing it", name, st));
    job(id, {[=, this] { vmStep(id, "delete", "deleting", msg); },
             [=, this] {
               if (json* vm = find(servers, "uuid", id)) {
                 emit("servers", "delete", *vm, "uuid", fmt::format("{} is gone", name), "deleted");
                 forgetVm(*vm);
               }
             }});
    return ok(msg, {{"uuid", id}});
  }
  if (kp == "systems") {  // takes the stack apart; its VMs stay
    msg = fmt::format("Taking {} apart", name);
    job(id, {[=, this] {
               if (json* s = find(systems, "uuid", id)) {
                 (*s)["status"] = "removing";
                 emit("systems", "delete", *s, "uuid", msg, "removing");
               }
             },
             [=, this] {
               if (json* s = find(systems, "uuid", id)) {
                 emit("systems", "delete", *s, "uuid", fmt::format("{} is taken apart", name), "deleted");
                 for (auto& vm : servers)
                   if (str(vm, "system") == id) vm["system"] = "";
                 erase(systems, "uuid", id);
               }
             }});
    return ok(msg, {{"uuid", id}});
  }
  if (kp == "images") {
    std::string usedBy;
    for (const auto& vm : servers)
      if (str(vm, "image") == id || str(vm, "image2") == id) usedBy = label(vm, "uuid");
    if (usedBy.empty()) usedBy = str(rec, "domainnames");
    if (!usedBy.empty() || !str(rec, "domains").empty())
      return detail(409, fmt::format("{} is in use by {}", name, usedBy.empty() ? "a VM" : usedBy));
    std::string nm = str(rec, "name");
    for (const auto& r : images)
      if (str(r, "master") == nm && str(r, "uuid") != id)
        return detail(409, fmt::format("{} is the master of {}", name, label(r, "uuid")));
  } else if (kp == "networks") {
    std::string vlan = str(rec, "id");
    if (vlan == "0" || vlan == "1") return detail(403, fmt::format("{} is one of the engine's own networks", name));
    bool byVms = !str(rec, "domains").empty(), byStacks = !str(rec, "systems").empty();
    bool okay = (st.empty() && !byVms && !byStacks) || (st == "up" && str(rec, "type") == "internalip" && byStacks) ||
                ((st == "nat" || st == "down") && !byVms);
    if (!okay)
      return detail(409, fmt::format("{} is {}{} - it cannot be removed now", name, st.empty() ? "new" : st,
                                     byVms ? " and in use by VMs" : ""));
  } else if (kp == "nodes") {
    if (!in({"reboot", "waking", "inactive", "shutdown", "sleeping", "shuttingdown"}, st))
      return detail(409, fmt::format("{} is {} - only a node that is down can be removed", name, st));
  } else if (kp == "users") {
    if (st != "disabled") return detail(409, fmt::format("{} must be disabled before it is removed", name));
    if (id == who.user) return detail(409, "You cannot remove your own account");
  }
  const char* idField = k.idField;
  std::vector<json>* v = &coll(k);
  std::string topic = kp;
  job(kp + ":" + id, {[=, this] {
                        if (json* r = find(*v, idField, id)) {
                          (*r)["status"] = "deleting";
                          emit(topic, "delete", *r, idField, msg, "deleting");
                        }
                      },
                      [=, this] {
                        if (json* r = find(*v, idField, id)) {
                          emit(topic, "delete", *r, idField, fmt::format("{} is gone", name), "deleted");
                          erase(*v, idField, id);
                          if (topic == "users") {
                            passwords.erase(id);
                            totp.erase(id);
                          }
                        }
                      }});
  return ok(msg, {{k.idField, id}});
}

// ---- changes ------------------------------------------------------------------------

Reply Engine::Impl::change(const Kind& k, json& rec, const json& body, Who& who) {
  std::string kp = k.path;
  bool lone = kp == "systems" && !isStack(rec);
  std::set<std::string> allowed;
  std::set<std::string> numeric;
  if (kp == "servers") {
    allowed = {"name", "vcpu", "memory", "notes"};
    numeric = {"vcpu", "memory"};
  } else if (kp == "systems") {
    allowed = {"name", "notes"};
    for (const char* c : kContactKeys) allowed.insert(c);
  } else if (kp == "images") {
    allowed = {"name",        "notes",      "managementlink", "terminallink",
               "upgradelink", "updatelink", "virtualsize",    "storagepool"};
    numeric = {"virtualsize", "storagepool"};
  } else if (kp == "networks") {
    allowed = {"name", "notes", "ports", "internalip"};
  } else if (kp == "nodes") {
    allowed = {"name", "notes"};
  } else if (kp == "users") {
    allowed = {"fullname",         "email",       "alertemail", "phone",           "notes",      "storagequota",
               "nodestoragequota", "memoryquota", "vcpuquota",  "externalipquota", "privileges", "allowfrom",
               "accounts"};
    numeric = {"storagequota", "nodestoragequota", "memoryquota", "vcpuquota", "externalipquota"};
  } else {
    allowed = {"name", "port", "request", "expect", "address", "enabled"};
    numeric = {"port"};
  }
  std::vector<std::pair<std::string, std::string>> probs;
  json clean = json::object();
  for (auto& [key, val] : body.items()) {
    if (!allowed.count(key)) {
      probs.emplace_back(key, "extra fields not permitted");
      continue;
    }
    if (!(val.is_string() || val.is_number() || val.is_null() || val.is_boolean())) {
      probs.emplace_back(key, "str type expected");
      continue;
    }
    std::string text = val.is_string() ? val.get<std::string>() : val.is_null() ? "" : val.dump();
    if (numeric.count(key)) {
      long long n = 0;
      std::size_t used = 0;
      try {
        n = std::stoll(text, &used);
      } catch (...) {
        used = 0;
      }
      if (text.empty() || used != text.size()) {
        probs.emplace_back(key, "value is not a valid integer");
        continue;
      }
      if (key == "vcpu" && (n < 1 || n > 128))
        probs.emplace_back(key, "ensure this value is between 1 and 128");
      else if (key == "memory" && (n < 128 || n > 1048576))
        probs.emplace_back(key, "ensure this value is between 128 and 1048576");
      else if (key == "port" && (n < 1 || n > 65535))
        probs.emplace_back(key, "ensure this value is between 1 and 65535");
      else if (key == "virtualsize" && n < num(rec, "virtualsize"))
        probs.emplace_back(key, "an image can only grow");
      else if (key == "storagepool" && (n < -1 || n > 2))
        probs.emplace_back(key, "no storage pool with that number");
      else if (key != "virtualsize" && key != "storagepool" && key != "port" && key != "vcpu" && key != "memory" &&
               n < -1)
        probs.emplace_back(key, "ensure this value is -1 or more");
      else
        clean[key] = n;
      continue;
    }
    if (key == "name") {
      if (text.empty() || text.size() > 64 || text.find('/') != std::string::npos)
        probs.emplace_back(key, "a name is 1 to 64 characters without \"/\"");
      else
        clean[key] = text;
      continue;
    }
    if (key == "privileges") {
      if (!who.admin) {
        probs.emplace_back(key, "only administrators may change privileges");
        continue;
      }
      if (text.find_first_not_of("amnrpdu") != std::string::npos) {
        probs.emplace_back(key, "privileges are letters among a, m, n, r, p, d, u");
        continue;
      }
    }
    if (key == "ports" && text.find_first_not_of("0123456789, -") != std::string::npos) {
      probs.emplace_back(key, "ports are numbers with commas");
      continue;
    }
    clean[key] = text;
  }
  if (kp == "users" && !who.admin)
    for (const auto& q : numeric)
      if (clean.contains(q)) probs.emplace_back(q, "only administrators may change quotas");
  if (!probs.empty()) return validation(probs);
  if (kp == "servers" && (clean.contains("vcpu") || clean.contains("memory")) &&
      !in({"shutoff", "inactive", "crashed"}, str(rec, "status")))
    return detailObject(409, fmt::format("{} must be shut off to change its vCPUs or memory", label(rec, "uuid")));
  if (clean.empty()) return ok(fmt::format("Nothing to change on {}", label(rec, k.idField)));
  (void)lone;
  for (auto& [key, val] : clean.items()) rec[key] = val;
  changed();
  if (kp == "servers" && clean.contains("name")) {
    // keep the names of the VM in the lists of others current
    refreshImagesOf(rec);
  }
  std::string idf = k.idField;
  std::string topic = kp == "systems" && lone ? "servers" : kp;
  emit(topic, "update", rec, k.idField, fmt::format("{} is changed", label(rec, k.idField)), str(rec, "status"));
  return ok(fmt::format("Saved {}", label(rec, k.idField)), {{idf, str(rec, k.idField)}});
}

// ==== Engine =========================================================================

Engine::Engine(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  auto& I = *impl_;
  if (!I.opts.fixtureFile.empty()) {
    std::ifstream in(I.opts.fixtureFile, std::ios::binary);
    if (!in) {
      I.startErr = "cannot read " + I.opts.fixtureFile;
    } else {
      try {
        I.startState = json::parse(in);
      } catch (const std::exception& e) {
        I.startErr = I.opts.fixtureFile + " is not JSON: " + e.what();
      }
    }
  } else if (I.opts.demo) {
    I.startState = demoState();
  } else {
    I.startState = json::object();
  }
  if (I.startErr.empty()) {
    std::string err = I.load(I.startState);
    if (!err.empty()) I.startErr = err;
  }
  I.timerThread = std::thread([this] { impl_->timerLoop(); });
}

Engine::~Engine() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->timerThread.joinable()) impl_->timerThread.join();
}

const std::string& Engine::startError() const {
  return impl_->startErr;
}

bool Engine::isSink(const std::string& method, const std::string& path) const {
  if (!impl_->opts.control || (method != "PUT" && method != "POST")) return false;
  return path == "/_sim/sink" || path == "/api/v1/_sim/sink";
}

Reply Engine::sinkReply(std::uint64_t bytes, const std::string& sha256hex) const {
  return jsonReply(200, json{{"bytes", bytes}, {"sha256", sha256hex}});
}

Reply Engine::handle(Request& req) {
  try {
    return impl_->handle(req);
  } catch (const std::exception& e) {
    return detail(500, std::string("internal error: ") + e.what());
  }
}

void Engine::unsubscribe(const std::shared_ptr<Subscriber>& sub) {
  {
    std::lock_guard lk(sub->mu);
    sub->closed = true;
    sub->notify = nullptr;
  }
  std::lock_guard lk(impl_->mu);
  auto& v = impl_->subs;
  v.erase(std::remove(v.begin(), v.end(), sub), v.end());
}

}  // namespace sim
