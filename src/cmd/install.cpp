/*
 * Installs an engine on a server over ssh or on this machine, signs the client in to it, and
 * uninstalls it, by building shell scripts here and running them through an installHost. The
 * release is either sent from here and then installed by a second script, or fetched by the server
 * and compared with a digest obtained here. Sign-in details come back in a randomly named /tmp
 * file whose path is picked before the install; adoptEngine reads and deletes it, finds an address
 * that answers, logs in and saves a context. After a failed install that file is removed instead.
 */
#include "cmd/install.hpp"

#include <openssl/rand.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "api/client.hpp"
#include "api/tls_policy.hpp"
#include "cmd/build_info.hpp"
#include "cmd/commands.hpp"
#include "cmd/engine.hpp"
#include "cmd/remote.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "release/release.hpp"
#include "ui/console.hpp"
#include "ui/progress.hpp"
#include "ui/settings.hpp"

namespace vorn::cmd {

namespace {

// Expands to nothing for root and to "sudo" for anyone else.
const char* const kSudo = R"sh($( [ "$(id -u)" -eq 0 ] || echo sudo ))sh";

const char* kInstallLong =
    "Installs Vorn on a fresh Ubuntu 24.04 server reached over ssh as USER@HOST (as\n"
    "your ssh configuration has it), or on this machine when no host is given. The\n"
    "account used needs sudo there.\n"
    "\n"
    "The release is the one matching this vorn (--version for another). The server\n"
    "fetches it from the published releases; --upload sends it from here instead,\n"
    "for a server that cannot reach them (fetched and checked here, or the tarball\n"
    "--release names). Either way its signature and checksum are checked before\n"
    "anything runs.\n"
    "\n"
    "Afterwards vorn has a context for the new engine (--name, default the host),\n"
    "signed in as its first administrator and trusting the engine's self-signed\n"
    "certificate; the administrator's password is shown once.\n"
    "\n"
    "--check only checks the server - its release, KVM, its network cards and which\n"
    "one the nodes would be on - and changes nothing: try it first.\n"
    "\n"
    "The installer asks for a Vorn Registry account. With one, the engine is linked\n"
    "to the registry (--no-link: not) and gets a name in DNS, in the maker's zone or\n"
    "another of the account's zones, with a certificate the registry issues and\n"
    "renews (--no-dns-name: not). Its questions come through ssh, so this needs a\n"
    "terminal - or --registry-user and the rest, with the password typed when\n"
    "asked, or --no-registry.\n"
    "\n"
    "Examples:\n"
    "  vorn engine install --check root@203.0.113.7\n"
    "  vorn engine install root@203.0.113.7 --hostname vorn.example.org\n"
    "  vorn engine install --upload --release ./vorn-v0.7.0.tar.gz root@203.0.113.7";

const char* kUninstallLong =
    "Runs the engine's own uninstall (vorn-install --uninstall) there: it removes\n"
    "Vorn's VMs, networks, firewall rules, register, files and user, and puts back\n"
    "what it changed in the system's files. It says what will go and asks first;\n"
    "-y does not ask.\n"
    "\n"
    "--keep-data keeps /mnt/vorn - the VMs' disks, the images and the backups -\n"
    "with a dump of the register. --remove-packages removes the Ubuntu packages the\n"
    "installer installed, and only those.";

// The server of one run: the one argument, or this machine.
Result<installHost> installTarget(const std::vector<std::string>& args) {
  installHost h;
  if (!args.empty()) h.host = args[0];
  // An ssh destination never starts with "-"; such a text would be an option.
  if (h.host.starts_with("-")) return Error::Format("{} is not a host name", h.host);
  return h;
}

// Closes the host on every way out of a handler.
struct HostCloser {
  // A reference, so the host must be declared before its closer and outlive it.
  installHost& h;
  ~HostCloser() { h.close(); }
};

// What the installer leaves for the client to sign in with.
struct credentials {
  // An empty string stands for a value that was absent or null; an empty Password later means
  // there is no sign-in to do.
  std::string URL, Address, Direct, Username, Password, Certificate;
};

// Fills `c` from the JSON object in `text`. A missing or null key leaves its field empty and is
// accepted, while any other non-string value makes the result false: {"url":"u","password":null}
// decodes with an empty Password, {"url":5} does not decode. On false, `c` may be partly filled.
bool decodeCredentials(const std::string& text, credentials& c) {
  auto j = ParseOrDiscard(Trim(text));
  if (j.is_discarded() || !j.is_object()) return false;
  bool ok = true;
  // A wrong type is noted rather than returned at once, so the remaining keys are still read
  // before the result is given.
  auto take = [&](const char* key, std::string& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_string()) {
      into = it->get<std::string>();
    } else {
      ok = false;
    }
  };
  take("url", c.URL);
  take("address", c.Address);
  take("direct", c.Direct);
  take("username", c.Username);
  take("password", c.Password);
  take("certificate", c.Certificate);
  return ok;
}

// Picks the path before the installer runs, so that the installer, the cleanup and adoptEngine all
// agree on it without reading it from any output. The 12 random bytes become 24 hex digits, which
// keeps the name unpredictable in a /tmp shared with other users. Without random bytes there is no
// fallback name: the install stops.
Result<std::string> credentialsPath() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error::New("the system's random source failed");
  static const char* hex = "0123456789abcdef";
  std::string path = "/tmp/vorn-credentials.";
  // The high half of each byte is written first, then the low half: 0xA7 gives "a7".
  for (unsigned char b : bytes) {
    path += hex[b >> 4];
    path += hex[b & 15];
  }
  return path + ".json";
}

