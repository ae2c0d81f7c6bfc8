// `stacks create`, `vms move`, `stacks catalog` and `stacks build`.
#include "cmd/stacks.hpp"

#include <chrono>
#include <memory>
#include <set>

#include "cmd/catalog.hpp"
#include "cmd/create.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/follow.hpp"
#include "resource/naming.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/json_out.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/table.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

using api::json;
using api::Str;

namespace {

// A whole number above 0, read from text.
bool positiveWhole(const std::string& text, long long& out) {
  // An empty text is an ordinary case, a setting that was left out, and is answered without going
  // through an exception.
  if (text.empty()) return false;
  try {
    size_t used = 0;
    long long n = std::stoll(text, &used, 10);
    // The conversion stops at the first character that is not a digit, so the count has to cover
    // the whole text: "2048MB" uses 4 of 6 characters and is refused.
    if (used != text.size() || n <= 0) return false;
    // Written only once all checks have passed. applySettings counts on that to keep the value it
    // had when a setting is unusable.
    out = n;
    return true;
  } catch (const std::exception&) {
    // Reached for text with no number in it and for one too large for the type, such as
    // "99999999999999999999".
    return false;
  }
}

// Puts each VM in the stack with this uuid and name, through `each`.
Error moveInto(cli::Command& cmd, api::Client& c, const Records& vms, const std::string& uuid,
               const std::string& name) {
  return vmsRow->each(cmd.Ctx(), vms, [&](const Record& vm) -> Result<std::string> {
    std::string vmName = Str(vm, "name");
    // A VM already in the stack is reported without sending a request.
    if (Str(vm, "system") == uuid) return fmt::format("{} is in {} already", vmName, name);
    VORN_TRY(setStack(cmd, c, vm, uuid));
    return fmt::format("{} is now in {}", vmName, name);
  });
}

// The catalogue within the time completion may take; none without a session.
Records catalogForCompletion(cli::Command& cmd) {
  // Without a valid session nothing is requested, so completion stays silent instead of failing.
  if (!current().SessionValid()) return {};
  ContextPtr base = cmd.Ctx();
  api::Client c = client();
  Result<Records> entries = catalogRow().fetch(base->WithTimeout(std::chrono::seconds(3)), c);
  // An error becomes an empty list, since completion has no good place to show one.
  return entries.Ok() ? entries.Take() : Records{};
}

}  // namespace

// Accepts entries of any shape: a missing or malformed tag list gives no tags instead of an error.
// The callers use it for filtering, for display and for completion, so they agree on what counts
// as a tag.
std::vector<std::string> stackTags(const Record& entry) {
  std::vector<std::string> out;
  if (!entry.is_object()) return out;
  auto it = entry.find("tags");
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& t : *it) {
    // Trimming only decides whether a tag is blank; a tag that is kept keeps its own white space.
    if (t.is_string() && !TrimView(t.get_ref<const std::string&>()).empty()) out.push_back(t.get<std::string>());
  }
  return out;
}

// Lays the application's settings over the options in a fixed order of preference: a flag that was
// typed, then the application's setting, then the value already in the options. The typed callback
// is asked by flag name, which is why settings whose key differs from their flag need both names.
void applySettings(buildOptions& o, const Record& s, const std::function<bool(const std::string&)>& typed) {
  // The key doubles as the flag name here. A setting of "4096" replaces the default, while "0", an
  // empty text or anything that is not a number leaves it alone.
  auto whole = [&](const char* key, long long& target) {
    if (!typed(key)) positiveWhole(Str(s, key), target);
  };
  whole("memory", o.memory);
  whole("vcpu", o.vcpu);
  whole("instances", o.instances);
  // Key and flag are given apart because they often differ: bschedule is set by --backup and
  // storagepool2 by --data-pool. An empty setting does not wipe out the default.
  auto text = [&](const char* key, std::string& target, const char* flag) {
    if (typed(flag)) return;
    std::string v = Str(s, key);
    if (!v.empty()) target = std::move(v);
  };
  text("bschedule", o.backup, "backup");
  text("monitors", o.monitors, "monitors");
  text("storagepool", o.pool, "pool");
  text("storagepool2", o.pool2, "data-pool");
  text("boot", o.boot, "boot");
  text("loader", o.loader, "loader");
  text("diskbus", o.diskbus, "diskbus");
  text("nicmodel1", o.nic, "nic");
  // Either network flag blocks the application's own kind. Otherwise --network, which joins an
  // existing network, would be met by a kind of network to make.
  if (!typed("network") && !typed("new-network")) o.newNetwork = Str(s, "networktype1");
  if (!typed("ports")) o.ports = Str(s, "ports");
}

