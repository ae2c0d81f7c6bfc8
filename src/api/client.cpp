// The engine API client on libcurl: one transfer per request, driven on the
// caller's thread, abandoned as soon as the request's context ends.
#include "api/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>

#include "api/tls_policy.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "platform/net_libraries.hpp"

namespace vorn::api {

namespace {

// A streaming answer keeps at most about this much of its body in memory; the
// transfer is paused while the reader lags.
constexpr size_t kStreamBuffer = 256 * 1024;
// How much of an error answer's body a streaming request reads.
constexpr size_t kErrorBodyLimit = 65536;
// The largest answer read whole (Do); streamed answers have no bound.
constexpr size_t kAnswerLimit = size_t{256} << 20;

Error globalInit() {
  if (Error e = platform::LoadNetLibraries()) return e;
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return {};
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Wakes a transfer's wait from another thread (the one that ends the context).
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

struct Request {
  std::string base;  // the engine's address, for messages
  std::string url;
  std::string method;
  std::vector<std::string> headers;  // "Name: value" lines as sent
  bool hasBody = false;
  std::string body;                      // the whole body (Do)
  BodySource source;                     // the streamed body (Raw)
  long long length = -1;                 // the streamed body's declared length
  std::chrono::milliseconds timeout{0};  // 0: only the context ends it
  bool stream = false;
  const Client::BodyWatcher* watch = nullptr;  // shown a 2xx body as it comes in (Do)
  bool connectOnly = false;                    // connect and shake hands, send nothing
  std::optional<tls::Policy> policy;           // instead of the policy in force
  bool notice = false;                         // a slow answer shows the waiting notice
};

// The words of an exchange that ended because its context did.
Error contextError(const std::string& base, const Error& e) {
  if (e.Is(ErrDeadlineExceeded)) return Error::Wrap(fmt::format("{} did not answer in time", base), e);
  return Error::Wrap(fmt::format("cannot reach {}: {}", base, e.Text()), e);
}

// The notice of a request that has had no answer for a while: shown once
// its time has come (Tick), taken away when the answer comes.
class Waiting {
 public:
  using Clock = std::chrono::steady_clock;
  Waiting() = default;
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() { Answered(); }

  void Start(std::string what) {
    what_ = std::move(what);
    at_ = Clock::now() + trace::kWaitNotice;
    armed_ = trace::NoticesOn();
  }
  void Tick() {
    if (armed_ && !shown_ && Clock::now() >= at_) {
      trace::BeginWaiting(what_);
      shown_ = true;
    }
  }
  void Answered() {
    armed_ = false;
    if (shown_) trace::EndWaiting();
    shown_ = false;
  }
  // When Tick next has something to do.
  std::optional<Clock::time_point> Due() const {
    if (armed_ && !shown_) return at_;
    return std::nullopt;
  }

 private:
  std::string what_;
  Clock::time_point at_;
  bool armed_ = false;
  bool shown_ = false;
};

// One HTTP exchange in progress.
class Transfer {
 public:
  Transfer(ContextPtr ctx, Request req) : ctx_(std::move(ctx)), req_(std::move(req)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    waiting_.Answered();
    if (traced_) finishTrace();
    if (waker_) {
      std::lock_guard lk(waker_->mu);
      waker_->multi = nullptr;
    }
    if (onDone_) ctx_->RemoveOnDone(onDone_);
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (slist_) curl_slist_free_all(slist_);
  }

  Error Start() {
    if (Error e = globalInit()) return e;
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return Error::New("cannot start an HTTP request");
    policy_ = req_.policy ? *req_.policy : tls::Current();
    verdict_ = std::make_shared<tls::Verdict>();
    host_ = tls::HostOf(req_.url);
    limit_ = req_.stream ? kStreamBuffer : SIZE_MAX;
    max_ = req_.stream ? SIZE_MAX : kAnswerLimit;

    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(e, CURLOPT_DEFAULT_PROTOCOL, "https");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    if (req_.stream) {
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 128L * 1024);
    } else {
      // A long answer comes in fewer, larger pieces: fewer reads, and fewer
      // turns of a watcher reading it as it comes.
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
    }
    if (req_.timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req_.timeout.count()));
    }
    if (req_.connectOnly) curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    if (trace::On()) {
      traced_ = true;
      trace_.method = req_.connectOnly ? "CONNECT" : req_.method;
      trace_.target = req_.url;
      if (trace::Detailed()) {
        // What goes out, as curl writes it.
        curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Transfer::onDebug);
        curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
      }
    }
    if (req_.notice) waiting_.Start(req_.base);