// Chooses the release in three steps: the version asked for, which must look like a release
// version; then this build's own, if it is one; then the latest published. Just the last step has
// to ask the `downloads` location.
Result<std::string> installVersion(const ContextPtr& ctx, const InstallOptions& o, const std::string& downloads) {
  if (!o.version.empty()) {
    if (!release::IsVersion(o.version)) return Error::Format("not a release version: {}", o.version);
    return o.version;
  }
  if (release::IsVersion(buildVersion)) return std::string(buildVersion);
  return release::Latest(ctx, downloads);
}

// A release held whole in memory until it is sent. `label` is what messages call it, `name` is
// what the progress counters show.
struct Upload {
  std::string data;
  std::string label;
  std::string name;  // the tarball's file name
};

// Gets the tarball from the file given with --release, or else fetches the chosen version. A local
// file that fails its check is refused before it is read for sending; one with no checksum files
// beside it is sent after a note.
Result<Upload> releaseToUpload(const ContextPtr& ctx, const InstallOptions& o, const std::string& downloads) {
  Upload u;
  if (!o.release.empty()) {
    release::FileCheck fc = release::CheckFile(o.release);
    if (fc.err) return Error::Wrap(fmt::format("{}: {} - not sending it", o.release, fc.err.Text()), fc.err);
    if (!fc.checked) {
      errOut(fmt::format("Note: no SHA256SUMS and SHA256SUMS.sig beside {}, so it is sent unchecked.\n", o.release));
    }
    VORN_ASSIGN(u.data, platform::ReadFile(o.release));
    // Both separators are looked for, so Windows paths work too. The full file name is kept in
    // `name` before the label is cut down: "./vorn-v0.7.0.tar.gz" gives the name
    // "vorn-v0.7.0.tar.gz" and the label "v0.7.0". A file named otherwise keeps whatever does not
    // match.
    size_t cut = o.release.find_last_of("/\\");
    std::string name = cut == std::string::npos ? o.release : o.release.substr(cut + 1);
    u.name = name;
    if (name.starts_with("vorn-")) name.erase(0, 5);
    if (name.ends_with(".tar.gz")) name.resize(name.size() - 7);
    u.label = name;
    return u;
  }
  VORN_ASSIGN(std::string version, installVersion(ctx, o, downloads));
  errOut(fmt::format("Fetching Vorn {} from {}\n", Visible(version), downloads));
  u.name = release::Tarball(version);
  // The size is not known yet, hence -1; the download callback supplies the total as the pieces
  // arrive.
  progress counter("Downloading " + u.name, -1, stderrIsTTY());
  auto fetched = release::FetchEngine(ctx, downloads, version, [&counter](size_t n, long long total) {
    counter.Expect(total);
    counter.Add(n);
  });
  // The counter is finished before the result is looked at, so that an error message does not land
  // in the middle of the progress line.
  counter.finish();
  VORN_ASSIGN(u.data, std::move(fetched));
  errOut("Signature and checksum check out\n");
  u.label = version;
  return u;
}

