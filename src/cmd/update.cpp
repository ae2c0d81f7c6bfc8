/*
 * Replaces the running program with another build, but only after its bytes match a checksum list
 * and the build has run once. updateFromWhere picks a source, either an engine's directory or the
 * published releases, and packs the difference between them into the get and checksums functions
 * of an updateSource, so install works the same for both. runUpdate decides between reporting,
 * refusing and installing. In install the order matters: check the archive, unpack it to a
 * temporary file, try that file, then swap. A failure before the swap leaves the present program
 * in place.
 */
#include "cmd/update.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "api/client.hpp"
#include "cmd/about.hpp"
#include "cmd/build_info.hpp"
#include "cmd/commands.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "platform/selfpath.hpp"
#include "release/fetch.hpp"
#include "release/release.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/progress.hpp"
#include "ui/shown.hpp"

namespace vorn::cmd {

namespace {

const char* kUpdateLong =
    "Asks the engine you are signed in to which version of the CLI it has and, if it\n"
    "is not this one, downloads it for this machine, checks it against the engine's\n"
    "checksums and puts it in place of the one that is running.\n"
    "\n"
    "The CLI comes from the engine, so the two stay in step: an engine that has been\n"
    "upgraded offers the CLI that goes with it. With --latest, or when there is no\n"
    "engine with a CLI to offer, it is the latest published release instead, whose\n"
    "signature is checked as well.";

constexpr auto kLatestWait = std::chrono::seconds(5);
// The most a program file in an archive may be.
constexpr size_t kProgramLimit = release::kArchiveLimit;

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The base named by --from or VORN_CLI_BASE_URL, or empty text.
std::string namedBase(const updateOptions& o) {
  // The flag wins over the environment variable, and an empty variable counts as unset because
  // callers test for empty text.
  if (!o.from.empty()) return o.from;
  const char* env = std::getenv("VORN_CLI_BASE_URL");
  return env ? env : "";
}

// True when what comes from `base` is as good as the connection that brought
// it: HTTPS with the certificate checked (pinned or ordinarily).
bool verifiedConnection(const std::string& base) {
  return StartsWith(ToLower(base), "https://") && !api::Insecure();
}

std::pair<std::string, std::string> splitPlatform(const std::string& p) {
  size_t slash = p.find('/');
  if (slash == std::string::npos) return {p, ""};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

// The archive `name` of the source, with a counter on standard error while
// it comes when someone watches.
Result<std::string> download(const ContextPtr& ctx, const updateSource& src, const std::string& name) {
  // The size starts as -1, unknown, and each piece that arrives passes on the total the fetch
  // reports. finish runs before got is looked at, so the counter is ended after a failed download
  // too.
  progress counter("Downloading " + name, -1, stderrIsTTY());
  auto got = src.get(ctx, src.base + "/" + name, [&counter](size_t n, long long total) {
    counter.Expect(total);
    counter.Add(n);
  });
  counter.finish();
  return got;
}

// How long the new build has to say its version before it counts as one
// that does not run here.
constexpr auto kTryWait = std::chrono::seconds(10);

// The temporary file of an update, removed on every way out unless it was
// put in place.
struct tempProgram {
  // Empty means there is nothing to remove; install clears it once the swap has succeeded. The
  // struct owns the file, so a copy of it would remove the same path too.
  std::string path;
  ~tempProgram() {
    if (!path.empty()) (void)platform::RemoveFile(path);
  }
};

// Runs the new build from its temporary name, as `version`: it must end well
// within the time and say that it is vorn. Gives what it said.
Result<std::string> tryNewBuild(const ContextPtr& ctx, const std::string& path) {
  platform::ProcessSpec spec;
  spec.program = path;
  spec.args = {"version"};
  spec.captureStdout = true;
  spec.stderrToStdout = true;
  spec.limit = kTryWait;
  std::string said;
  Error err = platform::RunProcess(ctx, spec, &said);
  // Cancellation is looked at before err, or Ctrl-C during the trial would be reported as a build
  // that does not run here.
  if (Error c = ctx->Err()) return c;
  if (err.Is(ErrDeadlineExceeded))
    err = Error::Format("it did not say its version within {} seconds", kTryWait.count());
  if (!err && !said.starts_with("vorn ")) {
    err = said.empty() ? Error::New("it says nothing to 'version'")
                       : Error::Format("it answers 'version' with {}", Quote(Shorten(said, 60)));
  }
  if (err) return Error::Wrap("the new build does not run here - not installing it: " + err.Text(), err);
  return said;
}

// Steps 4 to 11 of an update: fetch, check, unpack beside the target, try
// the new build and swap it in.
Error install(const ContextPtr& ctx, const updateSource& src) {
  auto [os, arch] = splitPlatform(buildPlatform);
  archiveName a = archiveFor(os, arch);
  VORN_ASSIGN(std::string target, platform::SelfPath());

  errOut(fmt::format("Updating {} to {} from {}\n", buildVersion, Visible(src.version), Visible(src.base)));
  VORN_ASSIGN(std::string archive, download(ctx, src, a.name));
  VORN_ASSIGN(checker check, src.checksums(ctx));
  // The whole archive is checked in memory before a file is created, so bytes that fail are
  // neither unpacked nor run.
  if (Error e = check(a.name, archive)) return Error::Wrap(e.Text() + " - not installing it", e);

  auto created = platform::CreateBeside(target, ".vorn-update-");
  if (!created.Ok()) return cannotWrite(created.Err(), target);
  platform::NewFile file = created.Take();
  tempProgram temp{file.path};
  // Unpacked straight into the file: the program is never whole in memory.
  auto unpacked = platform::ExtractTo(archive, a.kind, a.file, file.fd, kProgramLimit);
  archive = std::string();
  if (!unpacked.Ok()) {
    (void)platform::FinishFile(file, "", 0700);
    return unpacked.Err();
  }
  // Finished with mode 0755 first, since tryNewBuild has to execute this very file.
  VORN_TRY(platform::FinishFile(file, "", 0755));
  VORN_ASSIGN(std::string said, tryNewBuild(ctx, file.path));
  // Ctrl-C or a request to end up to here leaves the program as it was.
  if (Error e = ctx->Err()) return e;
  if (Error e = platform::replaceExecutable(target, file.path)) return cannotWrite(e, target);
  // The path is cleared only after the swap has succeeded; clearing it earlier would leave the
  // file behind when replaceExecutable fails.
  temp.path.clear();

  // The running session still executes the old build; returning errSessionEnded skips the closing
  // lines and the hint about a newer release.
  if (inSession()) {
    out(fmt::format("Installed {}. This session is still {} - start vorn again to use it.\n", Visible(src.version),
                    buildVersion));
    return errSessionEnded;
  }
  while (!said.empty() && said.back() == '\n') said.pop_back();
  out("Updated: " + visibleLines(said) + "\n");
  newerRelease(ctx, src);
  return {};
}

Error runUpdate(cli::Command& cmd, const updateOptions& o) {
  ContextPtr ctx = cmd.Ctx();
  VORN_ASSIGN(updateSource src, updateFromWhere(ctx, o));
  // Versions are compared for equality, not order: a CLI at 1.5 facing an engine that has 1.4 is
  // taken back to 1.4. --force only gets past this test, not the connection check further down.
  if (src.version == buildVersion && !o.force) {
    out(src.fromEngine ? fmt::format("Up to date with the engine ({}).\n", Visible(src.version))
                       : fmt::format("Up to date ({}).\n", Visible(src.version)));
    newerRelease(ctx, src);
    return {};
  }
  // The engine's checksum list is not signed: it proves nothing unless the
  // connection it came over is itself proven.
  const bool unproven = src.fromEngine && !verifiedConnection(src.base);
  if (o.check) {
    // Any other version counts, an older one too.
    const std::string has =
        fmt::format("{} has {}; this is {}.", Visible(src.base), Visible(src.version), buildVersion);
    out(unproven ? fmt::format("{} It is not reached over a verified connection, so 'vorn update' would not install "
                               "it; 'vorn update --latest' installs a signed release.\n",
                               has)
                 : has + " 'vorn update' installs it.\n");
    newerRelease(ctx, src);
    return {};
  }
  if (unproven) {
    return Error::Format(
        "{} is not reached over a verified connection - not installing a program from it; 'vorn update --latest' "
        "installs a signed release",
        src.base);
  }
  return install(ctx, src);
}

}  // namespace

archiveName archiveFor(const std::string& os, const std::string& arch) {
  if (os == "windows") return {fmt::format("vorn_{}_{}.zip", os, arch), platform::ArchiveKind::Zip, "vorn.exe"};
  return {fmt::format("vorn_{}_{}.tar.gz", os, arch), platform::ArchiveKind::TarGz, "vorn"};
}

Result<std::string> cliBase(const updateOptions& o) {
  if (std::string named = namedBase(o); !named.empty()) return withoutTrailingSlash(named);
  if (!current().URL.empty()) return withoutTrailingSlash(current().URL + "/static/cli");
  return Error::New("no engine to fetch from - sign in first, or say where with --from");
}

Result<updateSource> engineSource(const ContextPtr& ctx, const updateOptions& o) {
  VORN_ASSIGN(std::string base, cliBase(o));
  // The version is asked for before the source is handed out, so a base with nothing to offer
  // fails here and updateFromWhere can still fall back.
  std::string version = publishedVersion(ctx, base);
  if (version.empty()) return Error::Format("{} does not say which version it has - is the CLI published there?", base);
  updateSource s;
  s.base = base;
  s.version = version;
  // Set for a base named with --from as well, so such a base must also pass the verified
  // connection test in runUpdate.
  s.fromEngine = true;
  s.get = [](const ContextPtr& c, const std::string& url, const release::Received& received) {
    return fetch(c, url, received);
  };
  // The base is captured by value because this runs after engineSource has returned; the checker
  // likewise keeps its own copy of the list. The list is fetched only when install calls this, so
  // --check does not download it.
  s.checksums = [base](const ContextPtr& c) -> Result<checker> {
    VORN_ASSIGN(std::string list, fetch(c, base + "/checksums.txt", nullptr, release::kListLimit));
    return checker([list](const std::string& name, std::string_view data) { return verifySHA256(data, list, name); });
  };
  return s;
}

Result<updateSource> releaseSource(const ContextPtr& ctx) {
  const std::string downloads = release::Downloads();
  VORN_ASSIGN(std::string version, release::Latest(ctx, downloads));
  updateSource s;
  // The version is settled once and used for both the archive's directory and the sums, so a
  // release published in between cannot mix the two. fromEngine stays false, which exempts this
  // source from the connection test and silences newerRelease.
  s.base = downloads + "/" + version;
  s.version = version;
  s.get = [](const ContextPtr& c, const std::string& url, const release::Received& received) {
    return release::Get(c, url, received);
  };
  s.checksums = [downloads, version](const ContextPtr& c) -> Result<checker> {
    VORN_ASSIGN(release::Sums sums, release::FetchSums(c, downloads, version));
    return checker([sums](const std::string& name, std::string_view data) { return sums.Check(name, data); });
  };
  return s;
}

Result<updateSource> updateFromWhere(const ContextPtr& ctx, const updateOptions& o) {
  // --latest is looked at first, so it wins over --from and the environment variable.
  if (o.latest) return releaseSource(ctx);
  auto engine = engineSource(ctx, o);
  if (engine.Ok()) return engine;
  // A base the user named is not silently swapped for another.
  if (!namedBase(o).empty()) return engine.Err();
  auto rel = releaseSource(ctx);
  if (!rel.Ok()) {
    return Error::Wrap(fmt::format("{}; and the published releases: {}", engine.Err().Text(), rel.Err().Text()),
                       engine.Err());
  }
  if (!current().URL.empty()) {
    errOut(Visible(engine.Err().Text()) + " - so from the published releases instead.\n");
  } else {
    errOut("No engine to take the CLI from, so from the published releases.\n");
  }
  return rel;
}

Error verifySHA256(std::string_view data, std::string_view list, const std::string& name) {
  const std::string digest = release::Sha256Hex(data);
  for (std::string_view line : Lines(list)) {
    auto f = Fields(line);
    if (f.size() != 2) continue;
    std::string_view listed = f[1];
    // A leading * is the binary-mode mark that sha256sum writes, not part of the name.
    if (listed.starts_with('*')) listed.remove_prefix(1);
    if (listed != name) continue;
    // Hex digits compare without regard to case. A mismatch ends the search, so a later line for
    // the same name cannot rescue the file.
    if (EqualFold(f[0], digest)) return {};
    return Error::Format("{} does not match its checksum", name);
  }
  return Error::Format("there is no checksum for {}", name);
}

Error cannotWrite(const Error& err, const std::string& path) {
  if (!platform::IsPermission(err)) return err;
  return Error::Wrap(
      fmt::format("may not write {} - run this again with the rights to (sudo), or install again with install.sh",
                  path),
      err);
}

void newerRelease(const ContextPtr& parent, const updateSource& source) {
  if (!source.fromEngine) return;
  // A child context bounds the wait to 5 seconds without putting a deadline on the parent. A
  // lookup that fails or runs out of time ends silently, since the update or report is already
  // done.
  ContextPtr ctx = parent->WithTimeout(kLatestWait);
  auto latest = release::Latest(ctx, release::Downloads());
  ctx->Cancel();
  // Compared with what the engine offers, not with this build: an engine at 1.4 and a release 1.5
  // print the hint, 1.4 on both sides does not.
  if (!latest.Ok() || !release::Newer(*latest, source.version)) return;
  errOut(fmt::format("{} is published - 'vorn update --latest' installs it, though the engine offers {}.\n",
                     Visible(*latest), Visible(source.version)));
}

void addUpdateCommand(cli::Command& root) {
  // The flags are written through pointers into this object, and Run's captured copy of the
  // shared_ptr keeps it alive after this function returns.
  auto o = std::make_shared<updateOptions>();
  cli::Command* c = root.Add("update", "Update this CLI to the version the engine publishes");
  c->Long = kUpdateLong;
  c->Args = cli::NoArgs();
  c->Bool(&o->check, "check", "", "only say whether there is another version");
  c->Bool(&o->force, "force", "", "install it even if it is the version this already is");
  c->String(&o->from, "from", "", "", "where the builds are, if not <engine>/static/cli (VORN_CLI_BASE_URL)");
  c->Bool(&o->latest, "latest", "", "update to the latest published release, not the engine's");
  c->Run = [o](cli::Command& cmd, const std::vector<std::string>&) { return runUpdate(cmd, *o); };
}

}  // namespace vorn::cmd
