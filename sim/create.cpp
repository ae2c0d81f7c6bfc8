// Making things: POST on the collections of VMs, images, networks and
// stacks; the free images, CD images, storage pools and free networks a new
// thing is made from; and putting a VM in a stack (PUT /systems/{vm} with
// `system`). A start state may give its own "storagepools".
#include "create.hpp"

#include <climits>

#include <fmt/core.h>

namespace sim {

// An empty result means success and body is then an object, possibly an empty one; otherwise the
// result is the reply to send back. Arrays, numbers and other JSON that is not an object are
// refused.
Refusal readObject(const Request& req, json& body) {
  try {
    body = json::parse(req.body);
  } catch (const std::exception&) {
    return validation({{"body", "the body is not valid JSON"}});
  }
  if (!body.is_object()) return validation({{"body", "a JSON object is expected"}});
  return std::nullopt;
}

// The engine's list shape decides whether the client gets the bare array or an object with the
// array under "items".
Reply listReply(Engine::Impl& e, std::vector<json> records) {
  // Round brackets matter here: with braces the JSON library may take the argument as the single
  // element of a new list.
  json list(std::move(records));
  if (e.listShape() == "bare") return jsonReply(200, list);
  return jsonReply(200, json{{"items", std::move(list)}});
}

// Accepts a JSON integer or text holding one. A missing key, a fraction or a number out of range
// gives false and leaves out as it was, so a caller's default survives; callers that allow the key
// to be absent test for it first.
bool wholeNumber(const json& body, const char* key, long long& out) {
  auto it = body.find(key);
  if (it == body.end()) return false;
  // Unsigned comes first because the library also counts unsigned numbers as integers. A value
  // such as 9223372036854775808 would turn negative in a long long, so it is refused.
  if (it->is_number_unsigned()) {
    if (it->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) return false;
    out = static_cast<long long>(it->get<unsigned long long>());
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<long long>();
    return true;
  }
  if (!it->is_string()) return false;
  const std::string& s = it->get_ref<const std::string&>();
  try {
    std::size_t used = 0;
    long long n = std::stoll(s, &used);
    // used tells how much was read: "12abc" stops after 2 of 5 characters and is refused, where
    // stoll alone would return 12.
    if (s.empty() || used != s.size()) return false;
    out = n;
    return true;
  } catch (...) {
    return false;
  }
}

// The slash is barred because names become part of image paths. The length is counted in bytes, so
// a letter that takes two bytes in UTF-8 counts twice.
Refusal checkName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name.find('/') != std::string::npos)
    return validation({{"name", "a name is 1 to 64 characters without \"/\""}});
  return std::nullopt;
}

// Names are unique within one account and one list: two accounts may each have a VM called "web",
// and one account may use that name for a VM and for a network.
Refusal nameTaken(const std::vector<json>& v, const std::string& account, const std::string& name,
                  const char* what) {
  for (const auto& r : v)
    if (str(r, "user") == account && str(r, "name") == name)
      return detail(409, fmt::format("you have {} named {} already", what, name));
  return std::nullopt;
}

// Adds what is asked for to all VMs of the account, whether they run or not. An account without a
// record has no limit, nor does a quota of 0 or less.
Refusal computeQuota(Engine::Impl& e, const std::string& account, long long memory, long long vcpu) {
  json* u = e.user(account);
  if (!u) return std::nullopt;
  long long usedMemory = memory, usedVcpu = vcpu;
  for (const auto& vm : e.servers)
    if (str(vm, "user") == account) {
      usedMemory += num(vm, "memory");
      usedVcpu += num(vm, "vcpu");
    }
  long long memoryQuota = num(*u, "memoryquota"), vcpuQuota = num(*u, "vcpuquota");
  // Reaching the quota exactly is allowed: with 6144 MB used and a quota of 8192, asking for 2048
  // passes and 2049 is refused.
  if (memoryQuota > 0 && usedMemory > memoryQuota)
    return detail(409, fmt::format("that would take {} MB of memory; the quota of {} is {} MB", usedMemory, account,
                                   memoryQuota));
  if (vcpuQuota > 0 && usedVcpu > vcpuQuota)
    return detail(409, fmt::format("that would take {} vCPUs; the quota of {} is {}", usedVcpu, account, vcpuQuota));
  return std::nullopt;
}