// The first candidate address that answers /health from here.
std::string findAddress(const ContextPtr& ctx, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    // Candidates are tried in order and the first success wins, so the caller's order is a
    // preference. Each probe may take up to 10 seconds, so four dead candidates can hold the
    // install up for about 40. A candidate that normalizes to nothing is skipped.
    std::string addr = config::NormalizeURL(c);
    if (addr.empty()) continue;
    api::Client probe = api::Client::New(addr, "");
    probe.Timeout = std::chrono::seconds(10);
    if (probe.Get(ctx->WithTimeout(std::chrono::seconds(10)), "/health").Ok()) return addr;
  }
  return "";
}

// The error when the context `name` in `f` belongs to another engine.
Error otherEngine(const config::File& f, const std::string& name, const std::string& address) {
  // No error comes back when the context does not exist, has no URL yet, or already has this very
  // address, so installing again on the same engine renews its context. The URLs are compared as
  // plain text.
  auto it = f.Contexts.find(name);
  if (it == f.Contexts.end() || it->second.URL.empty() || it->second.URL == address) return {};
  return Error::Format(
      "Vorn is installed at {}, but the context {} is another engine's ({}) - vorn context add NAME {}, then vorn "
      "login",
      address, name, it->second.URL, address);
}

// Turns the credentials file at `path` into a saved, current context. The engine is already
// installed by now, so each error says so and, where it can, how to sign in by hand.
Error adoptEngine(const ContextPtr& ctx, const InstallOptions& o, const installHost& host, const std::string& path) {
  // Reads the file directly if the ssh user may, otherwise through sudo, then deletes it the same
  // way, since it can hold a password. The script's status is that of the deletion, not of the
  // read: a file that could not be read shows up as empty text, which decodeCredentials refuses
  // below.
  std::string script = fmt::format(
      "f={}; if [ -r \"$f\" ]; then cat \"$f\"; else {} cat \"$f\"; fi; rm -f \"$f\" 2>/dev/null || {} rm -f \"$f\"",
      shq(path), kSudo, kSudo);
  std::string text;
  if (host.output(ctx, script, nullptr, text)) {
    return Error::Format(
        "Vorn is installed, but its sign-in could not be collected from {} - sign in with 'vorn login --url "
        "https://...'",
        host.String());
  }
  credentials cred;
  if (!decodeCredentials(text, cred) || cred.URL.empty()) {
    return Error::New("Vorn is installed, but what it left to sign in with does not read - sign in with 'vorn login'");
  }
  // Must come before the probes and the login: the engine may present a self-signed certificate,
  // which would otherwise fail verification and make a working address look dead.
  api::TrustCertificate(cred.Certificate);

  std::string address = findAddress(ctx, {cred.URL, cred.Address, host.sshAddress(ctx), cred.Direct});
  if (address.empty()) {
    // With --no-apache the user's own web server may not be passing requests on yet, so silence is
    // expected here. The run ends as a success without a context, and the message gives the login
    // to do later.
    if (o.noApache) {
      errOut(fmt::format(
          "\nVorn is installed, with no web server in front of it (--no-apache). Once yours passes\n{} on to it: "
          "vorn login --url {}, as {} with the password above.\n",
          Visible(cred.URL), Visible(cred.URL), Visible(cred.Username)));
      return {};
    }
    return Error::Format("Vorn is installed, but neither {} nor {} answers from here", cred.URL, cred.Address);
  }

  // Without --name, the context takes the host part of the address that answered, which need not
  // be the host given for ssh.
  std::string name = o.name.empty() ? api::tls::HostOf(address) : o.name;
  // Checked before logging in, so that no session is opened for a context that could not be saved.
  // The check is repeated under the lock below.
  VORN_TRY(otherEngine(config::LoadFile(), name, address));

  config::Config next;
  next.URL = address;
  next.Certificate = cred.Certificate;
  // No password means the administrator existed before this install. The context is then saved
  // without a token, and the closing message asks for a login.
  if (!cred.Password.empty()) {
    api::Client c = api::Client::New(address, "");
    auto answer = c.Login(ctx, cred.Username, cred.Password, "");
    if (!answer.Ok())
      return Error::Wrapf(answer.Err(), "Vorn is installed at {}, but signing in to it failed: ", address);
    next.Token = answer->AccessToken;
    next.Username = cred.Username;
    // The answer gives a lifetime in seconds, the context keeps a point in time: 3600 received at
    // 1700000000 is stored as 1700003600. Without a positive lifetime the field keeps its initial
    // value.
    if (answer->ExpiresIn > 0) next.TokenExpires = static_cast<long long>(std::time(nullptr)) + answer->ExpiresIn;
  }

  // Re-read, check again and write under the file's lock, so that what other
  // runs saved meanwhile is kept and their contexts are not taken over.
  VORN_TRY(config::Update([&](config::File& f) -> Error {
    VORN_TRY(otherEngine(f, name, address));
    // Drops a lone "default" context that has neither URL nor token, so that an unused placeholder
    // does not stay beside the first real engine. A "default" with either of them, or with other
    // contexts next to it, is kept.
    if (f.Contexts.size() == 1) {
      auto it = f.Contexts.find("default");
      if (it != f.Contexts.end() && it->second.URL.empty() && it->second.Token.empty()) f.Contexts.erase(it);
    }
    next.name = name;
    next.origURL = address;
    f.Contexts[name] = next;
    f.CurrentContext = name;
    return {};
  }));

  if (!next.Token.empty()) {
    errOut(fmt::format("\nVorn is at {}. vorn is signed in to it as {}, in the context {}, which is now current.\n",
                       Visible(address), Visible(cred.Username), Visible(name)));
  } else {
    errOut(fmt::format(
        "\nVorn is at {}, in the context {}, which is now current. Its administrator was there already: vorn login.\n",
        Visible(address), Visible(name)));
  }
  return {};
}