    // TLS: curl's own checks are kept for the ordinary case; the pinned case
    // replaces the chain and host check with ours.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    switch (policy_.mode) {
      case tls::Mode::Insecure:
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        break;
      case tls::Mode::Pinned:
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        break;
      case tls::Mode::Ordinary:
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        break;
    }

    // Method and body.
    const std::string& m = req_.method;
    bool sendsEmptyBody = m == "POST" || m == "PUT" || m == "PATCH";
    if (req_.source) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req_.length));
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (req_.hasBody || sendsEmptyBody) {
      // A body given whole; POST, PUT and PATCH without one say so with a
      // zero length.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req_.body.c_str());
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    for (const auto& h : req_.headers) slist_ = curl_slist_append(slist_, h.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return Error::New("cannot start an HTTP request");
    }
    waker_ = std::make_shared<Waker>();
    waker_->multi = multi_;
    std::weak_ptr<Waker> weak = waker_;
    onDone_ = ctx_->OnDone([weak] {
      if (auto w = weak.lock()) w->Wake();
    });
    return {};
  }

  // Runs until the final answer's headers are in, or the exchange ended.
  Error WaitHeaders() {
    VORN_TRY(drive([this] { return headersDone_; }));
    if (!headersDone_) return failure();
    if (traced_ && req_.stream) {
      trace::Write(fmt::format("{} {} -> {}, first byte {}; the answer streams", trace_.method,
                               trace::MaskURL(trace_.target), StatusLine(status_),
                               trace_.firstByte ? trace::Span(*trace_.firstByte - trace_.start) : "-"));
    }
    return {};
  }

  // True when the exchange failed because the connection was refused, or
  // reset before any byte of an answer came: the request did not reach the
  // engine, or the engine dropped it unread.
  bool RefusedOrReset() {
    if (headerSeen_ || !done_ || ctx_->Err()) return false;
    long os = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os);
    switch (result_) {
      case CURLE_COULDNT_CONNECT: return os == ECONNREFUSED;
      case CURLE_GOT_NOTHING: return true;
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR: return os == ECONNRESET || os == EPIPE || os == ECONNABORTED;
      default: return false;
    }
  }

  // Runs until the connection is made (connect-only requests): no error
  // when the handshake passed.
  Error WaitConnected() {
    VORN_TRY(drive([] { return false; }));
    if (result_ != CURLE_OK) return failure();
    return {};
  }

  // The verdict of the certificate check of this exchange.
  tls::Verdict& Verdict() { return *verdict_; }
  const tls::Policy& Policy() const { return policy_; }

  // True when the exchange failed because the engine's certificate was
  // refused; `reason` then says why.
  bool RefusedCertificate(std::string& reason) {
    reason = verdict_->Get();
    if (reason.empty() && result_ != CURLE_PEER_FAILED_VERIFICATION && result_ != CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
      return false;
    }
    if (reason.empty()) {
      reason = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
      constexpr std::string_view prefix = "SSL certificate problem: ";
      if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    }
    return true;
  }

  // Reads the whole answer (at most `max` bytes of its body).
  Result<std::string> ReadAll(size_t max) {
    VORN_TRY(drive([&] { return pending() >= max; }));
    if (tooLarge_) return tooLargeError();
    if (done_ && result_ != CURLE_OK && pending() < max) return failure();
    size_t n = std::min(max, pending());
    if (pos_ == 0 && n == buf_.size()) {
      // The whole buffer: hand it over instead of copying it.
      std::string out = std::move(buf_);
      buf_ = std::string();
      return out;
    }
    std::string out = buf_.substr(pos_, n);
    consume(n);
    return out;
  }

  Result<size_t> Read(char* out, size_t n) {
    if (n == 0) return size_t{0};
    VORN_TRY(need([this] { return pending() > 0; }, 0));
    size_t k = std::min(n, pending());
    std::memcpy(out, buf_.data() + pos_, k);
    consume(k);
    return k;
  }

  Result<std::string> ReadLine(size_t max) {
    size_t scanned = 0;
    for (;;) {
      std::string_view avail(buf_.data() + pos_, pending());
      size_t nl = avail.find('\n', scanned);
      if (nl != std::string_view::npos) {
        std::string line(avail.substr(0, nl));
        consume(nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > max) return Error::Format("a line of the answer is longer than {} bytes", max);
        return line;
      }
      scanned = avail.size();
      if (avail.size() > max + 1) return Error::Format("a line of the answer is longer than {} bytes", max);
      if (done_) {
        if (result_ != CURLE_OK) return failure();
        if (avail.empty()) return ErrEOF;
        std::string line(avail);
        consume(avail.size());
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      size_t have = avail.size();
      VORN_TRY(need([this, have] { return pending() > have; }, max + 2));
    }
  }

  int Status() const { return status_; }

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers_) {
      if (EqualFold(k, name)) return v;
    }
    return {};
  }

 private:
  size_t pending() const { return buf_.size() - pos_; }

  void consume(size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }

  void resume() {
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver the held data at once
  }

  // Makes `ready` true by moving the transfer on; an error when the body
  // ended early or the exchange failed. `want` lets the buffer grow to hold
  // that much even when the reader lags.
  Error need(const std::function<bool()>& ready, size_t want) {
    if (Error e = ctx_->Err()) return contextFailure(e);
    want_ = want;
    Error err = drive([&] { return ready(); });
    want_ = 0;
    VORN_TRY(err);
    if (ready()) return {};
    if (!done_) return Error::Format("reading the answer of {} stalled", req_.base);
    if (result_ != CURLE_OK) return failure();
    return {};  // the end of the body
  }

  Error drive(const std::function<bool()>& until) {
    for (;;) {
      if (until() || done_) return {};
      if (Error e = ctx_->Err()) return contextFailure(e);
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return Error::Format("cannot reach {}: {}", req_.base, curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (until() || done_) return {};
      if (paused_) {
        // The reader wants more than is held: let the transfer go on.
        resume();
        if (paused_) return {};  // nothing more fits
        continue;
      }
      if (headersDone_) {
        waiting_.Answered();
      } else {
        waiting_.Tick();
      }
      int waitMs = 1000;
      if (auto dl = ctx_->Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
        waitMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, waitMs));
      }
      if (auto due = waiting_.Due()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Waiting::Clock::now());
        waitMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, waitMs));
      }
      curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
  }

  Error contextFailure(const Error& e) { return contextError(req_.base, e); }

  Error tooLargeError() const { return Error::Format("the engine's answer is larger than {} MiB", kAnswerLimit >> 20); }

  // The error of an exchange that ended without an answer.
  Error failure() {
    if (Error e = ctx_->Err()) return contextFailure(e);
    if (tooLarge_) return tooLargeError();
    if (sourceErr_) return Error::Wrapf(sourceErr_, "cannot reach {}: ", req_.base);
    std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    if (std::string reason; RefusedCertificate(reason)) {
      if (Error changed = tls::Changed(req_.base, policy_, *verdict_)) return changed;
      return UntrustedCertificate(req_.base, reason);
    }
    if (result_ == CURLE_OPERATION_TIMEDOUT) {
      return Error::Wrap(fmt::format("{} did not answer in time", req_.base), Error::New(detail));
    }
    if (result_ == CURLE_OK) {
      return Error::Format("cannot reach {}: the answer ended early", req_.base);
    }
    if (result_ == CURLE_OUT_OF_MEMORY && !headersDone_) {
      // How curl reports a header beyond its limit (100 KiB a line).
      return Error::Format("{} answered with headers too large to read", req_.base);
    }
    return Error::Wrap(fmt::format("cannot reach {}: {}{}", req_.base, detail, PlainHTTPHint(req_.url, detail)),
                       Error::New(detail));
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    // Take the data while less than the reader's need (or the stream
    // buffer's size) is held; else hold the transfer until the reader is back.
    if (t->pending() >= std::max(t->limit_, t->want_)) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->pos_ > 0 && t->pos_ >= t->buf_.size() / 2) {
      t->buf_.erase(0, t->pos_);
      t->pos_ = 0;
    }
    // The bound is on the whole answer, also the part a watcher has read
    // through and let go of.
    if (len > t->max_ - t->received_) {
      t->tooLarge_ = true;
      return 0;  // ends the transfer
    }
    if (t->max_ != SIZE_MAX) t->received_ += len;
    try {
      if (t->max_ != SIZE_MAX && t->buf_.size() + len > t->buf_.capacity()) {
        // An answer read whole grows to its declared size at once, else by
        // doubling, never beyond the bound. One that a watcher reads as it
        // comes and lets go of only holds what it has not read yet.
        curl_off_t size = -1;
        size_t want = std::max(t->buf_.size() + len, 2 * t->buf_.capacity());
        if (t->buf_.empty() && !t->req_.watch &&
            curl_easy_getinfo(t->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) == CURLE_OK && size > 0) {
          want = std::max(want, static_cast<size_t>(size));
        }
        t->buf_.reserve(std::min(want, t->max_));
      }
      t->buf_.append(p, len);
    } catch (...) {
      // No memory to be had: nothing may be thrown through curl. Thrown
      // again once the exchange is over.
      t->thrown_ = std::current_exception();
      return 0;
    }
    if (t->traced_) {
      t->trace_.received += len;
      if (t->bodyHead_.size() <= trace::kBodyShown) {
        t->bodyHead_.append(p, std::min(len, trace::kBodyShown + 1 - t->bodyHead_.size()));
      }
    }
    if (t->req_.watch && t->status_ >= 200 && t->status_ < 300) {
      curl_off_t declared = -1;
      curl_easy_getinfo(t->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      try {
        const size_t done = (*t->req_.watch)(std::string_view(t->buf_).substr(t->pos_),
                                             declared > 0 ? static_cast<size_t>(declared) : 0);
        t->consume(std::min(done, t->pending()));
      } catch (...) {
        // Not through curl: kept, and thrown again once the exchange is over.
        t->thrown_ = std::current_exception();
        return 0;
      }
    }
    return len;
  }

 public:
  // Throws again what the body's watcher threw.
  void Rethrow() const {
    if (thrown_) std::rethrow_exception(thrown_);
  }

 private:
  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    std::string_view line(p, len);
    if (!t->headerSeen_) {
      t->headerSeen_ = true;
      t->trace_.firstByte = trace::Exchange::Clock::now();
    }
    if (t->traced_ && trace::Detailed()) {
      if (line.starts_with("HTTP/")) t->answerHead_.clear();
      t->answerHead_.append(line);
      if (TrimView(line).empty()) {
        trace::WriteBlock("< ", trace::MaskHeaderBlock(t->answerHead_));
        t->answerHead_.clear();
      }
    }
    if (line.starts_with("HTTP/")) {
      // A new answer (an interim 1xx may come before the final one).
      t->headers_.clear();
      t->status_ = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), t->status_);
      }
    } else if (TrimView(line).empty()) {
      if (t->status_ >= 200) t->headersDone_ = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view name = TrimView(line.substr(0, colon));
      std::string_view value = TrimView(line.substr(colon + 1));
      if (t->max_ != SIZE_MAX && t->status_ >= 200 && EqualFold(name, "Content-Length")) {
        // An answer that says at once that it is too large is not read.
        std::optional<long long> size = ParseInt(value);
        if (size && *size > 0 && static_cast<unsigned long long>(*size) > t->max_) {
          t->tooLarge_ = true;
          return 0;  // ends the transfer
        }
      }
      t->headers_.emplace_back(std::string(name), std::string(value));
    }
    return len;
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (!t->req_.source) return 0;
    auto r = t->req_.source(buf, size * n);
    if (!r.Ok()) {
      t->sourceErr_ = r.Err();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*r, size * n);
  }

  static CURLcode onSSLContext(CURL*, void* sslctx, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    Error e = tls::Apply(static_cast<SSL_CTX*>(sslctx), t->host_, t->policy_, t->verdict_);
    return e ? CURLE_SSL_CERTPROBLEM : CURLE_OK;
  }

  // A detailed trace of what is sent: the request's head as curl wrote it,
  // then its body.
  static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (type != CURLINFO_HEADER_OUT) return 0;
    std::string block = trace::MaskHeaderBlock(std::string_view(data, size));
    if (t->req_.source) {
      block += t->req_.length >= 0 ? fmt::format("(a streamed body of {})", trace::Size(t->req_.length))
                                   : std::string("(a streamed body)");
    } else if (t->req_.hasBody) {
      block += trace::ShowBody(t->req_.body, t->req_.body.size(), "application/json");
    }
    trace::WriteBlock("> ", block);
    return 0;
  }

  // The one line of this exchange, and (detailed) the answer's body.
  void finishTrace() {
    if (easy_) {
      curl_off_t up = 0;
      if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &up) == CURLE_OK && up > 0) {
        trace_.sent = static_cast<uint64_t>(up);
      }
    }
    if (headersDone_) {
      trace_.outcome = StatusLine(status_);
      if (trace::Detailed()) {
        std::string body = trace::ShowBody(bodyHead_, trace_.received, Header("Content-Type"));
        if (!body.empty()) trace::WriteBlock("< ", body);
      }
    } else if (req_.connectOnly && done_ && result_ == CURLE_OK) {
      trace_.outcome = "connected";
    } else if (Error e = ctx_->Err()) {
      trace_.outcome = "no answer (" + e.Text() + ")";
    } else if (done_ && result_ != CURLE_OK) {
      trace_.outcome = "no answer (" + (errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_)) + ")";
    } else {
      trace_.outcome = "no answer (given up)";
    }
    trace::Write(trace_.Line());
  }

  ContextPtr ctx_;
  Request req_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* slist_ = nullptr;
  std::shared_ptr<Waker> waker_;
  int onDone_ = 0;
  tls::Policy policy_;
  std::shared_ptr<tls::Verdict> verdict_;
  std::string host_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool headersDone_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error sourceErr_;

  std::string buf_;
  size_t pos_ = 0;
  size_t limit_ = SIZE_MAX;
  size_t max_ = SIZE_MAX;  // the most the answer may hold
  size_t received_ = 0;    // the answer's bytes so far (counted when bounded)
  bool tooLarge_ = false;
  size_t want_ = 0;
  bool paused_ = false;
  std::exception_ptr thrown_;

  bool headerSeen_ = false;  // a byte of an answer came
  Waiting waiting_;
  bool traced_ = false;
  trace::Exchange trace_;
  std::string bodyHead_;    // the start of the answer's body, for a detailed trace
  std::string answerHead_;  // the answer's head as it comes in
};

