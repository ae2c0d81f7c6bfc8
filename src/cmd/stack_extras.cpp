// Commands added to the stacks and monitors groups that the generic resource
// commands cannot express, and the three text functions they use.
#include "cmd/stack_extras.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>

#include "cmd/catalog.hpp"
#include "cmd/commands.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/browser.hpp"
#include "resource/naming.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/details.hpp"
#include "ui/json_out.hpp"
#include "ui/prompt.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

using api::Str;

// Adds commands to the existing stacks and monitors groups and turns the engine's answers into
// readable text. addStackExtras registers the commands, whose actions find the stack, VM, monitor
// or application meant by a word and then send the request that belongs to it. When JSON output is
// asked for, a monitor's detail and an application's description are printed as they arrived,
// before any parsing. Otherwise the detail is shown through seconds and printTree, and an
// application's HTML description through plainText.
std::string seconds(std::string_view text) {
  // The number parser takes no leading white space, so the text is trimmed first.
  std::string_view t = TrimView(text);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The parser stops at the first character it cannot use, so the end has to be compared as well:
  // "1.5s" is refused for its "s". Words such as "inf" and "nan" do parse, and are turned away by
  // the check for a finite value.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return "";
  // Below one second the value is scaled to milliseconds with one decimal: "0.0042" gives "4.2
  // ms".
  if (v < 1) return fmt::format("{:.1f} ms", v * 1000);
  return fmt::format("{:.2f} s", v);
}

// Calls itself for nested objects with two more spaces of indent, so {"a":{"b":1}} prints "a:"
// and, below it, "  b: 1". Anything but an object at the top prints nothing.
void printTree(const nlohmann::json& object, const std::string& indent) {
  if (!object.is_object()) return;
  // An object's members are kept in byte order of their keys.
  for (const auto& [key, value] : object.items()) {
    if (value.is_null()) continue;
    if (value.is_object()) {
      out(indent + Visible(key) + ":\n");
      printTree(value, indent + "  ");
      continue;
    }
    // Strings are printed without quotes. Other values, arrays included, are dumped as JSON on one
    // line, and the replace handler puts a substitute character for invalid UTF-8 where the
    // default would throw.
    std::string text = value.is_string() ? value.get<std::string>()
                                         : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out(indent + dimmed(Visible(key)) + ": " + visibleLines(text) + "\n");
  }
}

namespace {

// The line feed is left out on purpose: plainText splits lines at it, so it must not be collapsed
// like other white space.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The length of a line-ending tag (<br>, <br/>, </p>, </div>, </li>, </hN>)
// at the start of `s`, in any case; 0 when there is none.
size_t lineEndTag(std::string_view s) {
  // Eight characters are enough for the fixed tags compared below. The white space inside a <br>
  // can run further, so that loop reads from s itself.
  std::string head = ToLower(s.substr(0, 8));
  if (StartsWith(head, "<br")) {
    size_t i = 3;
    while (i < s.size() && (isBlank(s[i]) || s[i] == '\n')) ++i;
    if (i < s.size() && s[i] == '/') ++i;
    // Only white space and one slash may stand before the bracket. "<br />" gives 6, while
    // "<brand>" and a <br> with attributes give 0 and are later dropped like other tags, without a
    // line feed.
    return i < s.size() && s[i] == '>' ? i + 1 : 0;
  }
  for (const char* tag : {"</p>", "</div>", "</li>"}) {
    if (StartsWith(head, tag)) return std::string_view(tag).size();
  }
  // The size is checked first because head can be shorter than the characters read here. The digit
  // test accepts "</h2>" and refuses "</hr>".
  if (head.size() >= 5 && StartsWith(head, "</h") && head[3] >= '1' && head[3] <= '6' && head[4] == '>') return 5;
  return 0;
}

}  // namespace

