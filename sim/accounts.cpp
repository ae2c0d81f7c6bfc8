// What accounts and monitors do.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "impl.hpp"

namespace sim {

// Each action on an account or a monitor is refused first if it cannot apply, then handed to a
// job, and the answer goes back with the same message the job emits. A job that changes a record
// looks it up again by name or id and does nothing if it is gone, so it never relies on the
// reference passed in here. The jobs capture copies for the same reason.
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
    // Mailing a link changes no field, so the job emits from this copy and the method returns
    // before the status job below.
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
  // Sessions of the disabled account get their end set to 0 right here, not inside the job that
  // writes the status.
  if (to == "disabled")
    for (auto& [t, s] : tokens)
      if (s->username == name) s->ends = 0;
  return ok(msg, {{"username", name}});
}

Reply Engine::Impl::monitorVerb(json& m, const std::string& v) {
  std::string id = str(m, "id"), name = str(m, "name");
  if (name.empty()) name = id;
  std::string en = str(m, "enabled");
  // Only "1" and "true" count as on; with any other text, enable goes ahead and disable answers
  // 409.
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
    // Acknowledge and check have no state that refuses them, so repeating one just writes a newer
    // time.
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

}  // namespace sim