class StreamResponse : public Response {
 public:
  explicit StreamResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~StreamResponse() override = default;

  int Status() const override { return t_ ? t_->Status() : status_; }
  std::string Header(std::string_view name) const override { return t_ ? t_->Header(name) : ""; }
  Result<size_t> Read(char* buf, size_t n) override {
    if (!t_) return Error::New("read from a closed answer");
    return t_->Read(buf, n);
  }
  Result<std::string> ReadLine(size_t max) override {
    if (!t_) return Error::New("read from a closed answer");
    return t_->ReadLine(max);
  }
  void Close() override {
    if (t_) status_ = t_->Status();
    t_.reset();
  }

 private:
  std::unique_ptr<Transfer> t_;
  int status_ = 0;
};

const char* kNoAddress = "no engine address - run 'vorn login --url https://your-engine'";

// A GET that met a refused connection or an overloaded engine is tried this
// many times in all, pausing between tries as long as below (unless the
// answer says how long, up to kLongestPause).
constexpr int kTries = 3;
const std::chrono::milliseconds kRetryPauses[kTries - 1] = {std::chrono::milliseconds(500),
                                                            std::chrono::milliseconds(1000)};
constexpr std::chrono::seconds kLongestPause{10};

std::atomic<long long> gDefaultTimeoutMs{120 * 1000};

}  // namespace

