// What networks do.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "impl.hpp"

namespace sim {

// Checks the action against the network's present state and replies at once with the start
// message; the status itself changes later, in the two steps handed to job().
Reply Engine::Impl::networkVerb(json& n, const std::string& v) {
  std::string uuid = str(n, "uuid"), name = label(n, "uuid"), st = str(n, "status"), type = str(n, "type");
  std::string vlan = str(n, "id");
  // Tested before the action is looked at, so these two networks answer 403 even to an unknown
  // action.
  if (vlan == "0" || vlan == "1")
    return detail(403, fmt::format("{} is one of the engine's own networks and cannot be changed", name));
  bool byVms = !str(n, "domains").empty(), byStacks = !str(n, "systems").empty();
  bool hasAddr = !str(n, "internalip").empty() || !str(n, "externalip").empty();
  const char *through = nullptr, *to = nullptr;
  std::string startMsg, doneMsg;
  if (v == "activate") {
    // A network without a status may come up freely. From "nat" it needs an address and some VM or
    // stack; from "down" it needs a VM, unless it is a gateway.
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
  // The steps own copies of the strings and find the network anew by uuid, since `n` may be gone
  // by the time they run. If the network has been removed, a step does nothing.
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

}  // namespace sim
