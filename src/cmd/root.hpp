// The root command, the pre-run check, the engine client of a command and
// the entry point's run of the tree.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/client.hpp"
#include "cli/command.hpp"
#include "core/error.hpp"

namespace vorn::cmd {

// The whole command tree, built on first use.
cli::Command& rootCommand();
// Builds a new, complete command tree.
std::unique_ptr<cli::Command> buildTree();

// Runs the tree once over the process's arguments under a context that an
// interrupt cancels. Returns the command's error.
Error Execute(int argc, char** argv);

// The engine API client for the current context (--as taken into account).
api::Client client();

// The top-level group with this name; a missing group is a defect of the
// build and stops the program at once.
cli::Command& findCommand(cli::Command& root, const std::string& name);

// Started by the root's own action for -i (set by the interactive session).
extern std::function<Error(cli::Command& root)> startInteractive;

}  // namespace vorn::cmd