void SetDefaultTimeout(std::chrono::milliseconds limit) {
  gDefaultTimeoutMs = limit.count();
}

std::chrono::milliseconds DefaultTimeout() {
  return std::chrono::milliseconds(gDefaultTimeoutMs.load());
}

std::optional<std::chrono::milliseconds> RetryPause(std::string_view retryAfter, std::time_t now) {
  std::string_view v = TrimView(retryAfter);
  if (v.empty()) return std::nullopt;
  long long seconds = 0;
  if (std::optional<long long> n = ParseInt(v)) {
    if (*n < 0) return std::nullopt;
    seconds = *n;
  } else {
    std::string text(v);
    std::time_t at = curl_getdate(text.c_str(), nullptr);
    if (at == -1) return std::nullopt;
    seconds = std::max<long long>(0, static_cast<long long>(at) - static_cast<long long>(now));
  }
  seconds = std::min<long long>(seconds, kLongestPause.count());
  return std::chrono::milliseconds(seconds * 1000);
}

std::string PlainHTTPHint(std::string_view url, std::string_view failure) {
  const std::string scheme = ToLower(url.substr(0, std::min<size_t>(url.size(), 6)));
  if (scheme != "https:" && !StartsWith(scheme, "wss:")) return "";
  if (ToLower(failure).find("wrong version number") == std::string::npos) return "";
  return " - is it served over http:// ?";
}

