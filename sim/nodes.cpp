// What nodes do.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "impl.hpp"

namespace sim {

// The branches only check the action and choose the passing status, the final one and two
// messages; the code after them does the work for all. "evacuate" is the exception: it has steps
// of its own and returns early.
Reply Engine::Impl::nodeVerb(json& node, const std::string& v) {
  std::string mac = str(node, "mac"), name = label(node, "mac"), st = str(node, "status");
  bool own = str(node, "identity") == "local_kvm";
  long long vms = num(node, "vms");
  bool mgmt = !str(node, "amtip").empty() || !str(node, "ipmiip").empty();
  bool upish = st == "running" || st == "maintenance";
  std::string through, to, startMsg, doneMsg;
  // Builds the 409 for a refused action, such as "n1 cannot reboot: VMs run on it".
  auto refuse = [&](const std::string& why) { return detail(409, fmt::format("{} cannot {}: {}", name, v, why)); };
  if (v == "reboot" || v == "shutdown" || v == "halt" || v == "sleep" || v == "unjoin") {
    // The order of these checks decides which reason is given when several apply.
    if (own) return refuse("it is the engine's own machine");
    if (!upish) return refuse(fmt::format("it is {}", st));
    if (vms > 0) return refuse("VMs run on it");
    // The messages are patterns here; their {} is filled with the node's name further down, once
    // for all actions.
    if (v == "reboot") through = "rebooting", to = "running", startMsg = "Restarting {}", doneMsg = "{} is back";
    if (v == "shutdown")
      through = "shuttingdown", to = "shutdown", startMsg = "Shutting down {}", doneMsg = "{} is shut down";
    if (v == "halt") through = "halting", to = "shutdown", startMsg = "Halting {}", doneMsg = "{} is halted";
    if (v == "sleep") through = "sleeping", to = "asleep", startMsg = "Putting {} to sleep", doneMsg = "{} is asleep";
    // The final status stays empty because the node is taken out of the list instead of getting
    // one.
    if (v == "unjoin") through = "unjoining", to = "", startMsg = "{} is leaving", doneMsg = "{} has left";
  } else if (v == "wake") {
    if (own) return refuse("it is the engine's own machine");
    if (!in({"shutdown", "inactive", "asleep"}, st)) return refuse(fmt::format("it is {}", st));
    through = "waking", to = "running", startMsg = "Waking {}", doneMsg = "{} is awake";
  } else if (v == "reset") {
    if (!mgmt) return refuse("it has no management controller");
    // A reset is for nodes that are down or stuck on the way. One in maintenance qualifies only
    // when empty, and a running one is refused.
    if (!(in({"waking", "inactive", "shutdown", "sleeping", "shuttingdown"}, st) || (st == "maintenance" && vms == 0)))
      return refuse(fmt::format("it is {}", st));
    through = "resetting", to = "running", startMsg = "Power-cycling {}", doneMsg = "{} is back";
  } else if (v == "reload") {
    if (!upish) return refuse(fmt::format("it is {}", st));
    // The node goes back to the status it had when the action was asked for, running or
    // maintenance.
    through = "reloading", to = st, startMsg = "Reloading {}", doneMsg = "{} is reloaded";
  } else if (v == "maintenance") {
    if (st != "running") return refuse(fmt::format("it is {}", st));
    // Both steps set the same status, so the second adds only the new timestamp and the closing
    // event.
    through = "maintenance", to = "maintenance", startMsg = "{} takes no new VMs", doneMsg = "{} is in maintenance";
  } else if (v == "carryon") {
    if (st != "maintenance") return refuse("it is not in maintenance");
    through = "carryingon", to = "running", startMsg = "{} is back in use", doneMsg = "{} is running";
  } else if (v == "evacuate") {
    if (st != "maintenance") return refuse("it is not in maintenance");
    if (vms == 0) return refuse("no VMs run on it");
    json* other = nullptr;
    // The loop does not stop at a match, so the last running node other than this one receives the
    // VMs.
    for (auto& n : nodes)
      if (str(n, "mac") != mac && str(n, "status") == "running") other = &n;
    if (!other) return refuse("there is no other running node to move its VMs to");
    // The steps run later, so they keep the other node's mac and look it up again instead of
    // holding on to `other`, which points into the list.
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
                // A VM belongs to the node if either its mac or its macname says so. All three
                // fields are rewritten together, so they keep naming the same node.
                for (auto& vm : servers)
                  if (str(vm, "mac") == mac || str(vm, "macname") == str(*n, "name")) {
                    vm["mac"] = omac;
                    vm["macname"] = str(*o, "name");
                    vm["macip"] = str(*o, "ip");
                  }
                // Names and counts are joined onto the other node before this one's are cleared;
                // the other way round they would be lost. With 2 VMs there and 3 here, the other
                // node ends with 5.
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
  // fmt checks literal patterns while compiling; these are chosen at run time, so they need
  // fmt::runtime. The name goes in as an argument, so braces in it do no harm.
  startMsg = fmt::format(fmt::runtime(startMsg), name);
  doneMsg = fmt::format(fmt::runtime(doneMsg), name);
  bool leaves = v == "unjoin";
  // As in networkVerb, the steps find the node by its key each time, since it may have left in
  // between.
  job(mac, {[=, this] {
              if (json* n = find(nodes, "mac", mac)) {
                (*n)["status"] = through;
                emit("nodes", v, *n, "mac", startMsg, through);
              }
            },
            [=, this] {
              if (json* n = find(nodes, "mac", mac)) {
                if (leaves) {
                  // The event reads the node, so it has to go out before the erase, after which
                  // `n` points to nothing valid; hence also the return.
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

}  // namespace sim
