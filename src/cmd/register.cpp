#include "cmd/register.hpp"

namespace vorn::cmd {

void attachCommands(cli::Command& root) {
  addAboutCommand(root);
  addAccountCommands(root);
  addApiCommand(root);
  addContextCommands(root);
  addLoginCommands(root);
  addResourceGroups(root);
  addAccountAdminCommands(root);
  addNodeAdminCommands(root);
  addEngineUpdateCommand(root);
  addEngineAdminCommands(root);
  addEngineBackupCommands(root);
  addVersionCommand(root);
}

}  // namespace vorn::cmd