Client Client::New(std::string baseURL, std::string token) {
  Client c;
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  c.BaseURL = std::move(baseURL);
  c.token_ = std::move(token);
  return c;
}

std::string Client::Token() const {
  std::lock_guard lk(*tokenMu_);
  return token_;
}

void Client::SetToken(std::string token) {
  std::lock_guard lk(*tokenMu_);
  token_ = std::move(token);
}

Result<std::string> Client::Do(const ContextPtr& ctxIn, std::string_view method, std::string_view path,
                               const json* body, const BodyWatcher* watch) {
  if (BaseURL.empty()) return Error::New(kNoAddress);
  VORN_TRY(CheckAddress(BaseURL));
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();

  Request req;
  req.base = BaseURL;
  req.url = BaseURL + FullPath(path);
  req.method = upper(method);
  req.timeout = Timeout;
  if (body) {
    try {
      req.body = body->dump();
    } catch (const json::exception&) {
      // The library's message would quote the offending byte.
      return Error::New("the request holds text that is not valid UTF-8");
    }
    req.hasBody = true;
    req.headers.push_back("Content-Type: application/json");
  } else {
    req.headers.push_back("Content-Type:");
  }
  req.headers.push_back("Accept: application/json");
  std::string token = Token();
  if (!token.empty()) {
    req.headers.push_back("Authorization: Bearer " + token);
    if (!Account.empty()) req.headers.push_back("X-Vorn-Account: " + Account);
  }
  req.headers.push_back("Expect:");
  req.watch = watch;
  req.notice = true;

  // Only a GET is safe to send again: it changes nothing on the engine.
  const bool retries = Retry && req.method == "GET";
  using Clock = std::chrono::steady_clock;
  const bool limited = Timeout.count() > 0;
  const Clock::time_point until = Clock::now() + (limited ? Timeout : std::chrono::milliseconds(0));
  for (int attempt = 1;; ++attempt) {
    Request r = req;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      r.timeout = std::max(left, std::chrono::milliseconds(1));
    }
    std::optional<Clock::duration> pause;
    std::string why;
    {  // the exchange ends (and is traced) before the pause
      Transfer t(ctx, std::move(r));
      VORN_TRY(t.Start());
      if (Error err = t.WaitHeaders()) {
        if (!retries || attempt >= kTries || !t.RefusedOrReset()) return err;
        pause = kRetryPauses[attempt - 1];
        why = err.Text();
        if (limited && Clock::now() + *pause >= until) return err;
      } else {
        const int status = t.Status();
        const bool again = retries && attempt < kTries && (status == 502 || status == 503 || status == 504);
        Result<std::string> read = t.ReadAll(again ? kErrorBodyLimit : SIZE_MAX);
        t.Rethrow();
        VORN_ASSIGN(std::string answer, std::move(read));

        std::string fresh = t.Header("X-Vorn-Token");
        if (!fresh.empty()) {
          bool renewed = false;
          {
            std::lock_guard lk(*tokenMu_);
            if (!token_.empty()) {
              token_ = fresh;
              renewed = true;
            }
          }
          if (renewed && OnRefresh) OnRefresh(fresh);
        }

        if (status == 401) return ErrNotSignedIn;
        if (status >= 200 && status < 300) return answer;
        if (!again) return MakeHTTPError(status, std::move(answer));
        pause = RetryPause(t.Header("Retry-After"), std::time(nullptr)).value_or(kRetryPauses[attempt - 1]);
        why = StatusLine(status);
        if (limited && Clock::now() + *pause >= until) return MakeHTTPError(status, std::move(answer));
      }
    }
    trace::Write(fmt::format("{} {} -> {}: trying again in {} (try {} of {})", req.method, trace::MaskURL(req.url), why,
                             trace::Span(*pause), attempt + 1, kTries));
    if (!ctx->SleepFor(*pause)) return contextError(BaseURL, ctx->Err());
  }
}

