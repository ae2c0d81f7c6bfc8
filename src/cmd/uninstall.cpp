/*
 * Removes the settings files first and the running program last, so a failure over the settings
 * leaves a program that can be run again. addUninstallCommand binds the flag to runUninstall,
 * which asks for confirmation, has removeSettings delete a fixed list of names plus matching
 * temporary files, and then deletes the executable. Where the platform does not let a running
 * program be removed, or permission is refused, it tells the user what is left to do by hand.
 */
#include "cmd/uninstall.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "cmd/commands.hpp"
#include "cmd/remote.hpp"
#include "config/config.hpp"
#include "platform/selfpath.hpp"
#include "ui/console.hpp"
#include "ui/prompt.hpp"

namespace vorn::cmd {

namespace {

const char* kUninstallLong =
    "Removes the vorn program, and its settings with it: the engines it knows, the\n"
    "sessions signed in to them, and the history of its sessions. Asks first; -y\n"
    "answers yes. --keep-settings removes only the program, for installing it again\n"
    "later as it was.\n"
    "\n"
    "A session ends on the engine when it runs out; removing vorn does not end it\n"
    "there sooner. If a session may have been copied somewhere, change the password.\n"
    "\n"
    "A program in a system folder such as /usr/local/bin needs the rights to remove\n"
    "it: the settings are removed, and vorn says what to run with sudo. On Windows a\n"
    "running program cannot delete itself, so there vorn says which file to delete.";

struct uninstallOptions {
  bool keepSettings = false;
};

// True for the name a save's temporary file gets: `file` + ".tmp-" and the
// six letters or digits of the system's unique naming.
bool tempOf(const std::string& name, const std::string& file) {
  const std::string prefix = file + ".tmp-";
  // The exact length is tested first: for config.json a match is 22 characters, 16 of prefix and 6
  // of suffix, as in config.json.tmp-a1B2c3. A longer or shorter tail belongs to something else
  // and is left alone.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c); });
}

// The temporary files of `file`'s saves in `dir` (regular files only), in name order.
std::vector<std::string> tempsOf(const std::string& dir, const std::string& file) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec given, a directory that is missing or cannot be opened yields an empty range instead
  // of an exception, so the caller simply gets no names.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (tempOf(name, file) && entry.is_regular_file(ec) && !entry.is_symlink(ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Error runUninstall(cli::Command&, const uninstallOptions& o) {
  VORN_ASSIGN(std::string program, platform::SelfPath());
  const std::string dir = config::Dir();
  // An empty dir means no settings directory is known; skipping it keeps removeSettings from
  // building paths such as /config.json at the root.
  const bool settings = !o.keepSettings && !dir.empty();
  std::string what = program;
  if (settings) what += " and its settings in " + dir;
  VORN_TRY(confirm("Remove " + what + "?"));

  if (settings) {
    removedSettings r = removeSettings(dir);
    for (const auto& p : r.removed) errOut("Removed " + p + "\n");
    if (r.err) return Error::Wrapf(r.err, "removing the settings: ");
  }
  const std::string old = program + ".old";
  (void)platform::RemoveFile(old);

  if (!platform::kRunningProgramRemovable) {
    errOut(fmt::format("Windows will not let a running program delete itself - delete {} to finish.\n", program));
    return {};
  }
  if (Error e = platform::RemoveFile(program)) {
    if (!platform::IsPermission(e)) return e;
    std::string files = shq(program);
    if (std::error_code ec; std::filesystem::exists(std::filesystem::symlink_status(old, ec))) files += " " + shq(old);
    return Error::Wrap(fmt::format("may not remove {} - remove it with: sudo rm -f -- {}", program, files), e);
  }
  errOut("Removed " + program + "\n");
  return {};
}

}  // namespace

removedSettings removeSettings(const std::string& dir) {
  removedSettings r;
  // config.json.tmp lacks the dash and suffix that tempOf wants, so it is listed by name.
  std::vector<std::string> names = {"config.json", "config.json.tmp"};
  for (auto& t : tempsOf(dir, "config.json")) names.push_back(std::move(t));
  names.push_back("history");
  for (auto& t : tempsOf(dir, "history")) names.push_back(std::move(t));
  names.push_back("config.json.lock");

  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    if (Error e = platform::RemoveFile(path)) {
      // A file that is not there is no failure and is not reported, so a second run after a
      // partial one picks up where it stopped.
      if (platform::IsNotExist(e)) continue;
      r.err = e;
      return r;
    }
    r.removed.push_back(path);
  }
  // Only a directory itself, never a link to one; only when it is empty.
  std::error_code ec;
  // remove fails on a directory that still holds something, and that failure goes into ec, not
  // r.err: a foreign file keeps the directory without making the uninstall fail.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec)) && std::filesystem::remove(dir, ec)) {
    r.removed.push_back(dir);
  }
  return r;
}

void addUninstallCommand(cli::Command& root) {
  auto o = std::make_shared<uninstallOptions>();
  cli::Command* c = root.Add("uninstall", "Remove vorn from this machine");
  c->Long = kUninstallLong;
  c->Args = cli::NoArgs();
  c->Bool(&o->keepSettings, "keep-settings", "", "remove only the program");
  c->Run = [o](cli::Command& cmd, const std::vector<std::string>&) { return runUninstall(cmd, *o); };
}

}  // namespace vorn::cmd
