/*
 * Builds a made-up engine state as one JSON object, with every time counted back or forward from
 * the moment of the call. Each kind of record has a small lambda that turns a few arguments into a
 * full row and appends it to its table. Order matters: the VM rows copy names and addresses out of
 * the nodes, images and networks, so those tables come first, and a linking pass then writes the
 * VMs back into them. Systems, monitors, software and audit rows refer to the same records by id
 * or name. The finished tables are copied into the result last.
 */
#include "demo.hpp"

#include <ctime>
#include <string>
#include <tuple>

#include <fmt/core.h>

namespace sim {

namespace {

using json = nlohmann::json;

// Gives the same id for the same arguments, so rows can point at each other without holding on to
// a variable. The number is padded to twelve digits: prefix 1a000000 with 10 ends in 000000000010.
// The prefix has to be eight characters for the result to keep the 8-4-4-4-12 shape of a UUID, and
// a number may be reused under another prefix.
std::string id(const char* prefix, int n) {
  return fmt::format("{}-0000-4000-8000-{:012d}", prefix, n);
}

}  // namespace

// Keeps nothing between calls: each one builds a new object, with the same ids and names but times
// that follow the clock. Code that compares two results must therefore allow for the time fields
// to differ.
json demoState() {
  // Read once and captured by the lambdas, so that all ages agree with each other. Reading the
  // clock again for each row could let two records that belong together drift apart by a second.
  const long long now = static_cast<long long>(std::time(nullptr));
  const long long day = 86400;
  // A 64-bit constant, because the image sizes multiply it past what 32 bits hold: 10 * GiB is
  // 10737418240.
  const long long GiB = 1024LL * 1024 * 1024;

  // The usernames here are what the user field of the other tables refers to, by text and not by
  // id. Nothing checks that link, so renaming a user means changing the rows further down as well.
  json users = json::array();
  auto user = [&](const std::string& name, const std::string& priv, const std::string& full,
                  const std::string& accounts, const std::string& status) {
    // Quotas, notes and login details are the same for everybody, so a case that needs other
    // values has to set them on the row afterwards or add a parameter.
    users.push_back({{"username", name},
                     {"fullname", full},
                     {"email", name + "@example.test"},
                     {"alertemail", ""},
                     {"phone", ""},
                     {"privileges", priv},
                     {"status", status},
                     {"totp", ""},
                     {"created", now - 300 * day},
                     {"curlogin", now - 2 * 3600},
                     {"curloginfrom", "192.0.2.10"},
                     {"allowfrom", ""},
                     {"accounts", accounts},
                     {"storagequota", 0},
                     {"nodestoragequota", 0},
                     {"memoryquota", 0},
                     {"vcpuquota", 0},
                     {"externalipquota", 0},
                     {"notes", ""}});
  };
  // The rows differ in privileges, in status and in access to another account: alice lists bob,
  // who has a row of his own. Only admin and alice own VMs, images, networks or systems, so the
  // other three show what an account without any looks like. The owner "common" used below is not
  // in this table.
  user("admin", "a", "Ada Admin", "", "active");
  user("alice", "", "Alice Example", "bob", "active");
  user("bob", "", "Bob Builder", "", "active");
  user("carol", "r", "Carol Reader", "", "active");
  user("dave", "", "Dave Gone", "", "disabled");

  // The MAC address is the key by which a VM names its node, so it must be unique here and match
  // the text in the vm calls exactly.
  json nodes = json::array();
  auto node = [&](const std::string& mac, const std::string& name, const std::string& status, const std::string& ip,
                  const std::string& identity, int count, int cores, const std::string& amt) {
    // The memory and storage figures carry one factor of 1024 less than the image sizes: 48 * 1024
    // * 1024 is 50331648, so GiB must not be used for them. The load is a floating-point number in
    // both cases, since the two branches share one type. The vms, vmnames and vmusers fields have
    // to start as 0 and empty text, because the linking pass reads them before it adds to them.
    nodes.push_back({{"mac", mac},
                     {"name", name},
                     {"status", status},
                     {"ip", ip},
                     {"identity", identity},
                     {"cpuname", "AMD EPYC 7313P 16-Core Processor"},
                     {"cpucount", count},
                     {"cpucores", cores},
                     {"cpuload", status == "running" ? 0.42 : 0},
                     {"reservedvcpus", 0},
                     {"memfree", 48 * 1024 * 1024LL},
                     {"memtotal", 64 * 1024 * 1024LL},
                     {"storfree", 700 * 1024 * 1024LL},
                     {"stortotal", 1800 * 1024 * 1024LL},
                     {"gpucount", 0},
                     {"amtip", amt},
                     {"ipmiip", ""},
                     {"timestamp", now - 30},
                     {"vms", 0},
                     {"vmnames", ""},
                     {"vmusers", ""},
                     {"kernel", "6.1.0-18-amd64"},
                     {"notes", ""}});
  };
  // VMs are placed on the first two nodes only. The one in maintenance and the one asleep
  // therefore keep a VM count of 0 after the linking pass.
  node("52:54:00:00:00:01", "engine", "running", "10.0.0.1", "local_kvm", 1, 16, "");
  node("52:54:00:00:00:02", "node-2", "running", "10.0.0.2", "kvm", 2, 8, "10.0.1.2");
  node("52:54:00:00:00:03", "node-3", "maintenance", "10.0.0.3", "kvm", 2, 8, "10.0.1.3");
  node("52:54:00:00:00:04", "node-4", "asleep", "10.0.0.4", "kvm", 1, 8, "");

  json networks = json::array();
  auto network = [&](const std::string& uuid, const std::string& name, const std::string& user,
                     const std::string& status, const std::string& type, int vlan, const std::string& inip,
                     const std::string& exip, const std::string& ports) {
    // The domains and systems fields start empty and are filled in once the VMs exist. They must
    // be present as text even on an unused network, since the linking code reads the old value
    // before it appends.
    networks.push_back({{"uuid", uuid},
                        {"name", name},
                        {"user", user},
                        {"status", status},
                        {"type", type},
                        {"id", vlan},
                        {"internalip", inip},
                        {"externalip", exip},
                        {"ports", ports},
                        {"rx", 0},
                        {"tx", 0},
                        {"domains", ""},
                        {"domainnames", ""},
                        {"systems", ""},
                        {"systemnames", ""},
                        {"created", now - 200 * day},
                        {"notes", ""}});
  };
  // The number in the uuid and the one in the id field are the same for each network, 0 to 6, but
  // they are separate arguments, so a new row has to set both. VMs join by uuid.
  network(id("6e700000", 0), "default", "common", "nat", "gateway", 0, "10.0.0.0/24", "", "");
  network(id("6e700000", 1), "public", "common", "up", "externalip", 1, "", "192.0.2.0/28", "");
  network(id("6e700000", 2), "shop-net", "admin", "up", "internalip", 2, "10.2.0.1", "", "80,443");
  network(id("6e700000", 3), "wiki-net", "alice", "up", "externalip", 3, "10.3.0.1", "192.0.2.5", "80,443");
  network(id("6e700000", 4), "lab-net", "alice", "down", "gateway", 4, "10.4.0.1", "", "22");
  network(id("6e700000", 5), "spare-net", "admin", "", "internalip", 5, "", "", "");

  json images = json::array();
  // The master argument is the name of another image, not its uuid, with "--" for none. An empty
  // btime means no backup, and the backup name and size follow from it.
  auto image = [&](const std::string& uuid, const std::string& name, const std::string& user, const std::string& type,
                   long long vsize, const std::string& path, long long created, const std::string& btime,
                   const std::string& bschedule, const std::string& lvm, const std::string& master,
                   const std::string& appid) {
    // Status is only a starting value; the linking pass changes it for images that a VM uses. The
    // sizes come from whole-number division: a 20 GiB disk, 21474836480 bytes, gets a realsize of
    // 4294967296 and, when btime is set, a backupsize of 3579139413 with the remainder dropped.
    images.push_back({{"uuid", uuid},
                      {"name", name},
                      {"user", user},
                      {"status", "unused"},
                      {"type", type},
                      {"virtualsize", vsize},
                      {"realsize", vsize / 5},
                      {"storagepool", 0},
                      {"version", type == "iso" ? "" : "1.0"},
                      {"domains", ""},
                      {"domainnames", ""},
                      {"master", master},
                      {"snap1", "--"},
                      {"backup", btime.empty() ? "--" : name + ".bak"},
                      {"backupsize", btime.empty() ? 0 : vsize / 6},
                      {"btime", btime},
                      {"bschedule", bschedule},
                      {"lvm", lvm},
                      {"appid", appid},
                      {"managementlink", ""},
                      {"terminallink", ""},
                      {"upgradelink", ""},
                      {"updatelink", ""},
                      {"created", created},
                      {"path", path},
                      {"notes", ""}});
  };
  // Backup times are kept as text because the btime field is text, with the empty string standing
  // for none. One lies five hours back and the other four days, so that an image on a daily
  // schedule can show either a backup within its interval or one well past it.
  const std::string recent = std::to_string(now - 5 * 3600);
  const std::string old = std::to_string(now - 4 * day);
  // The names of the first two images are also used as masters by later rows, so renaming one
  // means changing those rows too. VMs refer to images by the number in the id.
  image(id("1a000000", 1), "debian-12", "common", "qcow2", 10 * GiB,
        "/mnt/vorn/images/common/debian-12.master.qcow2", now - 100 * day, "", "", "0", "--", "");
  image(id("1a000000", 2), "ubuntu-24.04", "common", "qcow2", 20 * GiB,
        "/mnt/vorn/images/common/ubuntu-24.04.master.qcow2", now - 90 * day, old, "daily", "0", "--", "");
  image(id("1a000000", 3), "debian-12-netinst.iso", "common", "iso", 600 * 1024 * 1024LL,
        "/mnt/vorn/images/common/debian-12-netinst.iso", now - 80 * day, "", "", "0", "--", "");
  image(id("1a000000", 4), "shop-web.qcow2", "admin", "qcow2", 20 * GiB, "/mnt/vorn/images/admin/shop-web.qcow2",
        now - 30 * day, recent, "daily", "1", "ubuntu-24.04", "");
  image(id("1a000000", 5), "shop-db.qcow2", "admin", "qcow2", 40 * GiB, "/mnt/vorn/images/admin/shop-db.qcow2",
        now - 30 * day, old, "manually", "1", "--", "");
  image(id("1a000000", 6), "shop-cache.qcow2", "admin", "qcow2", 10 * GiB, "/mnt/vorn/images/admin/shop-cache.qcow2",
        now - 30 * day, "", "", "0", "debian-12", "");
  image(id("1a000000", 7), "wiki.qcow2", "alice", "qcow2", 20 * GiB, "/mnt/vorn/images/alice/wiki.qcow2",
        now - 20 * day, recent, "daily", "0", "debian-12", "");
  image(id("1a000000", 8), "wiki-db.qcow2", "alice", "qcow2", 20 * GiB, "/mnt/vorn/images/alice/wiki-db.qcow2",
        now - 20 * day, "", "", "0", "--", "");
  image(id("1a000000", 9), "build.qcow2", "alice", "qcow2", 30 * GiB, "/mnt/vorn/images/alice/build.qcow2",
        now - 10 * day, old, "weekly", "0", "--", "");
  image(id("1a000000", 10), "gateway.qcow2", "admin", "qcow2", 4 * GiB, "/mnt/vorn/images/admin/gateway.qcow2",
        now - 60 * day, "", "", "0", "--", "");
  image(id("1a000000", 11), "scratch.qcow2", "alice", "qcow2", 8 * GiB, "/mnt/vorn/images/alice/scratch.qcow2",
        now - 3 * day, "", "", "0", "--", "");
  image(id("1a000000", 12), "blogforge.master.qcow2", "admin", "qcow2", 10 * GiB,
        "/mnt/vorn/images/admin/blogforge.master.qcow2", now - 50 * day, "", "", "0", "--", "");

  // Free to make VMs from: an image of each of two accounts that nothing
  // uses (admin's spare-net is free too, and so is alice's lab-spare).
  image(id("1a000000", 13), "app-01", "admin", "qcow2", 10 * GiB, "/mnt/vorn/images/admin/app-01.qcow2",
        now - 2 * day, "", "", "0", "--", "");
  image(id("1a000000", 14), "notes-disk", "alice", "qcow2", 10 * GiB, "/mnt/vorn/images/alice/notes-disk.qcow2",
        now - 2 * day, "", "", "0", "--", "");
  // Added late but still before the VMs and the final copy, so it goes through the same steps as
  // the other networks. No VM names it, which is what leaves its domains empty.
  network(id("6e700000", 6), "lab-spare", "alice", "", "ipmapping", 6, "", "", "");
  // The path of the first entry is the path of image 12 above and has to change along with it. The
  // entries don't share one set of keys: the last has no managementlink, only the first sets
  // networktype1 and only the last sets instances, so a reader has to cope with absent keys.
  const json catalog =
      json::array({{{"appid", "blogforge"},
                    {"name", "Blogforge"},
                    {"version", "6.5"},
                    {"tags", {"cms", "web", "linux"}},
                    {"path", "/mnt/vorn/images/admin/blogforge.master.qcow2"},
                    {"managementlink", "/admin/"},
                    {"settings", {{"memory", 1024}, {"vcpu", 1}, {"networktype1", "ipmapping"}, {"ports", "80,443"}}}},
                   {{"appid", "wikistore"},
                    {"name", "Wikistore"},
                    {"version", "1.39"},
                    {"tags", {"wiki", "web", "linux"}},
                    {"path", "/mnt/vorn/images/common/wikistore.master.qcow2"},
                    {"managementlink", "/index.php"},
                    {"settings", {{"memory", 2048}, {"vcpu", 2}, {"ports", "80,443"}}}},
                   {{"appid", "clusterkit"},
                    {"name", "Clusterkit"},
                    {"version", "1.30"},
                    {"tags", {"cluster", "linux"}},
                    {"path", ""},
                    {"settings", {{"instances", 3}, {"memory", 4096}, {"vcpu", 2}}}}});

  // The order of this table matters, because later steps pick VMs by position: 0, 1 and 6 for
  // update counts and 7 for the crashed one. Add new VMs at the end.
  json servers = json::array();
  // Host number for the next VM, raised by one with each row. The eight VMs get 10 to 17 in the
  // order of the calls, and the monitors below repeat some of these addresses by hand, so shop-db
  // has to stay second to keep 11.
  int ipn = 10;
  // Looks up the node, image and network and copies their names into the row, so a later change to
  // one of those records doesn't reach the VM. An empty image or network id is allowed and leaves
  // the matching names empty.
  auto vm = [&](const std::string& uuid, const std::string& name, const std::string& user, const std::string& status,
                int vcpu, int memory, const std::string& nodeMac, const std::string& os, const std::string& img,
                const std::string& net, const std::string& system) {
    json n;
    // The MAC has to belong to a node above. With no match n stays null, and value() on a JSON
    // null throws instead of giving its default; unlike the image and network below, the node
    // isn't tested for null first.
    for (auto& x : nodes)
      if (x["mac"] == nodeMac) n = x;
    // Both stay null when the id matches nothing, and that is tested when the row is built.
    json im, nw;
    for (auto& x : images)
      if (x["uuid"] == img) im = x;
    for (auto& x : networks)
      if (x["uuid"] == net) nw = x;
    servers.push_back({{"uuid", uuid},
                       {"name", name},
                       {"user", user},
                       {"status", status},
                       {"vcpu", vcpu},
                       {"memory", memory},
                       {"internalip", fmt::format("10.0.0.{}", ipn++)},
                       {"macname", n.value("name", "")},
                       {"mac", nodeMac},
                       {"macip", n.value("ip", "")},
                       {"os", os},
                       {"system", system},
                       {"networkid1", nw.is_null() ? "" : nw.value("uuid", "")},
                       {"networkname1", nw.is_null() ? "" : nw.value("name", "")},
                       {"image", img},
                       {"imagename", im.is_null() ? "" : im.value("name", "")},
                       {"image2", "--"},
                       {"image2name", "--"},
                       {"autostart", status == "running" ? "1" : ""},
                       {"created", now - 30 * day},
                       {"notes", ""},
                       {"services", ""},
                       {"recovery", ""},
                       {"fullname", ""},
                       {"email", ""},
                       {"phone", ""},
                       {"opfullname", ""},
                       {"opemail", ""},
                       {"opphone", ""},
                       {"alertemail", ""}});
  };
  // Named ahead of the VMs because the VM rows and the system rows must carry the same ids. No VM
  // uses the third, which gives a system with no members.
  const std::string shop = id("5a000000", 1), wiki = id("5a000000", 2), empty = id("5a000000", 3);
  vm(id("7e000000", 1), "shop-web", "admin", "running", 2, 2048, "52:54:00:00:00:01", "ubuntu", id("1a000000", 4),
     id("6e700000", 2), shop);
  vm(id("7e000000", 2), "shop-db", "admin", "running", 4, 8192, "52:54:00:00:00:02", "debian", id("1a000000", 5),
     id("6e700000", 2), shop);
  vm(id("7e000000", 3), "shop-cache", "admin", "shutoff", 1, 1024, "52:54:00:00:00:02", "debian", id("1a000000", 6),
     id("6e700000", 2), shop);
  vm(id("7e000000", 4), "wiki-app", "alice", "running", 2, 4096, "52:54:00:00:00:01", "debian", id("1a000000", 7),
     id("6e700000", 3), wiki);
  vm(id("7e000000", 5), "wiki-db", "alice", "paused", 2, 4096, "52:54:00:00:00:01", "debian", id("1a000000", 8),
     id("6e700000", 3), wiki);
  vm(id("7e000000", 6), "build-01", "alice", "shutoff", 4, 8192, "52:54:00:00:00:02", "ubuntu", id("1a000000", 9),
     id("6e700000", 4), "");
  vm(id("7e000000", 7), "gateway", "admin", "running", 1, 512, "52:54:00:00:00:01", "alpine", id("1a000000", 10),
     id("6e700000", 0), "");
  vm(id("7e000000", 8), "crashy", "admin", "crashed", 1, 1024, "52:54:00:00:00:02", "windows", "", "", "");
  // The row was made with an empty image id, which the lookup leaves without a name. Both fields
  // are then set to "--", the mark the second disk already has for none, and since that is no
  // image's uuid the linking pass finds nothing for this VM.
  servers[7]["image"] = "--";
  servers[7]["imagename"] = "--";
  servers[7]["notes"] = "blue screen on boot; keeps its disk for a look";

  // Which VMs use each image and network, and what runs on each node.
  auto addTo = [](json& rec, const char* ids, const char* names, const std::string& id, const std::string& name) {
    // Both lists are read first and then extended by one entry each, so the ids and names stay in
    // step: the third id belongs to the third name. After the pass shop-net lists "shop-web,
    // shop-db, shop-cache". Both fields must already be text, or get would throw.
    std::string a = rec[ids].get<std::string>(), b = rec[names].get<std::string>();
    rec[ids] = a.empty() ? id : a + ", " + id;
    rec[names] = b.empty() ? name : b + ", " + name;
  };
  for (auto& v : servers) {
    // Copied out as text once, since the same two values are appended to the image, the network
    // and the node.
    std::string vid = v["uuid"], vname = v["name"];
    for (auto& im : images)
      if (im["uuid"] == v["image"]) {
        addTo(im, "domains", "domainnames", vid, vname);
        // Any state other than running counts as used, so the disks of paused and shut-off VMs are
        // both "used". An image no VM names keeps "unused". The value is overwritten, not
        // combined, so if two VMs shared an image the later one would decide.
        im["status"] = v["status"] == "running" ? "active" : "used";
      }
    for (auto& nw : networks)
      if (nw["uuid"] == v["networkid1"]) addTo(nw, "domains", "domainnames", vid, vname);
    for (auto& n : nodes)
      if (n["mac"] == v["mac"]) {
        // The count and the name list grow together, one step per VM. The first node ends with 4
        // and "shop-web, wiki-app, wiki-db, gateway".
        n["vms"] = n["vms"].get<int>() + 1;
        std::string a = n["vmnames"], b = n["vmusers"];
        n["vmnames"] = a.empty() ? vname : a + ", " + vname;
        std::string owner = v["user"];
        // An owner already in the text isn't added again, so the first node ends with "admin,
        // alice" although each of them has two VMs there.
        if (b.find(owner) == std::string::npos) n["vmusers"] = b.empty() ? owner : b + ", " + owner;
      }
  }
  for (auto& nw : networks) {
    // Set by hand and not worked out from the system id in the VM rows. Moving a system's VMs to
    // another network means changing these lines as well.
    if (nw["uuid"] == id("6e700000", 2)) nw["systems"] = shop, nw["systemnames"] = "shop";
    if (nw["uuid"] == id("6e700000", 3)) nw["systems"] = wiki, nw["systemnames"] = "wiki";
    // The received count is 7000 * 1024 * 1024, more than 32 bits hold, so code that reads it
    // needs a 64-bit type.
    if (nw["uuid"] == id("6e700000", 3)) nw["rx"] = 7340032000LL, nw["tx"] = 1288490188LL;
  }

  json systems = json::array();
  auto stack = [&](const std::string& uuid, const std::string& name, const std::string& user, const std::string& status,
                   const std::string& inip, const std::string& exip, const std::string& version,
                   const std::string& appid) {
    // The management address is built from the external one and stays empty without it, so of the
    // three systems only wiki gets one.
    systems.push_back({{"uuid", uuid},
                       {"name", name},
                       {"user", user},
                       {"status", status},
                       {"issystem", "1"},
                       {"appid", appid},
                       {"internalip", inip},
                       {"externalip", exip},
                       {"version", version},
                       {"managementurl", exip.empty() ? "" : "https://" + exip + "/admin"},
                       {"terminalurl", ""},
                       {"updateurl", ""},
                       {"services", "http, https"},
                       {"recovery", "restart"},
                       {"autostart", "1"},
                       {"fullname", ""},
                       {"email", ""},
                       {"phone", ""},
                       {"opfullname", ""},
                       {"opemail", ""},
                       {"opphone", ""},
                       {"alertemail", ""},
                       {"created", now - 30 * day},
                       {"notes", ""}});
  };
  // The addresses repeat those of shop-net and wiki-net and have to be kept equal by hand. The
  // wiki row also carries the appid and version of the catalog's second entry.
  stack(shop, "shop", "admin", "running", "10.2.0.1", "", "2.4.1", "");
  stack(wiki, "wiki", "alice", "running", "10.3.0.1", "192.0.2.5", "1.39", "wikistore");
  stack(empty, "sandbox", "alice", "inactive", "", "", "", "");

  json monitors = json::array();
  auto monitor = [&](const std::string& mid, const std::string& name, const std::string& vmname,
                     const std::string& stackname, const std::string& user, const std::string& kind,
                     const std::string& state, const std::string& where, int port, const std::string& enabled,
                     const std::string& uptime) {
    // Most fields follow from kind and state. An "up" monitor has been so for twelve days, any
    // other state for forty minutes. Request and expected code are filled in for http and https
    // only, and an expiry sixty days ahead for https only; other kinds get 0 there. The VM and
    // system are given by name, not by uuid.
    monitors.push_back({{"id", mid},
                        {"name", name},
                        {"vm", vmname},
                        {"stack", stackname},
                        {"service", kind},
                        {"kind", kind},
                        {"state", state},
                        {"since", now - (state == "up" ? 12 * day : 40 * 60)},
                        {"where", where},
                        {"port", port},
                        {"request", kind == "http" || kind == "https" ? "/" : ""},
                        {"expect", kind == "http" || kind == "https" ? "200" : ""},
                        {"detail", state == "up" ? "OK" : "connection refused"},
                        {"seconds", 0.12},
                        {"checked", now - 60},
                        {"cert_expires", kind == "https" ? now + 60 * day : 0},
                        {"enabled", enabled},
                        {"acked", ""},
                        {"uptime", uptime},
                        {"created", now - 30 * day},
                        {"address", ""},
                        {"user", user}});
  };
  // The addresses have to match what the vm calls were given in turn: 10, 11, 13 and 14 are
  // shop-web, shop-db, wiki-app and wiki-db. The last row is switched off and still holds a state,
  // so enabled and state have to be read separately.
  monitor("m-shop-web-http", "", "shop-web", "shop", "admin", "http", "up", "10.0.0.10", 80, "true", "99.98");
  monitor("m-shop-web-https", "", "shop-web", "shop", "admin", "https", "up", "10.0.0.10", 443, "true", "99.95");
  monitor("m-shop-db-tcp", "postgres", "shop-db", "shop", "admin", "tcp", "down", "10.0.0.11", 5432, "true", "97.2");
  monitor("m-wiki-ping", "", "wiki-app", "wiki", "alice", "ping", "up", "10.0.0.13", 0, "true", "100");
  monitor("m-wiki-db-tcp", "", "wiki-db", "wiki", "alice", "tcp", "down", "10.0.0.14", 3306, "false", "88.5");

  // What the update scans found, for the dashboard's Updates line.
  for (auto [i, updates, security, restart] : {std::tuple{0, "12", "3", "0"}, {1, "4", "0", "1"}, {6, "0", "0", "0"}}) {
    // The positions stand for shop-web, shop-db and gateway. The counts are text, and the other
    // five VMs don't get these three keys at all, so a missing key is a different case from
    // gateway's "0".
    servers[i]["updates"] = updates;
    servers[i]["secupdates"] = security;
    servers[i]["needrestart"] = restart;
  }

  // Software found on shop-web, and a few rows of the audit log.
  auto pkg = [](const char* name, const char* shown, const char* version, const char* next, const char* security) {
    // An empty next version means there is nothing newer, as for bash. The security mark is the
    // text "0" or "1", not a boolean.
    return json{{"app_name", name},
                {"app_display_name", shown},
                {"app_version", version},
                {"app_new_version", next},
                {"app_security", security}};
  };
  // An object keyed by VM uuid, with a list of packages as the value. Here the key is shop-web's,
  // and the other VMs have no entry.
  json software{{id("7e000000", 1),
                 {pkg("bash", "GNU Bash", "5.2.15", "", "0"), pkg("nginx", "nginx", "1.24.0", "1.24.1", "0"),
                  pkg("openssl", "OpenSSL", "3.0.11", "3.0.13", "1")}}};
  json audit = json::array();
  auto row = [&](long long ago, const char* user, const char* source, const char* resource, const char* action,
                 const std::string& target, const char* okay, const char* message) {
    // The age in seconds is taken off the call's time, so a larger number is an older row. User
    // and account get the same value, and ok is text.
    audit.push_back({{"at", now - ago},
                     {"user", user},
                     {"account", user},
                     {"source", source},
                     {"resource", resource},
                     {"action", action},
                     {"target", target},
                     {"ok", okay},
                     {"message", message}});
  };
  // Rows go in oldest first: three days, two days, one hour. The first has no user because the
  // engine is its source; the second is a refusal, with alice trying to start a VM that admin
  // owns, and is the only one with a message.
  row(3 * day, "", "engine", "engine", "backup", "", "true", "");
  row(2 * day, "alice", "ui", "servers", "start", id("7e000000", 1), "false", "You may not act on shop-web");
  row(3600, "admin", "cli", "servers", "start", id("7e000000", 1), "true", "");

  // The tables are copied here, so a change made to one of the locals after this point wouldn't
  // show in the result. Anything further has to be written through st, as the sections below do.
  json st{{"users", users},
          {"software", software},
          {"audit", audit},
          {"servers", servers},
          {"systems", systems},
          {"images", images},
          {"networks", networks},
          {"nodes", nodes},
          {"monitors", monitors},
          {"catalog", catalog},
          {"settings", {{"enginename", "demo-engine"}, {"cli_version", "0.9.0"}}}};

  // Engine administration: linked to the registry, backed up daily.
  st["registry"] = {{"linked", true},
                    {"verified", true},
                    {"engine", {{"name", "demo-engine"}, {"owner", "ops"}}},
                    {"managed", {"DOWNLOAD_ALL_MASTERS"}}};
  // Both settings are text, even the number, so a reader has to convert them.
  st["engine"] = {{"vmreadlimit", "209715200"}, {"enforceiolimits", "1"}};
  // The last_at time equals the created time of the newer item, one day back; change the two
  // together so the summary and the list agree.
  st["registry_backups"] = {{"key_stored", true},
                            {"enabled", true},
                            {"protection", "registry"},
                            {"last_at", now - day},
                            {"items",
                             {{{"name", "backup-1.tar.gz.enc"}, {"created", now - 2 * day}, {"size", 7340032}},
                              {{"name", "backup-2.tar.gz.enc"}, {"created", now - day}, {"size", 7864320}}}}};
  return st;
}

}  // namespace sim