Result<std::string> Client::Get(const ContextPtr& ctx, std::string_view path) {
  return Do(ctx, "GET", path, nullptr);
}

Result<std::string> Client::Get(const ContextPtr& ctx, std::string_view path, const BodyWatcher& watch) {
  return Do(ctx, "GET", path, nullptr, &watch);
}

Result<std::string> Client::Post(const ContextPtr& ctx, std::string_view path, const json* body) {
  return Do(ctx, "POST", path, body);
}

Result<std::string> Client::Put(const ContextPtr& ctx, std::string_view path, const json* body) {
  return Do(ctx, "PUT", path, body);
}

Result<std::string> Client::Delete(const ContextPtr& ctx, std::string_view path) {
  return Do(ctx, "DELETE", path, nullptr);
}

Result<std::vector<Record>> Client::List(const ContextPtr& ctx, std::string_view path) {
  VORN_ASSIGN(std::string body, Get(ctx, path));
  return Records(body);
}

Result<TokenAnswer> Client::Login(const ContextPtr& ctx, const std::string& username, const std::string& password,
                                  const std::string& totp) {
  if (!ValidUTF8(username)) return Error::New("the username is not valid UTF-8");
  if (!ValidUTF8(password)) return Error::New("the password is not valid UTF-8");
  if (!ValidUTF8(totp)) return Error::New("the two-factor code is not valid UTF-8");
  json body = {{"username", username}, {"password", password}};
  if (!totp.empty()) body["totp"] = totp;

  // The sign-in goes without the session's token: a copy of this client
  // without one asks, so other users of this client keep theirs meanwhile.
  Client anonymous = *this;
  anonymous.SetToken("");
  anonymous.OnRefresh = nullptr;
  auto res = anonymous.Post(ctx, "/auth/token", &body);
  if (!res.Ok()) {
    if (res.Err().Is(ErrNotSignedIn)) return Error::New("wrong username or password");
    if (const auto* h = res.Err().As<HTTPError>(); h && h->Status == 404) {
      return Error::Format("{} does not offer command-line sign-in - is it a Vorn engine, and up to date?", BaseURL);
    }
    return res.Err();
  }

  Error notEngine = Error::Format("{} did not answer like a Vorn engine", BaseURL);
  Result<json> parsed = ParseJSON(*res, "the engine's answer");
  if (!parsed.Ok()) return notEngine;
  json doc = parsed.Take();
  if (!(doc.is_object() || doc.is_null())) return notEngine;
  TokenAnswer ans;
  if (doc.is_object()) {
    auto text = [&](const char* key, std::string& out) {
      auto it = doc.find(key);
      if (it == doc.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    if (!text("status", ans.Status) || !text("username", ans.Username) || !text("access_token", ans.AccessToken)) {
      return notEngine;
    }
    if (auto it = doc.find("expires_in"); it != doc.end() && !it->is_null()) {
      if (it->is_number_unsigned()) {
        if (it->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) return notEngine;
        ans.ExpiresIn = static_cast<long long>(it->get<unsigned long long>());
      } else if (it->is_number_integer()) {
        ans.ExpiresIn = it->get<long long>();
      } else {
        return notEngine;
      }
    }
  }
  if (ans.Status == "2fa_required") return ErrTwoFactor;
  if (!ans.AccessToken.empty()) return ans;
  return Error::New("signing in gave no session");
}

Result<std::unique_ptr<Response>> Client::Raw(const ContextPtr& ctxIn, std::string_view method, std::string_view path,
                                              BodySource body, const Headers& headers) {
  if (BaseURL.empty()) return Error::New(kNoAddress);
  VORN_TRY(CheckAddress(BaseURL));
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();

  Request req;
  req.base = BaseURL;
  req.url = BaseURL + FullPath(path);
  req.method = upper(method);
  req.stream = true;
  req.source = std::move(body);

  std::string token = Token();
  bool hasAccept = false, hasType = false;
  for (const auto& [name, values] : headers) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos) {
      return Error::Format("invalid header name {:?}", name);
    }
    if (EqualFold(name, "Content-Length")) {
      if (values.size() == 1) {
        long long n = -1;
        const std::string& v = values[0];
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && p == v.data() + v.size() && n >= 0) req.length = n;
      }
      continue;
    }
    if (!token.empty() &&
        (EqualFold(name, "Authorization") || (EqualFold(name, "X-Vorn-Account") && !Account.empty()))) {
      continue;  // ours win
    }
    if (EqualFold(name, "Accept")) hasAccept = true;
    if (EqualFold(name, "Content-Type")) hasType = true;
    for (const auto& v : values) {
      if (v.find_first_of("\r\n") != std::string::npos) {
        return Error::Format("invalid value of header {}", name);
      }
      // "Name;" is how curl sends a header with an empty value.
      req.headers.push_back(v.empty() ? name + ";" : name + ": " + v);
    }
  }
  if (!token.empty()) {
    req.headers.push_back("Authorization: Bearer " + token);
    if (!Account.empty()) req.headers.push_back("X-Vorn-Account: " + Account);
  }
  // Nothing the caller did not ask for.
  if (!hasAccept) req.headers.push_back("Accept:");
  if (!hasType) req.headers.push_back("Content-Type:");
  req.headers.push_back("Expect:");

  auto t = std::make_unique<Transfer>(ctx, std::move(req));
  VORN_TRY(t->Start());
  VORN_TRY(t->WaitHeaders());
  int status = t->Status();
  if (status == 401) return ErrNotSignedIn;
  if (status >= 200 && status < 300) {
    return std::unique_ptr<Response>(std::make_unique<StreamResponse>(std::move(t)));
  }
  VORN_ASSIGN(std::string errBody, t->ReadAll(kErrorBodyLimit));
  return MakeHTTPError(status, std::move(errBody));
}

