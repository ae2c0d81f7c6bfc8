// `about`: this build, where it keeps its settings, the engine it talks to
// and whether that engine offers a build of this CLI.
#include "cmd/about.hpp"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "api/certificate.hpp"
#include "api/client.hpp"
#include "cmd/build_info.hpp"
#include "cmd/commands.hpp"
#include "config/config.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/details.hpp"
#include "ui/json_out.hpp"
#include "ui/settings.hpp"

namespace vorn::cmd {

namespace {

const char* kAboutLong =
    "Tells which version of the CLI this is, which engine it talks to and as whom,\n"
    "whether that engine has a newer one to offer, and how to install the CLI on\n"
    "another machine.";

// 65536 bytes: a version file is one short line, so a longer answer is refused rather than read to
// its end.
constexpr size_t kVersionBodyLimit = 64 * 1024;
// Both refusals in fetchLimited wrap this error, and offeredVersion recognises it with Is to tell
// an oversized answer from an engine that was not reached.
const Error kTooLong = Error::New("the answer is too long");

// The body of a GET of `url`, refused when longer than `limit` (0: none).
Result<std::string> fetchLimited(const ContextPtr& ctx, const std::string& url, size_t limit,
                                 const release::Received& received = nullptr) {
  VORN_ASSIGN(auto answer, api::Open(ctx, url));
  // Stays -1 when the header is absent, unreadable or negative; received is then given -1 as the
  // total.
  long long total = -1;
  if (auto n = ParseInt(answer->Header("Content-Length")); n && *n >= 0) total = *n;
  // Refuses on the announced length before any of the body is read. The total > 0 test also keeps
  // -1 from turning into a huge unsigned number in the cast.
  if (limit && total > 0 && static_cast<unsigned long long>(total) > limit) return Error::Wrapf(kTooLong, "{}: ", url);
  std::string body;
  char buf[16384];
  for (;;) {
    VORN_ASSIGN(size_t n, answer->Read(buf, sizeof buf));
    if (n == 0) break;
    body.append(buf, n);
    // Passes the size of this piece, not the sum so far; a receiver that shows progress has to add
    // the pieces up itself.
    if (received) received(n, total);
    // The count of bytes really read decides, since the header may be missing or too small. With
    // the 65536 limit at most 81920 bytes are held, the limit plus one buffer; a body of exactly
    // the limit passes.
    if (limit && body.size() > limit) return Error::Wrapf(kTooLong, "{}: ", url);
  }
  return body;
}

// A missing "engine" object, a missing key and a value that is not a string all give "", so
// callers need no error path.
std::string engineText(const api::Record& rec, const char* key) {
  auto it = rec.find("engine");
  if (it == rec.end() || !it->is_object()) return "";
  auto v = it->find(key);
  return v != it->end() && v->is_string() ? v->get<std::string>() : "";
}

// The version a CLI directory offers ("" when it offers none); an error when
// the directory could not be reached at all (or not within 5 seconds).
Result<std::string> offeredVersion(const ContextPtr& parent, const std::string& base) {
  // A null parent falls back to the background context, since WithTimeout is called through the
  // pointer.
  ContextPtr ctx = (parent ? parent : Context::Background())->WithTimeout(std::chrono::seconds(5));
  auto body = fetchLimited(ctx, base + "/version.txt", kVersionBodyLimit);
  // Ends the derived context ahead of the branches below, so that the failing and the successful
  // path both do it.
  ctx->Cancel();
  if (!body.Ok()) {
    // An answer of any kind means the engine was reached.
    if (body.Err().As<api::HTTPError>() || body.Err().Is(kTooLong)) return std::string();
    return body.Err();
  }
  std::string v = Trim(*body);
  // Keeps other content from passing as a version: a web page served at this address contains "<"
  // and counts as no offer. Trimming comes first, so the newline that ends the file does no harm.
  if (v.size() > 40 || v.find_first_of(" <\n") != std::string::npos) return std::string();
  return v;
}

// Gathers all values first and then prints them either as JSON or as text, so both forms rest on
// the same lookups. An engine that cannot be reached is something to report, not a failure of the
// command.
Error about(cli::Command& cmd) {
  const config::Config& cur = current();
  ContextPtr ctx = cmd.Ctx();
  auto path = config::Path();
  // If the settings path cannot be determined it is shown as empty and the command goes on.
  const std::string settings = path.Ok() ? *path : "";
  const bool hasEngine = !cur.URL.empty();
  const bool valid = cur.SessionValid();
  const std::string pinnedDER = api::CertificateDER(cur.Certificate);
  // Without the empty check, a context with no pinned certificate would still show a "SHA256:"
  // value.
  const std::string pinned = pinnedDER.empty() ? "" : "SHA256:" + api::Fingerprint(pinnedDER);

  std::string offers, engineName, engineID;
  // Kept apart from offers, which is empty both when the engine offers nothing and when it could
  // not be asked.
  Error unreached;
  if (hasEngine) {
    Result<std::string> offered = offeredVersion(ctx, cur.URL + "/static/cli");
    if (offered.Ok()) {
      offers = offered.Take();
    } else {
      unreached = offered.Err();
    }
    // Skipped once the first request has failed, so a dead engine costs one wait of five seconds,
    // not two.
    if (valid && !unreached) {
      // About never waits long on an engine that does not answer.
      ContextPtr limited = ctx->WithTimeout(std::chrono::seconds(5));
      api::Client c = client();
      // An error here is dropped: the name and ID stay empty and the rest is still shown.
      if (auto rec = me(limited, c); rec.Ok()) {
        engineName = engineText(*rec, "enginename");
        engineID = engineText(*rec, "engineid");
      }
    }
  }

  if (jsonOutput()) {
    // Every key is present in each answer, with unknown values as empty strings. The
    // engine_reached value also needs hasEngine, because with no engine nothing was asked and
    // unreached stays unset. The user is given whether or not the session is valid, unlike in the
    // text form.
    return printJSON({{"platform", buildPlatform},
                      {"version", buildVersion},
                      {"commit", buildCommit},
                      {"built", buildTime},
                      {"program", platform::ExecutablePath()},
                      {"config", settings},
                      {"context", cur.Name()},
                      {"engine", cur.URL},
                      {"user", cur.Username},
                      {"engine_offers", offers},
                      {"engine_name", engineName},
                      {"engine_id", engineID},
                      {"engine_reached", hasEngine && !unreached},
                      {"pinned_certificate", pinned}});
  }

  out(bold("vorn") + " - the command line for a Vorn engine: its VMs, the images they boot\n");
  out("from, the networks they sit on, the nodes they run on and the stacks they are\n");
  out("built from. It talks to the same API as the web UI, as you.\n\n");

  Details build;
  build.Row("Version", fmt::format("{} (commit {}, built {})", buildVersion, buildCommit, buildTime));
  build.Row("Platform", buildPlatform);
  build.Row("Program", platform::ExecutablePath());
  build.Row("Settings", settings);
  VORN_TRY(build.Flush());
  out("\n");

  Details engine;
  if (!hasEngine) {
    engine.Row("Engine", "none yet - vorn login --url https://your-engine");
  } else {
    engine.Row("Engine", cur.URL);
    engine.Row("Its name", engineName);
    engine.Row("Its ID", engineID);
    engine.Row("Context", cur.Name());
    engine.Row("Pinned certificate", pinned);
    // Three cases: a valid session, a token that no longer gives one, and no token at all.
    if (valid) {
      engine.Row("Signed in as", cur.Username);
    } else if (!cur.Token.empty()) {
      engine.Row("Signed in as", "nobody - the session has run out; vorn login");
    } else {
      engine.Row("Signed in as", "nobody - vorn login");
    }
    // Must come before the empty test, or an unreachable engine would be reported as offering no
    // build.
    if (unreached) {
      // Not that it offers nothing: it could not be asked.
      engine.Row("It offers", "not known - " + unreached.Text());
    } else if (offers.empty()) {
      // The versions are compared as plain text, with no notion of newer or older: any offer that
      // differs from this build gets the update hint.
      engine.Row("It offers", "no build of this CLI");
    } else if (offers == buildVersion) {
      engine.Row("It offers", offers + " - this one");
    } else {
      engine.Row("It offers", offers + " - 'vorn update' installs it");
    }
  }
  VORN_TRY(engine.Flush());

  // An unreached engine leaves offers empty, so these download hints appear only when it answered
  // with a version.
  if (hasEngine && !offers.empty()) {
    const std::string& u = cur.URL;
    out("\nTo install it on another machine (Linux, macOS):\n");
    out(fmt::format("  curl -fsSL {}/static/cli/install.sh | sh\n", u));
    out(fmt::format("For Windows: {}/static/cli/vorn_windows_amd64.zip\n", u));
    out("Every build is linked from About, in the web UI's user menu.\n");
    out(fmt::format("The handbook: {}/docs/cli\n", u));
  }
  out("\n" +
      dimmed("Built with CLI11 (command line), libedit (line editor) and Boost.Beast (WebSocket client), "
             "each licensed on its own terms.") +
      "\n");
  return {};
}

}  // namespace

// Makes fetchLimited available outside this namespace; note that received and limit change places.
// A limit of 0 reads without bound.
Result<std::string> fetch(const ContextPtr& ctx, const std::string& url, const release::Received& received,
                          size_t limit) {
  return fetchLimited(ctx, url, limit, received);
}

// Folds "could not be reached" and "offers none" into the same empty string, so callers that must
// tell them apart cannot do so from this result.
std::string publishedVersion(const ContextPtr& ctx, const std::string& base) {
  Result<std::string> v = offeredVersion(ctx, base);
  return v.Ok() ? v.Take() : std::string();
}

void addAboutCommand(cli::Command& root) {
  cli::Command* c = root.Add("about", "About this CLI and the engine it is pointed at");
  // This text is also the DESCRIPTION of the manual page, which prefers Long to Short.
  c->Long = kAboutLong;
  c->Args = cli::NoArgs();
  c->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return about(cmd); };
}

}  // namespace vorn::cmd
