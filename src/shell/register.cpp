#include "shell/register.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "cmd/account.hpp"
#include "cmd/commands.hpp"
#include "cmd/context.hpp"
#include "cmd/create.hpp"
#include "cmd/stacks.hpp"
#include "resource/resource.hpp"

namespace vorn::cmd {

namespace {

// One function that adds commands, and the top-level commands it makes or
// adds to, by name, separated by blanks. A group is made by the first
// function that names it; the later ones add to it. `everyTree`: attached
// whatever the line names (what it adds is on the root itself).
struct registration {
  void (*add)(cli::Command& root);
  std::string_view names;
  bool everyTree = false;
};

constexpr registration kRegistrations[] = {
    {addAboutCommand, "about"},
    // The completion of the root's own flags, which every line has.
    {completeAsFlag, "", true},
    {addAccountCommands, "account"},
    {addApiCommand, "api"},
    {completeContextFlag, "", true},
    {addContextCommands, "context"},
    // The session walks the whole tree: `interactive` is not looked up here.
    {addInteractiveCommand, "", true},
    {addEngineInstallCommands, "engine"},
    {addLoginCommands, "login logout whoami"},
    {[](cli::Command& root) { addResourceGroup(root, vmsRow); }, "vms"},
    {[](cli::Command& root) { addResourceGroup(root, stacksRow); }, "stacks"},
    {[](cli::Command& root) { addResourceGroup(root, imagesRow); }, "images"},
    {[](cli::Command& root) { addResourceGroup(root, networksRow); }, "networks"},
    {[](cli::Command& root) { addResourceGroup(root, nodesRow); }, "nodes"},
    {[](cli::Command& root) { addResourceGroup(root, usersRow); }, "users"},
    {[](cli::Command& root) { addResourceGroup(root, monitorsRow); }, "monitors"},
    {addCreateCommands, "networks images vms"},
    {addStackCommands, "stacks vms"},
    {addMonitorCommands, "monitors"},
    {addStatusCommand, "status"},
    {addEventsCommand, "events"},
    {addMetricsCommand, "metrics"},
    {addAccountAdminCommands, "users passwd settings"},
    {addNodeAdminCommands, "nodes"},
    {addEngineUpdateCommand, "engine"},
    {addEngineAdminCommands, "engine"},
    {addEngineBackupCommands, "engine"},
    {addStackExtras, "stacks monitors"},
    {addSoftwareCommands, "software"},
    {addAuditCommands, "audit"},
    {addUsageCommand, "usage"},
    {addImageCommands, "images"},
    {addTerminalCommands, "nodes"},
    {addVersionCommand, "version"},
    {addUpdateCommand, "update"},
    {addUninstallCommand, "uninstall"},
};

// The other names of top-level commands, each with the command's name.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"vm", "vms"},         {"servers", "vms"},      {"server", "vms"},        {"stack", "stacks"},
    {"systems", "stacks"}, {"system", "stacks"},    {"image", "images"},      {"network", "networks"},
    {"net", "networks"},   {"node", "nodes"},       {"user", "users"},        {"monitor", "monitors"},
    {"mon", "monitors"},   {"accounts", "account"}, {"contexts", "context"},  {"ctx", "context"},
    {"log", "audit"},      {"sw", "software"},      {"packages", "software"},
};

// The top-level commands the registrations make, each with its short help:
// all a tree needs that only lists them (the root's help, the first word
// completed). A test holds them to the whole tree.
constexpr std::pair<std::string_view, std::string_view> kTopLevel[] = {
    {"about", "About this CLI and the engine it is pointed at"},
    {"account", "Act for another account you have been given"},
    {"api", "Make a request to the engine's API directly"},
    {"audit", "Who changed what on the engine"},
    {"context", "The engines this CLI knows, and which one is current"},
    {"engine", "The engine itself: whether it is well, its settings - and building one"},
    {"events", "Watch what is happening on the engine, as it happens"},
    {"images", "Disk images: list, clone, snapshot, back up, remove"},
    {"login", "Sign in to an engine and keep the session"},
    {"logout", "Forget the saved session"},
    {"metrics", "How busy a stack, a VM or the engine has been"},
    {"monitors", "Monitors: the checks made on VMs, and what they last found"},
    {"networks", "Networks: the connections VMs are reached through"},
    {"nodes", "Compute nodes: the machines VMs run on (administrators)"},
    {"passwd", "Change your password"},
    {"settings", "Your own account's settings"},
    {"software", "What is installed in your VMs, and its updates"},
    {"stacks", "Stacks: groups of VMs that make up one application"},
    {"status", "How much you have of everything, and whether it is well"},
    {"uninstall", "Remove vorn from this machine"},
    {"update", "Update this CLI to the version the engine publishes"},
    {"usage", "What your account uses, against its quotas"},
    {"users", "Accounts on this engine"},
    {"version", "Show this CLI's version"},
    {"vms", "Virtual machines: list, start and stop, change, remove"},
    {"whoami", "Show who you are signed in as, and where"},
};

// Calls `f` with each name of a blank-separated list.
template <class F>
void eachName(std::string_view list, F f) {
  while (!list.empty()) {
    const size_t end = std::min(list.find(' '), list.size());
    f(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
}

bool names(const registration& r, std::string_view name) {
  bool found = false;
  eachName(r.names, [&](std::string_view n) { found = found || n == name; });
  return found;
}

// The index of the registration that makes the top-level command `name`, or
// the number of registrations when none does.
size_t maker(std::string_view name) {
  size_t i = 0;
  while (i < std::size(kRegistrations) && !names(kRegistrations[i], name)) ++i;
  return i;
}

// Chooses a registration and, before it, the makers of what it adds to.
void choose(size_t i, bool* chosen) {
  if (chosen[i]) return;
  chosen[i] = true;
  eachName(kRegistrations[i].names, [&](std::string_view n) { choose(maker(n), chosen); });
}

}  // namespace

void attachCommands(cli::Command& root) {
  for (const registration& r : kRegistrations) r.add(root);
}

bool attachCommandsFor(cli::Command& root, std::string_view name) {
  for (const auto& [alias, command] : kAliases) {
    if (alias == name) name = command;
  }
  constexpr size_t n = std::size(kRegistrations);
  if (name.empty() || maker(name) == n) return false;
  bool chosen[n] = {};
  for (size_t i = 0; i < n; ++i) {
    if (kRegistrations[i].everyTree || names(kRegistrations[i], name)) choose(i, chosen);
  }
  for (size_t i = 0; i < n; ++i) {
    if (chosen[i]) kRegistrations[i].add(root);
  }
  return true;
}

void attachTopLevel(cli::Command& root) {
  for (const registration& r : kRegistrations) {
    if (r.everyTree) r.add(root);
  }
  for (const auto& [name, shortHelp] : kTopLevel) {
    if (!root.Find(std::string(name))) root.Add(std::string(name), std::string(shortHelp));
  }
}

}  // namespace vorn::cmd
