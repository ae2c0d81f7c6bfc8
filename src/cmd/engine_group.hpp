// The `engine` group, made by whichever file attaches to it first.
#pragma once

#include "cli/command.hpp"

namespace vorn::cmd {

// The root's "engine" sub-command, made (with the group's short help) when
// it is not there yet.
cli::Command& engineGroup(cli::Command& root);

}  // namespace vorn::cmd
