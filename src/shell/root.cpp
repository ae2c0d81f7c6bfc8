#include "shell/root.hpp"

#include <cstdlib>
#include <memory>
#include <optional>

#include "config/config.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "platform/signals.hpp"
#include "resource/session.hpp"
#include "shell/environment.hpp"
#include "shell/manual.hpp"
#include "shell/register.hpp"
#include "ui/console.hpp"
#include "ui/jq_output.hpp"
#include "ui/settings.hpp"

namespace vorn::cmd {

namespace {

const char* kRootLong =
    "vorn manages a Vorn engine from the terminal. It talks to the same API as the\n"
    "engine's web UI, as the account you signed in with, and can do what that\n"
    "account may.\n"
    "\n"
    "Start with 'vorn login --url' and the engine's address. After that each kind of\n"
    "thing the engine keeps has its own group of commands ('vorn vms ls',\n"
    "'vorn images get NAME', 'vorn networks activate NAME'), and anything can be\n"
    "named by its name, its id or the start of its id.\n"
    "\n"
    "Commands that remove or interrupt something ask first; -y answers yes and is\n"
    "needed where there is no terminal to ask at. -o json on any listing gives the\n"
    "records as the engine gives them.\n"
    "\n"
    "At a terminal, tables fit its width: ids show their shortest unique start, and\n"
    "the widest text is cut, each cut cell ending in \"\u2026\". --wide shows tables\n"
    "whole, --no-headers leaves out their head line, and --jq runs a jq expression\n"
    "over a command's JSON and prints each result on a line of its own:\n"
    "\n"
    "  vorn vms ls --wide\n"
    "  vorn vms ls --no-headers\n"
    "  vorn vms ls --jq '.[] | select(.status==\"running\") | .name'\n"
    "\n"
    "'vorn help environment' lists the environment variables it reads.";

// The --jq of the command running now, from its pre-run check to its end.
std::optional<JqOutput> gJq;

// Why --jq cannot go with a command, when it cannot: the command writes no
// JSON once, but a stream, CSV, a terminal session or a file.
std::string jqRefusal(cli::Command& cmd) {
  const std::string path = cmd.CommandPath();
  if (path == "vorn events") return "it streams events as they happen";
  if (cmd.LookupFlag("csv") && cmd.Changed("csv")) return "--csv writes CSV";
  if (cmd.Parent() && cmd.Parent()->Name() == "nodes" && (cmd.Name() == "ssh" || cmd.Name() == "console")) {
    return "it opens a terminal";
  }
  if (path == "vorn interactive" || (!cmd.Parent() && globals().interactive)) return "it starts an interactive session";
  if (path == "vorn images download") return "it writes a file";
  return "";
}

// --jq: the expression compiled before anything is asked of the engine, and
// the command's output kept from here on.
Error startJq(cli::Command& cmd) {
  TerminalOptions& t = terminalOptions();
  if (t.jq.empty()) return {};
  if (std::string why = jqRefusal(cmd); !why.empty()) {
    return Error::Format("--jq cannot be used with '{}': {}", cmd.CommandPath(), why);
  }
  VORN_ASSIGN(JqOutput jq, JqOutput::Compile(t.jq));
  t.output = "json";
  gJq.emplace(std::move(jq));
  gJq->Keep();
  return {};
}

Error finishJq(cli::Command&, Error err) {
  if (!gJq) return err;
  Error done = gJq->Finish(std::move(err));
  gJq.reset();
  return done;
}

// The check that runs before every command.
Error preRun(cli::Command& cmd, const std::vector<std::string>&) {
  GlobalOptions& g = globals();
  VORN_TRY(applyEnvironment(g.debug));
  config::Config& cur = current();
  std::string name = g.context;
  if (name.empty()) {
    if (const char* env = std::getenv("VORN_CONTEXT"); env && *env) name = env;
  }
  Result<config::Config> loaded = config::Load(name);
  if (!loaded.Ok()) {
    cur = config::Config{};  // no context is loaded now
    return loaded.Err();
  }
  cur = loaded.Take();
  if (const char* env = std::getenv("VORN_URL"); env && *env) {
    VORN_TRY(CheckAddress(env));
    cur.URL = config::NormalizeURL(env);
  }
  if (!g.url.empty()) {
    VORN_TRY(CheckAddress(g.url));
    cur.URL = config::NormalizeURL(g.url);
  }
  if (g.insecure) ::setenv("VORN_INSECURE", "1", 1);
  api::TrustCertificate(cur.Certificate, cur.Name().empty() ? "default" : cur.Name());
  if (const std::string& o = terminalOptions().output; o != "table" && o != "json") {
    return Error::Format("-o is table or json, not {}", Quote(o));
  }
  return startJq(cmd);
}

// How a command line begins, as the parse reads it: the first word that is
// neither a flag of the root nor the value such a flag takes (the command it
// names), whether "--help" or "-h" came before it as a flag, and whether a
// "--" ended the walk first.
struct LineStart {
  std::string word;
  bool help = false;
  bool dashes = false;
};

LineStart readLineStart(const cli::Command& root, const std::vector<std::string>& args) {
  LineStart start;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      start.dashes = true;
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      start.word = a;
      break;
    }
    if (a == "--help" || a == "-h") start.help = true;
    if (a.find('=') != std::string::npos) continue;
    const cli::Flag* f =
        a.rfind("--", 0) == 0 ? root.LookupFlag(a.substr(2)) : root.LookupShorthand(a.substr(a.size() - 1));
    if (f && f->TakesValue()) ++i;
  }
  return start;
}

