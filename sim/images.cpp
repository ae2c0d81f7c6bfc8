// What images do.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "impl.hpp"

namespace sim {

// Carries out one action on an image, such as cloning, taking a snapshot or backing up. The call
// first refuses what the image's status, type or use forbids, and these checks change nothing. It
// then hands job() two steps, one that marks the image as being worked on and one that puts the
// result on its record, each sending an event. The answer goes back with the start message, so
// later progress is seen through the status and the events. Most actions share the helper
// simple(); clone and backup build their own steps, as one adds a record and the other may pause
// VMs.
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
  // A master is known by its path alone, which is why the master and unmaster actions work by
  // changing the path.
  bool isMaster = path.find(".master.qcow2") != std::string::npos;
  std::vector<std::string> users_;  // VMs using it
  std::vector<std::string> runningVms;
  // An image counts as used whatever state the VM is in; running VMs are also kept apart, since
  // revert and backup ask about those only.
  for (const auto& vm : servers)
    if (str(vm, "image") == uuid || str(vm, "image2") == uuid) {
      users_.push_back(str(vm, "uuid"));
      if (str(vm, "status") == "running") runningVms.push_back(str(vm, "uuid"));
    }
  bool inUse = !users_.empty() || !str(img, "domains").empty();

  // Builds the usual pair of steps: the first sets the status to `through`, the second clears it
  // and applies `finish`. The steps hold copies because they may outlive this call, but `through`
  // is copied as a bare pointer, so pass a string literal.
  auto simple = [&](const char* through, const std::string& startMsg, const std::string& doneMsg,
                    std::function<void(json&)> finish) {
    job(uuid, {[=, this] {
                 // The record is looked up again by uuid, since img is a reference into images and
                 // may no longer hold when the step runs. If the record is gone, the step does
                 // nothing.
                 if (json* i = find(images, "uuid", uuid)) {
                   (*i)["status"] = through;
                   emit("images", v, *i, "uuid", startMsg, through);
                 }
               },
               [=, this] {
                 if (json* i = find(images, "uuid", uuid)) {
                   (*i)["status"] = "";
                   // Runs with the status already cleared and ahead of settleImageStatus(), so the
                   // event below carries the settled status.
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
    // For an image named disk the tries are disk-clone, disk-clone-2, disk-clone-3 and so on,
    // until no image of any owner has the name.
    for (int i = 2; std::any_of(images.begin(), images.end(), [&](const json& r) { return str(r, "name") == nm; }); ++i)
      nm = base + "-" + std::to_string(i);
    json c = img;
    std::string cid = newUuid();
    c["uuid"] = cid;
    c["name"] = nm;
    c["status"] = "cloning";
    // The clone keeps the source's owner, with one exception: a named account without who.all that
    // clones a common image becomes the owner of the clone.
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
    // A clone that has left the common user also leaves the common directory: disk cloned from
    // there by the account ann gets the path /mnt/vorn/images/ann/disk-clone.qcow2.
    if (dir.find("/common/") != std::string::npos && c["user"] != "common")
      c["path"] = "/mnt/vorn/images/" + str(c, "user") + "/" + nm + (iso ? ".iso" : ".qcow2");
    c["realsize"] = iso ? num(img, "realsize") : 196608;
    std::string msg = fmt::format("Cloning {}", name);
    // The record joins images in the first step, not here, though the answer already names its
    // uuid.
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
    // Only revert minds a running VM; the snapshot may be dropped while one uses the image.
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
                    // disk.qcow2 becomes disk.master.qcow2; a path without .qcow2 gets the whole
                    // ending added.
                    auto dot = p.rfind(".qcow2");
                    i["path"] = dot == std::string::npos ? p + ".master.qcow2" : p.substr(0, dot) + ".master.qcow2";
                  });
  }
  if (v == "unmaster") {
    if (!isMaster) return detail(409, fmt::format("{} is not a master", name));
    // Clones point to their master by name and not by uuid, hence the search by name.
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
      // The size never shrinks here: a realsize of 196608 with a virtualsize of 8000000 becomes
      // 2000000, while a realsize above that quarter stays.
      i["realsize"] = std::max(num(i, "realsize"), num(i, "virtualsize") / 4);
    });
  }
  // backup
  if (!runningVms.empty() && str(img, "lvm") != "1" && !pause)
    return detailObject(409, fmt::format("{} is in use by a running VM and is not on LVM storage - "
                                         "pause the VM for the backup",
                                         name));
  // Empty when no VM runs or the image is on LVM, and then nothing is paused. If it is filled, the
  // caller did ask for the pause, as the check above turned other calls away.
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
                 // One clock reading serves both btime and the backup's name, so the two agree:
                 // disk at second 1000 gives disk.1000.bak.
                 long long t = nowSecs();
                 (*i)["status"] = "";
                 (*i)["btime"] = t;
                 (*i)["backup"] = fmt::format("{}.{}.bak", str(*i, "name"), t);
                 (*i)["backupsize"] = num(*i, "realsize");
                 settleImageStatus(*i);
                 emit("images", "backup", *i, "uuid", fmt::format("{} is backed up", name), str(*i, "status"));
               }
               // Stands outside the lookup, so the paused VMs are resumed even when the image
               // record has gone in the meantime.
               for (const auto& id : toPause) vmStep(id, "backup", "running", "Resumed after a backup");
             }});
  return ok(msg, {{"uuid", uuid}});
}

}  // namespace sim