// Refuses contradictory options before contacting anything, prepares one script by either route,
// runs it, and then adopts the engine. With --check the same route is taken, but no credentials
// path exists and no context is made.
Error runEngineInstall(cli::Command& cmd, const std::vector<std::string>& args, const InstallOptions& o) {
  if (o.nginx && o.noApache) return Error::New("--nginx and --no-apache cannot be given together");
  if (o.link && o.noLink) return Error::New("--link and --no-link cannot be given together");
  const ContextPtr ctx = cmd.Ctx();
  VORN_ASSIGN(installHost host, installTarget(args));
  // Declared after `host`, so it is destroyed first and closes a host that still exists on each
  // return below.
  HostCloser closer{host};
  const std::string downloads = release::Downloads();

  // Stays empty with --check, and installerArgs and cleanupTrap then leave out everything about
  // the credentials file.
  std::string creds;
  if (!o.check) {
    VORN_ASSIGN(creds, credentialsPath());
  }
  // Quoted for the shell here, once; the script builders insert the result as it is and must not
  // quote it again.
  const std::string joined = shjoin(installerArgs(o, creds));

  std::string script;
  // A tarball given with --release is sent even without --upload.
  if (o.upload || !o.release.empty()) {
    VORN_ASSIGN(Upload up, releaseToUpload(ctx, o, downloads));
    errOut(fmt::format("Sending Vorn {} to {}\n", up.label, host.String()));
    std::string answer;
    progress counter("Uploading " + up.name, static_cast<long long>(up.data.size()), stderrIsTTY());
    // The tarball goes in as the remote script's input, and the directory it was unpacked into
    // comes back in `answer`.
    Error err = host.output(ctx, uploadScript(), &up.data, answer, [&counter](size_t n) { counter.Add(n); });
    counter.finish();
    if (err) return Error::Wrapf(err, "sending the release to {}: ", host.String());
    // The reply is checked for its exact form before it is put into a script that later deletes
    // that directory.
    std::string dir = uploadDir(answer);
    if (dir.empty()) return Error::Format("sending the release to {}: no directory came back", host.String());
    script = uploadInstallScript(dir, joined, creds);
  } else {
    VORN_ASSIGN(std::string version, installVersion(ctx, o, downloads));
    errOut(fmt::format("Installing Vorn {} on {}, from {}\n", Visible(version), host.String(), downloads));
    // The list of checksums is proved here; the server checks the tarball
    // it fetches against it before anything of it runs.
    VORN_ASSIGN(release::Sums sums, release::FetchSums(ctx, downloads, version));
    const std::string tarball = release::Tarball(version);
    // An empty digest means that the list does not name this tarball. Stopping here keeps the
    // server from downloading something it has nothing to compare with.
    const std::string digest = sums.Digest(tarball);
    if (digest.empty()) return Error::Format("{} is not in the release's checksums", tarball);
    script = fetchInstallScript(downloads, version, tarball, digest, joined, creds);
  }

  if (host.command(ctx, script, true).Run()) {
    // The cleanup has its own background context, limited to 30 seconds, because `ctx` may already
    // be cancelled and would end it at once. Its outcome is dropped: the failed install is what
    // gets reported.
    if (!creds.empty()) {
      // Also after Ctrl-C: the file may hold the administrator's password.
      std::string ignored;
      (void)host.output(Context::Background()->WithTimeout(std::chrono::seconds(30)), removeCredentialsScript(creds),
                        nullptr, ignored);
    }
    return Error::Format("the install on {} did not finish - what it said is above; running it again carries on",
                         host.String());
  }
  if (o.check) return {};
  return adoptEngine(ctx, o, host, creds);
}

