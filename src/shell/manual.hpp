// The manual pages, written from the command tree by a hidden command that
// the build runs.
#pragma once

#include "cli/command.hpp"

namespace vorn::cmd {

// Adds "__manpages DIR": writes one page per command (vorn.1, vorn-vms-ls.1, ...) into DIR.
void addManualCommand(cli::Command& root);

}  // namespace vorn::cmd