// Free means the account's own, not one of the engine's networks 0 and 1, and joined by no VM and
// no stack. Administrators get only their own here too. The records are copies, so changing them
// does not change the engine.
std::vector<json> freeNetworks(Engine::Impl& e, const Who& who) {
  std::vector<json> out;
  for (const auto& n : e.networks) {
    std::string vlan = str(n, "id");
    if (str(n, "user") != who.account || vlan == "0" || vlan == "1") continue;
    if (!str(n, "domains").empty() || !str(n, "systems").empty()) continue;
    out.push_back(n);
  }
  return out;
}

namespace {

bool external(const std::string& type) {
  return type == "ipmapping" || type == "externalip" || type == "remoteip";
}

}  // namespace

// Checks only and changes nothing; it is to be called before addNetwork, which makes the network
// without checking again.
Refusal checkNetwork(Engine::Impl& e, const Who& who, const NewNetwork& n) {
  if (auto r = checkName(n.name)) return r;
  if (!in({"internalip", "ipmapping", "externalip", "remoteip", "gateway"}, n.type))
    return validation({{"type", "a network is internalip, ipmapping, externalip, remoteip or gateway"}});
  if (!n.ports.empty()) {
    // The other types get no public address, so ports for them are refused rather than ignored.
    if (!external(n.type)) return validation({{"ports", "only a network with a public address has ports to open"}});
    if (n.ports.find_first_not_of("0123456789, -") != std::string::npos)
      return validation({{"ports", "ports are numbers with commas"}});
  }
  // A VLAN of 0 means that addNetwork picks one, so an ordinary account may send 0 or leave it
  // out. 0 and 1 belong to the engine's own networks, hence the lower bound of 2.
  if (n.vlan != 0) {
    if (!who.admin) return detail(403, "Only administrators may choose the VLAN");
    if (n.vlan < 2 || n.vlan > 4094) return validation({{"id", "a VLAN is 2 to 4094"}});
    for (const auto& r : e.networks)
      if (num(r, "id") == n.vlan) return detail(409, fmt::format("VLAN {} is taken", n.vlan));
  }
  if (auto r = nameTaken(e.networks, who.account, n.name, "a network")) return r;
  if (external(n.type))
    if (json* u = e.user(who.account); u && num(*u, "externalipquota") > 0) {
      // Counting starts at 1 for the network being asked for: with a quota of 2, one existing
      // address gives 2 and passes, two give 3 and are refused.
      long long used = 1;
      for (const auto& r : e.networks)
        if (str(r, "user") == who.account && external(str(r, "type"))) ++used;
      if (used > num(*u, "externalipquota"))
        return detail(409, fmt::format("that would take {} external addresses; the quota of {} is {}", used,
                                       who.account, num(*u, "externalipquota")));
    }
  return std::nullopt;
}

// Stores the network, announces it and returns the stored record. The reference is good only until
// the network list grows again.
json& addNetwork(Engine::Impl& e, const Who& who, const NewNetwork& n) {
  long long vlan = n.vlan;
  if (vlan == 0) {
    // Takes one more than the highest id and at least 2, so gaps are not filled: after 0, 1 and 5
    // comes 6.
    vlan = 2;
    for (const auto& r : e.networks) vlan = std::max(vlan, num(r, "id") + 1);
  }
  std::string exip;
  if (external(n.type))
    for (int k = 16; k < 255 && exip.empty(); ++k) {
      std::string ip = fmt::format("192.0.2.{}", k);
      bool used = false;
      for (const auto& r : e.networks) used = used || str(r, "externalip") == ip;
      if (!used) exip = ip;
    }
  // The second number of internalip is the VLAN modulo 250, which keeps it within a byte: VLAN 7
  // gives 7 and VLAN 260 gives 10. The empty status marks a new network, which remove lets go
  // while nothing uses it.
  json rec{{"uuid", newUuid()},
           {"name", n.name},
           {"user", who.account},
           {"status", ""},
           {"type", n.type},
           {"id", vlan},
           {"internalip", n.type == "externalip" ? "" : fmt::format("10.{}.0.1", vlan % 250)},
           {"externalip", exip},
           {"ports", n.ports},
           {"rx", 0},
           {"tx", 0},
           {"domains", ""},
           {"domainnames", ""},
           {"systems", ""},
           {"systemnames", ""},
           {"created", nowSecs()},
           {"notes", ""}};
  e.networks.push_back(std::move(rec));
  e.changed();
  // Taken after the push, because rec has been moved from and the push may have moved the whole
  // list.
  json& made = e.networks.back();
  e.emit("networks", "create", made, "uuid", fmt::format("Created network {}", n.name), "");
  return made;
}

