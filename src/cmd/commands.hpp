// Layer cmd (src/cmd/): the commands, one file per concern. A command file may
// use resource, ui and everything below; it never reaches the shell.
//
// The commands by concern: one function each adds a concern's commands to
// the root or to a group; the shell calls them all, in one place and order.
#pragma once

#include "cli/command.hpp"

namespace vorn::cmd {

// One function per concern; each adds its commands to the root or to a group.
void addAboutCommand(cli::Command& root);
// The `account` group: acting for another account.
void addAccountCommands(cli::Command& root);
void addApiCommand(cli::Command& root);
// The images group's transfers (upload, download, fetch, convert, backups,
// restore) and its change of size and pool.
void addImageCommands(cli::Command& root);
// The `context` group: the saved engines.
void addContextCommands(cli::Command& root);
// -i and the `interactive` command: the session of commands typed in a loop.
void addInteractiveCommand(cli::Command& root);
// `engine install` and `engine uninstall`, first in the `engine` group.
void addEngineInstallCommands(cli::Command& root);
// login, logout, whoami.
void addLoginCommands(cli::Command& root);
void addVersionCommand(cli::Command& root);
// status, events and metrics: seeing how the engine and its VMs are.
void addStatusCommand(cli::Command& root);
void addEventsCommand(cli::Command& root);
void addMetricsCommand(cli::Command& root);
// monitors add, services, events, uptime (after the monitors group exists).
void addMonitorCommands(cli::Command& root);
// The `software` group: installed software and its updates.
void addSoftwareCommands(cli::Command& root);
// `audit` and `audit clear`.
void addAuditCommands(cli::Command& root);
// `usage`: what an account uses against its quotas.
void addUsageCommand(cli::Command& root);
// stacks snapshot, unsnap, fetch, manage, open, describe and monitors detail.
void addStackExtras(cli::Command& root);
// `update`: this program replaced by another build.
void addUpdateCommand(cli::Command& root);
// `uninstall`: this program and its settings taken off the machine.
void addUninstallCommand(cli::Command& root);
// users create/passwd and the users guard, root passwd and settings.
void addAccountAdminCommands(cli::Command& root);
// nodes stats and identities.
void addNodeAdminCommands(cli::Command& root);
// engine update.
void addEngineUpdateCommand(cli::Command& root);
// engine status, settings, setup, show, set, link-status, link, unlink.
void addEngineAdminCommands(cli::Command& root);
// engine backups and its sub-commands.
void addEngineBackupCommands(cli::Command& root);
// nodes ssh and nodes console: terminals on nodes.
void addTerminalCommands(cli::Command& root);

}  // namespace vorn::cmd