// Works in four passes whose order matters. Line-ending tags have to become line feeds before the
// general removal would swallow them, and entities are decoded only after the tags are gone, so
// that "&lt;b&gt;" ends up as the visible text "<b>" instead of being removed as a tag. White
// space comes last, because decoding "&nbsp;" adds more of it.
std::string plainText(std::string_view html) {
  // Line-ending tags become line feeds.
  std::string broken;
  for (size_t i = 0; i < html.size();) {
    size_t n = html[i] == '<' ? lineEndTag(html.substr(i)) : 0;
    if (n) {
      broken.push_back('\n');
      i += n;
    } else {
      broken.push_back(html[i++]);
    }
  }
  // Every other tag goes.
  std::string bare;
  for (size_t i = 0; i < broken.size();) {
    // A "<" with no ">" anywhere after it is kept as ordinary text, so a fragment cut off inside a
    // tag does not lose the rest.
    size_t close = broken[i] == '<' ? broken.find('>', i) : std::string::npos;
    if (close != std::string::npos) {
      i = close + 1;
    } else {
      bare.push_back(broken[i++]);
    }
  }
  // Entities, decoded once from left to right.
  static const std::pair<std::string_view, char> entities[] = {{"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},
                                                               {"&nbsp;", ' '}, {"&quot;", '"'}, {"&#39;", '\''},
                                                               {"&mdash;", '-'}};
  std::string text;
  for (size_t i = 0; i < bare.size();) {
    bool decoded = false;
    if (bare[i] == '&') {
      for (const auto& [name, ch] : entities) {
        if (std::string_view(bare).substr(i, name.size()) == name) {
          text.push_back(ch);
          // Moves past the whole entity without reading the decoded character again, so "&amp;lt;"
          // gives "&lt;" and not "<". Entities missing from the table stay as they are.
          i += name.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) text.push_back(bare[i++]);
  }
  // Lines with their white space collapsed; empty ones dropped.
  std::vector<std::string> lines;
  size_t start = 0;
  // The limit is inclusive so that the piece after the last line feed gets its turn, even if it is
  // empty. Setting start to one past the end of the text then stops the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line;
    bool gap = false;
    for (size_t i = start; i < end; ++i) {
      if (isBlank(text[i])) {
        // A blank is only remembered, and is written once another character follows. Blanks before
        // the first character leave gap false and those at the end are never written, so "  a \t b
        // " becomes "a b".
        gap = !line.empty();
      } else {
        if (gap) line.push_back(' ');
        gap = false;
        line.push_back(text[i]);
      }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return Join(lines, "\n");
}

namespace {

// The closure reads stacksRow when completion runs, not when the command is built.
cli::CompleteFn completeStacks() {
  return [](cli::Command& cmd, const std::vector<std::string>& args, const std::string& word) {
    return stacksRow->complete(cmd, args, word);
  };
}

// snapshot and unsnap: one request per stack.
Error runSnapshots(cli::Command& cmd, const std::vector<std::string>& args, const std::string& verb) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  // All the words are resolved before the first request, so an error in finding one returns with
  // no stack touched.
  VORN_ASSIGN(Records stacks, stacksRow->findAll(ctx, c, args));
  const bool drop = verb == "unsnap";
  // Only dropping asks first, since it gives up the state that could be gone back to.
  if (drop) VORN_TRY(confirm(fill("Drop the snapshots of %s?", stacksRow->names(stacks))));
  return stacksRow->each(ctx, stacks, [&](const Record& st) -> Result<std::string> {
    // The command's word is also the last part of the path, so the verbs registered in
    // addStackExtras have to match the engine's paths.
    VORN_TRY(c.Post(ctx, "/systems/" + esc(Str(st, "uuid")) + "/" + verb).Err());
    return fill(drop ? "Dropping the snapshots of %s" : "Taking snapshots of %s", stacksRow->label(st));
  });
}

Error runFetch(cli::Command& cmd, const std::string& word) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(api::json app, findApplication(c, ctx, word));
  std::string name = Visible(catalogRow().label(app));
  // A path on the entry means that the application is on this engine. That counts as success, and
  // nothing is requested.
  if (!Str(app, "path").empty()) {
    out(name + " is here already\n");
    return {};
  }
  std::string owner = Str(app, "owner");
  // An entry that names no owner is requested under "common".
  api::json body{{"filename", Str(app, "filename")}, {"owner", owner.empty() ? "common" : owner}};
  // Sent only when the entry has one, so that the key is absent from the body rather than empty.
  if (std::string master = Str(app, "stackmaster"); !master.empty()) body["stackmaster"] = master;
  VORN_ASSIGN(std::string answer, c.Post(ctx, "/systems/downloadmaster", &body));
  std::string m = message(answer);
  out((m.empty() ? "Fetching " + name : m) + "\n");
  return {};
}

// The flags of `stacks manage`, owned by the command.
struct manageOptions {
  // Names one of the stack's own VMs; it is read only when the flag was typed.
  std::string through;
  bool none = false;
};

Error runManage(cli::Command& cmd, const std::string& word, const manageOptions& o) {
  bool through = cmd.Changed("through");
  // Equal means both flags or neither, and exactly one is required. With --through vm1 and --none
  // both sides are true, and with no flags both are false, so either case is refused before any
  // request.
  if (through == o.none) return Error::New("say which: --through VM, or --none");
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(Records found, stacksRow->findAll(ctx, c, {word}));
  const Record& stack = found.front();
  std::string stackName = stacksRow->label(stack);
  // Stands for no VM, and is sent unchanged with --none.
  std::string image = "--";
  std::string vmName;
  if (through) {
    // A row description with no path, used only to search records already in hand. Searching the
    // members of this stack means that a VM elsewhere with the same name cannot be picked.
    resource vms;
    vms.use = "vms";
    vms.singular = "VM in " + stackName;
    vms.plural = "VMs";
    vms.idField = "uuid";
    vms.nameField = "name";
    VORN_ASSIGN(Record vm, vms.find(members(stack), o.through));
    vmName = vms.label(vm);
    // The stack is tied to the VM's image, not to its uuid, so a VM without an image is refused
    // before the PUT.
    image = Str(vm, "image");
    if (image.empty()) return Error::Format("{} has no image to be managed through", vmName);
  }
  api::json body{{"image", image}};
  VORN_TRY(c.Put(ctx, "/systems/" + esc(Str(stack, "uuid")), &body).Err());
  if (through) {
    out(Visible(fmt::format("{} is managed through {}", stackName, vmName)) + "\n");
  } else {
    out(Visible(stackName) + " is managed through none of its VMs\n");
  }
  return {};
}

Error runDetail(cli::Command& cmd, const std::string& word, bool headers) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(Records found, monitorsRow->findAll(ctx, c, {word}));
  std::string path = "/monitors/" + esc(monitorsRow->id(found.front()));
  std::string answer;
  // Headers are asked for with a POST, since that makes the check's request again; the stored
  // result is only read.
  if (headers) {
    VORN_ASSIGN(answer, c.Post(ctx, path + "/headers"));
  } else {
    VORN_ASSIGN(answer, c.Get(ctx, path + "/detail"));
  }
  if (jsonOutput()) return printRawJSON(answer);
  api::json doc = ParseOrDiscard(answer);
  if (!doc.is_object()) return Error::New("the engine's answer is not a JSON object");
  Details d;
  std::string kind = Str(doc, "kind");
  // A kind that is missing or only white space falls back to the service.
  if (Trim(kind).empty()) kind = Str(doc, "service");
  d.Row("Monitor", fmt::format("{} on {}", kind, dash(Str(doc, "vm"))));
  d.Row("Where", Str(doc, "where"));
  if (headers) {
    // The rows are flushed before printTree writes straight to standard output, which keeps them
    // above the tree.
    VORN_TRY(d.Flush());
    printTree(doc, "");
    return {};
  }
  d.Row("Checked", when(Str(doc, "checked")));
  d.Row("Found", Str(doc, "detail"));
  auto last = doc.find("last");
  // Without a last check the display ends with the rows above.
  if (last != doc.end() && last->is_object()) {
    std::string ok = Str(*last, "ok");
    // The engine's truth value is accepted as a number or as a JSON boolean in text form; anything
    // else counts as failed.
    bool passed = ok == "1" || ok == "true";
    d.Status("Last check", passed ? "up" : "down", passed ? " (passed)" : " (failed)");
    d.Row("Took", seconds(Str(*last, "seconds")));
    d.Row("Status", Str(*last, "status"));
    d.Row("Certificate until", when(Str(*last, "cert_expires")));
    auto phases = last->find("phases");
    if (phases != last->end() && phases->is_object()) {
      // The phases come in byte order of their names, not in the order they happened. A value that
      // is not a number gives an empty text.
      for (const auto& [name, value] : phases->items()) d.Row("  " + name, seconds(api::StrValue(value)));
    }
  }
  return d.Flush();
}

// The flags of `stacks open`, owned by the command.
struct openOptions {
  // The word is also the start of the record key that runOpen reads, so a new page needs a key of
  // the form page plus "url".
  std::string page = "management";
  bool print = false;
};

Error runOpen(cli::Command& cmd, const std::string& word, const openOptions& o) {
  // Checked before any request, because the word goes on to form a key.
  if (o.page != "management" && o.page != "terminal" && o.page != "upgrade") {
    return Error::New("--page is management, terminal or upgrade");
  }
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(target t, findTarget(cmd, c, word));
  // The target may be a stack or a VM inside one, so the listing is searched at both levels for
  // its uuid.
  VORN_ASSIGN(Records all, c.List(ctx, "/systems"));
  std::string address;
  const std::string key = o.page + "url";
  for (const auto& st : all) {
    if (Str(st, "uuid") == t.uuid) address = Str(st, key.c_str());
    for (const auto& vm : members(st)) {
      if (Str(vm, "uuid") == t.uuid) address = Str(vm, key.c_str());
    }
  }
  if (address.empty()) return Error::Format("{} has no {} page", t.name, o.page);
  // An address that starts with a slash is relative to the engine. Slashes at the end of the
  // engine's URL are cut first so that the joined address does not get two in a row. The check
  // above has made sure that there is a first character to look at.
  if (address[0] == '/') {
    std::string base = current().URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    address = base + address;
  }
  // When the output is redirected no browser is started, so a script gets the address alone.
  if (o.print || !stdoutIsTTY()) {
    out(Visible(address) + "\n");
    return {};
  }
  Error err = platform::OpenBrowser(address);
  if (err) {
    // Still prints the address so that it can be opened by hand, yet returns an error so that the
    // failure shows in the command's result.
    out(Visible(address) + "\n");
    return Error::Wrap("could not open a browser - the address is above: " + err.Text(), err);
  }
  out("Opened " + Visible(address) + "\n");
  return {};
}

Error runDescribe(cli::Command& cmd, const std::string& word) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(api::json app, findApplication(c, ctx, word));
  // The catalogue entry lacks what is shown below as settings, so the application's own record is
  // fetched by its ID. This second answer is the one printed as JSON.
  VORN_ASSIGN(std::string answer, c.Get(ctx, "/systems/stacks/" + esc(Str(app, "appid"))));
  if (jsonOutput()) return printRawJSON(answer);
  api::json doc = ParseOrDiscard(answer);
  // Starts as an empty object so that the rows below can read from it even when the answer has no
  // usable settings.
  api::json settings = api::json::object();
  if (doc.is_object()) {
    auto it = doc.find("settings");
    if (it != doc.end() && it->is_object()) settings = *it;
  }
  Details d;
  d.Row("Name", Str(app, "name"));
  d.Row("Version", Str(app, "version"));
  d.Row("ID", Str(app, "appid"));
  d.Row("Ready to build", Str(app, "path").empty() ? "no - 'vorn stacks fetch' brings it here" : "yes");
  d.Row("Summary", Str(settings, "summary"));
  d.Row("Instances", Str(settings, "instances"));
  d.Row("Memory per VM", mb(Str(settings, "memory")));
  d.Row("vCPUs per VM", Str(settings, "vcpu"));
  d.Row("Network", Str(settings, "networktype1"));
  d.Row("Allowed ports", Str(settings, "ports"));
  d.Row("Backup", Str(settings, "bschedule"));
  d.Row("Monitors", Str(settings, "monitors"));
  d.Row("Notes", Str(app, "notes"));
  // Has to come before the description, which is written directly and belongs under the rows.
  VORN_TRY(d.Flush());
  std::string description = plainText(Str(settings, "description"));
  if (!description.empty()) out("\n" + visibleLines(description) + "\n");
  return {};
}

}  // namespace

