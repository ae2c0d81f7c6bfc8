// The interactive session: command lines read with a line editor and run
// through the command tree one at a time, each with its own Ctrl-C.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "config/config.hpp"
#include "core/error.hpp"

namespace vorn::cmd {

// The words of a line, split as a shell would with blanks, double and single
// quotes and backslashes; "a quote is not closed" for an open quote.
Result<std::vector<std::string>> splitArgs(std::string_view line);

// "vorn[name](account)> " for the loaded context; "vorn> " when none is.
std::string sessionPrompt(const config::Config& loaded);

// The global options given when the session started; every line starts
// from them.
struct sessionFlags {
  std::string url;
  std::string context;
  std::string output;
  std::string as;
  bool plain = false;
  bool wide = false;
  bool noHeaders = false;
  bool debug = false;
};

// What a running session keeps between lines.
struct session {
  cli::Command* root = nullptr;
  sessionFlags flags;
  bool insecure = false;  // VORN_INSECURE as it was when the session started
  std::string insecureValue;
};

// Every flag of `cmd` and all below it back to its default.
void resetFlags(cli::Command& cmd);
// Gives `cmd` and all below it the context `ctx`.
void setContext(cli::Command& cmd, const ContextPtr& ctx);
// Flags reset, the session's options and VORN_INSECURE put back.
void restoreSession(const session& s);

// How one run of the tree ended.
struct runOutcome {
  bool interrupted = false;
  Error err;
};
// Runs the tree under `root` once over `words` under a context of its own:
// the first Ctrl-C cancels it, a second one ends the program with status 130.
runOutcome executeInterruptible(cli::Command& root, const std::vector<std::string>& words);

// Runs one line's words; false when the session is to end.
bool dispatch(session& s, const std::vector<std::string>& words);

// The session itself, started by `cmd` (the root for -i, or `interactive`).
Error runInteractive(cli::Command& cmd);

}  // namespace vorn::cmd
