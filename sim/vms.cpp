// What VMs do: start, shut down, power off, pause, resume, abort.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "impl.hpp"

namespace sim {

namespace {
// Each row gives the verb, the statuses it may start from, the status while it runs, the status it
// ends in, and the two messages, whose {} takes the VM's label. There is no row for abort, because
// where it ends depends on the VM's recorded status.
const VmMove kVmMoves[] = {
    {"start", {"shutoff", "inactive", "crashed"}, "starting", "running", "Starting {}", "{} is running"},
    {"shutdown", {"running"}, "shuttingdown", "shutoff", "Shutting down {}", "{} is shut off"},
    {"destroy", {"running", "paused", "shuttingdown"}, "destroying", "shutoff", "Powering off {}", "{} is off"},
    {"suspend", {"running"}, "suspending", "paused", "Pausing {}", "{} is paused"},
    {"resume", {"paused"}, "resuming", "running", "Resuming {}", "{} is running again"},
};
}  // namespace

const VmMove* vmMove(const std::string& verb) {
  for (const auto& mv : kVmMoves)
    if (verb == mv.verb) return &mv;
  return nullptr;
}

// Checks the verb against the VM's present status, then hands job two steps: one sets the passing
// status, the next the final one. A refusal returns before job is called.
Reply Engine::Impl::vmVerb(json& vm, const std::string& v) {
  std::string uuid = str(vm, "uuid"), name = label(vm, "uuid"), st = str(vm, "status");
  if (v == "abort") {
    if (!kVmTransitional.count(st))
      return detail(409, fmt::format("{} is {} - there is nothing to give up", name, st.empty() ? "settled" : st));
    // Goes back to the status recorded when the last move was accepted: a start from crashed
    // returns to crashed. With none recorded, the VM counts as shutoff.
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
  // Recorded only once the checks have passed, so a refused verb leaves abort's way back
  // untouched.
  prior[uuid] = st;
  std::string through = mv->through, to = mv->to;
  std::string startMsg = fmt::format(fmt::runtime(mv->start), name),
              doneMsg = fmt::format(fmt::runtime(mv->done), name);
  job(uuid, {[=, this] { vmStep(uuid, v, through, startMsg); }, [=, this] { vmStep(uuid, v, to, doneMsg); }});
  return ok(startMsg, {{"uuid", uuid}});
}

}  // namespace sim