Result<CertificateCheck> CheckCertificate(const ContextPtr& ctxIn, const std::string& baseURL,
                                          const std::string& pinnedPEM) {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Error::New(kNoAddress);
  VORN_TRY(CheckAddress(base));
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();

  Request req;
  req.base = base;
  req.url = base + "/";
  req.method = "GET";
  req.connectOnly = true;
  req.timeout = std::chrono::seconds(30);
  req.policy = tls::PinnedOrOrdinary(pinnedPEM, "");
  Transfer t(ctx, std::move(req));
  VORN_TRY(t.Start());
  Error err = t.WaitConnected();

  CertificateCheck check;
  check.TLS = EqualFold(base.substr(0, std::min<size_t>(base.size(), 8)), "https://");
  check.Leaf = t.Verdict().Leaf();
  if (!err) {
    check.Trusted = true;
    check.ByPin = t.Policy().mode == tls::Mode::Pinned && check.Leaf == t.Policy().pinnedDER;
    return check;
  }
  if (ctx->Err() || !t.RefusedCertificate(check.Reason)) return err;
  return check;
}

Result<std::unique_ptr<Response>> Open(const ContextPtr& ctxIn, const std::string& url) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  Request req;
  req.base = url;
  req.url = url;
  req.method = "GET";
  req.stream = true;
  req.headers = {"Accept:", "Expect:"};
  auto t = std::make_unique<Transfer>(ctx, std::move(req));
  VORN_TRY(t->Start());
  VORN_TRY(t->WaitHeaders());
  int status = t->Status();
  if (status >= 200 && status < 300) {
    return std::unique_ptr<Response>(std::make_unique<StreamResponse>(std::move(t)));
  }
  VORN_ASSIGN(std::string body, t->ReadAll(kErrorBodyLimit));
  auto detail = std::make_shared<HTTPError>();
  detail->Status = status;
  detail->Body = std::move(body);
  return Error::WithDetail(url + ": " + StatusLine(status), std::move(detail));
}

}  // namespace vorn::api
