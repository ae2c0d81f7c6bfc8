// Layer api (src/api/): the engine client, its TLS policy, the list reader and
// the terminal WebSocket. It uses core only.
//
// The engine API client: the one way every command talks to the engine.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::api {

using json = nlohmann::json;

// One JSON object of an answer.
using Record = json;

// The text form of one value of a record ("--" reads as empty).
std::string Str(const Record& rec, std::string_view key);
// The text form of a JSON value by the same rules.
std::string StrValue(const json& v);
// A bare list of objects, or an object's `items` list. A null item reads as
// an empty record, or stays null when `keepNull` (for showing the list as
// the engine gave it).
Result<std::vector<Record>> Records(std::string_view body, bool keepNull = false);
// "/api/v1" put in front of API paths.
std::string FullPath(std::string_view path);
// The message of an error answer's body (its `detail`, in three shapes).
std::string Detail(std::string_view body);

// The detail of a non-2xx answer (401 apart); Error::As<HTTPError>() finds it.
struct HTTPError : ErrorDetail {
  int Status = 0;
  std::string Body;
};
// The status line's text of a code: "404 Not Found".
std::string StatusLine(int status);
// Makes the error of a non-2xx answer: text is Detail(body) or the status
// line; for an HTML page, the status line and the page's title.
Error MakeHTTPError(int status, std::string body);
// The title of an HTML page (empty when it has none); nothing when the body
// is not an HTML page.
std::optional<std::string> HTMLTitle(std::string_view body);

extern const Error ErrNotSignedIn;  // "not signed in - run 'vorn login'"
extern const Error ErrTwoFactor;    // "a two-factor code is required"

struct TokenAnswer {
  std::string Status;
  std::string Username;
  std::string AccessToken;
  long long ExpiresIn = 0;
};

// Pins the PEM certificate the engine is trusted to present (empty: none);
// `context` names the context it is pinned for, in messages.
void TrustCertificate(const std::string& pem, const std::string& context = "");
// "<base> has a certificate this machine does not trust (<reason>) - use
// --insecure if that is expected".
Error UntrustedCertificate(const std::string& base, const std::string& reason);
// The detail of the error for an engine that presents a certificate other
// than the pinned one: both certificates, DER.
struct CertificateRefused : ErrorDetail {
  std::string Pinned;
  std::string Presented;
};
// That error: it names the context and both fingerprints, and the way to
// trust the new certificate.
Error ChangedCertificate(const std::string& base, const std::string& context, const std::string& pinnedDER,
                         const std::string& presentedDER);

// What one TLS handshake with an engine showed.
struct CertificateCheck {
  bool TLS = false;      // the address is reached over TLS at all
  bool Trusted = false;  // the certificate passed: the pin, or the ordinary check
  bool ByPin = false;    // it passed because it is the pinned one
  std::string Leaf;      // the leaf certificate presented on this connection, DER
  std::string Reason;    // why it did not pass
};
// Connects to the engine at `baseURL` and shakes hands, sending no request,
// with the pin `pinnedPEM` (empty or unreadable: the ordinary check alone).
// The check is never switched off here, whatever VORN_INSECURE says. An error
// only when the engine could not be reached.
Result<CertificateCheck> CheckCertificate(const ContextPtr& ctx, const std::string& baseURL,
                                          const std::string& pinnedPEM);
// True exactly when VORN_INSECURE is "1".
bool Insecure();
// Applies the TLS policy for connections to an engine (insecure, pinned or
// ordinary verification of `host`) to an OpenSSL context. Used by the HTTP
// client and by the terminal WebSocket alike.
Error ApplyTLSPolicy(SSL_CTX* ctx, const std::string& host);

// Header table for Raw: name to list of values.
using Headers = std::map<std::string, std::vector<std::string>>;

// Source of an upload body: fills up to `n` bytes, returns how many (0 at end).
using BodySource = std::function<Result<size_t>(char* buf, size_t n)>;