// An empty argument list means this machine, as for the install. The confirmation is the remote
// script's to ask for, unless the general -y option is passed on as --yes.
Error runEngineUninstall(cli::Command& cmd, const std::vector<std::string>& args, const UninstallOptions& o) {
  VORN_ASSIGN(installHost host, installTarget(args));
  HostCloser closer{host};
  if (host.command(cmd.Ctx(), uninstallScript(o, terminalOptions().yes), true).Run()) {
    return Error::Format("the uninstall on {} did not finish - what it said is above", host.String());
  }
  return {};
}

}  // namespace

// Builds the installer's arguments as separate, unquoted words. Empty values are left out so that
// the installer's own defaults apply: admin "ops" with nginx set gives --admin ops --credentials
// PATH --nginx. The version, the upload choice and the context name are not passed, as they are
// dealt with on this side.
std::vector<std::string> installerArgs(const InstallOptions& o, const std::string& credentials) {
  std::vector<std::string> a;
  if (o.check) a.push_back("--check");
  auto pair = [&](const char* opt, const std::string& v) {
    if (!v.empty()) a.insert(a.end(), {opt, v});
  };
  pair("--admin", o.admin);
  pair("--hostname", o.hostname);
  pair("--node-nic", o.nodeNic);
  if (!o.check) pair("--credentials", credentials);
  pair("--registry-user", o.registryUser);
  pair("--dns-name", o.dnsName);
  pair("--dns-address", o.dnsAddress);
  pair("--listen", o.listen);
  pair("--port", o.port);
  auto single = [&](const char* opt, bool on) {
    if (on) a.push_back(opt);
  };
  single("--link", o.link);
  single("--no-link", o.noLink);
  single("--no-registry", o.noRegistry);
  single("--no-dns-name", o.noDnsName);
  single("--no-apache", o.noApache);
  single("--nginx", o.nginx);
  return a;
}

// Unpacks the tarball from standard input into a new directory and prints its path, which
// uploadDir reads. On success the directory is left in place; the script from uploadInstallScript
// takes over removing it.
std::string uploadScript() {
  // The directory is removed again when unpacking fails or is cut short.
  return "d=\"$(mktemp -d /tmp/vorn-release.XXXXXX)\" || exit 1\n"
         "trap 'rm -rf \"$d\"; exit 1' HUP INT TERM\n"
         "if tar -xzf - -C \"$d\"; then echo \"$d\"; else rm -rf \"$d\"; exit 1; fi";
}

// Accepts just the form mktemp produces for the template in uploadScript, so the two must change
// together. "/tmp/vorn-release.aB3dE9" with a newline after it passes, since the text is trimmed;
// the same path with a greeting line before it gives an empty string.
std::string uploadDir(const std::string& answer) {
  static const std::regex re(R"(^/tmp/vorn-release\.[A-Za-z0-9]{6}$)");
  std::string dir = Trim(answer);
  return std::regex_match(dir, re) ? dir : std::string();
}

