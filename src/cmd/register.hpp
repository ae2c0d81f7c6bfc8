// Every command that hangs in the tree, attached in one place and order.
#pragma once

#include "cli/command.hpp"

namespace vorn::cmd {

// Attaches every command below the root, in the order they are made.
void attachCommands(cli::Command& root);

// One function per concern; each adds its commands to the root or to a group.
void addAboutCommand(cli::Command& root);
// The `account` group: acting for another account.
void addAccountCommands(cli::Command& root);
void addApiCommand(cli::Command& root);
// The `context` group: the saved engines.
void addContextCommands(cli::Command& root);
// login, logout, whoami.
void addLoginCommands(cli::Command& root);
void addVersionCommand(cli::Command& root);
// The seven resource groups: vms, stacks, images, networks, nodes, users, monitors.
void addResourceGroups(cli::Command& root);
// nodes ssh and nodes console: terminals on nodes.
void addTerminalCommands(cli::Command& root);

}  // namespace vorn::cmd
