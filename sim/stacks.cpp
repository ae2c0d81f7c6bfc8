// What stacks do, and what their VMs do with them.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "impl.hpp"

namespace sim {

// Anything that isn't a stack is handed to vmVerb. For a stack, the uuids of its VMs are collected
// first, the verb is checked against their present state, and only then is a job queued under the
// stack's uuid. A refusal therefore returns before any record has been changed. The steps hold
// uuids, not pointers, and look each record up again when they run.
Reply Engine::Impl::stackVerb(json& st, const std::string& v, bool pause) {
  if (!isStack(st)) return vmVerb(st, v);
  std::string sid = str(st, "uuid"), name = label(st, "uuid");
  std::vector<std::string> members;
  for (const auto& vm : servers)
    if (str(vm, "system") == sid) members.push_back(str(vm, "uuid"));
  // The status of one VM, or empty text once it is gone. The body uses only engine members, so the
  // copy a job step takes refers to no local of this call; keep it so, as a local named here would
  // be captured by reference.
  auto statusOf = [&](const std::string& id) {
    json* vm = find(servers, "uuid", id);
    return vm ? str(*vm, "status") : std::string();
  };
  // Sets the stack's status and announces it in one go, so record and event agree. Does nothing
  // when the stack has gone in the meantime.
  auto stackStep = [this, sid](const std::string& verb, const std::string& status, const std::string& msg) {
    json* s = find(systems, "uuid", sid);
    if (!s) return;
    (*s)["status"] = status;
    emit("systems", verb, *s, "uuid", msg, status);
  };

  // Handled before the check for members, so a stack without VMs can still be removed.
  if (v == "removesystem") {
    std::vector<std::string> imgs, nets;
    // Image ids are noted now because the VM records that name them are dropped in the job's last
    // step, before the images are.
    for (const auto& id : members) {
      json* vm = find(servers, "uuid", id);
      for (const char* key : {"image", "image2"})
        if (!str(*vm, key).empty()) imgs.push_back(str(*vm, key));
    }
    // splitList compares whole items, so a uuid matches only as an entry of its own and not as
    // part of a longer one.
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
                // VMs go first, then images and networks, and the stack's own record last. Each
                // lookup is repeated, so an image listed twice is announced and erased once: the
                // second find returns null.
                for (const auto& id : members)
                  if (json* vm = find(servers, "uuid", id)) forgetVm(*vm);
                for (const auto& id : imgs)
                  if (json* img = find(images, "uuid", id)) {
                    // The event is sent before the erase, since it is built from the record that
                    // erase takes away.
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
  // The verbs below act through the VMs, so a stack with none is refused here.
  if (members.empty()) return detail(409, fmt::format("{} has no VMs", name));

  if (v == "backup") {
    std::vector<std::string> imgs, toPause;
    // Sorts out what to copy and whom to pause. Missing images and ISOs are skipped. A running VM
    // with an image that is not on LVM must be paused, and without the pause flag the whole backup
    // is refused. A running VM with one LVM image and one other gives two entries in imgs but one
    // in toPause.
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
      // One timestamp serves all images, so the backups of one run share the same number in their
      // names.
      long long t = nowSecs();
      for (const auto& iid : imgs)
        if (json* img = find(images, "uuid", iid)) {
          (*img)["btime"] = t;
          (*img)["backup"] = fmt::format("{}.{}.bak", str(*img, "name"), t);
          (*img)["backupsize"] = num(*img, "realsize");
          (*img)["status"] = "used";
          // This may change the status just written, which is why the event below reads it back
          // from the record.
          settleImageStatus(*img);
          emit("images", "backup", *img, "uuid", fmt::format("{} is backed up", label(*img, "uuid")),
               str(*img, "status"));
        }
      for (const auto& id : toPause) vmStep(id, "backup", "running", fmt::format("Resumed {}", id));
      json* s = find(systems, "uuid", sid);
      if (s) {
        // The stack was marked backingup, so it now takes the status most of its VMs have. The map
        // is sorted and the comparison strict, so a tie goes to the alphabetically first: one
        // running and one shutoff give running, two shutoff and one running give shutoff.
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

  // One row for each verb a stack passes on: the VM statuses it can start from, and the name under
  // which vmMove knows it.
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
  // Only VMs in a fitting status take part and the others stay as they are. Shutdown on a running,
  // a paused and a shutoff VM acts on two, and the reply's vms is 2.
  std::vector<std::string> act;
  for (const auto& id : members)
    if (in(mv->from, statusOf(id))) act.push_back(id);
  if (act.empty())
    return detail(409, fmt::format("no VM of {} can {} now", name, v == "destroy" ? "be powered off" : v));
  // Used without a null check, so each vmVerb in the table must be known to vmMove. The steps keep
  // this pointer, so its target must outlive the job.
  const VmMove* vmv = vmMove(mv->vmVerb);
  std::string through = vmv->through, to = vmv->to;
  std::string startMsg = fmt::format(fmt::runtime(vmv->start), name);
  std::string doneMsg = fmt::format(fmt::runtime(vmv->done), name);
  // Saved before the first step overwrites the status.
  for (const auto& id : act) prior[id] = statusOf(id);
  // Labels are copied now, so the messages don't depend on the VM records still being there when a
  // step runs.
  std::map<std::string, std::string> names;
  for (const auto& id : act) names[id] = label(*find(servers, "uuid", id), "uuid");
  // The stack changes first on the way in and last on the way out, so it shows its final status
  // only after its VMs have been given theirs.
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

}  // namespace sim