namespace {

// The start of a script that runs an installer: `d` (the upload directory,
// empty until there is one) and the credentials file `c` are cleaned up by
// a trap on every way out. A signal ends the shell (after the installer,
// which has it too), and the exit runs the cleanup.
std::string cleanupTrap(const std::string& dir, const std::string& creds) {
  std::string s = "d=" + (dir.empty() ? std::string("''") : shq(dir)) + "\n";
  std::string dropCreds;
  if (!creds.empty()) {
    // The marker "$c.run" exists while the script runs. If it cannot be created, the script ends
    // before the installer starts.
    s += "c=" + shq(creds) + "\n: > \"$c.run\" || exit 1\n";
    // The credentials file outlives the script only when the installer succeeded and the marker is
    // still there, because adoptEngine has yet to read it. A failure, or a marker taken away by
    // removeCredentialsScript, deletes it.
    dropCreds = fmt::format(
        "if [ $rc -ne 0 ] || [ ! -e \"$c.run\" ]; then rm -f \"$c\" 2>/dev/null || {} rm -f \"$c\"; fi; "
        "rm -f \"$c.run\"; ",
        kSudo);
  }
  // The status is saved first, since each later command overwrites $?. The trap's body is in
  // single quotes, so $d is looked up when it runs and a directory assigned later is still
  // removed; for the same reason nothing inserted into the body may contain a single quote. The
  // signal exits are 128 plus the signal's number: 1, 2 and 15 give 129, 130 and 143.
  s += "trap 'rc=$?; trap - EXIT HUP INT TERM; [ -z \"$d\" ] || rm -rf \"$d\"; " + dropCreds +
       "exit $rc' EXIT\n"
       "trap 'exit 129' HUP\ntrap 'exit 130' INT\ntrap 'exit 143' TERM\n";
  return s;
}

}  // namespace

// Runs the installer from a directory that is already unpacked. The installer is the last command,
// so its status is what the trap sees and what the caller gets.
std::string uploadInstallScript(const std::string& dir, const std::string& args, const std::string& creds) {
  return cleanupTrap(dir, creds) + fmt::format("{} bash \"$d\"/vorn/support/vorn-install {}", kSudo, args);
}

// Downloads, compares, unpacks and runs, in that order, so nothing is unpacked before its digest
// matches. `args` arrives already quoted; the other values are quoted here.
std::string fetchInstallScript(const std::string& downloads, const std::string& version, const std::string& tarball,
                               const std::string& digest, const std::string& args, const std::string& creds) {
  const std::string url = downloads + "/" + version + "/" + tarball;
  // The check for curl stands before the trap, when there is nothing to clean up. No "set -e" is
  // in force, so each step needs its own exit. With -f, curl fails on an HTTP error instead of
  // saving the error page as the tarball. The variables are set by env after sudo, because sudo by
  // default does not pass the caller's environment on.
  return std::string(
             "command -v curl >/dev/null || { echo \"There is no curl there - vorn engine install --upload sends "
             "the release instead.\" >&2; exit 1; }\n") +
         cleanupTrap("", creds) +
         fmt::format(
             "d=\"$(mktemp -d /tmp/vorn-release.XXXXXX)\" || exit 1\n"
             "t=\"$d\"/{}\n"
             "curl -fsSL -o \"$t\" {} || exit 1\n"
             "if [ \"$(sha256sum \"$t\" | cut -d ' ' -f 1)\" != {} ]; then echo {} >&2; exit 1; fi\n"
             "tar -xzf \"$t\" -C \"$d\" || exit 1\n"
             "{} env VORN_VERSION={} VORN_DOWNLOADS={} bash \"$d\"/vorn/support/vorn-install {}",
             shq(tarball), shq(url), shq(digest), shq(tarball + " does not match its checksum - not installing it"),
             kSudo, shq(version), shq(downloads), args);
}

// The marker goes first so that no moment is missed: a script ending after that sees it gone and
// deletes the file, and one that ended before has its file deleted by the next command.
std::string removeCredentialsScript(const std::string& path) {
  // A file the installer wrote as root in /tmp may hold the administrator's
  // password; when the ssh user may not remove it, root does. The marker
  // going tells a script still running to remove the file when its
  // installer ends.
  return fmt::format("f={}; rm -f \"$f.run\"; rm -f \"$f\" 2>/dev/null || {} rm -f \"$f\"", shq(path), kSudo);
}

