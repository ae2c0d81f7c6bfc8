/*
 * Builds the tree on one root, making the resource groups before the terminal commands that belong
 * under nodes.
 */
#include "cmd/register.hpp"

namespace vorn::cmd {

void attachCommands(cli::Command& root) {
  addAboutCommand(root);
  addAccountCommands(root);
  addApiCommand(root);
  addContextCommands(root);
  addLoginCommands(root);
  addResourceGroups(root);
  addTerminalCommands(root);
  addVersionCommand(root);
}

}  // namespace vorn::cmd
