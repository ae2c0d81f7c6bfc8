// Acting for another account.
#pragma once

#include "cli/command.hpp"

namespace vorn::cmd {

// The root's --as completes the accounts one may act for (set apart from the
// account group: every line has the root's flags).
void completeAsFlag(cli::Command& root);

}  // namespace vorn::cmd
