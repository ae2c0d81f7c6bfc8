// Layer shell (src/shell/): the top - the root command, the registration of
// every group, the interactive session and Tab completion. It may use every
// layer; nothing uses it but the entry point.
//
// The root command with the global options and the check that runs before
// every command, and the entry point's run of the whole tree.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "core/error.hpp"

namespace vorn::cmd {

// The whole command tree, built on first use.
cli::Command& rootCommand();
// Builds a new, complete command tree.
std::unique_ptr<cli::Command> buildTree();
// Builds the tree a command line (without the program's name) needs: the
// root with the branch of the top-level command it names; the root with its
// top-level entries alone for the root's help and for completing the first
// word; or the whole tree when the line names no command, or one that walks
// the tree (help, completion, the interactive session, the manual pages) or
// a word that is not a command.
std::unique_ptr<cli::Command> buildTreeFor(const std::vector<std::string>& args);

// Runs the tree once over the process's arguments under a context that an
// interrupt cancels. Returns the command's error.
Error Execute(int argc, char** argv);

// Started by the root's own action for -i (set by the interactive session).
extern std::function<Error(cli::Command& root)> startInteractive;

}  // namespace vorn::cmd
