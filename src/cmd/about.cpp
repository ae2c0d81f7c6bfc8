// `about`: this build, where it keeps its settings, the engine it talks to
// and whether that engine offers a build of this CLI.
#include "cmd/about.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "cmd/globals.hpp"
#include "cmd/register.hpp"
#include "cmd/resource.hpp"
#include "cmd/root.hpp"
#include "cmd/style.hpp"
#include "config/config.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"

namespace vorn::cmd {

namespace {

const char* kAboutLong =
    "Tells which version of the CLI this is, which engine it talks to and as whom,\n"
    "whether that engine has a newer one to offer, and how to install the CLI on\n"
    "another machine.";

constexpr size_t kVersionBodyLimit = 64 * 1024;

struct FetchState {
  ContextPtr ctx;
  std::string body;
  std::string statusLine;
  size_t limit = 0;  // 0: none
  bool tooLong = false;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* st = static_cast<FetchState*>(ud);
  size_t len = size * n;
  if (st->limit && st->body.size() + len > st->limit) {
    st->tooLong = true;
    return 0;  // ends the transfer
  }
  st->body.append(p, len);
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* st = static_cast<FetchState*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) st->statusLine = Trim(line);
  return size * n;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<FetchState*>(ud)->ctx->Done() ? 1 : 0;
}

std::string hostOf(const std::string& url) {
  std::string out;
  CURLU* u = curl_url();
  char* host = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    out = host;
    curl_free(host);
  }
  if (u) curl_url_cleanup(u);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

CURLcode onSSLContext(CURL*, void* sslctx, void* ud) {
  const auto* host = static_cast<const std::string*>(ud);
  return api::ApplyTLSPolicy(static_cast<SSL_CTX*>(sslctx), *host) ? CURLE_SSL_CERTPROBLEM : CURLE_OK;
}

Result<std::string> fetchLimited(const ContextPtr& ctx, const std::string& url, size_t limit) {
  if (Error e = ctx->Err()) return Error::Wrapf(e, "cannot reach {}: ", url);
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  CURL* e = ready ? curl_easy_init() : nullptr;
  if (!e) return Error::New("cannot start an HTTP request");
  struct Cleanup {
    CURL* e;
    ~Cleanup() { curl_easy_cleanup(e); }
  } cleanup{e};

  FetchState st{ctx, {}, {}, limit, false};
  std::string host = hostOf(url);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &st);
  // The certificate check is the engine client's (pinned, insecure or the
  // ordinary chain and host check), applied to each connection.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, api::Insecure() ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &host);
  if (auto dl = ctx->Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }

  CURLcode rc = curl_easy_perform(e);
  if (st.tooLong) return Error::Format("{}: the answer is too long", url);
  if (rc != CURLE_OK) {
    if (Error ce = ctx->Err(); ce && ce.Is(ErrDeadlineExceeded)) {
      return Error::Wrap(fmt::format("{} did not answer in time", url), ce);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return Error::Format("{} did not answer in time", url);
    if (Error ce = ctx->Err()) return Error::Wrapf(ce, "cannot reach {}: ", url);
    return Error::Format("cannot reach {}: {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    std::string text = st.statusLine;
    if (size_t sp = text.find(' '); sp != std::string::npos) text = text.substr(sp + 1);
    if (text.empty()) text = std::to_string(status);
    return Error::Format("{}: {}", url, text);
  }
  return std::move(st.body);
}

std::string engineText(const api::Record& rec, const char* key) {
  auto it = rec.find("engine");
  if (it == rec.end() || !it->is_object()) return "";
  auto v = it->find(key);
  return v != it->end() && v->is_string() ? v->get<std::string>() : "";
}

Error about(cli::Command& cmd) {
  const config::Config& cur = current();
  ContextPtr ctx = cmd.Ctx() ? cmd.Ctx() : Context::Background();
  auto path = config::Path();
  const std::string settings = path.Ok() ? *path : "";
  const bool hasEngine = !cur.URL.empty();
  const bool valid = cur.SessionValid();

  std::string offers, engineName, engineID;
  if (hasEngine) {
    offers = publishedVersion(ctx, cur.URL + "/static/cli");
    if (valid) {
      if (auto rec = me(cmd); rec.Ok()) {
        engineName = engineText(*rec, "enginename");
        engineID = engineText(*rec, "engineid");
      }
    }
  }

  if (jsonOutput()) {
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
                      {"engine_id", engineID}});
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
    if (valid) {
      engine.Row("Signed in as", cur.Username);
    } else if (!cur.Token.empty()) {
      engine.Row("Signed in as", "nobody - the session has run out; vorn login");
    } else {
      engine.Row("Signed in as", "nobody - vorn login");
    }
    if (offers.empty()) {
      engine.Row("It offers", "no build of this CLI");
    } else if (offers == buildVersion) {
      engine.Row("It offers", offers + " - this one");
    } else {
      engine.Row("It offers", offers + " - 'vorn update' installs it");
    }
  }
  VORN_TRY(engine.Flush());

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

Result<std::string> fetch(const ContextPtr& ctx, const std::string& url) { return fetchLimited(ctx, url, 0); }

std::string publishedVersion(const ContextPtr& parent, const std::string& base) {
  ContextPtr ctx = (parent ? parent : Context::Background())->WithTimeout(std::chrono::seconds(5));
  auto body = fetchLimited(ctx, base + "/version.txt", kVersionBodyLimit);
  ctx->Cancel();
  if (!body.Ok()) return "";
  std::string v = Trim(*body);
  if (v.size() > 40 || v.find_first_of(" <\n") != std::string::npos) return "";
  return v;
}

void addAboutCommand(cli::Command& root) {
  cli::Command* c = root.Add("about", "About this CLI and the engine it is pointed at");
  c->Long = kAboutLong;
  c->Args = cli::NoArgs();
  c->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return about(cmd); };
}

}  // namespace vorn::cmd