// An open streaming answer of Raw. The caller owns it; destroying it closes it.
class Response {
 public:
  virtual ~Response() = default;
  virtual int Status() const = 0;
  // The first value of a header (case-insensitive name), or empty text.
  virtual std::string Header(std::string_view name) const = 0;
  // Reads up to `n` bytes of the body; 0 at its end. Bounded memory.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Reads one line (without its line end) of at most `max` bytes; an error at
  // the end of the body is ErrEOF.
  virtual Result<std::string> ReadLine(size_t max) = 0;
  virtual void Close() = 0;
};

// A GET of any address (not only the engine's API, such as its CLI
// directory) over the same TLS policy, without session headers. The open
// answer for a 2xx; otherwise an HTTPError reading "<url>: <status line>".
// No time limit but the context's.
Result<std::unique_ptr<Response>> Open(const ContextPtr& ctx, const std::string& url);

// The limit of a whole exchange of Do for clients made from now on: 120
// seconds unless the run says otherwise (VORN_TIMEOUT).
void SetDefaultTimeout(std::chrono::milliseconds limit);
std::chrono::milliseconds DefaultTimeout();

// How long to wait before trying a GET again after an answer with this
// Retry-After (seconds, or an HTTP date compared with `now`), at most 10
// seconds; nothing when it says nothing usable.
std::optional<std::chrono::milliseconds> RetryPause(std::string_view retryAfter, std::time_t now);

// " - is it served over http:// ?" when a TLS failure for this https:// (or
// wss://) address says the other end answered in plain HTTP; else empty.
std::string PlainHTTPHint(std::string_view url, std::string_view failure);

class Client {
 public:
  static Client New(std::string baseURL, std::string token);

  std::string BaseURL;
  std::string Account;
  std::function<void(const std::string&)> OnRefresh;
  // Limit of a whole exchange for Do (and its verbs), all its tries together.
  std::chrono::milliseconds Timeout{DefaultTimeout()};
  // Whether a GET is tried again (see Do); off for a caller that polls.
  bool Retry = true;

  std::string Token() const;
  void SetToken(std::string token);

  // Shown the body of a 2xx answer as it comes in: all of it so far but
  // what the watcher let go of, and the length the answer declared (0:
  // none). It returns how many bytes at the start of what it was shown it
  // no longer needs; they are let go of, and the call that took the watcher
  // gives the rest of the body. The text may move between calls; what it
  // held stays. What the watcher throws ends the exchange and is thrown
  // again by the call that took it.
  using BodyWatcher = std::function<size_t(std::string_view text, size_t declared)>;

  // The answer's bytes for a 2xx, else an error. `body`, when not null, is
  // sent as JSON. A GET is tried again (three tries at most) when the
  // connection is refused or reset before any answer, or the answer is 502,
  // 503 or 504; no other method ever is.
  Result<std::string> Do(const ContextPtr& ctx, std::string_view method, std::string_view path,
                         const json* body = nullptr, const BodyWatcher* watch = nullptr);
  Result<std::string> Get(const ContextPtr& ctx, std::string_view path);
  Result<std::string> Get(const ContextPtr& ctx, std::string_view path, const BodyWatcher& watch);
  Result<std::string> Post(const ContextPtr& ctx, std::string_view path, const json* body = nullptr);
  Result<std::string> Put(const ContextPtr& ctx, std::string_view path, const json* body = nullptr);
  Result<std::string> Delete(const ContextPtr& ctx, std::string_view path);
  Result<std::vector<Record>> List(const ContextPtr& ctx, std::string_view path);
  Result<TokenAnswer> Login(const ContextPtr& ctx, const std::string& username, const std::string& password,
                            const std::string& totp);
  // A streaming request: `body` may be empty (no body). No time limit but the
  // context's.
  Result<std::unique_ptr<Response>> Raw(const ContextPtr& ctx, std::string_view method, std::string_view path,
                                        BodySource body, const Headers& headers);

 private:
  mutable std::shared_ptr<std::mutex> tokenMu_ = std::make_shared<std::mutex>();
  std::string token_;
};

}  // namespace vorn::api