Error setStack(cli::Command& cmd, api::Client& c, const Record& vm, const std::string& stackUuid) {
  // The VM's present autostart goes along with the move, in the engine's form: "1" for on, "--"
  // for off. In the same way, a stackUuid of "--" means no stack.
  json body = {{"system", stackUuid}, {"autostart", yesNo(Str(vm, "autostart")) == "yes" ? "1" : "--"}};
  return c.Put(cmd.Ctx(), "/systems/" + esc(Str(vm, "uuid")), &body).Err();
}

// An empty stack means taking the VMs out of theirs; a name or ID means moving them into that one.
// The stack is looked up once, before the first VM is changed.
Error moveVMs(cli::Command& cmd, api::Client& c, const Records& vms, const std::string& stack) {
  if (!stack.empty()) {
    VORN_ASSIGN(Records found, stacksRow->findAll(cmd.Ctx(), c, {stack}));
    return moveInto(cmd, c, vms, Str(found.front(), "uuid"), Str(found.front(), "name"));
  }
  return vmsRow->each(cmd.Ctx(), vms, [&](const Record& vm) -> Result<std::string> {
    // A VM with no stack is reported as done, without a request.
    if (Str(vm, "system").empty()) return Str(vm, "name") + " is on its own already";
    VORN_TRY(setStack(cmd, c, vm, "--"));
    return Str(vm, "name") + " is now on its own";
  });
}

