/*
 * Answers the simulator's requests from state held in memory, one request at a time under a single
 * lock. Engine::handle turns exceptions into a 500 and passes the request on to Impl::handle,
 * which takes control calls first, then logs the request, picks at most one fault and routes what
 * remains. API paths go through api(), where everything but signing in must pass authenticate()
 * before the areas and then the built-in collections are asked. The control calls edit the same
 * faults, tokens, settings and request log that the ordinary routes read. The constructor loads
 * the start state before it starts the timer thread, and the destructor stops and joins that
 * thread.
 */
#include "engine.hpp"

#include <fstream>

#include "demo.hpp"
#include "impl.hpp"

namespace sim {

// The list is built on the first call, so addArea() can be used while other files' globals are
// still being initialised, in whatever order that happens.
std::vector<Area>& areas() {
  static std::vector<Area> all;
  return all;
}

// The result lets a registration stand as the initialiser of a global. Areas are asked in the
// order they were added, and for most hooks the first one to answer wins.
bool addArea(Area a) {
  areas().push_back(std::move(a));
  return true;
}

// ==== requests ================================================================

Reply Engine::Impl::handle(Request& req) {
  // Held until the reply is built. control(), api(), signIn() and authenticate() take no lock
  // themselves and count on this one.
  std::lock_guard lk(mu);
  const std::string& p = req.path;
  // Control calls leave here, before the log and the faults, so a test's own calls are not
  // recorded and a fault on every path can still be removed. Both "/_sim/reset" and
  // "/api/v1/_sim/reset" give the name "reset".
  for (const char* pre : {"/_sim/", "/api/v1/_sim/"}) {
    std::string_view sv(pre);
    if (p.compare(0, sv.size(), sv) == 0) {
      if (!opts.control) return detail(404, "Not Found");
      return control(req, p.substr(sv.size()));
    }
  }

  json entry{{"method", req.method}, {"path", req.path}, {"query", req.query}, {"headers", json::object()}};
  for (const auto& [k, v] : req.headers) entry["headers"][k] = v;
  // The log keeps the first 64 KiB of a body. Once it holds 100000 entries, new requests go
  // unrecorded until it is cleared.
  entry["body"] = req.body.size() > 65536 ? req.body.substr(0, 65536) : req.body;
  if (requestLog.size() < 100000) requestLog.push_back(std::move(entry));

  int delay = 0;
  std::vector<std::pair<std::string, std::string>> extraHeaders;  // a fault's, on the ordinary answer
  // The first fault that matches, in the order they were posted, is the only one used for a
  // request. A negative count is not used up, and a count of 0 does not match.
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    Fault& f = *it;
    if (!f.method.empty() && f.method != req.method) continue;
    if (f.prefix ? p.compare(0, f.path.size(), f.path) != 0 : p != f.path) continue;
    if (f.times == 0) continue;
    if (f.times > 0) --f.times;
    // Erasing the fault makes f dangle, so the rest works on a copy. With a count of 1, the count
    // drops to 0, the entry goes, and the copy still shapes this reply.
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
    // A fault with a status replaces the answer: no route runs, so the request changes nothing in
    // the collections.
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
    extraHeaders = hit.headers;
    break;
  }
  // A fault without a status still delays the answer and adds its headers
  // (set after the answer's own, so they win).
  auto faulted = [&](Reply got) {
    // A delay of 0 leaves the one the route itself may have set.
    if (delay > 0) got.delayMs = delay;
    got.headers.insert(got.headers.end(), extraHeaders.begin(), extraHeaders.end());
    return got;
  };

  Reply r;
  // Areas come before the built-in paths, so an area can take over "/health" or even an API path,
  // and then without authentication.
  for (const Area& a : areas()) {
    if (!a.plain) continue;
    if (auto got = a.plain(*this, req)) return faulted(std::move(*got));
  }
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
    // Splitting comes before decoding, so an escaped slash stays inside its segment:
    // "servers/a%2Fb/" gives "servers", "a/b" and an empty one, which is dropped below. The test
    // is <= because a trailing slash leaves pos equal to the size, where substr still gives an
    // empty string.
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
  return faulted(std::move(r));
}

// Runs the control call named by sub, the path after the control prefix. A known name with another
// method falls through to the areas and then to the 404.
Reply Engine::Impl::control(Request& req, const std::string& sub) {
  json body;
  auto parseBody = [&]() -> bool {
    // A blank body counts as null and succeeds, so a branch that needs an object has to check for
    // one itself.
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
      // Copied before load() runs, so that a refused state can be followed by loading the start
      // state again. The clearing below is reached only when the new state was accepted.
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
    // value() throws when a key holds the wrong type, which ends as a 400. The fault joins the
    // list only after the last check, so a refused one leaves no trace.
    Fault f;
    try {
      f.method = body.value("method", "");
      f.path = body.value("path", "");
      if (f.path.empty()) return detail(400, "a fault needs a \"path\"");
      // "/api/v1/servers*" matches "/api/v1/servers/7" as well. A lone "*" leaves an empty prefix,
      // which matches every path.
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
      std::size_t headerBytes = 0;
      // The 4 stands for the colon, the space and the line end that each header takes when sent.
      for (const auto& [k, v] : f.headers) headerBytes += k.size() + v.size() + 4;
      if (headerBytes > (1u << 20)) return detail(400, "a fault's headers are at most 1 MiB");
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
        // Other keys are stored with no check of name or type.
        settings[k] = v;
      }
    }
    changed();
    return jsonReply(200, json{{"status", "ok"}, {"transition_ms", transitionMs}});
  }
  if (sub == "expire" && m == "POST") {
    // The tokens stay in the map with their end moved to the past, so they get "Session expired"
    // rather than "Invalid token".
    for (auto& [t, s] : tokens) s->ends = 0;
    return jsonReply(200, json{{"status", "ok"}});
  }
  if (sub == "session" && m == "POST") {
    if (!parseBody()) return detail(400, "the body is not JSON");
    // Opens a session without a password. A blank body, or one that is not an object, means admin
    // with the usual lifetime.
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
      // A missing size gives 0. Text that does not start as a number, or a number too large, makes
      // stoull throw and ends in the 400.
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
  // Areas get only what no branch above has answered, so they cannot replace a built-in control.
  for (const Area& a : areas())
    if (a.control)
      if (auto got = a.control(*this, req, sub)) return *got;
  return detail(404, "no such control: " + m + " " + sub);
}