// Both groups have to be in the tree already, as findCommand stops the program when one is
// missing.
void addStackExtras(cli::Command& root) {
  cli::Command& stacks = findCommand(root, "stacks");
  cli::Command& monitors = findCommand(root, "monitors");

  for (const char* verb : {"snapshot", "unsnap"}) {
    const bool drop = std::string(verb) == "unsnap";
    cli::Command* snap = stacks.Add(std::string(verb) + " NAME...",
                                    drop ? "Drop the snapshots of a stack's images, keeping their present state"
                                         : "Keep the present state of every image in a stack to go back to");
    snap->Args = cli::MinimumArgs(1);
    snap->ValidArgs = completeStacks();
    // The verb is copied into a string that the closure owns, so it does not depend on the loop
    // variable.
    snap->Run = [verb = std::string(verb)](cli::Command& cmd, const std::vector<std::string>& args) {
      return runSnapshots(cmd, args, verb);
    };
  }

  cli::Command* fetch =
      stacks.Add("fetch APPLICATION", "Fetch an application from the catalogue to this engine (administrators)");
  fetch->Long =
      "Downloads an application that 'vorn stacks catalog' lists as to be fetched, so\n"
      "that stacks can be built from it. It comes with whatever it is itself built on.";
  fetch->Args = cli::ExactArgs(1);
  fetch->Run = [](cli::Command& cmd, const std::vector<std::string>& args) { return runFetch(cmd, args[0]); };

  // The flags write through bare pointers into this object, and the Run closure's share keeps it
  // alive for them.
  auto mo = std::make_shared<manageOptions>();
  cli::Command* manage = stacks.Add("manage NAME", "Say which of a stack's VMs it is managed through");
  manage->Long =
      "A stack's management interface and terminal are those of one of its VMs. This\n"
      "says which - or, with --none, that it has none.";
  manage->Args = cli::ExactArgs(1);
  manage->ValidArgs = completeStacks();
  manage->String(&mo->through, "through", "", "", "the VM, one of the stack's own").complete =
      [](cli::Command& cmd, const std::string&) -> cli::Candidates {
    // The VMs of the stack named on the line.
    const std::vector<std::string>& args = cli::CompletionArgs();
    // Without a stack on the line there are no VMs to choose from, and without a valid session the
    // engine is not asked.
    if (args.empty() || !current().SessionValid()) return {};
    api::Client c = client();
    // The three-second limit keeps a slow engine from holding up the shell. A failed listing or an
    // unknown stack simply offers nothing.
    Result<Records> listed = stacksRow->fetch(cmd.Ctx()->WithTimeout(std::chrono::seconds(3)), c);
    if (!listed.Ok()) return {};
    Result<Record> stack = stacksRow->find(*listed, args[0]);
    if (!stack.Ok()) return {};
    return completions(vmsRow, members(*stack), {});
  };
  manage->Bool(&mo->none, "none", "", "it is managed through none of them");
  manage->Run = [mo](cli::Command& cmd, const std::vector<std::string>& args) { return runManage(cmd, args[0], *mo); };

  // A single flag needs no struct, but it still needs storage that lives as long as the command.
  auto headers = std::make_shared<bool>(false);
  cli::Command* detail = monitors.Add("detail ID", "Show what a monitor's last check found, step by step");
  detail->Long =
      "Shows a monitor's last check in full: how long each part of it took, what came\n"
      "back, and when a certificate it was shown runs out. --headers makes the request\n"
      "again now and shows the answer's headers, for a web check.";
  detail->Args = cli::ExactArgs(1);
  detail->ValidArgs = [](cli::Command& cmd, const std::vector<std::string>& args, const std::string& word) {
    return monitorsRow->complete(cmd, args, word);
  };
  detail->Bool(headers.get(), "headers", "", "make the request again now and show the answer's headers");
  detail->Run = [headers](cli::Command& cmd, const std::vector<std::string>& args) {
    return runDetail(cmd, args[0], *headers);
  };

  auto oo = std::make_shared<openOptions>();
  cli::Command* open = stacks.Add("open NAME", "Open a stack's or a VM's management interface in the browser");
  open->Long =
      "Opens the page a stack or a VM serves for managing itself, through the engine -\n"
      "or, with --page, its terminal or its upgrade page. You have to be signed in to\n"
      "the engine in that browser. --print only says the address.";
  open->Args = cli::ExactArgs(1);
  open->ValidArgs = [](cli::Command& cmd, const std::vector<std::string>& args, const std::string& word) {
    if (!args.empty()) return cli::Candidates{};
    return completeTarget(cmd, args, word);
  };
  // The default here repeats the one in openOptions, so the two have to be changed together.
  open->String(&oo->page, "page", "", "management", "management, terminal or upgrade")
      .Choices({"management", "terminal", "upgrade"});
  open->Bool(&oo->print, "print", "", "only say the address");
  open->Run = [oo](cli::Command& cmd, const std::vector<std::string>& args) { return runOpen(cmd, args[0], *oo); };

  cli::Command* describe =
      stacks.Add("describe APPLICATION", "Show what an application in the catalogue is and what it is built with");
  describe->Args = cli::ExactArgs(1);
  describe->Run = [](cli::Command& cmd, const std::vector<std::string>& args) { return runDescribe(cmd, args[0]); };
}

}  // namespace vorn::cmd
