// Terminals on nodes: /api/v1/nodes/{mac}/{terminal|sol}/ws. A node's shell
// echoes what is typed and answers a few commands; a serial console echoes.
// The control route /_sim/terminal sets how the next sessions end and shows
// what every session received.
#include <optional>
#include <string>
#include <vector>

#include "impl.hpp"

namespace sim {

namespace {

// Settings and record shared by the control route and the sessions. openTerminal copies the
// settings into each new session, so changing them leaves open sessions as they were.
struct Terminals : AreaState {
  json log = json::array();  // what the sessions received
  int closeCode = 0;         // close every new session with this after the upgrade
  int httpStatus = 0;        // refuse the upgrade with this status
  bool drop = false;         // drop the connection at the first keystroke
  bool cut = false;          // after the closing frame, cut the connection without any tear-down
};

Terminals& terminals(Engine::Impl& e) {
  return e.state<Terminals>("terminals");
}

// The path's parts when it names a terminal: mac and kind.
bool terminalPath(const std::string& path, std::string& mac, std::string& kind) {
  static const std::string pre = "/api/v1/nodes/";
  if (path.compare(0, pre.size(), pre) != 0) return false;
  std::string rest = path.substr(pre.size());
  auto a = rest.find('/');
  if (a == std::string::npos) return false;
  auto b = rest.find('/', a + 1);
  // Exactly one part may stand between the mac and /ws. For /api/v1/nodes/aa%3Abb/sol/ws the rest
  // is aa%3Abb/sol/ws, the slashes are at 7 and 11, and the result is mac aa:bb and kind sol.
  if (b == std::string::npos || rest.substr(b) != "/ws") return false;
  // Decoded after the split, so an escaped slash in the mac can't shift the parts.
  mac = pctDecode(rest.substr(0, a));
  kind = rest.substr(a + 1, b - a - 1);
  return kind == "terminal" || kind == "sol";
}

// One open session. It finds its log entry by index and keeps a reference to the engine, which
// must outlive it.
class NodePeer : public TerminalPeer {
 public:
  NodePeer(Engine::Impl& e, std::size_t session, std::string kind, std::string name, bool drop)
      : e_(e), session_(session), kind_(std::move(kind)), name_(std::move(name)), drop_(drop) {}

  // Takes input byte by byte and gathers the echo and answers in reply. Returns 0 to go on, 1000
  // after exit and -1 when the session is set to drop.
  int onMessage(bool binary, std::string_view data, std::string& reply, std::uint64_t& bulk) override {
    {
      // The lock covers only the shared log; the typed line belongs to this session. Recording
      // comes first, so the keystroke that triggers a drop is logged too.
      std::lock_guard lk(e_.mu);
      auto& t = terminals(e_);
      if (session_ < t.log.size())
        t.log[session_]["frames"].push_back(json{{"type", binary ? "binary" : "text"}, {"data", std::string(data)}});
    }
    if (!binary) return 0;  // resize messages: recorded only
    if (drop_) return -1;
    for (char c : data) {
      // Either character ends a line, so a shell sent both at once sees a second, empty line and
      // prints its prompt twice.
      if (c == '\r' || c == '\n') {
        reply += "\r\n";
        std::string cmd = line_;
        line_.clear();
        // A serial console runs no commands and has no prompt; the line is just forgotten.
        if (kind_ != "terminal") continue;
        if (cmd == "exit") {
          reply += "logout\r\n";
          return 1000;
        }
        // "big 5000" sets bulk to 5000. It returns without a prompt, and input after the line end
        // in the same message is not looked at.
        if (cmd.rfind("big ", 0) == 0) {
          try {
            bulk = std::stoull(cmd.substr(4));
          } catch (...) {
            reply += "big: not a number\r\n";
          }
          return 0;
        }
        if (cmd == "hostname")
          reply += name_ + "\r\n";
        else if (!cmd.empty())
          reply += cmd + ": command not found\r\n";
        reply += name_ + "$ ";
        continue;
      }
      // Delete steps back, overwrites with a blank and steps back again. On an empty line nothing
      // is sent, so the prompt stays intact.
      if (c == 127) {
        if (!line_.empty()) {
          line_.pop_back();
          reply += "\b \b";
        }
        continue;
      }
      line_ += c;
      reply += c;
    }
    return 0;
  }

