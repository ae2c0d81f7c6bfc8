// Every command that hangs in the tree, attached in one place and order.
#pragma once

#include "cli/command.hpp"

namespace vorn::cmd {

// Attaches every command below the root, in the order they are made.
void attachCommands(cli::Command& root);

}  // namespace vorn::cmd
