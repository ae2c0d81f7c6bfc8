#include "cmd/register.hpp"

namespace vorn::cmd {

void attachCommands(cli::Command& root) {
  addAboutCommand(root);
  addAccountCommands(root);
  addApiCommand(root);
  addContextCommands(root);
  addLoginCommands(root);
  addResourceGroups(root);
  addStackExtras(root);
  addSoftwareCommands(root);
  addAuditCommands(root);
  addUsageCommand(root);
  addVersionCommand(root);
}

}  // namespace vorn::cmd
