/*
 * Downloads one address into memory with libcurl and turns a failure into one error. Get sets up
 * an Exchange and hands its address to the callbacks, which libcurl calls while curl_easy_perform
 * runs: onHeader takes the status, onBody gathers the body or refuses it, and onProgress stops the
 * transfer when the context ends. What they leave in the Exchange, together with libcurl's own
 * result, decides what Get returns, and traceExchange writes the outcome to the trace.
 */
#include "release/fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "api/client.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "platform/net_libraries.hpp"

namespace vorn::release {

namespace {

constexpr long kTimeoutMs = 600 * 1000;

struct Exchange {
  CURL* easy = nullptr;
  ContextPtr ctx;
  const Received* received = nullptr;
  size_t limit = 0;
  // Tells a stop at the limit from a refused status, since libcurl reports either refusal by
  // onBody as CURLE_WRITE_ERROR.
  bool tooLong = false;
  std::string body;
  long status = 0;
  std::string head;      // the answer's head as it comes in, for a detailed trace
  std::string bodyHead;  // the start of its body, for a detailed trace
};

// A value other than 0 makes libcurl abort the transfer, so a context that ends also stops one
// where no data arrives.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(ud)->ctx->Done() ? 1 : 0;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::string_view line(p, size * n);
  // The status of the last answer (redirects are followed).
  if (trace::Detailed()) {
    if (line.starts_with("HTTP/")) x->head.clear();
    x->head.append(line);
    if (TrimView(line).empty()) trace::WriteBlock("< ", trace::MaskHeaderBlock(x->head));
  }
  if (line.starts_with("HTTP/")) {
    x->status = 0;
    size_t sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the space is at 8 and the digits are at 9 to 11, so the line
    // needs at least 12 characters; a shorter one leaves the status 0.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      x->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    }
  }
  return size * n;
}

// Aborts the transfer while a non-success answer's body would be read.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  if (x->status != 200) return 0;
  curl_off_t declared = -1;
  if (curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK) declared = -1;
  // A declared length over the limit stops at the first piece; the running count catches a body
  // that declares none. Exactly limit bytes still pass.
  if (x->body.size() + size * n > x->limit || (declared > 0 && static_cast<size_t>(declared) > x->limit)) {
    x->tooLong = true;
    return 0;
  }
  x->body.append(p, size * n);
  if (trace::Detailed() && x->bodyHead.size() <= trace::kBodyShown) {
    x->bodyHead.append(p, std::min(size * n, trace::kBodyShown + 1 - x->bodyHead.size()));
  }
  if (x->received && *x->received) {
    curl_off_t total = -1;
    if (curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) != CURLE_OK) total = -1;
    (*x->received)(size * n, static_cast<long long>(total));
  }
  return size * n;
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void*) {
  if (type == CURLINFO_HEADER_OUT) trace::WriteBlock("> ", trace::MaskHeaderBlock(std::string_view(data, size)));
  return 0;
}

// The one line of the exchange (and, detailed, the start of its body).
void traceExchange(CURL* e, const std::string& url, const Exchange& x, const trace::Exchange::Clock::time_point start,
                   CURLcode rc, const std::string& failure) {
  if (!trace::On()) return;
  trace::Exchange t;
  t.method = "GET";
  t.target = url;
  t.start = start;
  curl_off_t first = 0, up = 0, down = 0;
  if (curl_easy_getinfo(e, CURLINFO_STARTTRANSFER_TIME_T, &first) == CURLE_OK && first > 0) {
    t.firstByte = start + std::chrono::microseconds(first);
  }
  if (curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up) == CURLE_OK && up > 0) t.sent = static_cast<uint64_t>(up);
  if (curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &down) == CURLE_OK && down > 0) {
    t.received = static_cast<uint64_t>(down);
  }
  if (x.status != 0) {
    t.outcome = api::StatusLine(static_cast<int>(x.status));
  } else {
    t.outcome = "no answer (" + (failure.empty() ? std::string(curl_easy_strerror(rc)) : failure) + ")";
  }
  if (trace::Detailed() && x.status == 200) {
    char* type = nullptr;
    curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type);
    std::string body = trace::ShowBody(x.bodyHead, x.body.size(), type ? type : "");
    if (!body.empty()) trace::WriteBlock("< ", body);
  }
  trace::Write(t.Line());
}

}  // namespace

const Error ErrTooLong = Error::New("the answer is longer than this program reads");

Result<std::string> Get(const ContextPtr& ctxIn, const std::string& url, const Received& received, size_t limit) {
  if (Error e = platform::LoadNetLibraries()) return e;
  static std::once_flag once;
  // call_once makes other threads wait here until the one global set-up is done, so no request
  // starts before it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  if (Error e = ctx->Err()) return Error::Wrapf(e, "{}: ", url);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Error::New("cannot start an HTTP request");
  Exchange x{easy.get(), ctx, &received, limit, false, {}, 0, {}, {}};
  long timeout = kTimeoutMs;
  if (auto dl = ctx->Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
    // At least 1, because libcurl takes 0 as no timeout at all. A deadline 5 seconds away gives
    // about 5000, one already passed gives 1, and one an hour away gives kTimeoutMs.
    timeout = std::clamp<long>(static_cast<long>(left), 1, timeout);
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Other schemes libcurl may know, such as file, are refused here and, through the next option,
  // after a redirect.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  // Despite the option's name, 0 turns progress on; without it onProgress is not called.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  if (trace::Detailed()) {
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &onDebug);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  }

  const auto start = trace::Exchange::Clock::now();
  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (Error c = ctx->Err()) {
    traceExchange(e, url, x, start, rc, c.Text());
  } else {
    traceExchange(e, url, x, start, rc, errbuf);
  }
  // Comes before the check of rc: when onBody refuses the body of a 404, rc is CURLE_WRITE_ERROR,
  // and the status says more than that. A 404 without a body ends with CURLE_OK.
  if (status != 0 && status != 200 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR)) {
    return Error::Format("{}: {}", url, api::StatusLine(static_cast<int>(status)));
  }
  // The refusal in onBody made rc an error too, so this has to come before the general case.
  if (x.tooLong) {
    return Error::Wrap(fmt::format("{}: the answer is longer than {} bytes - not read", url, limit), ErrTooLong);
  }
  if (rc != CURLE_OK) {
    // A context that ended shows up in rc as an abort or a timeout; its own error is given
    // instead.
    if (Error c = ctx->Err()) return Error::Wrapf(c, "{}: ", url);
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Error::Format("{}: {}{}", url, detail, api::PlainHTTPHint(url, detail));
  }
  return std::move(x.body);
}

}  // namespace vorn::release