namespace {

// ---- stacks create, vms move ----

Error createStack(cli::Command& cmd, const std::vector<std::string>& vmWords, const std::vector<std::string>& args) {
  std::string name = args.empty() ? "New stack" : args[0];
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  Records vms;
  if (!vmWords.empty()) {
    // The VMs are found before the stack is made, so a wrong name ends the command without leaving
    // an empty stack behind.
    VORN_ASSIGN(vms, vmsRow->findAll(ctx, c, vmWords));
  }
  json body = {{"name", name}};
  VORN_ASSIGN(std::string answer, c.Post(ctx, "/systems", &body));
  VORN_TRY(created(answer, "stack", name));
  if (vms.empty()) return {};
  // The new stack is known only by the uuid in the answer. It is not looked up by name, because a
  // name need not be unique.
  std::string uuid = Str(answerRecord(answer), "uuid");
  // The stack exists by now, and the message says so, so that the command is not simply run again.
  if (uuid.empty()) return Error::New("made, but the engine did not say which it is, so no VMs were put in it");
  return moveInto(cmd, c, vms, uuid, name);
}

// Exactly one of the two has to be set; moveCommand checks this before it sends anything.
struct moveOptions {
  std::string stack;
  bool out = false;
};

Error moveCommand(cli::Command& cmd, const moveOptions& o, const std::vector<std::string>& args) {
  // True when both flags or neither were given. With --stack web and --out the comparison is false
  // == false, with no flags it is true == true, and both are refused.
  if (o.stack.empty() == !o.out) return Error::New("say where to: --stack STACK, or --out");
  api::Client c = client();
  VORN_ASSIGN(Records vms, vmsRow->findAll(cmd.Ctx(), c, args));
  // The empty name is how moveVMs is told to take the VMs out.
  return moveVMs(cmd, c, vms, o.out ? "" : o.stack);
}

// ---- stacks catalog ----

Error listCatalog(cli::Command& cmd, const std::string& tag, const std::vector<std::string>& args) {
  std::string filter = args.empty() ? "" : args[0];
  api::Client c = client();
  VORN_ASSIGN(Records entries, catalogRow().fetch(cmd.Ctx(), c));
  Records kept;
  for (auto& e : entries) {
    std::vector<std::string> tags = stackTags(e);
    if (!tag.empty()) {
      bool tagged = false;
      // A tag has to match as a whole, in any case: "Linux" finds "linux", but "lin" does not.
      for (const auto& t : tags) tagged = tagged || EqualFold(t, tag);
      if (!tagged) continue;
    }
    // The filter looks at the ID and the version as well as the name and the tags, and one match
    // is enough.
    std::vector<std::string> values{Str(e, "name"), Str(e, "appid"), Str(e, "version")};
    values.insert(values.end(), tags.begin(), tags.end());
    if (!matchFilterAny(filter, values)) continue;
    // The entry is moved out last, after the texts that were compared have been copied from it.
    kept.push_back(std::move(e));
  }
  // The JSON holds the entries that passed the filters, in full, not just the columns of the
  // table.
  if (jsonOutput()) return printJSON(json(kept));
  Table t = NewTable({"NAME", "VERSION", "READY", "TAGS", "ID"});
  for (const auto& e : kept) {
    t.Row({dash(Str(e, "name")), dash(Str(e, "version")), Str(e, "path").empty() ? "to be fetched" : "yes",
           dash(Join(stackTags(e), ", ")), dash(Str(e, "appid"))});
  }
  return t.Flush();
}

cli::Candidates tagCandidates(cli::Command& cmd) {
  // A set, because many applications can share a tag: each is offered once, in sorted order.
  std::set<std::string> tags;
  for (const auto& e : catalogForCompletion(cmd)) {
    for (auto& t : stackTags(e)) tags.insert(std::move(t));
  }
  return cli::Candidates(tags.begin(), tags.end());
}

cli::Candidates applicationCandidates(cli::Command& cmd, const std::vector<std::string>& args) {
  cli::Candidates out;
  // The command takes one application, so nothing is offered after the first.
  if (!args.empty()) return out;
  for (const auto& e : catalogForCompletion(cmd)) {
    std::string appid = Str(e, "appid"), name = Str(e, "name");
    if (appid.empty()) continue;
    // The ID is what gets completed. The name follows after a tab as its description, the same
    // form that the choices of --backup use.
    out.push_back(name.empty() ? appid : appid + "\t" + name);
  }
  return out;
}

// ---- stacks build ----

// The stacks as a follow of a build sees them: every record of /systems.
const resource& builtRow() {
  // Made on the first call and shared from then on, so the reference handed out stays valid.
  static const resource row = [] {
    resource r;
    r.use = "stacks";
    r.singular = "stack";
    r.plural = "stacks";
    r.path = "/systems";
    r.idField = "uuid";
    r.nameField = "name";
    return r;
  }();
  return row;
}

// Gives buildStack the uuids that exist before the build, for comparison with the listing after
// it. An error is passed back, and never turned into an empty set.
Result<std::set<std::string>> stackIds(const ContextPtr& ctx, api::Client& c) {
  VORN_ASSIGN(Records listed, c.List(ctx, "/systems"));
  std::set<std::string> ids;
  for (const auto& r : listed) ids.insert(Str(r, "uuid"));
  return ids;
}

Error buildStack(cli::Command& cmd, const buildOptions& typedOptions, const std::string& word) {
  // Works on a copy, because applySettings changes the options while the caller's object belongs
  // to the command and should keep what the flags said.
  buildOptions o = typedOptions;
  // These limits are checked on the flag values before any request is sent.
  if (o.instances < 1) return Error::New("build at least one instance");
  if (o.memory < 128) return Error::New("a VM needs at least 128 MB");
  if (o.vcpu < 1) return Error::New("a VM needs at least one vCPU");
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(Record app, findApplication(c, ctx, word));
  const std::string appName = Str(app, "name"), master = Str(app, "path");
  // The path is what the build clones from, and without one there is nothing to build.
  if (master.empty()) {
    return Error::Format("{} has not been fetched to this engine yet - fetch it from the web UI's Stacks tab first",
                         appName);
  }
  // A failed request here does not stop the build, which then goes on with the flag values and
  // their defaults.
  if (Result<std::string> own = c.Get(ctx, "/systems/stacks/" + esc(Str(app, "appid"))); own.Ok()) {
    json v = ParseOrDiscard(*own);
    if (v.is_object() && v.contains("settings") && v["settings"].is_object()) {
      // Asks whether a flag was typed instead of comparing values. A typed --memory 2048 equals
      // the default, yet has to win over an application that asks for 4096.
      applySettings(o, v["settings"], [&cmd](const std::string& flag) { return cmd.Changed(flag); });
    }
  }

  json body = {{"master", master},        {"instances", o.instances}, {"memory", o.memory},     {"vcpu", o.vcpu},
               {"diskbus", o.diskbus},    {"nicmodel1", o.nic},       {"boot", o.boot},         {"loader", o.loader},
               {"cdrom", "--"},           {"bschedule", o.backup},    {"monitors", o.monitors}, {"storagepool", o.pool},
               {"storagepool2", o.pool2}, {"start", o.start ? 1 : 0}};
  // Both keys are left out when no GPU is asked for, so --gpu-memory has no effect without --vgpu.
  if (o.vgpu > 0) {
    body["vgpu"] = o.vgpu;
    body["vmemory"] = o.vmemory;
  }
  // Left out when empty, so that the choice of a name stays with the engine.
  if (!o.name.empty()) body["name"] = o.name;
  if (std::string link = Str(app, "managementlink"); !link.empty()) body["managementlink"] = link;
  // Has to run before the ports are handled: whether it leaves networktype1 in the body tells the
  // next step if a network is being made or an existing one joined.
  VORN_TRY(attachNetwork(cmd, c, body, o.network, o.newNetwork, "ipmapping"));
  if (!o.ports.empty()) {
    if (body.contains("networktype1")) {
      body["ports"] = o.ports;
    } else if (cmd.Changed("ports")) {
      return Error::New("--ports is for a network made with the stack - an existing one has its own");
    }
  }

  const bool follow = followOptions().follow;
  std::unique_ptr<narrator> nar;  // stopped on every way out
  // Started before the build request, so that it is already running while the engine works.
  if (follow) nar = narrate(ctx, c, stacksRow->topics());
  // What stood before, so that a follow can tell the new stack apart.
  Result<std::set<std::string>> before = stackIds(ctx, c);
  VORN_ASSIGN(std::string answer, c.Post(ctx, "/systems/buildsystem", &body));
  if (jsonOutput()) {
    // The answer alone on standard output; a follow still follows, on standard error.
    VORN_TRY(printRawJSON(answer));
  } else {
    std::string line = fmt::format("Built {} from {}", o.name.empty() ? appName : o.name, appName);
    // For three instances started at once, the line ends in ", 3 instances, and starting it".
    if (o.instances > 1) line += fmt::format(", {} instances", o.instances);
    if (o.start) line += ", and starting it";
    out(Visible(line) + "\n");
  }
  if (!follow) return {};
  // The earlier listing is checked only now: its failure costs the follow, not the build, which
  // has already been done and is still reported as a success.
  if (!before.Ok()) {
    // Without the listing every stack would look new.
    errOut("Built, but not following: " + Visible(before.Err().Text()) + "\n");
    return {};
  }
  VORN_ASSIGN(Records after, c.List(ctx, "/systems"));
  Records made;
  for (auto& r : after) {
    // New is whatever was not there before: with a and b earlier and a, b and c now, only c is
    // followed.
    if (!before->count(Str(r, "uuid"))) made.push_back(std::move(r));
  }
  // Nothing new in the listing leaves nothing to follow, and the build itself has succeeded.
  if (made.empty()) return {};
  return builtRow().watch(cmd, c, made, false);
}

const char* kCreateLong =
    "Makes a stack to group VMs in: an empty one, unless --vm names VMs to put in it.\n"
    "To build an application from the catalogue, see 'vorn stacks build'.";

const char* kMoveLong =
    "Puts VMs in a stack, leaving whichever they were in, or with --out takes them\n"
    "out of their stack to stand on their own. Nothing about the VMs themselves\n"
    "changes.";

const char* kCatalogLong =
    "Lists the applications a stack can be built from: those on this engine and\n"
    "those the registry has to fetch first. FILTER is looked for in their names and\n"
    "tags; --tag keeps only those with that tag.\n"
    "\n"
    "Examples:\n"
    "  vorn stacks catalog\n"
    "  vorn stacks catalog --tag linux\n"
    "  vorn stacks catalog kube";

const char* kBuildLong =
    "Builds a stack from one of the applications in 'vorn stacks catalog': clones its\n"
    "images, makes its VMs and puts them on a network, in one step. Unless told\n"
    "otherwise the stack gets a network of its own with a public address mapped to\n"
    "it, through which its management interface is reached; --network joins a free\n"
    "network instead, and --new-network makes another kind (private, mapped, public\n"
    "or remote).\n"
    "\n"
    "Settings left out (memory, vCPUs, network, backups, checks) are the application's\n"
    "own, as the catalogue gives them; the defaults shown are for one that gives none.\n"
    "\n"
    "Examples:\n"
    "  vorn stacks build blogforge\n"
    "  vorn stacks build blogforge --name blog --memory 4096 --start --follow\n"
    "  vorn stacks build clusterkit --instances 3 --new-network private";

}  // namespace