// api() calls this before authenticate(), as the caller has no token yet. The password is checked
// before the second factor, so "2fa_required" is seen only by a caller who gave the right
// password.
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
    // Both fields are checked again one by one, so that a single reply names each one that is
    // missing or not a string.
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
    // A missing code and a wrong one get the same reply, with status 200 but no token. Clients
    // must read the "status" field.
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

// Fills who from the bearer token. A status of 200 means the request may go on; any other reply is
// the refusal that api() sends back.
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
  // An admin may act for any existing account, others only for those listed in their own
  // "accounts". An unknown account gets the same 403 as a forbidden one, and an empty header or
  // the caller's own name is ignored.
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
  // An admin who acts for another account loses the view of everything and is held to that
  // account.
  who.all = who.admin && who.account == who.user;

  std::string renew = setting("renew", "half");
  // With "half" and a lifetime of 3600 seconds, 1800 left gives 3600 < 3600 and no renewal, while
  // 1799 left gives 3598 and renews.
  bool doRenew = renew == "always" || (renew == "half" && (s->ends - now) * 2 < s->lifetime);
  if (doRenew) {
    // Both tokens point to the same session, so the old one keeps working and gains the new end
    // too. Requests already under way with it are not cut off.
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
  // The routes sit in a lambda so that each of their returns, errors included, still passes the
  // after hooks and the token header below.
  Reply r = [&]() -> Reply {
    const std::string& m = req.method;
    if (seg.empty()) return jsonReply(200, json{{"engine", "vorn-sim"}, {"api", "v1"}});
    if (seg[0] == "auth" && seg.size() == 2 && seg[1] == "session") {
      if (m != "GET") return detail(405, "Method Not Allowed");
      // authenticate() has just accepted this header, so it is present, longer than 7 characters
      // and found in the map. A renewal adds a token but removes none, and the end shown here
      // already includes it.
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
      // Queued before the subscriber joins subs, so the ready frame comes first. Nobody else holds
      // the subscriber yet, so its own lock is not needed.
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
        // "id" is the account acted for, while "tktuser" is the one that signed in. They differ
        // only when the account header is in use.
        json rec{{"id", who.account},
                 {"tktuser", who.user},
                 {"username", who.account},
                 {"privileges", a ? str(*a, "privileges") : ""},
                 {"fullname", a ? str(*a, "fullname") : ""},
                 {"email", a ? str(*a, "email") : ""}};
        fillOwnRecord(*this, who, rec);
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
    // Areas are asked before the built-in collections, so an area can answer for part of a
    // collection's path and leave the rest to it.
    for (const Area& a : areas())
      if (a.api)
        if (auto got = a.api(*this, req, seg, who)) return *got;
    for (const Kind* k : {&kServers, &kSystems, &kImages, &kNetworks, &kNodes, &kUsers, &kMonitors})
      if (seg[0] == k->path) return collection(req, *k, seg, who);
    return detail(404, "Not Found");
  }();
  // Runs for the error replies of the routes as well, but not for signing in or for a request that
  // authenticate() refused.
  for (const Area& a : areas())
    if (a.after) a.after(*this, req, seg, who, r);
  if (!who.newToken.empty()) r.headers.emplace_back("X-Vorn-Token", who.newToken);
  return r;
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
  // Started last, so the load above needs no lock. The thread uses this object until the
  // destructor joins it.
  I.timerThread = std::thread([this] { impl_->timerLoop(); });
}

Engine::~Engine() {
  {
    // Setting the flag under the lock keeps a thread that checks it under the same lock from
    // missing the wake-up. The block ends before the join, so the timer thread can still take the
    // lock and finish.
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

// The lock is released on return and taken again by handle() once the body has streamed in, so the
// state may have changed in between.
std::shared_ptr<BodySink> Engine::bodySink(const Request& req) {
  std::lock_guard lk(impl_->mu);
  for (const Area& a : areas())
    if (a.sink)
      if (auto s = a.sink(*impl_, req)) return s;
  return nullptr;
}

// The lock inside is released as the exception unwinds, so the next request is served as usual.
Reply Engine::handle(Request& req) {
  try {
    return impl_->handle(req);
  } catch (const std::exception& e) {
    return detail(500, std::string("internal error: ") + e.what());
  }
}

// The two locks are taken one after the other, not nested, so this cannot deadlock with code that
// holds the engine's lock while it takes a subscriber's. Once the first block ends, code that
// takes the subscriber's lock finds no callback to call. A subscriber already removed is simply
// not found.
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