// Whether the line needs no more of the tree than its top-level entries: the
// root's help, or completing the first word after the root's flags.
bool needsTopLevelOnly(const cli::Command& root, const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "__complete") {
    const std::vector<std::string> before(args.begin() + 1, args.end() - (args.size() > 1 ? 1 : 0));
    const LineStart start = readLineStart(root, before);
    return start.word.empty() && !start.dashes;
  }
  const LineStart start = readLineStart(root, args);
  return start.word.empty() && !start.dashes && start.help;
}

std::unique_ptr<cli::Command> newRoot() {
  auto root = std::make_unique<cli::Command>("vorn", "Manage a Vorn engine from the terminal");
  root->Long = kRootLong;
  root->Args = cli::NoArgs();
  GlobalOptions& g = globals();
  TerminalOptions& t = terminalOptions();
  auto persistent = [](cli::Flag& f) { f.persistent = true; };
  persistent(root->String(&g.url, "url", "", "",
                          "the engine's address, for this command (overrides VORN_URL and the context's)"));
  persistent(
      root->String(&g.context, "context", "", "",
                   "which saved engine to use (overrides VORN_CONTEXT and the current one; see 'vorn context')"));
  cli::Flag& output = root->String(&t.output, "output", "o", "table", "output format: table|json");
  persistent(output);
  output.complete = [](cli::Command&, const std::string&) {
    return cli::Candidates{"table\tcolumns for people", "json\tthe records as the engine gives them"};
  };
  persistent(
      root->Bool(&g.insecure, "insecure", "", "do not check the engine's TLS certificate (same as VORN_INSECURE=1)"));
  persistent(root->Bool(&t.plain, "plain", "",
                        "plain output: no colour, bold or rules (implied when not writing to a terminal)"));
  persistent(root->String(&g.as, "as", "", "",
                          "act for this account instead of your own, for this command (see 'vorn account')"));
  persistent(root->Bool(&t.yes, "yes", "y", "answer yes to any question a command would ask"));
  persistent(root->Bool(&t.wide, "wide", "", "tables at their full width, never cut to fit the terminal"));
  persistent(root->Bool(&t.noHeaders, "no-headers", "", "tables without their head line"));
  persistent(root->String(&t.jq, "jq", "", "",
                          "print what this jq expression makes of the command's JSON, a result to a line "
                          "(implies -o json)"));
  static bool showVersion = false;
  root->Bool(&showVersion, "version", "", "show this CLI's version (as 'vorn version')");
  persistent(root->Bool(&g.debug, "debug", "",
                        "show every request on standard error, secrets masked (VORN_DEBUG=api: with headers and "
                        "bodies)"));
  // Completion asks the engine the line being completed points at.
  for (const char* name : {"url", "context", "as", "insecure"}) root->LookupFlag(name)->lineOption = true;
  root->CompletionPreRun = [](cli::Command& cmd) { (void)preRun(cmd, {}); };
  root->PersistentPreRun = preRun;
  root->PersistentPostRun = finishJq;
  root->Run = [](cli::Command& self, const std::vector<std::string>&) -> Error {
    if (showVersion) {
      cli::Command* version = self.Find("version");
      if (version && version->Run) return version->Run(*version, {});
    }
    if (globals().interactive && !inSession() && startInteractive) return startInteractive(self);
    out(self.Help());
    return {};
  };
  return root;
}

}  // namespace

std::function<Error(cli::Command& root)> startInteractive;

namespace {

// What the whole tree has beyond the commands attachCommands makes.
void finishTree(cli::Command& root) {
  cli::AddStandardCommands(root);
  addManualCommand(root);
  addEnvironmentHelp(root);
}

}  // namespace

std::unique_ptr<cli::Command> buildTree() {
  auto r = newRoot();
  attachCommands(*r);
  finishTree(*r);
  return r;
}

std::unique_ptr<cli::Command> buildTreeFor(const std::vector<std::string>& args) {
  auto r = newRoot();
  if (needsTopLevelOnly(*r, args)) {
    attachTopLevel(*r);
    finishTree(*r);
  } else if (!attachCommandsFor(*r, readLineStart(*r, args).word)) {
    attachCommands(*r);
    finishTree(*r);
  }
  return r;
}

cli::Command& rootCommand() {
  static std::unique_ptr<cli::Command> root = buildTree();
  setRunningTree(root.get());
  return *root;
}

Error Execute(int argc, char** argv) {
  ContextPtr ctx = Context::Background()->WithCancel();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Kept to the end and never taken apart: what runs may hold on to it, and
  // the end of the process lets go of it at once.
  static cli::Command& root = *buildTreeFor(args).release();
  setRunningTree(&root);
  platform::PrepareProcess();
  // Ctrl-C, SIGTERM and SIGHUP end the command, which lets go of what it
  // holds; a request to end that comes again finds it not ending, and ends
  // the program at once.
  platform::InterruptWatcher watcher([ctx] {
    if (ctx->Done() && platform::TerminationSignal()) platform::ExitAfterTermination();
    ctx->Cancel();
  });
  trace::SetNotices(stderrIsTTY());
  return cli::Execute(root, args, ctx);
}

}  // namespace vorn::cmd
