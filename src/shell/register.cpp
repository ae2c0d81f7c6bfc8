#include "shell/register.hpp"

#include "cmd/commands.hpp"
#include "cmd/create.hpp"
#include "cmd/stacks.hpp"
#include "resource/resource.hpp"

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
  addCreateCommands(root);
  addStackCommands(root);
  addMonitorCommands(root);
  addStatusCommand(root);
  addEventsCommand(root);
  addMetricsCommand(root);
  addAccountAdminCommands(root);
  addNodeAdminCommands(root);
  addEngineUpdateCommand(root);
  addEngineAdminCommands(root);
  addEngineBackupCommands(root);
  addStackExtras(root);
  addSoftwareCommands(root);
  addAuditCommands(root);
  addUsageCommand(root);
  addImageCommands(root);
  addTerminalCommands(root);
  addVersionCommand(root);
  addUpdateCommand(root);
  addUninstallCommand(root);
}

}  // namespace vorn::cmd
