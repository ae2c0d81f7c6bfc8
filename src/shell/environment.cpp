/*
 * Sets the trace level and the time limit of an exchange from the environment, and adds a page
 * about the variables to the help command. applyEnvironment writes settings that hold for the
 * whole program, so each call replaces what the one before it set. addEnvironmentHelp wraps the
 * help command's run and completion functions and passes on every request that is not about its
 * own topic.
 */
#include "shell/environment.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "api/client.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "ui/console.hpp"

namespace vorn::cmd {

// Printed as it stands. The 120s named under VORN_TIMEOUT is set in applyEnvironment, so the two
// must change together.
const char* const kEnvironmentHelp =
    "Environment variables vorn reads\n"
    "\n"
    "The engine and the session:\n"
    "  VORN_URL                the engine's address for this run, below --url\n"
    "  VORN_CONTEXT            the saved engine to use when --context is not given\n"
    "  VORN_CONFIG_DIR         the settings directory (contexts, history) instead of\n"
    "                          the platform's configuration directory plus \"vorn\"\n"
    "  VORN_INSECURE           exactly 1: do not check the engine's TLS certificate\n"
    "                          (--insecure sets it)\n"
    "  VORN_TIMEOUT            how long one exchange with the engine may take, retries\n"
    "                          included: a duration such as 30s or 5m (default 120s)\n"
    "  VORN_DEBUG              1: every request on standard error, with its status, time\n"
    "                          and size (the same as --debug); api: also the headers and\n"
    "                          bodies. Secrets are masked.\n"
    "\n"
    "Secrets, for scripts (nothing is asked when they are set):\n"
    "  VORN_USER, VORN_PASSWORD, VORN_TOTP\n"
    "                          sign in without questions\n"
    "  VORN_NEW_PASSWORD       a new password where there is no one to ask\n"
    "  VORN_BACKUP_PASSPHRASE  the passphrase of the engine's backups\n"
    "  VORN_REGISTRY_PASSWORD  the registry password for linking the engine\n"
    "\n"
    "Releases:\n"
    "  VORN_DOWNLOADS          where published releases are found\n"
    "  VORN_CLI_BASE_URL       where 'vorn update' finds builds of the CLI\n"
    "\n"
    "The system's own:\n"
    "  NO_COLOR                any value: plain output, no colour\n"
    "  COLUMNS                 the output's width when the terminal does not say\n"
    "  XDG_CONFIG_HOME, HOME   where the settings directory is, without VORN_CONFIG_DIR\n"
    "  https_proxy, http_proxy, all_proxy, no_proxy (also in capitals)\n"
    "                          the proxy for connections to the engine and downloads\n"
    "  PATH                    where ssh, sh and the browser opener are found\n"
    "  LC_ALL, LC_CTYPE, LANG  the interactive session's character set (UTF-8 when\n"
    "                          they name none)\n"
    "  TERM                    the terminal's kind, for the interactive session's\n"
    "                          line editor\n";

Error applyEnvironment(bool debug) {
  const char* level = std::getenv("VORN_DEBUG");
  trace::Level l = trace::FromEnvironment(level ? level : "");
  // The switch raises the level from Off alone; a level already chosen by VORN_DEBUG, such as the
  // one for api, is not lowered to Requests.
  if (debug && l == trace::Level::Off) l = trace::Level::Requests;
  trace::SetLevel(l);

  const char* limit = std::getenv("VORN_TIMEOUT");
  // Unset and empty count the same. The default is set explicitly, so a limit from an earlier call
  // does not stay in force.
  if (!limit || !*limit) {
    api::SetDefaultTimeout(std::chrono::seconds(120));
    return {};
  }
  Result<cli::Duration> d = cli::ParseDuration(limit);
  // Zero and negative durations are refused as well. The earlier limit then stays, but the trace
  // level above has already been applied.
  if (!d.Ok() || d->count() <= 0) {
    return Error::Format("VORN_TIMEOUT is a duration such as 30s or 5m, not {}", Quote(limit));
  }
  // Rounding up keeps a positive limit of less than a millisecond from turning into zero.
  api::SetDefaultTimeout(std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(*d)));
  return {};
}

// The help command must already be in the tree, otherwise nothing happens. A second call would
// wrap it again and offer the topic twice.
void addEnvironmentHelp(cli::Command& root) {
  cli::Command* help = root.Find("help");
  if (!help) return;
  // Copied before Run is replaced, so the wrapper calls the earlier function and not itself.
  auto run = help->Run;
  help->Run = [run](cli::Command& self, const std::vector<std::string>& args) -> Error {
    // Exactly one argument: "help environment x" goes to the earlier function.
    if (args.size() == 1 && args[0] == "environment") {
      out(kEnvironmentHelp);
      return {};
    }
    return run(self, args);
  };
  auto complete = help->ValidArgs;
  help->ValidArgs = [complete](cli::Command& self, const std::vector<std::string>& args,
                               const std::string& toComplete) {
    // The command may have had no completion function, and calling an empty std::function throws.
    cli::Candidates out = complete ? complete(self, args, toComplete) : cli::Candidates{};
    // Offered for the first argument alone. The text after the tab is a description, which
    // completionValues cuts off.
    if (args.empty() && StartsWith("environment", toComplete)) {
      out.push_back("environment\tthe environment variables vorn reads");
    }
    return out;
  };
}

}  // namespace vorn::cmd
