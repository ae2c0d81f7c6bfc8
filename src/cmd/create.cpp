// `networks create`, `images create`, `images pools` and `vms create`.
#include "cmd/create.hpp"

#include <chrono>
#include <limits>
#include <memory>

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

namespace vorn::cmd {

using api::json;
using api::Str;

// A failed parse and a parsed array, string or number all end here as an empty object, so callers
// can read keys with Str without checking the answer first.
Record answerRecord(std::string_view answer) {
  json v = ParseOrDiscard(answer);
  return v.is_object() ? v : json::object();
}

// Blanks around the word and its case are ignored, so " Mapped " gives "ipmapping". The engine's
// own words map to themselves, so a type that is already translated passes unchanged. The error
// quotes the word as it was typed, not the trimmed copy.
Result<std::string> networkKind(std::string_view word) {
  static const std::pair<const char*, const char*> kinds[] = {
      {"private", "internalip"},  {"internalip", "internalip"}, {"mapped", "ipmapping"},
      {"ipmapping", "ipmapping"}, {"public", "externalip"},     {"externalip", "externalip"},
      {"remote", "remoteip"},     {"remoteip", "remoteip"},     {"gateway", "gateway"},
  };
  std::string w = ToLower(Trim(word));
  for (const auto& [name, type] : kinds) {
    if (w == name) return std::string(type);
  }
  return Error::Format("{} is not a kind of network - private, mapped, public or remote", Quote(word));
}

// The choices are tried in a fixed order: newNetwork, then defaultKind when no network is named,
// then the free networks. Only the last needs a request, and nothing is made here: the body just
// carries the wish to the later POST. Each successful way out sets one of networkuuid1 and
// networktype1.
Error attachNetwork(cli::Command& cmd, api::Client& c, json& body, const std::string& network,
                    const std::string& newNetwork, const std::string& defaultKind) {
  if (!network.empty() && !newNetwork.empty()) return Error::New("--network and --new-network are one or the other");
  if (!newNetwork.empty()) {
    VORN_ASSIGN(body["networktype1"], networkKind(newNetwork));
    return {};
  }
  // A named network outranks the default kind, which is why this case also needs `network` to be
  // empty.
  if (network.empty() && !defaultKind.empty()) {
    body["networktype1"] = defaultKind;
    return {};
  }
  // One listing serves both the lookup by name and the pick of the first free network.
  VORN_ASSIGN(Records free, c.List(cmd.Ctx(), "/networks/available"));
  if (!network.empty()) {
    // The search covers free networks only, so one that exists but is in use is not found either.
    // The added text tells the user about that case.
    Result<Record> found = networksRow->find(free, network);
    if (!found.Ok()) {
      return Error::Wrap(
          found.Err().Text() + " (only a network that is free can be joined - or make one with --new-network)",
          found.Err());
    }
    body["networkuuid1"] = Str(*found, "uuid");
    return {};
  }
  // Gateways and networks with no type are passed over at first. With a free gateway A and a free
  // internalip B, in that order, B is taken.
  for (const auto& n : free) {
    std::string type = Str(n, "type");
    if (!type.empty() && type != "gateway") {
      body["networkuuid1"] = Str(n, "uuid");
      return {};
    }
  }
  // Nothing but gateways or untyped networks is left, so the first of those is better than none.
  // With no free network at all, a new private one is asked for.
  if (!free.empty()) {
    body["networkuuid1"] = Str(free.front(), "uuid");
  } else {
    body["networktype1"] = "internalip";
  }
  return {};
}

// With JSON output the answer goes out before it is parsed. Otherwise an answer of {"uuid":"ab12"}
// for kind "image" and fallback "disk" prints "Created image disk (ab12)", and an answer that is
// not an object prints "Created image disk". Names and uuids, the fallback too, pass through
// Visible before they are printed.
Error created(std::string_view answer, std::string_view kind, std::string_view fallback) {
  if (jsonOutput()) return printRawJSON(answer);
  Record rec = answerRecord(answer);
  std::string name = Visible(Str(rec, "name"));
  if (name.empty()) name = Visible(fallback);
  std::string uuid = Visible(Str(rec, "uuid"));
  if (uuid.empty()) {
    out(fmt::format("Created {} {}\n", kind, name));
  } else {
    out(fmt::format("Created {} {} ({})\n", kind, name, uuid));
  }
  return {};
}

// Each entry is a value, a tab and its description. The gateway kind is not offered here, though
// networkKind takes it.
cli::Candidates networkKindCandidates() {
  return {"private\tfrom the engine's other networks only", "mapped\ta public address mapped to a private one",
          "public\tthrough a public address only",
          "remote\tthrough a public address at the registry (on an engine that offers it)"};
}

// Completion has nowhere to show an error, so having no valid session or a failed listing gives no
// candidates. The fixed "-1" entry is added only after a listing that worked.
cli::Candidates poolCandidates(cli::Command& cmd) {
  if (!current().SessionValid()) return {};
  api::Client c = client();
  // The user is waiting at the prompt, so the listing gets three seconds rather than the command's
  // own limit.
  Result<Records> pools = c.List(cmd.Ctx()->WithTimeout(std::chrono::seconds(3)), "/images/storagepools");
  if (!pools.Ok()) return {};
  cli::Candidates out;
  for (const auto& p : *pools) {
    const std::string id = Visible(Str(p, "id")), name = Visible(Str(p, "name"));
    // The ID is the value --pool takes, so a pool without one is left out, while one without a
    // name is offered with no description.
    if (!id.empty()) out.push_back(name.empty() ? id : id + "\t" + name);
  }
  out.push_back("-1\tthe node's own storage");
  return out;
}

// It reads the same listing as attachNetwork, so what is offered is what --network can join.
cli::Candidates freeNetworkCandidates(cli::Command& cmd) {
  return completeListed(cmd, networksRow, "/networks/available");
}

// The four flags must be declared on `cmd` before this runs, as the looked-up flags are used
// without a check.
void addMachineChoices(cli::Command& cmd) {
  cmd.LookupFlag("boot")->Choices({"hd\tthe first disk", "cdrom\tthe CD in its drive", "network\tthe network (PXE)"});
  cmd.LookupFlag("loader")->Choices({"bios", "uefi"});
  cmd.LookupFlag("diskbus")->Choices({"virtio", "scsi", "ide"});
  cmd.LookupFlag("nic")->Choices({"virtio", "e1000", "rtl8139"});
}

// A GB here is 2^30 bytes, so 20 gives 21474836480. The largest size let through is 8388607, which
// gives 2^53 - 2^30, just under the limit for exact numbers.
Result<long long> imageBytes(long long gb) {
  // The byte count must stay exact for any reader of JSON numbers (2^53).
  constexpr long long kMaxGB = (1LL << 23) - 1;
  if (gb <= 0) return Error::New("the size must be at least 1 GB");
  if (gb > kMaxGB) return Error::New("the size is too large");
  // The range check above has to come first: it keeps the shift from overflowing or working on a
  // negative number.
  return gb << 30;
}

namespace {

// ---- networks create ----

struct networkOptions {
  // The user's word, not the engine's type; createNetwork translates it.
  std::string type = "private";
  std::string ports;
  // 0 stands for not given, and then no number is sent.
  long long vlan = 0;
};

// The kind and the ports are checked before the client is made, so a bad flag costs no request.
Error createNetwork(cli::Command& cmd, const networkOptions& o, const std::vector<std::string>& args) {
  VORN_ASSIGN(std::string type, networkKind(o.type));
  std::string name = args.empty() ? "New network" : args[0];
  json body = {{"name", name}, {"type", type}};
  if (!o.ports.empty()) {
    // The test is on the translated type, so "private" and "internalip" are refused alike.
    if (type == "internalip" || type == "gateway") {
      return Error::New("only a network with a public address has ports to open");
    }
    body["ports"] = o.ports;
  }
  // The VLAN number travels as the network's "id". Leaving it out lets the engine choose.
  if (o.vlan != 0) body["id"] = o.vlan;
  api::Client c = client();
  VORN_ASSIGN(std::string answer, c.Post(cmd.Ctx(), "/networks", &body));
  return created(answer, "network", name);
}

// ---- images create, images pools ----

struct imageOptions {
  long long size = 20;
  std::string type = "qcow2";
  std::string pool = "0";
};

// With no arguments or flags the body holds the name "New image", a virtualsize of 21474836480,
// type "qcow2" and storagepool "0". The pool stays text all the way.
Error createImage(cli::Command& cmd, const imageOptions& o, const std::vector<std::string>& args) {
  VORN_ASSIGN(long long bytes, imageBytes(o.size));
  std::string name = args.empty() ? "New image" : args[0];
  json body = {{"name", name}, {"virtualsize", bytes}, {"type", o.type}, {"storagepool", o.pool}};
  api::Client c = client();
  VORN_ASSIGN(std::string answer, c.Post(cmd.Ctx(), "/images", &body));
  return created(answer, "image", name);
}

// Unlike poolCandidates, which reads the same listing, this reports a failure to the user and
// waits as long as the command's context allows.
Error listPools(cli::Command& cmd) {
  api::Client c = client();
  VORN_ASSIGN(Records pools, c.List(cmd.Ctx(), "/images/storagepools"));
  if (jsonOutput()) return printJSON(json(pools));
  Table t = NewTable({"ID", "NAME", "PATH"});
  for (const auto& p : pools) t.Row({dash(Str(p, "id")), dash(Str(p, "name")), dash(Str(p, "hostpath"))});
  return t.Flush();
}

// ---- vms create ----

struct vmOptions {
  // An empty image, image2, network, newNetwork, cdrom or node means the flag was not given. The
  // defaults of boot, loader, diskbus and nic come from the flags in addCreateCommands.
  std::string image, image2, network, newNetwork, cdrom, boot, loader, diskbus, nic, node;
  // Both memory sizes are in MB. A vgpu of 0 keeps vgpu and vmemory out of the request.
  long long memory = 2048, vcpu = 1, vgpu = 0, vmemory = 0;
  bool autostart = false, start = false, lock = false;
};

// The images that --image and --image2 can take: those nothing else uses.
cli::Candidates freeImageCandidates(cli::Command& cmd) {
  // Images without a path are left out, as createVM drops them too and could not boot from them.
  return completeListed(cmd, imagesRow, "/images/available",
                        [](const Record& img) { return !Str(img, "path").empty(); });
}

// The CD images --cdrom can take, by name, their file beside.
cli::Candidates cdromCandidates(cli::Command& cmd) {
  // This description exists only for completion and is built once. It makes the path the ID, and
  // cdromPath takes either that or the name.
  static const resource cds = [] {
    resource r;
    r.use = "images";
    r.singular = "CD image";
    r.plural = "CD images";
    r.idField = "path";
    r.nameField = "name";
    return r;
  }();
  return completeListed(cmd, cds, "/images/cdroms");
}

// The free image a word names: by its path exactly, else as images are named.
Result<Record> freeImage(const Records& free, const std::string& word) {
  // The paths are all tried before any name, so a word that is one image's path cannot be taken
  // for another image's name.
  for (const auto& img : free) {
    if (Str(img, "path") == word) return img;
  }
  Result<Record> found = imagesRow->find(free, word);
  if (!found.Ok()) {
    return Error::Wrap(found.Err().Text() + " (only an image nothing else is using can be booted from)", found.Err());
  }
  return found;
}

// The path of the CD image a word names; the last match wins.
Result<std::string> cdromPath(const ContextPtr& ctx, api::Client& c, const std::string& word) {
  VORN_ASSIGN(Records cds, c.List(ctx, "/images/cdroms"));
  std::string path;
  bool found = false;
  for (const auto& cd : cds) {
    // Names match in any case, paths only exactly.
    if (EqualFold(Str(cd, "name"), word) || Str(cd, "path") == word) {
      path = Str(cd, "path");
      found = true;
    }
  }
  if (!found) return Error::Format("no CD image named {}", Quote(word));
  return path;
}

// All choices are settled before the POST to /servers, so an error up to that point leaves no VM
// behind. After it the VM exists, and later errors say "made, but" so that the user does not make
// it twice.
Error createVM(cli::Command& cmd, const vmOptions& o, const std::vector<std::string>& args) {
  if (o.memory < 128) return Error::New("a VM needs at least 128 MB");
  if (o.vcpu <= 0) return Error::New("a VM needs at least one vCPU");
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(Records listed, c.List(ctx, "/images/available"));
  Records free;
  // The path is what the request sends and what tells two images apart, so an image without one is
  // of no use. The records are moved out, so `listed` must not be read afterwards.
  for (auto& img : listed) {
    if (!Str(img, "path").empty()) free.push_back(std::move(img));
  }
  Record boot;
  // Without --image the choice is made only when there is nothing to choose: one free image is
  // taken, two or more give an error that names them, and none gives advice on getting one.
  if (!o.image.empty()) {
    VORN_ASSIGN(boot, freeImage(free, o.image));
  } else if (free.size() == 1) {
    boot = free.front();
  } else if (free.size() > 1) {
    return Error::Format("which image? --image is one of: {}", imagesRow->names(free));
  } else {
    return Error::New(
        "you have no free image to boot from - clone a master ('vorn images clone') or make one ('vorn images "
        "create')");
  }
  // The VM takes the boot image's name when it is given none.
  std::string name = args.empty() ? Str(boot, "name") : args[0];
  // "cdrom" starts as "--" and is replaced below when --cdrom is given. The autostart value goes
  // out as the text "true" or "false", not as a JSON boolean.
  json body = {{"status", "new"},
               {"name", name},
               {"image", Str(boot, "path")},
               {"memory", o.memory},
               {"vcpu", o.vcpu},
               {"boot", o.boot},
               {"loader", o.loader},
               {"diskbus", o.diskbus},
               {"nicmodel1", o.nic},
               {"cdrom", "--"},
               {"autostart", o.autostart ? "true" : "false"}};
  if (o.vgpu > 0) {
    body["vgpu"] = o.vgpu;
    body["vmemory"] = o.vmemory;
  }
  if (!o.image2.empty()) {
    // The second disk comes from the same free list. The paths are compared, not the typed words,
    // since one image can be named once by path and once by name.
    VORN_ASSIGN(Record second, freeImage(free, o.image2));
    // Two disks on one file would corrupt it.
    if (Str(second, "path") == Str(boot, "path")) return Error::New("the second disk cannot be the boot image");
    body["image2"] = Str(second, "path");
  }
  if (!o.cdrom.empty()) {
    VORN_ASSIGN(body["cdrom"], cdromPath(ctx, c, o.cdrom));
  }
  if (!o.node.empty()) {
    VORN_ASSIGN(Records nodes, nodesRow->findAll(ctx, c, {o.node}));
    // The request identifies the node by its mac. The lock is sent only along with a node, so
    // --keep-on-node by itself has no effect.
    body["mac"] = Str(nodes.front(), "mac");
    body["locktonode"] = o.lock ? "true" : "false";
  }
  // The empty default kind makes attachNetwork fall through to the first free network when neither
  // flag is given.
  VORN_TRY(attachNetwork(cmd, c, body, o.network, o.newNetwork, ""));
  VORN_ASSIGN(std::string answer, c.Post(ctx, "/servers", &body));
  VORN_TRY(created(answer, "VM", name));
  if (!o.start) return {};

  // The uuid is needed for the start request's path. It is read from the answer again, as created
  // only prints it.
  std::string uuid = Str(answerRecord(answer), "uuid");
  if (uuid.empty()) return Error::New("made, but the engine did not say which it is, so it was not started");
  const bool follow = followOptions().follow;
  std::unique_ptr<narrator> nar;  // stopped on every way out
  // Narration begins before the start request, so it already runs while the engine handles that
  // request, and it lasts until this function returns, past the watch below.
  if (follow) nar = narrate(ctx, c, vmsRow->topics());
  Result<std::string> started = c.Post(ctx, "/servers/" + esc(uuid) + "/start");
  if (!started.Ok()) return Error::Wrapf(started.Err(), "made, but not started: ");
  // This goes to errOut, which leaves the JSON answer that created may have printed on the normal
  // output by itself.
  errOut("Starting " + Visible(name) + "\n");
  if (!follow) return {};
  // The watch takes a list of records, so one is put together from the uuid and the name.
  return vmsRow->watch(cmd, c, {json{{"uuid", uuid}, {"name", name}}}, false);
}

const char* kNetworkLong =
    "Makes a network. Its kind (--type) says how it is reached:\n"
    "  private  from the engine's other networks only\n"
    "  mapped   private, with a public address mapped to it\n"
    "  public   through a public address only\n"
    "  remote   through a public address at the registry, tunnelled to the engine\n"
    "           (on an engine that offers it)";

const char* kImageLong =
    "Makes an empty disk image, to install onto or to give a VM as a second disk.\n"
    "To copy an image, see 'vorn images clone'.";

const char* kVMLong =
    "Makes a VM that boots from one of your images that nothing else is using: clone\n"
    "a master with 'vorn images clone', or make an empty one with 'vorn images create'.\n"
    "For a ready application in one step, see 'vorn stacks build'.\n"
    "\n"
    "The VM goes on --network NAME, or on a network made for it with --new-network\n"
    "(private, mapped, public or remote); with neither, it joins the first free\n"
    "network of your own.\n"
    "\n"
    "Examples:\n"
    "  vorn vms create --image web-disk\n"
    "  vorn vms create web-02 --image web-disk --memory 4096 --vcpu 2 --start\n"
    "  vorn vms create --image blank-disk --cdrom setup-cd --boot cdrom --new-network mapped";

}  // namespace

// Each flag writes through a plain pointer into its command's options. The options are therefore
// held by a shared_ptr that the Run function captures: they outlive this call and last as long as
// that function does.
void addCreateCommands(cli::Command& root) {
  {
    auto o = std::make_shared<networkOptions>();
    auto cmd = std::make_unique<cli::Command>("create [NAME]", "Make a network");
    cmd->Long = kNetworkLong;
    cmd->Args = cli::MaximumArgs(1);
    cmd->String(&o->type, "type", "", "private", "private, mapped, public or remote").Choices(networkKindCandidates());
    cmd->String(&o->ports, "ports", "", "", "which ports to let in, with commas (80,443)");
    cmd->Int(&o->vlan, "vlan", "", 0, "put it on this VLAN rather than the next free one (administrators)");
    cmd->Run = [o](cli::Command& c, const std::vector<std::string>& args) { return createNetwork(c, *o, args); };
    findCommand(root, "networks").AddCommand(std::move(cmd));
  }
  cli::Command& images = findCommand(root, "images");
  {
    auto o = std::make_shared<imageOptions>();
    auto cmd = std::make_unique<cli::Command>("create [NAME]", "Make an empty image");
    cmd->Long = kImageLong;
    cmd->Args = cli::MaximumArgs(1);
    cmd->Int(&o->size, "size", "", 20, "its size, in GB");
    cmd->String(&o->type, "type", "", "qcow2", "its format: qcow2, raw, vmdk, vdi, vhd")
        .Choices({"qcow2", "raw", "vmdk", "vdi", "vhd"});
    cmd->String(&o->pool, "pool", "", "0",
                "which storage pool to put it on (-1 for the node's own storage; see 'vorn images pools')")
        .complete = [](cli::Command& c, const std::string&) { return poolCandidates(c); };
    cmd->Run = [o](cli::Command& c, const std::vector<std::string>& args) { return createImage(c, *o, args); };
    images.AddCommand(std::move(cmd));
  }
  {
    auto cmd = std::make_unique<cli::Command>("pools", "List the storage pools an image can be put on");
    cmd->Args = cli::NoArgs();
    cmd->Run = [](cli::Command& c, const std::vector<std::string>&) { return listPools(c); };
    images.AddCommand(std::move(cmd));
  }
  {
    auto o = std::make_shared<vmOptions>();
    auto cmd = std::make_unique<cli::Command>("create [NAME]", "Make a VM from an image you have");
    cmd->Long = kVMLong;
    cmd->Args = cli::MaximumArgs(1);
    // Both image flags share this function, as both pick from the same free images.
    auto freeImages = [](cli::Command& c, const std::string&) { return freeImageCandidates(c); };
    cmd->String(&o->image, "image", "", "", "the image to boot from (not needed when only one is free)").complete =
        freeImages;
    cmd->String(&o->image2, "image2", "", "", "a second image, as a second disk").complete = freeImages;
    cmd->String(&o->network, "network", "", "", "a free network to join").complete =
        [](cli::Command& c, const std::string&) { return freeNetworkCandidates(c); };
    cmd->String(&o->newNetwork, "new-network", "", "", "make a network for it: private, mapped, public or remote")
        .Choices(networkKindCandidates());
    cmd->Int(&o->memory, "memory", "", 2048, "memory, in MB");
    cmd->Int(&o->vcpu, "vcpu", "", 1, "how many virtual CPUs");
    cmd->String(&o->cdrom, "cdrom", "", "", "a CD image to put in its drive").complete =
        [](cli::Command& c, const std::string&) { return cdromCandidates(c); };
    cmd->String(&o->boot, "boot", "", "hd", "what to boot from: hd, cdrom or network");
    cmd->String(&o->loader, "loader", "", "bios", "bios or uefi");
    cmd->String(&o->diskbus, "diskbus", "", "virtio", "how its disks are attached: virtio, scsi or ide");
    cmd->String(&o->nic, "nic", "", "virtio", "its network card: virtio, e1000 or rtl8139");
    cmd->Int(&o->vgpu, "vgpu", "", 0, "how many GPUs to give it, on an engine that has them to give");
    cmd->Int(&o->vmemory, "gpu-memory", "", 0, "with --vgpu: GPU memory, in MB");
    cmd->String(&o->node, "node", "", "", "the node to run it on (administrators)").complete =
        [](cli::Command& c, const std::string& word) { return nodesRow->complete(c, {}, word); };
    cmd->Bool(&o->lock, "keep-on-node", "", "with --node: never move it to another");
    cmd->Bool(&o->autostart, "autostart", "", "start it when the engine boots");
    cmd->Bool(&o->start, "start", "", "start it once it is made");
    // This has to follow the boot, loader, diskbus and nic flags above, which it looks up by name.
    addMachineChoices(*cmd);
    addFollowFlags(*cmd);
    cmd->Run = [o](cli::Command& c, const std::vector<std::string>& args) { return createVM(c, *o, args); };
    findCommand(root, "vms").AddCommand(std::move(cmd));
  }
}

}  // namespace vorn::cmd
