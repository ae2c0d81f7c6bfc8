// The rows of the resource table and the small functions over records that
// the rows use.
#include "resource/resource.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "core/text.hpp"
#include "ui/console.hpp"
#include "ui/shown.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

using api::Str;

// Builds a column that shows the value under one record key as it stands. The key ends up in three
// places: captured by value in the function that reads the record, in the list of keys the column
// needs, and on its own as the column's key. The last part, where fieldWith puts its format, stays
// empty.
column field(std::string head, std::string key) {
  std::vector<std::string> keys{key};
  return column{std::move(head), [key](const Record& r) { return Str(r, key); }, std::move(keys), key, {}};
}

// Builds a column whose text comes from a function over the whole record rather than from one key,
// so its own key and format are left unset. `val` gives no hint of what it reads, so the caller
// has to name those keys in `keys`. A function changed to read another key needs that key added
// here too.
column computed(std::string head, std::function<std::string(const Record&)> val, std::vector<std::string> keys) {
  column c;
  c.head = std::move(head);
  c.val = std::move(val);
  c.keys = std::move(keys);
  return c;
}

// Like field, but the raw value passes through `format` before it is shown. The format is also
// stored beside the key, so whoever holds the column has the raw key and the way to print it, not
// just the finished function.
column fieldWith(std::string head, std::function<std::string(std::string_view)> format, std::string key) {
  std::vector<std::string> keys{key};
  return column{std::move(head), [format, key](const Record& r) { return format(Str(r, key)); }, std::move(keys), key,
                format};
}

// Gathers keys without empties or repeats, keeping the order in which they first appear: name, "",
// status, name becomes name, status. Several columns may read the same key, and columns and
// searches may overlap, so repeats are expected input.
api::ListWants listWants(std::vector<std::string> keys, bool raw) {
  api::ListWants w;
  for (auto& k : keys) {
    // The search through what is already kept has to come before the move, since a moved-from
    // string no longer holds the key to compare.
    if (!k.empty() && std::find(w.keys.begin(), w.keys.end(), k) == w.keys.end()) w.keys.push_back(std::move(k));
  }
  w.raw = raw;
  return w;
}

std::string resource::id(const Record& r) const {
  return Str(r, idField);
}

// Prefers the record's name and falls back to its id. The fallback serves two cases: rows that set
// no nameField, such as users and monitors, and single records whose name is empty.
std::string resource::label(const Record& r) const {
  if (!nameField.empty()) {
    std::string n = Str(r, nameField);
    if (!n.empty()) return n;
  }
  return id(r);
}

// The path without its leading slash is the topic, so "/images" gives "images". Stacks are the
// exception: "/systems" stands for four topics, its own along with servers, images and networks. A
// path that is empty or lacks the slash is returned unchanged as the single topic.
std::vector<std::string> resource::topics() const {
  if (path == "/systems") return {"systems", "servers", "images", "networks"};
  return {path.empty() || path[0] != '/' ? path : path.substr(1)};
}

// A row's own list function wins over the plain listing of its path. The stacks row uses this to
// put listStacks in front, because "/systems" also answers with records that are not stacks.
Result<Records> resource::fetch(const ContextPtr& ctx, api::Client& c) const {
  if (list) return list(ctx, c);
  return c.List(ctx, path);
}

// Joins the records' labels with commas for use in a sentence. The separator goes in front of each
// label but the first, so one record gives its bare label and no records give an empty string.
std::string resource::names(const Records& records) const {
  std::string out;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ", ";
    out += label(records[i]);
  }
  return out;
}

// ---- accounts ----

std::string privileges(std::string_view letters) {
  // An account without letters is an ordinary user, which is why the empty case gets a word of its
  // own instead of an empty string.
  if (letters.empty()) return "User";
  std::string out;
  for (char ch : letters) {
    // Adding the separator before the switch lets each case append just its own words, including
    // the default.
    if (!out.empty()) out += ", ";
    switch (ch) {
      case 'a': out += "Administrator"; break;
      case 'm': out += "Account manager"; break;
      case 'n': out += "Node access"; break;
      case 'r': out += "Read-only"; break;
      case 'd': out += "Disabled"; break;
      case 'p': out += "Keeps images on VM removal"; break;
      case 'u': out += "User"; break;
      // A letter without a wording is shown as itself rather than dropped, so "ax" reads
      // "Administrator, x".
      default: out.push_back(ch);
    }
  }
  return out;
}

// Boils the letters down to one word, and the order of the tests decides which one. Read-only
// comes first because it outranks the others: "ar" is "Read-only", not "Admin". Letters not tested
// here, such as n or p, do not affect the result, so "np" is "User".
std::string role(std::string_view letters) {
  if (letters.find('r') != std::string_view::npos) return "Read-only";
  if (letters.find('a') != std::string_view::npos) return "Admin";
  if (letters.find('m') != std::string_view::npos) return "Manager";
  return "User";
}

