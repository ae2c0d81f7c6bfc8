// Building a stack from the catalogue (POST /systems/buildsystem): the
// application's master image is cloned for each VM, the VMs are made and put
// on a network, and the stack moves through its states with events, as a job.
#include <fmt/core.h>

#include "create.hpp"

namespace sim {

namespace {

// An empty master matches nothing, so a catalogue entry without a path cannot be picked by a
// request that names none. The result points into the catalogue's own list and holds only while
// that list is unchanged.
const json* applicationAt(Engine::Impl& e, const std::string& master) {
  for (const auto& a : catalogEntries(e))
    if (!master.empty() && str(a, "path") == master) return &a;
  return nullptr;
}

// Every refusal comes before the first record is made, so a refused request leaves nothing half
// built. After that the network, images, VMs and stack are stored at once with early statuses, and
// the job's steps only move those statuses on.
Reply build(Engine::Impl& e, Who& who, const json& body) {
  std::string master = str(body, "master");
  const json* app = applicationAt(e, master);
  if (!app) return detail(404, fmt::format("No application in the catalogue has the master image {}", master));
  std::string appName = str(*app, "name");
  std::string name = str(body, "name").empty() ? appName : str(body, "name");
  if (auto r = checkName(name)) return *r;
  long long instances = 1, memory = 0, vcpu = 0;
  // Instances may be left out and is then 1, while memory and vcpu must be given, because
  // wholeNumber also returns false for a missing key.
  if (body.contains("instances") && (!wholeNumber(body, "instances", instances) || instances < 1 || instances > 20))
    return validation({{"instances", "ensure this value is between 1 and 20"}});
  if (!wholeNumber(body, "memory", memory) || memory < 128 || memory > 1048576)
    return validation({{"memory", "ensure this value is between 128 and 1048576"}});
  if (!wholeNumber(body, "vcpu", vcpu) || vcpu < 1 || vcpu > 128)
    return validation({{"vcpu", "ensure this value is between 1 and 128"}});
  if (auto r = nameTaken(e.systems, who.account, name, "a stack")) return *r;
  // The quota is asked for the whole stack at once: 3 instances of 2048 MB and 2 vCPUs ask for
  // 6144 MB and 6 vCPUs.
  if (auto r = computeQuota(e, who.account, instances * memory, instances * vcpu)) return *r;
  std::string netId = str(body, "networkuuid1");
  // The suffix counts towards the 64 allowed by checkNetwork: a stack name of 61 passes its own
  // check, but makes a network name of 65, which is refused when a network has to be made.
  NewNetwork newNet{name + "-net", str(body, "networktype1"), str(body, "ports"), 0};
  if (!netId.empty()) {
    bool free = false;
    // freeNetworks returns copies, so they serve only to test the id; the record to be changed is
    // looked up again in the engine's list below.
    for (const auto& n : freeNetworks(e, who)) free = free || str(n, "uuid") == netId;
    if (!free) return detail(404, fmt::format("No free network of yours with id {}", netId));
  } else if (!newNet.type.empty()) {
    if (auto r = checkNetwork(e, who, newNet)) return *r;
  } else {
    return validation({{"networkuuid1", "a network to join, or networktype1 for one to make"}});
  }

  // Checked: the stack, its network, its images and its VMs.
  json* net = netId.empty() ? &addNetwork(e, who, newNet) : Engine::Impl::find(e.networks, "uuid", netId);
  // net points into the engine's network list. Nothing below adds a network, so the pointer stays
  // good until the last VM has joined.
  std::string sid = newUuid(), netUuid = str(*net, "uuid");
  std::string managementurl;
  // The address needs both parts: a network without an external address, such as an internalip
  // one, leaves managementurl empty even when a link is given.
  if (std::string link = str(body, "managementlink"); !link.empty() && !str(*net, "externalip").empty())
    managementurl = "https://" + str(*net, "externalip") + link;
  json stack{{"uuid", sid},
             {"name", name},
             {"user", who.account},
             {"status", "cloning"},
             {"issystem", "1"},
             {"appid", str(*app, "appid")},
             {"internalip", str(*net, "internalip")},
             {"externalip", str(*net, "externalip")},
             {"version", str(*app, "version")},
             {"managementurl", managementurl},
             {"monitors", str(body, "monitors")},
             {"created", nowSecs()},
             {"notes", ""}};
  for (const char* key : kContactKeys) stack[key] = "";
  (*net)["systems"] = joinList([&] {
    // Ids and names are two parallel lists, so both get their new entry at the end and the same
    // position means the same stack.
    auto ids = splitList(str(*net, "systems"));
    ids.push_back(sid);
    return ids;
  }());
  (*net)["systemnames"] = joinList([&] {
    auto names = splitList(str(*net, "systemnames"));
    names.push_back(name);
    return names;
  }());
  // The clones take the virtual size of the master image; 10 GB (10737418240 bytes) stands in when
  // no image record has that path.
  long long size = 10LL << 30;
  for (const auto& img : e.images)
    if (str(img, "path") == master) size = num(img, "virtualsize");
  std::vector<std::string> vms, imgs;
  for (long long i = 1; i <= instances; ++i) {
    // A single VM takes the stack's name as it is; three instances of "web" become web-1, web-2
    // and web-3.
    std::string vmName = instances == 1 ? name : fmt::format("{}-{}", name, i);
    json img{{"uuid", newUuid()},
             {"name", vmName + ".qcow2"},
             {"user", who.account},
             {"status", "cloning"},
             {"type", "qcow2"},
             {"virtualsize", size},
             {"realsize", 196608},
             {"storagepool", num(body, "storagepool")},
             {"version", str(*app, "version")},
             {"domains", ""},
             {"domainnames", ""},
             {"master", appName},
             {"snap1", "--"},
             {"backup", "--"},
             {"backupsize", 0},
             {"btime", ""},
             {"bschedule", str(body, "bschedule")},
             {"lvm", "0"},
             {"appid", str(*app, "appid")},
             {"managementlink", str(body, "managementlink")},
             {"created", nowSecs()},
             {"path", fmt::format("/mnt/vorn/images/{}/{}.qcow2", who.account, vmName)},
             {"notes", ""}};
    // The last number of internalip runs from 100 to 249. With 4 VMs in the engine the next gets
    // 105, and since each VM is stored before the next is made, the numbers move on within the
    // loop.
    json vm{{"uuid", newUuid()},
            {"name", vmName},
            {"user", who.account},
            {"status", "new"},
            {"vcpu", vcpu},
            {"memory", memory},
            {"internalip", fmt::format("10.0.0.{}", 100 + (e.servers.size() + 1) % 150)},
            {"os", "linux"},
            {"system", sid},
            {"image", str(img, "uuid")},
            {"imagename", str(img, "name")},
            {"image2", "--"},
            {"image2name", "--"},
            {"cdrom", "--"},
            {"boot", str(body, "boot")},
            {"loader", str(body, "loader")},
            {"diskbus", str(body, "diskbus")},
            {"nicmodel1", str(body, "nicmodel1")},
            {"networkid1", netUuid},
            {"networkname1", str(*net, "name")},
            {"created", nowSecs()},
            {"notes", ""}};
    for (const char* key : kContactKeys) vm[key] = "";
    // Joining and noting the ids must come before the two moves below, which leave img and vm
    // without their content.
    joinNetwork(*net, vm);
    vms.push_back(str(vm, "uuid"));
    imgs.push_back(str(img, "uuid"));
    e.images.push_back(std::move(img));
    e.servers.push_back(std::move(vm));
  }
  e.systems.push_back(std::move(stack));

  const bool start = num(body, "start") == 1;
  std::string building = fmt::format("Building {} from {}", name, appName);
  // The stack is looked up by id on each call and skipped if it has gone, since a step may run
  // after the list has changed. sid is captured by value because it is a local of build.
  auto stackStep = [&e, sid](const std::string& status, const std::string& msg) {
    if (json* s = Engine::Impl::find(e.systems, "uuid", sid)) {
      (*s)["status"] = status;
      e.emit("systems", "build", *s, "uuid", msg, status);
    }
  };
  std::vector<std::function<void()>> steps;
  steps.push_back([&e, stackStep, building, imgs] {
    stackStep("cloning", building);
    for (const auto& id : imgs)
      if (json* img = Engine::Impl::find(e.images, "uuid", id))
        e.emit("images", "clone", *img, "uuid", fmt::format("Cloning {}", str(*img, "name")), "cloning");
  });
  // The images are finished first, then the VMs, then the stack, so listeners hear of the stack's
  // new state after that of its parts. Without start this is the last step and all ends as
  // shutoff.
  steps.push_back([&e, stackStep, name, imgs, vms, start] {
    for (const auto& id : imgs)
      if (json* img = Engine::Impl::find(e.images, "uuid", id)) {
        (*img)["status"] = "unused";
        e.settleImageStatus(*img);
      }
    for (const auto& id : vms)
      if (json* vm = Engine::Impl::find(e.servers, "uuid", id))
        e.vmStep(id, "build", start ? "starting" : "shutoff",
                 fmt::format(fmt::runtime(start ? "Starting {}" : "{} is made"), str(*vm, "name")));
    // The text is chosen while running, and fmt checks format strings at compile time unless they
    // are wrapped in fmt::runtime.
    stackStep(start ? "starting" : "shutoff",
              fmt::format(fmt::runtime(start ? "{} is built, starting it" : "{} is built"), name));
  });
  if (start)
    steps.push_back([&e, stackStep, name, vms] {
      for (const auto& id : vms)
        if (json* vm = Engine::Impl::find(e.servers, "uuid", id))
          e.vmStep(id, "build", "running", fmt::format("{} is running", str(*vm, "name")));
      stackStep("running", fmt::format("{} is running", name));
    });
  // The job's key is the stack's uuid, the same key that remove uses when it takes a stack apart.
  e.job(sid, std::move(steps));
  return ok(building, {{"uuid", sid}, {"name", name}, {"vms", vms.size()}});
}

// Returning nullopt means the path is not this one; once it matches, each outcome is a reply.
// Method and read-only account are checked before the body is parsed.
std::optional<Reply> buildRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  if (seg.size() != 2 || seg[0] != "systems" || seg[1] != "buildsystem") return std::nullopt;
  if (req.method != "POST") return detail(405, "Method Not Allowed");
  if (who.readOnly) return detail(403, "This account is read-only");
  json body;
  if (auto r = readObject(req, body)) return r;
  return build(e, who, body);
}

// The constant exists for its initialiser, which adds the area during static initialisation,
// before any request.
const bool registered = [] {
  Area a;
  a.name = "build";
  a.api = buildRoutes;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