std::string uninstallScript(const UninstallOptions& o, bool yes) {
  std::vector<std::string> a = {"--uninstall"};
  if (o.keepData) a.push_back("--keep-data");
  if (o.removePackages) a.push_back("--remove-packages");
  if (yes) a.push_back("--yes");
  // Trailing slashes are dropped, so "/opt/vorn/" and "/opt/vorn" lead to the same installer path.
  // A plain "/" becomes empty and gives "/support/vorn-install".
  std::string dir = o.dir;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string p = shq(dir + "/support/vorn-install");
  // The doubled braces are fmt's way of writing single ones. The quoted directory stands between
  // two double-quoted pieces, which the shell joins into one message.
  return fmt::format(
      "[ -x {} ] || {{ echo \"Vorn is not installed in \"{}\" there (--dir).\" >&2; exit 1; }}\n{} {} {}", p,
      shq(o.dir), kSudo, p, shjoin(a));
}

void addEngineInstallCommands(cli::Command& root) {
  cli::Command& group = engineGroup(root);

  // The options are written through these pointers when the command line is read, after this
  // function has returned. Shared ownership, with a copy held by the Run handler, keeps them alive
  // until then.
  auto io = std::make_shared<InstallOptions>();
  cli::Command* install =
      group.Add("install [USER@]HOST", "Build an engine: install Vorn on a server, over ssh or here");
  install->Long = kInstallLong;
  // At most one server; none means this machine.
  install->Args = cli::MaximumArgs(1);
  install->Bool(&io->check, "check", "", "only check the server, and change nothing");
  install->String(&io->version, "version", "", "", "the release to install (default: this vorn's own, or the latest)");
  install->Bool(&io->upload, "upload", "", "send the release from here, for a server that cannot fetch it");
  install->String(&io->release, "release", "", "", "a release tarball to send (implies --upload)").files = true;
  install->String(&io->name, "name", "", "", "the context to keep the new engine in (default: the host's name)");
  install->String(&io->admin, "admin", "", "", "the first administrator's account (installer default: admin)");
  install->String(&io->hostname, "hostname", "", "",
                  "the name the engine is reached by (installer default: the server's own)");
  install->String(&io->nodeNic, "node-nic", "", "",
                  "the network card the nodes are on, or none (installer default: a second, unused card)");
  install->String(&io->registryUser, "registry-user", "", "",
                  "the Vorn Registry account to give the engine a name and certificate with");
  install->String(&io->dnsName, "dns-name", "", "",
                  "the engine's name in DNS, such as myvorn.vorn.example (installer default: the host's name in "
                  "that zone)");
  install->String(&io->dnsAddress, "dns-address", "", "",
                  "the address the name points at (installer default: the one the registry sees)");
  install->Bool(&io->link, "link", "", "link the engine to the registry (the default, with an account)");
  install->Bool(&io->noLink, "no-link", "", "do not link the engine to the registry");
  install->Bool(&io->noDnsName, "no-dns-name", "", "no name in DNS for the engine, and so a self-signed certificate");
  install->Bool(&io->noApache, "no-apache", "", "no web server: Vorn listens on 127.0.0.1:8000 for one of your own");
  install->Bool(&io->nginx, "nginx", "", "nginx in front of Vorn instead of Apache");
  install->String(&io->listen, "listen", "", "",
                  "the address Vorn listens on: 0.0.0.0 to reach it straight, over plain HTTP, for a test");
  install->String(&io->port, "port", "", "", "the port Vorn listens on (installer default: 8000)");
  install->Bool(&io->noRegistry, "no-registry", "", "ask nothing about the registry: a self-signed certificate");
  install->Run = [io](cli::Command& cmd, const std::vector<std::string>& args) {
    return runEngineInstall(cmd, args, *io);
  };

  // Held in the same way as the install's options, and separate from them, so the two commands
  // share no values.
  auto uo = std::make_shared<UninstallOptions>();
  cli::Command* uninstall = group.Add("uninstall [USER@]HOST", "Take Vorn off a server again, over ssh or here");
  uninstall->Long = kUninstallLong;
  uninstall->Args = cli::MaximumArgs(1);
  uninstall->Bool(&uo->keepData, "keep-data", "", "keep the VMs' disks, the images and the backups");
  uninstall->Bool(&uo->removePackages, "remove-packages", "", "remove the packages the installer installed");
  uninstall->String(&uo->dir, "dir", "", "/opt/vorn", "where Vorn is installed there");
  uninstall->Run = [uo](cli::Command& cmd, const std::vector<std::string>& args) {
    return runEngineUninstall(cmd, args, *uo);
  };
}

}  // namespace vorn::cmd
