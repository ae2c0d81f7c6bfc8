#include "cmd/register.hpp"

namespace vorn::cmd {

void attachCommands(cli::Command& root) {
  addAboutCommand(root);
  addAccountCommands(root);
  addApiCommand(root);
  addContextCommands(root);
  addInteractiveCommand(root);
  addEngineInstallCommands(root);
  addLoginCommands(root);
  addResourceGroups(root);
  addVersionCommand(root);
  addUpdateCommand(root);
  addUninstallCommand(root);
}

}  // namespace vorn::cmd