// ---- stacks ----

bool isStack(const Record& r) {
  // One of three signs is enough: a `children` key, `issystem` equal to 1, or an `appid` that is
  // not empty. The mere presence of `children` counts, even when its list is empty, so a group
  // without VMs is still a stack.
  return (r.is_object() && r.contains("children")) || Str(r, "issystem") == "1" || !Str(r, "appid").empty();
}

// Copies out the entries of `children` that are objects, in their order. A record that is no
// object, or whose `children` is absent or not an array, gives an empty list rather than an error,
// so callers can loop over the result without checking first.
Records members(const Record& r) {
  Records out;
  if (!r.is_object()) return out;
  auto it = r.find("children");
  if (it == r.end() || !it->is_array()) return out;
  for (const auto& m : *it) {
    if (m.is_object()) out.push_back(m);
  }
  return out;
}

// Counts VMs without copying them as members() would. A record with neither `children` nor
// `issystem` equal to 1 counts as one, which covers a stack recognised by its `appid` alone. With
// `issystem` 1 and no children the answer is 0; with three child objects it is 3.
size_t stackSize(const Record& r) {
  bool hasChildren = r.is_object() && r.contains("children");
  if (!hasChildren && Str(r, "issystem") != "1") return 1;
  size_t n = 0;
  // `hasChildren` is tested first because the record is const here: reading a key with [] cannot
  // add it, so the key has to be there already.
  if (hasChildren && r["children"].is_array()) {
    for (const auto& m : r["children"]) n += m.is_object() ? 1 : 0;
  }
  return n;
}

// Takes everything "/systems" lists and keeps what isStack accepts, in the engine's order. This is
// the list function of the stacks row, reached through resource::fetch.
Result<Records> listStacks(const ContextPtr& ctx, api::Client& c) {
  VORN_ASSIGN(Records all, c.List(ctx, "/systems"));
  Records out;
  for (auto& r : all) {
    // The record is tested before it is moved out, because isStack has to read it whole. Moving
    // spares a copy of each stack's children, and `all` is not used afterwards.
    if (isStack(r)) out.push_back(std::move(r));
  }
  return out;
}

// Splits a change over two requests, since a VM's settings live under two paths: name, vcpu,
// memory and notes go to "/servers/", the rest to "/systems/", both with the VM's uuid. Changing
// name and email therefore sends two requests, in that order, and the answer returned is that of
// the second. With no changes nothing is sent and the answer is empty.
Result<std::string> vmChange(const ContextPtr& ctx, api::Client& c, const Record& vm, const Changes& changes) {
  api::json own = api::json::object(), contact = api::json::object();
  for (const auto& [k, v] : changes) {
    if (k == "name" || k == "vcpu" || k == "memory" || k == "notes") {
      own[k] = v;
    } else {
      // Whatever is not one of the four names above lands here, so a new VM setting goes to
      // "/systems/" unless its name is added to the test.
      contact[k] = v;
    }
  }
  // The uuid becomes part of a path, so it is escaped once here and then used for both requests.
  std::string id = esc(Str(vm, "uuid"));
  std::string answer;
  if (!own.empty()) {
    VORN_ASSIGN(answer, c.Put(ctx, "/servers/" + id, &own));
  }
  if (!contact.empty()) {
    // A contact change that does not mention autostart carries the VM's present setting along, as
    // "1" when it is on and "--" otherwise, so every "/systems/" request from here names it. A
    // value the user gave is left as it is, even an empty one.
    if (!contact.contains("autostart")) contact["autostart"] = yesNo(Str(vm, "autostart")) == "yes" ? "1" : "--";
    VORN_ASSIGN(answer, c.Put(ctx, "/systems/" + id, &contact));
  }
  return answer;
}

// ---- the rows ----

