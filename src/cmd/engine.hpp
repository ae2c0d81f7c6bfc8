// The `engine` group: the engine itself, its health and settings, and
// building one. Each concern attaches its commands to the one group.
#pragma once

#include "cli/command.hpp"

namespace vorn::cmd {

// The `engine` group below the root, made on first use.
cli::Command& engineGroup(cli::Command& root);

}  // namespace vorn::cmd