// The stacks and vms groups have to be in the tree already. Each block sets up one command
// completely and then moves it into its group, after which cmd is empty and can no longer be used.
// Options live in shared objects held by the Run closures, since the flags only point into them.
void addStackCommands(cli::Command& root) {
  cli::Command& stacks = findCommand(root, "stacks");
  // Completes the value of a flag, so no earlier words are passed on.
  auto completeVMs = [](cli::Command& cmd, const std::string& word) { return vmsRow->complete(cmd, {}, word); };
  {
    auto vmWords = std::make_shared<std::vector<std::string>>();
    auto cmd = std::make_unique<cli::Command>("create [NAME]", "Make an empty stack, or one of VMs you have");
    cmd->Long = kCreateLong;
    cmd->Args = cli::MaximumArgs(1);
    // Collects a value for each time the flag is given, where the other text flags hold a single
    // one.
    cmd->Strings(vmWords.get(), "vm", "", "a VM to put in it (may be given more than once)").complete = completeVMs;
    cmd->Run = [vmWords](cli::Command& c, const std::vector<std::string>& args) {
      return createStack(c, *vmWords, args);
    };
    stacks.AddCommand(std::move(cmd));
  }
  {
    auto o = std::make_shared<moveOptions>();
    auto cmd = std::make_unique<cli::Command>("move NAME...", "Put VMs in a stack, or take them out of one");
    cmd->Long = kMoveLong;
    cmd->Args = cli::MinimumArgs(1);
    cmd->String(&o->stack, "stack", "", "", "the stack to put them in").complete =
        [](cli::Command& c, const std::string& word) { return stacksRow->complete(c, {}, word); };
    cmd->Bool(&o->out, "out", "", "take them out of their stack");
    cmd->Run = [o](cli::Command& c, const std::vector<std::string>& args) { return moveCommand(c, *o, args); };
    // Passes the words already on the line, since this command takes several names.
    cmd->ValidArgs = [](cli::Command& c, const std::vector<std::string>& args, const std::string& word) {
      return vmsRow->complete(c, args, word);
    };
    // Goes into the vms group, unlike the other commands made here.
    findCommand(root, "vms").AddCommand(std::move(cmd));
  }
  {
    auto tag = std::make_shared<std::string>();
    auto cmd = std::make_unique<cli::Command>("catalog [FILTER]", "List the applications a stack can be built from");
    cmd->Aliases = {"catalogue"};
    cmd->Long = kCatalogLong;
    cmd->Args = cli::MaximumArgs(1);
    cmd->String(tag.get(), "tag", "", "", "only the applications with this tag").complete =
        [](cli::Command& c, const std::string&) { return tagCandidates(c); };
    cmd->Run = [tag](cli::Command& c, const std::vector<std::string>& args) { return listCatalog(c, *tag, args); };
    stacks.AddCommand(std::move(cmd));
  }
  {
    // The defaults in the flags below are what a build uses when neither the user nor the
    // application gives a value.
    auto o = std::make_shared<buildOptions>();
    auto cmd = std::make_unique<cli::Command>("build APPLICATION", "Build a stack from the catalogue");
    cmd->Long = kBuildLong;
    cmd->Args = cli::ExactArgs(1);
    cmd->String(&o->name, "name", "", "", "what to call it (the application's own name if left out)");
    cmd->Int(&o->instances, "instances", "", 1, "how many VMs to build, named in sequence");
    // The plain default is hidden because the application's own setting comes before it, as the
    // help text explains.
    cmd->Int(&o->memory, "memory", "", 2048, "memory for each VM, in MB (the application's own if left out, else 2048)")
        .hideDefault = true;
    cmd->Int(&o->vcpu, "vcpu", "", 1, "virtual CPUs for each VM (the application's own if left out, else 1)")
        .hideDefault = true;
    cmd->String(&o->network, "network", "", "", "a free network to join").complete =
        [](cli::Command& c, const std::string&) { return freeNetworkCandidates(c); };
    cmd->String(&o->newNetwork, "new-network", "", "",
                "the kind of network to make for it: private, mapped, public or remote (default mapped)")
        .Choices(networkKindCandidates());
    cmd->String(&o->ports, "ports", "", "", "which ports the new network lets in, with commas");
    // The text after each tab describes the choice; the value is what stands before it.
    cmd->String(&o->backup, "backup", "", "", "back its images up: daily7 or daily14 (kept a week or a fortnight)")
        .Choices({"daily7\tevery day, kept a week", "daily14\tevery day, kept a fortnight"});
    cmd->String(&o->monitors, "monitors", "", "", "checks to set up: ping, diskspace, patchlevel, with commas")
        .Choices({"ping", "diskspace", "patchlevel"});
    // One completion serves both pool flags, as the candidates are the same.
    auto pools = [](cli::Command& c, const std::string&) { return poolCandidates(c); };
    cmd->String(&o->pool, "pool", "", "0", "the storage pool for its images (-1 for the node's own storage)").complete =
        pools;
    cmd->String(&o->pool2, "data-pool", "", "0", "the storage pool for its data images").complete = pools;
    cmd->String(&o->boot, "boot", "", "hd", "what its VMs boot from: hd, cdrom or network");
    cmd->String(&o->loader, "loader", "", "bios", "bios or uefi");
    cmd->String(&o->diskbus, "diskbus", "", "virtio", "how their disks are attached: virtio, scsi or ide");
    cmd->String(&o->nic, "nic", "", "virtio", "their network card: virtio, e1000 or rtl8139");
    cmd->Int(&o->vgpu, "vgpu", "", 0, "how many GPUs to give each VM, on an engine that has them to give");
    cmd->Int(&o->vmemory, "gpu-memory", "", 0, "with --vgpu: GPU memory, in MB");
    cmd->Bool(&o->start, "start", "", "start it once it is built");
    addMachineChoices(*cmd);
    addFollowFlags(*cmd);
    cmd->Run = [o](cli::Command& c, const std::vector<std::string>& args) { return buildStack(c, *o, args[0]); };
    cmd->ValidArgs = [](cli::Command& c, const std::vector<std::string>& args, const std::string&) {
      return applicationCandidates(c, args);
    };
    stacks.AddCommand(std::move(cmd));
  }
}

}  // namespace vorn::cmd
