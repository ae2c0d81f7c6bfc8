// The engine's version and its update of itself. An update runs for a few
// polls of GET /engine/version, then the engine restarts (a few polls answer
// 503), then it is done or has failed. Polls with ?refresh=true only look.
//
// A start state may give "engine_version": {"installed", "latest",
// "check_error", "checkout", "releases", "updating", "running_polls",
// "restart_polls", "outcome" ("done" or "failed"), "fail_message"}; the
// control POST /_sim/update takes the same keys, and {"finish": true}
// brings an update under way to its outcome at once.
#include <optional>
#include <string>
#include <vector>

#include "admin.hpp"

namespace sim {

namespace {

// Plays an engine that updates itself, with one shared record holding the versions, the outcome to
// come and the polls left in each phase. A POST to engine/update checks the request, marks the
// record as running and fills the counters. After that each GET of engine/version without
// refresh=true goes through poll(), which uses up the running phase, then the restart phase with
// its 503 answers, and then calls finish(). The start state and the control route write the same
// record through configure(), so a caller can prepare a stage or cut it short.
struct Update : AreaState {
  std::string installed = "1.4.2", latest = "1.5.0", checkError;
  bool checkout = false;
  json releases = json::array({"1.3.0", "1.4.2", "1.5.0"});
  json updating = json{{"state", ""}, {"version", ""}, {"message", ""}};
  long long runningPolls = 1, restartPolls = 2;
  std::string outcome = "done", failMessage = "the release's signature does not match";
  // Polls left in the present phase of an update under way.
  long long runningLeft = 0, restartLeft = 0;
  bool restarting = false;
};

Update& update(Engine::Impl& e) {
  return e.state<Update>("engine_update");
}

// Releases compared number by number.
bool newer(const std::string& a, const std::string& b) {
  // A version becomes a list of numbers, so "1.10.0" gives {1, 10, 0}. Lists compare from the
  // left, which puts 1.10.0 above 1.9.3; as plain text it would sort below. Equal versions give
  // false.
  auto parts = [](const std::string& v) {
    std::vector<long long> out;
    for (const auto& p : splitList([&] {
           std::string s = v;
           std::replace(s.begin(), s.end(), '.', ',');
           return s;
         }()))
      out.push_back(std::atoll(p.c_str()));
    return out;
  };
  return parts(a) > parts(b);
}

// Refills both counters and goes back to the running phase. With the defaults (1 and 2) the first
// poll answers as running, the second and third with 503, and the fourth finishes the update and
// answers 200.
void startPhases(Update& u) {
  u.runningLeft = u.runningPolls;
  u.restartLeft = u.restartPolls;
  u.restarting = false;
}

// Takes over the keys that are present and leaves the rest as they were. A value of the wrong type
// makes get() throw, which comes back as the error text; an empty string means success.
std::string configure(Update& u, const json& c) {
  try {
    if (c.contains("installed")) u.installed = c["installed"].get<std::string>();
    if (c.contains("latest")) u.latest = c["latest"].get<std::string>();
    if (c.contains("check_error")) u.checkError = c["check_error"].get<std::string>();
    if (c.contains("checkout")) u.checkout = c["checkout"].get<bool>();
    if (c.contains("releases")) u.releases = c["releases"];
    if (c.contains("running_polls")) u.runningPolls = c["running_polls"].get<long long>();
    if (c.contains("restart_polls")) u.restartPolls = c["restart_polls"].get<long long>();
    if (c.contains("outcome")) u.outcome = c["outcome"].get<std::string>();
    if (c.contains("fail_message")) u.failMessage = c["fail_message"].get<std::string>();
    if (c.contains("updating")) {
      // Merged key by key, so a caller may give the state alone and keep the version. The poll
      // counts must be read before this, because startPhases() copies them.
      for (auto& [k, v] : c["updating"].items()) u.updating[k] = v;
      if (str(u.updating, "state") == "running") startPhases(u);
    }
  } catch (const std::exception& ex) {
    return std::string("bad \"engine_version\": ") + ex.what();
  }
  return "";
}

// Needs the target version still in updating: a successful end copies it to installed, while a
// failed one leaves installed alone and stores the reason.
void finish(Update& u) {
  u.restarting = false;
  u.runningLeft = u.restartLeft = 0;
  if (u.outcome == "failed") {
    u.updating["state"] = "failed";
    u.updating["message"] = u.failMessage;
    return;
  }
  u.installed = str(u.updating, "version");
  u.updating["state"] = "done";
  u.updating["message"] = "";
}

json versionAnswer(const Update& u) {
  return json{{"installed", u.installed},
              {"latest", u.latest},
              {"update_available", !u.latest.empty() && newer(u.latest, u.installed)},
              {"check_error", u.checkError},
              {"checkout", u.checkout},
              {"updating", u.updating}};
}

// One poll: moves an update under way on by one step.
std::optional<Reply> poll(Update& u) {
  if (str(u.updating, "state") != "running") return std::nullopt;
  if (!u.restarting) {
    if (u.runningLeft > 0) {
      --u.runningLeft;
      return std::nullopt;
    }
    // This poll already counts as part of the restart, so with restartPolls at 0 it goes straight
    // on to finish().
    u.restarting = true;
  }
  if (u.restartLeft > 0) {
    --u.restartLeft;
    return detail(503, "Service Unavailable");
  }
  finish(u);
  return std::nullopt;
}

std::optional<Reply> updateRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  if (seg.size() != 2 || seg[0] != "engine" || (seg[1] != "version" && seg[1] != "update")) return std::nullopt;
  Update& u = update(e);
  if (seg[1] == "version") {
    if (req.method != "GET") return detail(405, "Method Not Allowed");
    // Requests that only look skip poll(), so they get 200 even during the restart phase.
    if (queryParam(req.query, "refresh") != "true")
      if (auto down = poll(u)) return down;
    return jsonReply(200, versionAnswer(u));
  }
  if (req.method != "POST") return detail(405, "Method Not Allowed");
  if (!who.admin) return adminsOnly();
  json body = bodyObject(req);
  std::string version = body.is_null() ? "" : str(body, "version");
  if (version.empty()) return validation({{"version", "a release is expected"}});
  if (u.checkout) return detail(409, "the engine runs from a git checkout");
  if (str(u.updating, "state") == "running") return detail(409, "an update is under way already");
  // Being on the list is the sole test: with the defaults, 1.3.0 is accepted though 1.4.2 is
  // installed.
  if (std::find(u.releases.begin(), u.releases.end(), json(version)) == u.releases.end())
    return detail(404, fmt::format("there is no release {}", version));
  u.updating = {{"state", "running"}, {"version", version}, {"message", ""}};
  startPhases(u);
  return ok(fmt::format("Updating to {}; the engine restarts on the way", version));
}

std::optional<Reply> updateControl(Engine::Impl& e, Request& req, const std::string& sub) {
  if (sub != "update" || req.method != "POST") return std::nullopt;
  Update& u = update(e);
  json body = bodyObject(req);
  if (body.is_null()) return detail(400, "a JSON object is expected");
  // Settings go in before finish is looked at, so one body can carry both: outcome "failed" with
  // finish true ends a running update as failed.
  if (std::string err = configure(u, body); !err.empty()) return detail(400, err);
  if (body.value("finish", false) && str(u.updating, "state") == "running") finish(u);
  return jsonReply(200, versionAnswer(u));
}

std::string loadUpdate(Engine::Impl& e, const json& st) {
  auto it = st.find("engine_version");
  if (it == st.end() || it->is_null()) return "";
  if (!it->is_object()) return "\"engine_version\" must be an object";
  return configure(update(e), *it);
}

const bool registered = [] {
  Area a;
  a.name = "engine_update";
  a.api = updateRoutes;
  a.control = updateControl;
  a.load = loadUpdate;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
