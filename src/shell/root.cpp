#include "shell/root.hpp"

#include <cstdlib>
#include <memory>

#include "config/config.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "platform/signals.hpp"
#include "resource/session.hpp"
#include "shell/environment.hpp"
#include "shell/register.hpp"
#include "ui/console.hpp"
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
    "'vorn help environment' lists the environment variables it reads.";

// The check that runs before every command.
Error preRun(cli::Command&, const std::vector<std::string>&) {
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
  return {};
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
  persistent(root->Bool(&g.debug, "debug", "",
                        "show every request on standard error, secrets masked (VORN_DEBUG=api: with headers and "
                        "bodies)"));
  root->PersistentPreRun = preRun;
  root->Run = [](cli::Command& self, const std::vector<std::string>&) -> Error {
    if (globals().interactive && !inSession() && startInteractive) return startInteractive(self);
    out(self.Help());
    return {};
  };
  return root;
}

}  // namespace

std::function<Error(cli::Command& root)> startInteractive;

std::unique_ptr<cli::Command> buildTree() {
  auto r = newRoot();
  attachCommands(*r);
  cli::AddStandardCommands(*r);
  addEnvironmentHelp(*r);
  return r;
}

cli::Command& rootCommand() {
  static std::unique_ptr<cli::Command> root = buildTree();
  setRunningTree(root.get());
  return *root;
}

Error Execute(int argc, char** argv) {
  ContextPtr ctx = Context::Background()->WithCancel();
  cli::Command& root = rootCommand();
  std::vector<std::string> args(argv + 1, argv + argc);
  platform::InterruptWatcher watcher([ctx] { ctx->Cancel(); });
  trace::SetNotices(stderrIsTTY());
  return cli::Execute(root, args, ctx);
}

}  // namespace vorn::cmd