namespace {

// The items given, moved into a list: a list written in braces would copy
// each one, and the rows are made at the start of many commands.
template <class T, class... Items>
std::vector<T> listOf(Items&&... items) {
  std::vector<T> out;
  // The number of items is known when compiling, so room is made once and no item has to be moved
  // again as the list grows. The expression after this appends the items from left to right, which
  // keeps columns and actions in the order they are written.
  out.reserve(sizeof...(items));
  (out.push_back(std::forward<Items>(items)), ...);
  return out;
}

// Fills in an action from its parts. The strings `suffix`, `ask` and `done` follow one another and
// share a type, so swapping two of them still compiles; check the order when adding a verb. The %s
// in `ask` and `done` marks where the names go, and an empty `ask` means the verb has no question
// text.
action verb(std::string name, std::vector<std::string> aliases, std::string shortHelp, std::string suffix,
            std::string ask, std::string done, bool pause = false, std::string longHelp = "") {
  action a;
  a.name = std::move(name);
  a.aliases = std::move(aliases);
  a.shortHelp = std::move(shortHelp);
  a.longHelp = std::move(longHelp);
  a.suffix = std::move(suffix);
  a.ask = std::move(ask);
  a.done = std::move(done);
  a.pause = pause;
  return a;
}

// The settings that VMs and stacks have in common; the two differ only in how they explain
// autostart, hence the parameter. For a VM, none of these names is among the four that vmChange
// sends to "/servers/", so all of them travel in its "/systems/" request.
std::vector<setting> contactSettings(std::string autostartHelp) {
  return {
      {"services", "which services it provides", ""},
      {"recovery", "what to do when one of them fails", ""},
      {"autostart", std::move(autostartHelp), ""},
      {"fullname", "the owner contact's name", ""},
      {"email", "the owner contact's email", ""},
      {"phone", "the owner contact's phone", ""},
      {"opfullname", "the operations contact's name", ""},
      {"opemail", "the operations contact's email", ""},
      {"opphone", "the operations contact's phone", ""},
      {"alertemail", "where alerts go: one or more addresses, with commas", ""},
  };
}

// Appends `b` to `a`, which is taken by value so that the caller's temporary list can be extended
// in place. A row's own settings go first, which puts them ahead of the contact settings.
std::vector<setting> concat(std::vector<setting> a, const std::vector<setting>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives role() the shape of a column format. The users listing shows this single word, while the
// detail view spells out the same `privileges` value through privilegesOf.
std::string roleOf(std::string_view v) {
  return role(v);
}
std::string privilegesOf(std::string_view v) {
  return privileges(v);
}

// Builds the VMs row. The command is called vms while the engine's path is "/servers", which is
// also accepted as an alias.
resource makeVMs() {
  resource r;
  r.use = "vms";
  r.aliases = {"vm", "servers", "server"};
  r.singular = "VM";
  r.plural = "VMs";
  r.shortHelp = "Virtual machines: list, start and stop, change, remove";
  r.path = "/servers";
  r.idField = "uuid";
  r.nameField = "name";
  r.search = {"internalip", "macname", "os", "user"};
  r.columns = listOf<column>(field("NAME", "name"), field("STATUS", "status"), field("VCPU", "vcpu"),
                             fieldWith("MEMORY", mb, "memory"), field("IP", "internalip"), field("NODE", "macname"),
                             field("OS", "os"), field("OWNER", "user"), field("ID", "uuid"));
  r.detail = listOf<column>(
      field("Name", "name"), field("Status", "status"), field("ID", "uuid"), field("Owner", "user"),
      field("Stack", "system"), field("vCPU", "vcpu"), fieldWith("Memory", mb, "memory"), field("OS", "os"),
      field("IP", "internalip"), field("Network", "networkname1"), field("Image", "imagename"),
      field("Second image", "image2name"), field("Node", "macname"), field("Node address", "macip"),
      fieldWith("Autostart", yesNo, "autostart"), fieldWith("Created", when, "created"), field("Notes", "notes"));
  // The word the user types and the suffix need not be the same: poweroff carries the suffix
  // "destroy". Of these verbs only poweroff has a question, as it cuts the power without asking
  // the operating system.
  r.actions = listOf<action>(
      verb("start", {}, "Start VMs", "start", "", "Starting %s"),
      verb("shutdown", {"stop"}, "Shut VMs down, as their power button would", "shutdown", "", "Shutting down %s",
           false,
           "Asks each VM's operating system to shut down. One that does not listen stays up -\n"
           "'vorn vms poweroff' does not ask."),
      verb("poweroff", {}, "Cut VMs' power, without asking their operating system", "destroy",
           "Power off %s without shutting down first?", "Powering off %s"),
      verb("suspend", {"pause"}, "Pause VMs where they are", "suspend", "", "Pausing %s"),
      verb("resume", {}, "Carry on with paused VMs", "resume", "", "Resuming %s"),
      verb("abort", {}, "Give up on a VM stuck on its way somewhere", "abort", "", "Giving up on what %s was doing"));
  // The four settings written out here are the ones vmChange sends to "/servers/". Keep this list
  // and the test in vmChange in step, or a new one ends up in the wrong request.
  r.settings = concat({{"name", "what it is called", ""},
                       {"vcpu", "how many virtual CPUs - while it is off", ""},
                       {"memory", "its memory, in MB - while it is off", ""},
                       {"notes", "anything worth remembering", ""}},
                      contactSettings("1 to start it when the engine boots, empty not to"));
  r.removeAsk = "Remove %s? Its images and networks are kept.";
  // VMs are the only row with a change function of its own, because their settings are spread over
  // two paths.
  r.change = vmChange;
  r.eligible = vmEligible;
  r.eligibleKeys = {"status"};
  return r;
}

// Builds the stacks row. It shares "/systems" with records that are not stacks, so it relies on
// its list function to sort them out.
resource makeStacks() {
  resource r;
  r.use = "stacks";
  r.aliases = {"stack", "systems", "system"};
  r.singular = "stack";
  r.plural = "stacks";
  r.shortHelp = "Stacks: groups of VMs that make up one application";
  r.path = "/systems";
  r.idField = "uuid";
  r.nameField = "name";
  r.search = {"internalip", "externalip", "user"};
  // The VMS column is computed by stackSize, which looks at both `children` and `issystem`, so
  // both are named as its keys. Without `issystem`, a stack with no children could not be told
  // from a single VM, and 0 would turn into 1.
  r.columns = listOf<column>(
      field("NAME", "name"), field("STATUS", "status"),
      computed("VMS", [](const Record& rec) { return std::to_string(stackSize(rec)); }, {"children", "issystem"}),
      field("INTERNAL IP", "internalip"), field("EXTERNAL IP", "externalip"), field("VERSION", "version"),
      field("OWNER", "user"), field("ID", "uuid"));
  r.detail = listOf<column>(
      field("Name", "name"), field("Status", "status"), field("ID", "uuid"), field("Owner", "user"),
      computed("VMs",
               [](const Record& rec) {
                 // Writes one member to a line, as its name and then its status in brackets. The
                 // line break goes before each member but the first, so the text does not end in
                 // an empty line.
                 std::string out;
                 for (const auto& m : members(rec)) {
                   if (!out.empty()) out += "\n";
                   out += Str(m, "name") + " (" + dash(Str(m, "status")) + ")";
                 }
                 return out;
               },
               {"children"}),
      field("Internal IP", "internalip"), field("External IP", "externalip"), field("Version", "version"),
      field("Management", "managementurl"), field("Terminal", "terminalurl"), field("Update service", "updateurl"),
      field("Services", "services"), field("Recovery", "recovery"), fieldWith("Autostart", yesNo, "autostart"),
      fieldWith("Created", when, "created"), field("Notes", "notes"));
  // Two verbs need care. backup sets the pause flag, which its help describes as --pause.
  // destroy-all has the suffix "removesystem" and removes the VMs, images and networks too,
  // whereas rm merely takes the group apart; its question and help say so.
  r.actions = listOf<action>(
      verb("start", {}, "Start every VM in a stack", "start", "", "Starting %s"),
      verb("shutdown", {"stop"}, "Shut every VM in a stack down", "shutdown", "", "Shutting down %s"),
      verb("poweroff", {}, "Cut the power of every VM in a stack", "destroy",
           "Power off every VM in %s without shutting down first?", "Powering off %s"),
      verb("suspend", {"pause"}, "Pause every VM in a stack", "suspend", "", "Pausing %s"),
      verb("resume", {}, "Carry on with a paused stack", "resume", "", "Resuming %s"),
      verb("backup", {}, "Back up the images of every VM in a stack", "backup", "", "Backing up %s", true,
           "Backs up the images of every VM in a stack. A running VM's image can only be\n"
           "backed up while it runs on LVM storage; --pause pauses the running VMs while\n"
           "their images are backed up, and resumes them afterwards."),
      verb("destroy-all", {}, "Remove a stack together with its VMs, images and networks", "removesystem",
           "Remove %s and every VM, image and network in it? This cannot be undone.",
           "Removing %s and all that is in it", false,
           "Removes the stack and everything in it: its VMs, their images, and the networks\n"
           "made for it. Not to be confused with 'rm', which only takes the group apart."));
  r.settings = concat({{"name", "what it is called", ""}, {"notes", "anything worth remembering", ""}},
                      contactSettings("1 to start its VMs when the engine boots, empty not to"));
  r.removeAsk = "Take %s apart? Its VMs stay, each on its own.";
  // Replaces the plain listing of the path in resource::fetch. Without it, single VMs would show
  // up among the stacks.
  r.list = listStacks;
  r.eligible = stackEligible;
  r.eligibleKeys = {"children", "issystem", "status"};
  // Stacks are the only row to supply a status function of their own.
  r.statusOf = stackStatus;
  return r;
}

resource makeImages() {
  resource r;
  r.use = "images";
  r.aliases = {"image"};
  r.singular = "image";
  r.plural = "images";
  r.shortHelp = "Disk images: list, clone, snapshot, back up, remove";
  r.path = "/images";
  r.idField = "uuid";
  r.nameField = "name";
  r.search = {"type", "domainnames", "user", "path"};
  // Sizes are shown through humanBytes, while the columns keep the raw keys `virtualsize` and
  // `realsize`.
  r.columns = listOf<column>(field("NAME", "name"), field("STATUS", "status"), field("TYPE", "type"),
                             fieldWith("SIZE", humanBytes, "virtualsize"), fieldWith("ON DISK", humanBytes, "realsize"),
                             field("IN USE BY", "domainnames"), field("OWNER", "user"), field("ID", "uuid"));
  r.detail = listOf<column>(
      field("Name", "name"), field("Status", "status"), field("ID", "uuid"), field("Owner", "user"),
      field("Type", "type"), fieldWith("Provisioned size", humanBytes, "virtualsize"),
      fieldWith("On disk", humanBytes, "realsize"), field("Storage pool", "storagepool"), field("Version", "version"),
      field("In use by", "domainnames"), field("Master", "master"), field("Snapshot", "snap1"),
      field("Backup", "backup"), fieldWith("Backup size", humanBytes, "backupsize"),
      field("Management link", "managementlink"), field("Terminal link", "terminallink"),
      field("Upgrade link", "upgradelink"), field("Update link", "updatelink"), fieldWith("Created", when, "created"),
      field("Path", "path"), field("Notes", "notes"));
  // Here each suffix equals the verb's name. The verbs that lose something, revert and unsnap,
  // come with a question; backup sets the pause flag, as it does for stacks.
  r.actions = listOf<action>(
      verb("clone", {}, "Make a copy of an image that shares its unchanged data", "clone", "", "Cloning %s"),
      verb("snapshot", {}, "Keep an image's present state to go back to", "snapshot", "", "Taking a snapshot of %s"),
      verb("revert", {}, "Put an image back to its snapshot", "revert",
           "Put %s back to its snapshot? What was written since is lost.", "Putting %s back to its snapshot"),
      verb("unsnap", {}, "Drop an image's snapshot, keeping its present state", "unsnap", "Drop the snapshot of %s?",
           "Dropping the snapshot of %s"),
      verb("master", {}, "Make an image a master, for others to be cloned from", "master", "", "Making %s a master"),
      verb("unmaster", {}, "Make a master image an ordinary one again", "unmaster", "", "Making %s an ordinary image"),
      verb("rebase", {}, "Give a clone its own copy of its master's data", "rebase", "", "Rebasing %s"),
      verb("backup", {}, "Back an image up now", "backup", "", "Backing up %s", true,
           "Backs an image up now. One in use by a running VM can only be backed up while\n"
           "it runs on LVM storage; --pause pauses that VM while the image is backed up,\n"
           "and resumes it afterwards."));
  // The third part names the record key that holds the present value when it differs from the
  // setting's name: `size` is found under `virtualsize` and `pool` under `storagepool`. It stays
  // empty where the two names are the same.
  r.settings = {{"name", "what it is called", ""},
                {"notes", "anything worth remembering", ""},
                {"managementlink", "where the management interface of a VM running it is", ""},
                {"terminallink", "where its terminal is", ""},
                {"upgradelink", "where its upgrade page is", ""},
                {"updatelink", "where its update service is", ""},
                {"size", "its size, in GB - an image can only grow", "virtualsize"},
                {"pool", "which storage pool it is on (see 'vorn images pools') - moves its data", "storagepool"}};
  r.removeAsk = "Remove %s? The data in it is gone for good.";
  return r;
}

resource makeNetworks() {
  resource r;
  r.use = "networks";
  r.aliases = {"network", "net"};
  r.singular = "network";
  r.plural = "networks";
  r.shortHelp = "Networks: the connections VMs are reached through";
  r.path = "/networks";
  r.idField = "uuid";
  r.nameField = "name";
  r.search = {"type", "internalip", "externalip", "domainnames", "user"};
  // Two keys are easy to mix up here: `id` is the VLAN number, while the ID column and the row's
  // idField use `uuid`.
  r.columns =
      listOf<column>(field("NAME", "name"), field("STATUS", "status"), field("TYPE", "type"), field("VLAN", "id"),
                     field("INTERNAL IP", "internalip"), field("EXTERNAL IP", "externalip"), field("PORTS", "ports"),
                     field("VMS", "domainnames"), field("OWNER", "user"), field("ID", "uuid"));
  r.detail = listOf<column>(
      field("Name", "name"), field("Status", "status"), field("ID", "uuid"), field("Owner", "user"),
      field("Type", "type"), field("VLAN", "id"), field("Internal IP", "internalip"),
      field("External IP", "externalip"), field("Allowed ports", "ports"), fieldWith("Received", humanBytes, "rx"),
      fieldWith("Transmitted", humanBytes, "tx"), field("VMs", "domainnames"), field("Stacks", "systemnames"),
      fieldWith("Created", when, "created"), field("Notes", "notes"));
  // deactivate and stop both ask first, as either cuts traffic. They differ in what remains: stop
  // keeps the networks' addresses.
  r.actions = listOf<action>(verb("activate", {"up"}, "Bring networks up", "activate", "", "Bringing %s up"),
                             verb("deactivate", {"down"}, "Take networks down", "deactivate",
                                  "Take %s down? What is reached through it stops being reachable.", "Taking %s down"),
                             verb("stop", {}, "Stop passing traffic on networks, keeping their addresses", "stop",
                                  "Stop traffic on %s?", "Stopping traffic on %s"));
  r.settings = {{"name", "what it is called", ""},
                {"notes", "anything worth remembering", ""},
                {"ports", "which ports are let through, with commas - empty lets none", ""},
                {"internalip", "its internal address", ""}};
  r.removeAsk = "Remove %s?";
  r.eligible = networkEligible;
  r.eligibleKeys = {"id", "status", "type", "domains", "systems", "internalip", "externalip"};
  return r;
}

// Builds the nodes row. Nodes are identified by `mac` rather than by a uuid, so resource::id gives
// the MAC address here.
resource makeNodes() {
  resource r;
  r.use = "nodes";
  r.aliases = {"node"};
  r.singular = "node";
  r.plural = "nodes";
  r.shortHelp = "Compute nodes: the machines VMs run on (administrators)";
  r.path = "/nodes";
  r.idField = "mac";
  r.nameField = "name";
  r.search = {"ip", "identity", "vmnames"};
  // Makes a function that shows two values of a record as a part of a total. The key names are
  // captured by value because the function lives on in the row after makeNodes has returned.
  auto ofTotalOf = [](std::string used, std::string total) {
    return [used, total](const Record& rec) { return ofTotal(Str(rec, used), Str(rec, total)); };
  };
  // Capturing by reference is enough here, since this helper is called only while the row is being
  // built, and the column it returns holds copies of the names. Both keys are listed because the
  // function reads both.
  auto ofTotalColumn = [&](std::string head, std::string used, std::string total) {
    return computed(std::move(head), ofTotalOf(used, total), {used, total});
  };
  r.columns = listOf<column>(field("NAME", "name"), field("STATUS", "status"), field("IP", "ip"),
                             computed("CPUS",
                                      [](const Record& rec) {
                                        std::string count = Str(rec, "cpucount");
                                        // Without a socket count the cell stays empty instead of
                                        // showing a lone "×". It returns std::string() rather than
                                        // "" because both returns of the lambda must have the same
                                        // type. With 2 sockets of 8 cores the cell reads "2 × 8".
                                        if (count.empty()) return std::string();
                                        return count + " \u00d7 " + dash(Str(rec, "cpucores"));
                                      },
                                      {"cpucount", "cpucores"}),
                             field("LOAD", "cpuload"), ofTotalColumn("MEMORY FREE", "memfree", "memtotal"),
                             ofTotalColumn("STORAGE FREE", "storfree", "stortotal"), field("VMS", "vms"),
                             field("IDENTITY", "identity"), field("MAC", "mac"));
  r.detail = listOf<column>(
      field("Name", "name"), field("Status", "status"), field("MAC", "mac"), field("IP", "ip"),
      field("Identity", "identity"), field("CPU", "cpuname"), field("Sockets", "cpucount"),
      field("Cores each", "cpucores"), field("Load", "cpuload"), field("Reserved vCPUs", "reservedvcpus"),
      ofTotalColumn("Memory free", "memfree", "memtotal"), ofTotalColumn("Storage free", "storfree", "stortotal"),
      field("GPUs", "gpucount"), field("AMT address", "amtip"), field("IPMI address", "ipmiip"),
      fieldWith("Last report", when, "timestamp"), field("VMs", "vmnames"), field("VM owners", "vmusers"),
      field("Kernel", "kernel"), field("Notes", "notes"));
  // Short form for node verbs, whose suffix equals their name and which have no aliases. The name
  // is copied into `suffix` before it is moved on; the other way round the suffix could end up
  // empty.
  auto v = [](std::string name, std::string shortHelp, std::string ask, std::string done) {
    std::string suffix = name;
    return verb(std::move(name), {}, std::move(shortHelp), std::move(suffix), std::move(ask), std::move(done));
  };
  // The third text is the question and the fourth the report. sleep, wake, maintenance and carryon
  // leave the question empty; the verbs that stop, move or erase something fill it in.
  r.actions = listOf<action>(
      v("reboot", "Restart nodes", "Restart %s? VMs on it go down with it.", "Restarting %s"),
      v("shutdown", "Shut nodes down", "Shut %s down? VMs on it go down with it.", "Shutting down %s"),
      v("halt", "Halt nodes at once", "Halt %s at once?", "Halting %s"),
      v("sleep", "Put idle nodes to sleep", "", "Putting %s to sleep"),
      v("wake", "Wake sleeping nodes", "", "Waking %s"),
      v("maintenance", "Take nodes out of use for new VMs", "", "%s takes no new VMs"),
      v("carryon", "Put nodes back in use after maintenance", "", "%s is back in use"),
      v("evacuate", "Move the VMs on nodes to other nodes", "Move every VM off %s?", "Moving VMs off %s"),
      v("reload", "Have nodes fetch their software again and restart it", "Reload %s?", "Reloading %s"),
      v("reset", "Power-cycle nodes through their management controller",
        "Power-cycle %s? Nothing on it gets to shut down.", "Power-cycling %s"),
      v("unjoin", "Take nodes out of the engine", "Take %s out of the engine?", "%s is leaving"),
      v("wipe", "Erase nodes' own storage", "Erase everything on the storage of %s? This cannot be undone.",
        "Erasing the storage of %s"));
  r.settings = {{"name", "what it is called", ""}, {"notes", "anything worth remembering", ""}};
  r.removeAsk = "Remove %s from the register?";
  r.eligible = nodeEligible;
  r.eligibleKeys = {"status", "identity", "vms", "amtip", "ipmiip"};
  return r;
}

// Builds the users row. It sets no nameField, so resource::label falls back to the username, which
// is also the id.
resource makeUsers() {
  resource r;
  r.use = "users";
  r.aliases = {"user"};
  r.singular = "user";
  r.plural = "users";
  r.shortHelp = "Accounts on this engine";
  r.path = "/users";
  r.idField = "username";
  r.search = {"fullname", "email"};
  // ROLE and the detail view's Privileges read the same key. The list has room for the one word
  // that roleOf picks, and the detail view shows each privilege.
  r.columns = listOf<column>(field("USERNAME", "username"), field("NAME", "fullname"), field("EMAIL", "email"),
                             fieldWith("ROLE", roleOf, "privileges"), field("STATUS", "status"),
                             fieldWith("TWO-FACTOR", yesNo, "totp"), fieldWith("LAST SIGN-IN", when, "curlogin"));
  r.detail = listOf<column>(
      field("Username", "username"), field("Status", "status"), field("Name", "fullname"), field("Email", "email"),
      field("Alert email", "alertemail"), field("Phone", "phone"), fieldWith("Privileges", privilegesOf, "privileges"),
      fieldWith("Two-factor", yesNo, "totp"), fieldWith("Created", when, "created"),
      fieldWith("Last sign-in", when, "curlogin"), field("From", "curloginfrom"), field("Allowed from", "allowfrom"),
      field("Accounts", "accounts"), field("Storage quota (MB)", "storagequota"),
      field("Node storage quota (MB)", "nodestoragequota"), field("Memory quota (MB)", "memoryquota"),
      field("vCPU quota", "vcpuquota"), field("External IP quota", "externalipquota"), field("Notes", "notes"));
  // These verbs have no suffix, unlike those of VMs, stacks, images, networks and nodes. Code that
  // builds a request from the suffix has to treat an empty one as a case of its own.
  r.actions = listOf<action>(
      verb("enable", {}, "Let accounts sign in again", "", "", "%s may sign in"),
      verb("disable", {}, "Stop accounts signing in", "", "Stop %s signing in?", "%s may not sign in"),
      verb("resetpassword", {}, "Mail accounts a link to choose a new password", "", "", "Mailed %s a password link"));
  r.settings = {
      {"fullname", "their name", ""},
      {"email", "their email", ""},
      {"alertemail", "where their alerts go", ""},
      {"phone", "their phone", ""},
      {"notes", "anything worth remembering", ""},
      {"storagequota", "MB of storage; 0 for the engine's default, -1 for no limit (administrators)", ""},
      {"nodestoragequota", "MB of node storage (administrators)", ""},
      {"memoryquota", "MB of memory (administrators)", ""},
      {"vcpuquota", "how many vCPUs (administrators)", ""},
      {"externalipquota", "how many external addresses (administrators)", ""},
      {"privileges", "privilege letters: a, m, n, r, p (administrators)", ""},
      {"allowfrom", "where they may sign in from: addresses or networks, with commas", ""},
  };
  r.removeAsk = "Remove the account %s?";
  r.eligible = userEligible;
  r.eligibleKeys = {"status"};
  return r;
}

// Builds the monitors row. Records do have a `name`, which is searched and shown in the detail
// view, but nameField is not set, so labels are made of the `id`.
resource makeMonitors() {
  resource r;
  r.use = "monitors";
  r.aliases = {"monitor", "mon"};
  r.singular = "monitor";
  r.plural = "monitors";
  r.shortHelp = "Monitors: the checks made on VMs, and what they last found";
  r.path = "/monitors";
  r.idField = "id";
  r.search = {"vm", "stack", "service", "kind", "where", "state", "name"};
  r.columns =
      listOf<column>(field("VM", "vm"), field("STACK", "stack"), field("CHECK", "kind"), field("STATE", "state"),
                     field("WHERE", "where"),
                     computed("UPTIME",
                              [](const Record& rec) {
                                std::string u = Str(rec, "uptime");
                                // The percent sign is added only to a value that is there: "99.5"
                                // becomes "99.5%", while a monitor without a figure gets an empty
                                // cell.
                                return u.empty() ? u : u + "%";
                              },
                              {"uptime"}),
                     fieldWith("CHECKED", when, "checked"), fieldWith("ON", yesNo, "enabled"), field("ID", "id"));
  r.detail = listOf<column>(field("ID", "id"), field("Name", "name"), field("VM", "vm"), field("Stack", "stack"),
                            field("Check", "kind"), field("State", "state"), fieldWith("Since", when, "since"),
                            field("Where", "where"), field("Port", "port"), field("Request", "request"),
                            field("Expects", "expect"), field("Found", "detail"), field("Seconds", "seconds"),
                            fieldWith("Checked", when, "checked"), fieldWith("Certificate until", when, "cert_expires"),
                            fieldWith("Switched on", yesNo, "enabled"), field("Acknowledged", "acked"),
                            fieldWith("Created", when, "created"));
  // As with users, the suffixes are empty, so the verb's name is what tells these actions apart.
  r.actions = listOf<action>(
      verb("enable", {}, "Switch monitors on", "", "", "Switched on %s"),
      verb("disable", {}, "Switch monitors off, keeping them", "", "", "Switched off %s"),
      verb("acknowledge", {"ack"}, "Say you know a monitor is down, to quiet its alerts", "", "", "Acknowledged %s"),
      verb("check", {}, "Make monitors' checks now", "", "", "Checking %s"));
  r.settings = {{"name", "a name, to tell it from another of the same kind", ""},
                {"port", "the port to knock on", ""},
                {"request", "what to ask for", ""},
                {"expect", "what the answer must contain", ""},
                {"address", "an address to check instead of the VM's own", ""}};
  r.removeAsk = "Remove the monitor %s?";
  r.eligible = monitorEligible;
  r.eligibleKeys = {"enabled"};
  return r;
}

}  // namespace

// Returns the one shared row of a kind. The kind's number is the index into the makers, so the
// order of rowKind's values has to match the order of the list, and a new kind needs its maker in
// the same position.
resource& tableRow(rowKind kind) {
  // Each row is made once, by the first thread to ask for it, and kept to
  // the end without being taken apart: the end of the process lets go of it.
  static constexpr resource (*kMakers[])() = {makeVMs,   makeStacks, makeImages,  makeNetworks,
                                              makeNodes, makeUsers,  makeMonitors};
  // One flag for each kind, so asking for one row does not build the others. Both arrays take
  // their size from the list of makers and grow along with it.
  static std::once_flag once[std::size(kMakers)];
  static resource* made[std::size(kMakers)];
  const auto i = static_cast<size_t>(kind);
  // call_once returns only after the row has been stored, also for a thread that arrives while
  // another is building it, so the pointer read next is set. Should a maker throw, the flag stays
  // open and the next call tries again.
  std::call_once(once[i], [i] { made[i] = new resource(kMakers[i]()); });
  return *made[i];
}

// All rows in the order of the makers in tableRow. The pointers are not const, so a change made
// through one alters the row itself, not a copy.
std::vector<resource*> rows() {
  return {&*vmsRow, &*stacksRow, &*imagesRow, &*networksRow, &*nodesRow, &*usersRow, &*monitorsRow};
}

void addResourceGroup(cli::Command& root, const resource& r) {
  root.AddCommand(r.command());
}

// Hands back a reference, so callers need not check for a missing group: an unknown name is
// reported and ends the process with status 1. std::_Exit leaves at once, without running
// destructors or exit handlers.
cli::Command& findCommand(cli::Command& root, const std::string& name) {
  if (cli::Command* c = root.Find(name)) return *c;
  errOut("error: no command group " + name + "\n");
  std::_Exit(1);
}

// Replaces a group's set command with one freshly made from the row, for use after the row has
// changed. The group must already be on `root` under the row's `use` name, or findCommand ends the
// process.
void rebuildSet(cli::Command& root, const resource& r) {
  cli::Command& group = findCommand(root, r.use);
  // The old command goes first so that the group does not hold two by the same name. If the row
  // yields no set command, the group is left without one.
  group.RemoveCommand("set");
  if (auto set = r.setCommand()) group.AddCommand(std::move(set));
}

}  // namespace vorn::cmd