// Ids and names are parallel lists and grow together. vm must already have its uuid and name, and
// must not have been moved into the engine's list yet. Only net is changed; no event is sent from
// here.
void joinNetwork(json& net, const json& vm) {
  auto ids = splitList(str(net, "domains")), names = splitList(str(net, "domainnames"));
  ids.push_back(str(vm, "uuid"));
  names.push_back(str(vm, "name"));
  net["domains"] = joinList(ids);
  net["domainnames"] = joinList(names);
}

namespace {

struct Pools : AreaState {
  std::vector<json> pools;
};

// Fills in three pools the first time they are asked for, if the start state gave none. An empty
// "storagepools" list therefore also ends with these three.
Pools& pools(Engine::Impl& e) {
  auto& p = e.state<Pools>("create");
  if (p.pools.empty())
    p.pools = {json{{"id", 0}, {"name", "default"}, {"hostpath", "/mnt/vorn/images"}},
               json{{"id", 1}, {"name", "fast"}, {"hostpath", "/mnt/fast/images"}},
               json{{"id", 2}, {"name", "archive"}, {"hostpath", "/mnt/archive/images"}}};
  return p;
}

// Returns an empty text on success and otherwise the message. A missing or null key is no error.
std::string loadPools(Engine::Impl& e, const json& st) {
  auto it = st.find("storagepools");
  if (it == st.end() || it->is_null()) return "";
  if (!it->is_array()) return "\"storagepools\" must be a list";
  // Reads the state directly and not through pools(), which would first put in its own three and
  // mix them with those given.
  auto& p = e.state<Pools>("create");
  for (const auto& r : *it) {
    if (!r.is_object()) return "every entry of \"storagepools\" must be an object";
    p.pools.push_back(r);
  }
  return "";
}

// A master is known by ".master." in its path; there is no field for it. Such images are for
// cloning and are kept from being used as a VM's disk.
bool isMaster(const json& img) {
  return str(img, "path").find(".master.") != std::string::npos;
}

// The VMs' disk fields are looked at first, then the image's own list of domains, so either record
// of use is enough.
bool inUse(Engine::Impl& e, const json& img) {
  std::string id = str(img, "uuid");
  for (const auto& vm : e.servers)
    if (str(vm, "image") == id || str(vm, "image2") == id) return true;
  return !str(img, "domains").empty();
}

// The account's own images that a new VM may boot from.
std::vector<json> freeImages(Engine::Impl& e, const Who& who) {
  std::vector<json> out;
  for (const auto& img : e.images) {
    if (str(img, "user") != who.account || str(img, "type") == "iso" || str(img, "path").empty()) continue;
    // The image must also be settled: one that is still "cloning" is not offered.
    if (isMaster(img) || inUse(e, img) || !in({"unused", ""}, str(img, "status"))) continue;
    out.push_back(img);
  }
  return out;
}

// Unlike the free images, these include whatever the account may see, not only what it owns, and a
// CD already in a VM stays in the list.
std::vector<json> cdroms(Engine::Impl& e, const Who& who) {
  std::vector<json> out;
  for (const auto& img : e.images)
    if (str(img, "type") == "iso" && e.sees(who, img)) out.push_back(img);
  return out;
}

// A name for a new network after `base` that the account has not used yet.
std::string unusedNetworkName(Engine::Impl& e, const Who& who, const std::string& base) {
  std::string name = base;
  // The loop ends when nameTaken has nothing to refuse: for "web" it tries web, then web-2, web-3
  // and so on.
  for (int i = 2; nameTaken(e.networks, who.account, name, "a network"); ++i) name = fmt::format("{}-{}", base, i);
  return name;
}

// The VLAN may be left out and stays 0, which asks addNetwork to choose; if it is given it must be
// a whole number.
Reply createNetwork(Engine::Impl& e, Who& who, const json& body) {
  NewNetwork n{str(body, "name"), str(body, "type"), str(body, "ports"), 0};
  if (body.contains("id") && !wholeNumber(body, "id", n.vlan)) return validation({{"id", "a VLAN is a number"}});
  if (auto r = checkNetwork(e, who, n)) return *r;
  json& made = addNetwork(e, who, n);
  return ok(fmt::format("Created network {}", n.name), {{"uuid", str(made, "uuid")}, {"name", n.name}});
}

// Makes an empty image record in one go, without a job: it is "unused" at once and can be picked
// for a VM right away.
Reply createImage(Engine::Impl& e, Who& who, const json& body) {
  std::string name = str(body, "name"), type = str(body, "type");
  if (auto r = checkName(name)) return *r;
  if (!in({"qcow2", "raw", "vmdk", "vdi", "vhd"}, type))
    return validation({{"type", "an image is qcow2, raw, vmdk, vdi or vhd"}});
  long long size = 0, pool = 0;
  // The least size is 1073741824 bytes.
  if (!wholeNumber(body, "virtualsize", size) || size < (1LL << 30))
    return validation({{"virtualsize", "a size is at least 1 GB, in bytes"}});
  if (body.contains("storagepool") && !wholeNumber(body, "storagepool", pool))
    return validation({{"storagepool", "a storage pool is a number"}});
  // -1 is accepted without being in the list of pools; any other number must be the id of a known
  // pool, and a pool left out means 0.
  bool known = pool == -1;
  for (const auto& p : pools(e).pools) known = known || num(p, "id") == pool;
  if (!known) return validation({{"storagepool", "no storage pool with that number"}});
  if (auto r = nameTaken(e.images, who.account, name, "an image")) return *r;
  if (json* u = e.user(who.account); u && num(*u, "storagequota") > 0) {
    // The sum starts with the new image and counts virtual sizes, not the space really taken.
    long long used = size;
    for (const auto& img : e.images)
      if (str(img, "user") == who.account) used += num(img, "virtualsize");
    // The quota is in MB and the sizes are in bytes, so it is shifted by 20 bits: 10240 MB is
    // 10737418240 bytes, just enough for one image of 10 GB.
    if (used > (num(*u, "storagequota") << 20))
      return detail(409, fmt::format("that would take {} MB of storage; the quota of {} is {} MB", used >> 20,
                                     who.account, num(*u, "storagequota")));
  }
  std::string file = name;
  // The type is added unless the name ends with it already: "disk" becomes disk.qcow2, and
  // "disk.qcow2" stays. The length test comes first because the subtraction would wrap round for a
  // name no longer than the type, such as "raw".
  if (file.size() <= type.size() || file.compare(file.size() - type.size() - 1, std::string::npos, "." + type) != 0)
    file += "." + type;
  json rec{{"uuid", newUuid()},
           {"name", name},
           {"user", who.account},
           {"status", "unused"},
           {"type", type},
           {"virtualsize", size},
           {"realsize", 196608},
           {"storagepool", pool},
           {"version", ""},
           {"domains", ""},
           {"domainnames", ""},
           {"master", "--"},
           {"snap1", "--"},
           {"backup", "--"},
           {"backupsize", 0},
           {"btime", ""},
           {"bschedule", ""},
           {"lvm", "0"},
           {"appid", ""},
           {"managementlink", ""},
           {"terminallink", ""},
           {"upgradelink", ""},
           {"updatelink", ""},
           {"created", nowSecs()},
           {"path", fmt::format("/mnt/vorn/images/{}/{}", who.account, file)},
           {"notes", ""}};
  e.images.push_back(std::move(rec));
  e.changed();
  const json& made = e.images.back();
  e.emit("images", "create", made, "uuid", fmt::format("Created image {}", name), "unused");
  return ok(fmt::format("Created image {}", name), {{"uuid", str(made, "uuid")}, {"name", name}});
}

// All checks run first, holding pointers into the image and node lists. Those lists must not grow
// before the VM's record is filled; making a network is harmless to them, as it adds only to the
// networks.
Reply createVM(Engine::Impl& e, Who& who, const json& body) {
  std::string name = str(body, "name");
  if (auto r = checkName(name)) return *r;
  long long memory = 0, vcpu = 0;
  if (!wholeNumber(body, "memory", memory) || memory < 128 || memory > 1048576)
    return validation({{"memory", "ensure this value is between 128 and 1048576"}});
  if (!wholeNumber(body, "vcpu", vcpu) || vcpu < 1 || vcpu > 128)
    return validation({{"vcpu", "ensure this value is between 1 and 128"}});
  if (auto r = nameTaken(e.servers, who.account, name, "a VM")) return *r;

  // Finds an image by path among the account's own, leaving out CDs and masters. Whether it is in
  // use is asked separately, so that the caller can answer 409 and not 404.
  auto bootable = [&](const std::string& path) -> const json* {
    for (const auto& img : e.images)
      if (str(img, "path") == path && str(img, "user") == who.account && str(img, "type") != "iso" && !isMaster(img))
        return &img;
    return nullptr;
  };
  std::string path = str(body, "image"), path2 = str(body, "image2");
  const json* boot = bootable(path);
  if (!boot) return detail(404, fmt::format("No image of yours at {} to boot from", path));
  if (inUse(e, *boot))
    return detail(409, fmt::format("{} is in use by {}", str(*boot, "name"), str(*boot, "domainnames")));
  const json* second = nullptr;
  if (!path2.empty()) {
    // Without this test the same image would pass both times, because the VM that would make it
    // "in use" does not exist yet.
    if (path2 == path) return detail(409, "the second disk cannot be the boot image");
    second = bootable(path2);
    if (!second) return detail(404, fmt::format("No image of yours at {}", path2));
    if (inUse(e, *second))
      return detail(409, fmt::format("{} is in use by {}", str(*second, "name"), str(*second, "domainnames")));
  }
  std::string cdrom = str(body, "cdrom");
  if (!cdrom.empty()) {
    bool found = false;
    for (const auto& cd : cdroms(e, who)) found = found || str(cd, "path") == cdrom;
    if (!found) return detail(404, fmt::format("No CD image at {}", cdrom));
  }
  const json* node = nullptr;
  // Only an administrator may name the node, and then its status is not looked at. Otherwise the
  // first running node is taken; if none runs, the VM is still made, with its node fields empty.
  if (std::string mac = str(body, "mac"); !mac.empty()) {
    if (!who.admin) return detail(403, "Only administrators may choose the node");
    node = Engine::Impl::find(e.nodes, "mac", mac);
    if (!node) return detail(404, fmt::format("No node with mac {}", mac));
  } else {
    for (const auto& n : e.nodes)
      if (!node && str(n, "status") == "running") node = &n;
  }
  if (auto r = computeQuota(e, who.account, memory, vcpu)) return *r;
  std::string netId = str(body, "networkuuid1");
  // The new network is named after the VM, with a number added if that name is taken, so a clash
  // of names does not refuse the VM.
  NewNetwork newNet{unusedNetworkName(e, who, name), str(body, "networktype1"), "", 0};
  // A given network id wins over a type to make, and with neither the VM has no network. The
  // network only has to be visible to the account; others may be on it already, unlike when a
  // stack is built.
  if (!netId.empty()) {
    json* net = Engine::Impl::find(e.networks, "uuid", netId);
    if (!net || !e.sees(who, *net)) return detail(404, fmt::format("No network with id {}", netId));
  } else if (!newNet.type.empty()) {
    if (auto r = checkNetwork(e, who, newNet)) return *r;
  }

  // Checked: now make it.
  json vm{{"uuid", newUuid()},
          {"name", name},
          {"user", who.account},
          {"status", "shutoff"},
          {"vcpu", vcpu},
          {"memory", memory},
          {"internalip", fmt::format("10.0.0.{}", 100 + e.servers.size() % 150)},
          {"macname", node ? str(*node, "name") : ""},
          {"mac", node ? str(*node, "mac") : ""},
          {"macip", node ? str(*node, "ip") : ""},
          {"locktonode", str(body, "locktonode") == "true" ? "1" : ""},
          {"os", ""},
          {"system", ""},
          {"image", str(*boot, "uuid")},
          {"imagename", str(*boot, "name")},
          {"image2", second ? str(*second, "uuid") : "--"},
          {"image2name", second ? str(*second, "name") : "--"},
          {"cdrom", cdrom.empty() ? "--" : cdrom},
          {"boot", str(body, "boot")},
          {"loader", str(body, "loader")},
          {"diskbus", str(body, "diskbus")},
          {"nicmodel1", str(body, "nicmodel1")},
          {"autostart", str(body, "autostart") == "true" ? "1" : ""},
          {"created", nowSecs()},
          {"notes", ""}};
  // autostart was set from the request above and must not be blanked here. The key is made a
  // std::string because comparing two char pointers would compare addresses, not text.
  for (const char* key : kContactKeys)
    if (std::string(key) != "autostart") vm[key] = "";
  json* net = netId.empty() ? nullptr : Engine::Impl::find(e.networks, "uuid", netId);
  // The network is made only now, after the last check, so a refused VM does not leave a network
  // behind.
  if (!net && !newNet.type.empty()) net = &addNetwork(e, who, newNet);
  if (net) {
    vm["networkid1"] = str(*net, "uuid");
    vm["networkname1"] = str(*net, "name");
    // Needs the VM's uuid and name, so it comes before vm is moved into the list.
    joinNetwork(*net, vm);
  }
  // node is read-only, so the loop finds the same node again by its mac to change it. The count
  // and the names grow together; without a node nothing happens.
  for (auto& n : e.nodes)
    if (node && str(n, "mac") == str(vm, "mac")) {
      n["vms"] = num(n, "vms") + 1;
      auto names = splitList(str(n, "vmnames"));
      names.push_back(name);
      n["vmnames"] = joinList(names);
    }
  e.servers.push_back(std::move(vm));
  e.changed();
  const json& made = e.servers.back();
  e.refreshImagesOf(made);
  e.emit("servers", "create", made, "uuid", fmt::format("Created VM {}", name), "shutoff");
  return ok(fmt::format("Created VM {}", name), {{"uuid", str(made, "uuid")}, {"name", name}});
}

// The stack starts empty and inactive; VMs are put into it afterwards through putInStack.
Reply createStack(Engine::Impl& e, Who& who, const json& body) {
  std::string name = str(body, "name");
  if (auto r = checkName(name)) return *r;
  if (auto r = nameTaken(e.systems, who.account, name, "a stack")) return *r;
  json rec{{"uuid", newUuid()}, {"name", name},         {"user", who.account}, {"status", "inactive"},
           {"issystem", "1"},   {"appid", ""},          {"internalip", ""},    {"externalip", ""},
           {"version", ""},     {"created", nowSecs()}, {"notes", ""}};
  for (const char* key : kContactKeys) rec[key] = "";
  e.systems.push_back(std::move(rec));
  e.changed();
  const json& made = e.systems.back();
  e.emit("systems", "create", made, "uuid", fmt::format("Created stack {}", name), "inactive");
  return ok(fmt::format("Created stack {}", name), {{"uuid", str(made, "uuid")}, {"name", name}});
}

// PUT /systems/{vm} with `system`: puts the VM in that stack ("--" or empty:
// out of its stack); the other keys are changed as any PUT would.
std::optional<Reply> putInStack(Engine::Impl& e, Request& req, const std::string& id, Who& who) {
  json body;
  // A body that cannot be read, or one without "system", is passed on, so the ordinary change of a
  // record handles it and words its own refusals.
  if (readObject(req, body) || !body.contains("system")) return std::nullopt;
  json* vm = Engine::Impl::find(e.servers, "uuid", id);
  if (!vm) return std::nullopt;  // a stack has no stack of its own: the collection refuses it
  if (!e.sees(who, *vm)) return detail(404, fmt::format("No stack with id {}", id));
  if (who.readOnly) return detail(403, "This account is read-only");
  if (!e.mayChange(who, *vm)) return detail(403, fmt::format("You may not change {}", e.label(*vm, "uuid")));
  std::string sid = str(body, "system");
  json* stack = nullptr;
  if (!sid.empty()) {
    // The caller needs the right to change both sides, the VM and the stack it goes into. A stack
    // that is not visible is answered like one that does not exist.
    stack = Engine::Impl::find(e.systems, "uuid", sid);
    if (!stack || !e.sees(who, *stack)) return detail(404, fmt::format("No stack with id {}", sid));
    if (!e.mayChange(who, *stack)) return detail(403, fmt::format("You may not change {}", e.label(*stack, "uuid")));
  }
  // change would refuse "system" as an extra field, so it is taken out and handled here.
  body.erase("system");
  if (!body.empty()) {
    // The other keys go first: if one is refused, the reply is returned while the VM is still in
    // its old stack.
    Reply r = e.change(kSystems, *vm, body, who);
    if (r.status != 200) return r;
  }
  (*vm)["system"] = sid;
  e.changed();
  // Read after the change, so the message carries the new name if the same request renamed the VM.
  std::string name = e.label(*vm, "uuid");
  std::string msg =
      stack ? fmt::format("{} is now in {}", name, e.label(*stack, "uuid")) : fmt::format("{} is now on its own", name);
  e.emit("servers", "update", *vm, "uuid", msg, str(*vm, "status"));
  return ok(msg, {{"uuid", id}});
}

// Takes the fixed paths under images and networks, PUT and PATCH on a stack's path, and POST on
// four collections. nullopt leaves the request to others; that includes a GET of two segments with
// another second word, which may be a record's id.
std::optional<Reply> createRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  const std::string& m = req.method;
  if (seg.size() == 2 && m == "GET") {
    if (seg[0] == "images" && seg[1] == "available") return listReply(e, freeImages(e, who));
    if (seg[0] == "images" && seg[1] == "cdroms") return listReply(e, cdroms(e, who));
    if (seg[0] == "images" && seg[1] == "storagepools") return listReply(e, pools(e).pools);
    if (seg[0] == "networks" && seg[1] == "available") return listReply(e, freeNetworks(e, who));
    return std::nullopt;
  }
  if (seg.size() == 2 && seg[0] == "systems" && (m == "PUT" || m == "PATCH")) return putInStack(e, req, seg[1], who);
  if (seg.size() != 1 || m != "POST") return std::nullopt;
  using Maker = Reply (*)(Engine::Impl&, Who&, const json&);
  // The four makers share one signature, so the read-only check and the reading of the body are
  // written once below; another collection needs only a maker and a line here.
  Maker make = seg[0] == "servers"    ? createVM
               : seg[0] == "images"   ? createImage
               : seg[0] == "networks" ? createNetwork
               : seg[0] == "systems"  ? createStack
                                      : nullptr;
  if (!make) return std::nullopt;
  if (who.readOnly) return detail(403, "This account is read-only");
  json body;
  if (auto r = readObject(req, body)) return r;
  return make(e, who, body);
}

// Adds the area during static initialisation, with its routes and the loader for the storage pools
// of a start state.
const bool registered = [] {
  Area a;
  a.name = "create";
  a.api = createRoutes;
  a.load = loadPools;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
