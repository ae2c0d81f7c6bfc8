// Building an engine on a server and taking it off again: `engine install`
// and `engine uninstall`. The scripts they run there are made here; the
// installer itself belongs to the engine's releases.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace vorn::cmd {

// The flags of `engine install`.
struct InstallOptions {
  bool check = false;
  std::string version;
  bool upload = false;
  std::string release;
  std::string name;
  std::string admin;
  std::string hostname;
  std::string nodeNic;
  std::string registryUser;
  std::string dnsName;
  std::string dnsAddress;
  bool link = false;
  bool noLink = false;
  bool noDnsName = false;
  bool noApache = false;
  bool nginx = false;
  std::string listen;
  std::string port;
  bool noRegistry = false;
};

// The flags of `engine uninstall`.
struct UninstallOptions {
  bool keepData = false;
  bool removePackages = false;
  std::string dir = "/opt/vorn";
};

// The installer's arguments; `credentials` is the credentials file's path
// (empty with --check).
std::vector<std::string> installerArgs(const InstallOptions& o, const std::string& credentials);
// The script that sends a tarball to the server's new upload directory.
std::string uploadScript();
// The upload directory that came back, or empty text when the answer is not
// exactly one such directory.
std::string uploadDir(const std::string& answer);
// The scripts that run an installer leave nothing behind on any way out
// (its end, a hang-up, Ctrl-C, a request to end): the upload directory goes,
// and so does the credentials file `creds` (empty: none) unless the
// installer succeeded and vorn still waits for it. While the script runs,
// creds + ".run" is there; vorn removes it when it gives up, and the script
// then removes the file however late the installer writes it.
//
// The script that runs the installer of the release unpacked in `dir`.
std::string uploadInstallScript(const std::string& dir, const std::string& args, const std::string& creds = "");
// The script that fetches `tarball` of `version` from `downloads` on the
// server, checks it against `digest` and only then runs its installer, which
// is told the version and the downloads address (VORN_VERSION, VORN_DOWNLOADS).
std::string fetchInstallScript(const std::string& downloads, const std::string& version, const std::string& tarball,
                               const std::string& digest, const std::string& args, const std::string& creds = "");
// The script that removes the credentials file, as the ssh user or as root,
// and tells a script still running that vorn has given up on it.
std::string removeCredentialsScript(const std::string& path);
// The script that runs the engine's own uninstall.
std::string uninstallScript(const UninstallOptions& o, bool yes);

}  // namespace vorn::cmd