 private:
  Engine::Impl& e_;
  std::size_t session_;
  std::string kind_, name_;
  std::string line_;
  bool drop_;
};

std::optional<Reply> terminalControl(Engine::Impl& e, Request& req, const std::string& sub) {
  if (sub != "terminal") return std::nullopt;
  auto& t = terminals(e);
  if (req.method == "GET") return jsonReply(200, t.log);
  if (req.method != "POST") return detail(405, "Method Not Allowed");
  json body;
  try {
    body = req.body.empty() ? json::object() : json::parse(req.body);
  } catch (...) {
    return detail(400, "the body is not JSON");
  }
  if (!body.is_object()) return detail(400, "the body is a JSON object");
  // Settings left out return to their defaults, so an empty POST clears all four, and {"drop":
  // true} also clears an earlier close code.
  t.closeCode = body.value("close", 0);
  t.httpStatus = body.value("http_status", 0);
  t.drop = body.value("drop", false);
  t.cut = body.value("cut_after_close", false);
  return jsonReply(200, json{{"status", "ok"}});
}

const bool registered = [] {
  Area a;
  a.name = "terminals";
  a.control = terminalControl;
  return addArea(std::move(a));
}();

}  // namespace

bool Engine::isTerminal(const Request& req) const {
  std::string mac, kind;
  return req.method == "GET" && terminalPath(req.path, mac, kind);
}

// Returns the session, or null with refusal filled in. The result of terminalPath is ignored, so
// call it only for requests isTerminal has accepted.
std::shared_ptr<TerminalPeer> Engine::openTerminal(Request& req, Reply& refusal) {
  auto& e = *impl_;
  std::lock_guard lk(e.mu);
  std::string mac, kind;
  terminalPath(req.path, mac, kind);
  json entry{{"path", req.path}, {"query", req.query}, {"headers", json::object()}};
  for (const auto& [k, v] : req.headers) entry["headers"][k] = v;
  if (e.requestLog.size() < 100000) e.requestLog.push_back(entry);
  auto& t = terminals(e);
  // Comes before authentication, so the configured refusal meets callers without valid credentials
  // as well.
  if (t.httpStatus) {
    refusal = detail(t.httpStatus, "refused");
    return nullptr;
  }
  Who who;
  Reply auth = e.authenticate(req, who);
  if (auth.status != 200) {
    refusal = auth;
    return nullptr;
  }
  int close = t.closeCode;
  json* node = Engine::Impl::find(e.nodes, "mac", mac);
  std::string name = node ? str(*node, "name") : mac;
  // A configured code wins over the checks. Otherwise the first failing check decides: a non-admin
  // asking for an unknown node gets 4403, not 4404.
  if (!close) {
    if (!who.admin)
      close = 4403;
    else if (!node)
      close = 4404;
    else if (str(*node, "status") != "running" && str(*node, "status") != "maintenance")
      close = 4409;
    else if (kind == "sol" && str(*node, "amtip").empty() && str(*node, "ipmiip").empty())
      close = 4422;
  }
  // The request log already holds its own copy of entry, so these fields appear only in the
  // terminal log.
  entry["kind"] = kind;
  entry["mac"] = mac;
  entry["frames"] = json::array();
  entry["closed_with"] = close;
  t.log.push_back(entry);
  // The lock is still held, so the last index is surely the entry just added.
  auto peer = std::make_shared<NodePeer>(e, t.log.size() - 1, kind, name, t.drop);
  peer->closeAtOnce = close;
  peer->cutAfterClose = t.cut;
  peer->greeting = kind == "terminal" ? name + "$ " : "Serial console of " + name + "\r\n";
  return peer;
}

}  // namespace sim
