/*
 * Registers a hidden command that renders the command tree it hangs in as manual pages and writes
 * each one to the given directory. The fixed texts here, and the environment help less its
 * heading, go along as extra sections for the root page. The first page that cannot be written
 * ends the run; pages written before it stay.
 */
#include "shell/manual.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "cli/manpages.hpp"
#include "cmd/build_info.hpp"
#include "shell/environment.hpp"

namespace vorn::cmd {

namespace {

const char* kFiles =
    "The settings directory is $VORN_CONFIG_DIR when set, else $XDG_CONFIG_HOME/vorn,\n"
    "else ~/.config/vorn. It holds:\n"
    "\n"
    "config.json\tthe saved contexts (one per engine: its address, the account, the session and a trusted "
    "certificate); only its owner may read it\n"
    "config.json.lock\ttaken while the contexts file is written, so that two runs do not mix their changes\n"
    "history\tthe lines typed in the interactive session (vorn -i)";

const char* kExitStatus =
    "0\tthe command did what it was asked\n"
    "1\tthe command failed; the reason is on standard error after \"error:\"\n"
    "130\ta second Ctrl-C ended a command of the interactive session at once";

}  // namespace

void addManualCommand(cli::Command& root) {
  cli::Command* c = root.Add("__manpages DIR", "Write the manual pages into DIR");
  c->Hidden = true;
  c->Args = cli::ExactArgs(1);
  c->Run = [](cli::Command& self, const std::vector<std::string>& args) -> Error {
    cli::ManInfo info;
    info.version = std::string("vorn ") + buildVersion;
    info.date = std::string(buildTime).substr(0, 10);
    // The page of 'vorn help environment', less its title.
    std::string environment = kEnvironmentHelp;
    environment.erase(0, environment.find("\n\n") + 2);
    info.rootExtras = {{"Environment", environment}, {"Files", kFiles}, {"Exit status", kExitStatus}};
    // "__manpages" is not among the registered names, so buildTreeFor falls back to the whole tree
    // and self.Root() reaches the other commands too.
    for (const cli::ManPage& p : cli::ManPages(self.Root(), info)) {
      const std::string path = args[0] + "/" + p.file;
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << p.text;
      // Closing flushes the buffer, so a late write error shows in the stream state. A failed open
      // sets that state too, so the one test below covers opening, writing and closing.
      f.close();
      if (!f) return Error::Format("cannot write {}: {}", path, std::strerror(errno));
    }
    return {};
  };
}

}  // namespace vorn::cmd
