// How this run talks to the terminal, as the global options set it: the
// output format, plain output, questions answered yes, and the context of the
// command running now (so that a question or a wait ends when it is cancelled).
#pragma once

#include <string>

#include "cli/command.hpp"
#include "core/context.hpp"

namespace vorn::cmd {

struct TerminalOptions {
  std::string output = "table";  // -o: table or json
  bool plain = false;            // --plain
  bool yes = false;              // -y
  bool wide = false;             // --wide: tables never cut to the terminal's width
  bool noHeaders = false;        // --no-headers: tables without their head line
  std::string jq;                // --jq: the expression the JSON output goes through
};

// The terminal options of this run (or of this interactive line).
TerminalOptions& terminalOptions();
// True when `-o json` was asked for.
bool jsonOutput();

// The command tree whose running command's context runningContext gives.
void setRunningTree(const cli::Command* root);
// The context of the command running now (the background before any has run).
ContextPtr runningContext();

}  // namespace vorn::cmd
