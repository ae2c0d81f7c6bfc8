// Every command that hangs in the tree, attached in one place and order.
#pragma once

#include <string_view>

#include "cli/command.hpp"

namespace vorn::cmd {

// Attaches every command below the root, in the order they are made.
void attachCommands(cli::Command& root);

// Attaches what the top-level command `name` (its name or an alias) needs:
// the commands made for it, in the same order, and the groups they add to,
// besides what every tree has. Returns false, attaching nothing, when `name`
// is not a command made here; the caller then builds the whole tree.
bool attachCommandsFor(cli::Command& root, std::string_view name);

// Attaches what every tree has and, for each other top-level command, only
// its name and short help: enough for the root's help and for completing the
// first word, never to run one of them.
void attachTopLevel(cli::Command& root);

}  // namespace vorn::cmd
