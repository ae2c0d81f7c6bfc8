// The WebSocket client on Boost.Beast. Everything happens on one I/O
// context: the handshake while Dial runs it, then reads, queued writes and
// closes while ReadAll runs it. Other threads only post work to it.
#include "api/websocket.hpp"

#include <curl/curl.h>
#include <openssl/err.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "api/client.hpp"
#include "api/tls_policy.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "platform/net_libraries.hpp"

namespace vorn::api {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Opens a WebSocket connection to an engine, directly or through an HTTP proxy, and carries
// messages over it until it ends. Dial parses the URL, picks a proxy and runs a chain of
// asynchronous steps (resolve, connect, CONNECT, TLS, upgrade) under one time limit. After that
// ReadAll must be running for anything to move: Send, Close and Abort post handlers to the
// connection's own I/O context, and the thread inside ReadAll executes them. Since that thread
// alone works on the stream and the write queue, they need no lock.
struct Address {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
};

// A part the URL does not have comes back as an empty string, which the callers use to fill in
// defaults.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* s = nullptr;
  std::string out;
  if (curl_url_get(u, part, &s, 0) == CURLUE_OK && s) out = s;
  curl_free(s);
  return out;
}

Result<Address> parseAddress(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Error::New("out of memory");
  Address a;
  // The flag lets libcurl parse ws and wss even in a build that cannot transfer them; the scheme
  // is checked by hand below.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  std::string scheme, path, query;
  if (ok) {
    scheme = ToLower(urlPart(u, CURLUPART_SCHEME));
    a.host = urlPart(u, CURLUPART_HOST);
    a.port = urlPart(u, CURLUPART_PORT);
    path = urlPart(u, CURLUPART_PATH);
    query = urlPart(u, CURLUPART_QUERY);
  }
  curl_url_cleanup(u);
  if (!ok || (scheme != "ws" && scheme != "wss") || a.host.empty())
    return Error::Format("{} is not a WebSocket address", url);
  a.tls = scheme == "wss";
  if (a.port.empty()) a.port = a.tls ? "443" : "80";
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  a.target = path.empty() ? "/" : path;
  if (!query.empty()) a.target += "?" + query;
  return a;
}

// The proxy for this address as curl would choose it, or nothing.
std::optional<Address> proxyFor(const Address& a) {
  auto env = [](const char* lower, const char* upper) -> std::string {
    const char* v = std::getenv(lower);
    if (!v || !*v) v = std::getenv(upper);
    return v ? v : "";
  };
  std::string no = env("no_proxy", "NO_PROXY");
  if (no == "*") return std::nullopt;
  std::vector<std::string> domains;
  // Runs while pos <= size so that the piece after the last comma is taken too: for "a,b" pos goes
  // 0, 2, 4 and stops past size 3. Empty pieces are skipped in the next loop.
  for (std::size_t pos = 0; pos <= no.size();) {
    std::size_t comma = no.find(',', pos);
    if (comma == std::string::npos) comma = no.size();
    domains.push_back(no.substr(pos, comma - pos));
    pos = comma + 1;
  }
  for (const std::string& raw : domains) {
    std::string d = ToLower(Trim(raw));
    if (d.empty()) continue;
    if (d.front() == '.') d.erase(0, 1);
    std::string h = ToLower(a.host);
    // The character before the suffix must be a dot, so example.com covers api.example.com but not
    // badexample.com.
    if (h == d ||
        (h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 && h[h.size() - d.size() - 1] == '.'))
      return std::nullopt;
  }
  std::string p = a.tls ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", "HTTP_PROXY");
  if (p.empty()) p = env("all_proxy", "ALL_PROXY");
  if (p.empty()) return std::nullopt;
  if (p.find("://") == std::string::npos) p = "http://" + p;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  Address out;
  bool ok =
      curl_url_set(u, CURLUPART_URL, p.c_str(), 0) == CURLUE_OK && ToLower(urlPart(u, CURLUPART_SCHEME)) == "http";
  if (ok) {
    out.host = urlPart(u, CURLUPART_HOST);
    out.port = urlPart(u, CURLUPART_PORT);
  }
  curl_url_cleanup(u);
  if (!ok || out.host.empty()) return std::nullopt;  // only plain HTTP proxies tunnel here
  if (out.port.empty()) out.port = "1080";
  if (out.host.size() >= 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

Error netError(const beast::error_code& ec) {
  return Error::New(ec.message());
}

// One connection over the stream type Next, either plain TCP or TLS. Send, Close and Abort may be
// called from other threads because they read gone_ and otherwise just post to ioc_. Posted
// handlers capture this, and they run only while some thread runs ioc_.
template <class Next>
class Conn final : public WebSocket {
 public:
  template <class... A>
  explicit Conn(A&&... a) : ws_(ioc_, std::forward<A>(a)...) {}

  net::io_context& ioc() { return ioc_; }
  websocket::stream<Next>& ws() { return ws_; }

  // Says in the trace, when the connection ends, how long it was open and
  // what went each way.
  void Traced(std::string url) {
    traceURL_ = std::move(url);
    opened_ = std::chrono::steady_clock::now();
  }

  // Blocks until the connection has ended and the I/O context has no work left. That is what keeps
  // buf, end and readMore valid for the handlers that capture them by reference.
  Ending ReadAll(const ContextPtr& ctx, const std::function<void(std::string_view)>& onData) override {
    Ending end;
    // When the command's context ends, Abort closes the socket, the pending read fails and the
    // loop below stops.
    int hook = ctx->OnDone([this] { Abort(); });
    std::vector<char> buf(64 * 1024);
    std::function<void()> readMore = [&] {
      ws_.async_read_some(net::buffer(buf), [&](beast::error_code ec, std::size_t n) {
        // Data that arrives together with an error is delivered before the error is handled. The
        // view points into buf, which the next read overwrites, and it may hold just a piece of a
        // message.
        if (n > 0) onData(std::string_view(buf.data(), n));
        received_ += n;
        if (ec) {
          // Once the peer's close frame has come, its code decides, however
          // the connection was torn down after it (many servers drop TLS
          // without a close_notify).
          if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
            end.closeCode = static_cast<int>(ws_.reason().code);
          } else {
            end.err = netError(ec);
          }
          // Stops further sends, and by not calling readMore again lets run() come to its end.
          gone_ = true;
          return;
        }
        readMore();
      });
    };
    net::post(ioc_, readMore);
    // run() returns at once on a stopped context, so the flag is cleared first.
    ioc_.restart();
    ioc_.run();
    ctx->RemoveOnDone(hook);
    // The socket error after an abort would say little, so the context's own reason replaces it
    // unless the peer had sent a close code.
    if (end.closeCode == 0 && ctx->Done()) end.err = ctx->Err();
    if (!traceURL_.empty()) {
      std::string how = end.closeCode ? "closed with " + std::to_string(end.closeCode)
                                      : "ended (" + (end.err ? end.err.Text() : std::string("no reason")) + ")";
      trace::Write(fmt::format("WebSocket {} {} after {}, sent {}, received {}", trace::MaskURL(traceURL_), how,
                               trace::Span(std::chrono::steady_clock::now() - opened_), trace::Size(sent_),
                               trace::Size(received_)));
    }
    return end;
  }

  // Success means the message was queued, not that it was written. The data is copied because the
  // caller's view may be gone by the time the handler runs.
  Error Send(std::string_view data, bool binary) override {
    if (gone_) return Error::New("the connection is closed");
    net::post(ioc_, [this, msg = std::string(data), binary]() mutable {
      queue_.emplace_back(std::move(msg), binary);
      // Beast allows one write at a time. While one is in flight the message just waits in queue_,
      // and the completion handler picks it up.
      if (!writing_) writeNext();
    });
    return {};
  }

  // Waits up to two seconds for the close to finish. The handler needs the thread that is inside
  // ReadAll, so a call from onData would hold up the very work it waits for.
  void Close() override {
    if (gone_) return;
    // Shared with the handlers, since they may still complete the promise after the wait has given
    // up.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    net::post(ioc_, [this, done] {
      if (closing_ || gone_) {
        done->set_value();
        return;
      }
      closing_ = true;
      ws_.async_close(websocket::close_code::normal, [done](beast::error_code) { done->set_value(); });
    });
    // The close frame is written before anything cuts the connection.
    fut.wait_for(std::chrono::seconds(2));
  }

  void Abort() override {
    // Closing has to happen on the I/O context, as the socket is not made for use from two
    // threads. Reads and writes in flight then complete with an error.
    net::post(ioc_, [this] {
      gone_ = true;
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
  }

 private:
  void writeNext() {
    if (queue_.empty() || gone_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.binary(queue_.front().second);
    // The buffer refers to the string at the front of the queue, so it is popped only after the
    // write completes. A deque keeps that reference valid while Send appends behind it.
    ws_.async_write(net::buffer(queue_.front().first), [this](beast::error_code ec, std::size_t n) {
      sent_ += n;
      queue_.pop_front();
      if (ec) {
        gone_ = true;
        queue_.clear();
        writing_ = false;
        return;
      }
      writeNext();
    });
  }

  // Declared before ws_, which is built on it: the context is constructed first and destroyed
  // after the stream.
  net::io_context ioc_;
  websocket::stream<Next> ws_;
  std::deque<std::pair<std::string, bool>> queue_;
  bool writing_ = false;
  bool closing_ = false;
  std::atomic<bool> gone_{false};
  std::string traceURL_;
  std::chrono::steady_clock::time_point opened_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> received_{0};
};

using PlainConn = Conn<beast::tcp_stream>;
using TLSConn = Conn<beast::ssl_stream<beast::tcp_stream>>;

// Runs the context until `done` or the limit; the operations in flight are
// cut short when the command's context ends or the time is up.
Error runHandshake(net::io_context& ioc, beast::tcp_stream& lower, const ContextPtr& ctx,
                   std::chrono::milliseconds limit, const bool& done, bool& timedOut) {
  net::steady_timer timer(ioc);
  timer.expires_after(limit);
  timer.async_wait([&](beast::error_code ec) {
    // The cancel below also runs this handler, with an error; only a real expiry counts as a
    // timeout.
    if (ec) return;
    timedOut = true;
    lower.cancel();
    beast::error_code ignored;
    lower.socket().close(ignored);
  });
  int hook = ctx->OnDone([&ioc, &lower] {
    net::post(ioc, [&lower] {
      beast::error_code ignored;
      lower.socket().close(ignored);
    });
  });
  while (!done && !ioc.stopped()) ioc.run_one();
  timer.cancel();
  ctx->RemoveOnDone(hook);
  // The handlers refer to locals of this function and of handshake, so they must all have run
  // before either returns. The restart then makes the context usable for ReadAll.
  ioc.run();  // the timer's and the hook's handlers
  ioc.restart();
  // A command that ended meanwhile outranks the handshake's result, even a good one.
  if (ctx->Done()) return ctx->Err();
  return {};
}

// The refusal of an upgrade: its status line, and the engine's own detail.
Error refusal(const http::response<http::string_body>& res) {
  int status = static_cast<int>(res.result_int());
  return MakeHTTPError(status, res.body());
}

// Each step starts the next from its completion handler, and the first failure sets ec and done.
// stage names the step last begun, which later decides how the failure is worded.
template <class C>
Error handshake(C& conn, const Address& a, const std::optional<Address>& proxy,
                const std::vector<std::pair<std::string, std::string>>& headers, const ContextPtr& ctx,
                std::chrono::milliseconds limit, std::shared_ptr<tls::Verdict> verdict) {
  auto& ioc = conn.ioc();
  auto& ws = conn.ws();
  beast::tcp_stream& lower = beast::get_lowest_layer(ws);
  bool done = false, timedOut = false;
  beast::error_code ec;
  std::string stage;
  http::response<http::string_body> res;
  websocket::response_type upgrade;
  tcp::resolver resolver(ioc);
  // Only the TCP connection goes to the proxy; the CONNECT request, the TLS server name and the
  // Host header use the engine's address.
  const Address& dial = proxy ? *proxy : a;
  beast::flat_buffer pbuf;
  http::request<http::empty_body> connectReq;
  http::response_parser<http::empty_body> connectRes;
  connectRes.skip(true);  // a CONNECT answer has no body

  std::function<void()> wsUpgrade = [&] {
    stage = "upgrade";
    ws.set_option(websocket::stream_base::decorator([&headers, &a](websocket::request_type& req) {
      req.set(http::field::user_agent, "vorn");
      // set replaces a field of the same name, so a caller's User-Agent wins over the one above,
      // and a repeated name keeps its last value.
      for (const auto& [k, v] : headers) req.set(k, v);
      if (trace::Detailed()) {
        std::string head = fmt::format("GET {} HTTP/1.1\n", a.target);
        for (const auto& f : req) head += fmt::format("{}: {}\n", std::string(f.name_string()), std::string(f.value()));
        trace::WriteBlock("> ", trace::MaskHeaderBlock(head));
      }
    }));
    std::string hostHeader = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    // The port is left out when it is the scheme's default: wss to port 443 sends just the host,
    // while ::1 on port 8443 sends [::1]:8443.
    if (!((a.tls && a.port == "443") || (!a.tls && a.port == "80"))) hostHeader += ":" + a.port;
    ws.async_handshake(upgrade, hostHeader, a.target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
  };
  std::function<void()> afterTunnel = [&] {
    // A plain connection has no TLS layer, so this branch must not even be compiled for it.
    if constexpr (std::is_same_v<C, TLSConn>) {
      stage = "tls";
      SSL* s = ws.next_layer().native_handle();
      // A server name that cannot be set does not stop the handshake; the error is cleared so that
      // it is not taken for one of a later call.
      if (!SSL_set_tlsext_host_name(s, a.host.c_str())) ERR_clear_error();
      ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
        if (e) {
          ec = e;
          done = true;
          return;
        }
        wsUpgrade();
      });
    } else {
      wsUpgrade();
    }
  };
  stage = "resolve";
  resolver.async_resolve(dial.host, dial.port, [&](beast::error_code e, tcp::resolver::results_type results) {
    if (e) {
      ec = e;
      done = true;
      return;
    }
    stage = "connect";
    lower.async_connect(results, [&](beast::error_code e2, const tcp::endpoint&) {
      if (e2) {
        ec = e2;
        done = true;
        return;
      }
      beast::error_code ignored;
      lower.socket().set_option(tcp::no_delay(true), ignored);
      if (!proxy) {
        afterTunnel();
        return;
      }
      stage = "proxy";
      // CONNECT needs the port even when it is the default, as in engine:443. The request object
      // lives outside this handler because the write still uses it after the handler returns.
      std::string hp = (a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host) + ":" + a.port;
      connectReq = http::request<http::empty_body>(http::verb::connect, hp, 11);
      connectReq.set(http::field::host, hp);
      http::async_write(lower, connectReq, [&](beast::error_code e3, std::size_t) {
        if (e3) {
          ec = e3;
          done = true;
          return;
        }
        http::async_read_header(lower, pbuf, connectRes, [&](beast::error_code e4, std::size_t) {
          // Any 2xx opens the tunnel. An answer such as 407 becomes an error of our own, with the
          // status kept in stage for the message.
          if (!e4 && connectRes.get().result_int() / 100 != 2) {
            ec = net::error::connection_refused;
            stage = "proxy refused " + std::to_string(connectRes.get().result_int());
          }
          if (e4 || ec) {
            if (e4) ec = e4;
            done = true;
            return;
          }
          afterTunnel();
        });
      });
    });
  });
  VORN_TRY(runHandshake(ioc, lower, ctx, limit, done, timedOut));
  if (trace::Detailed() && upgrade.result_int() != 0) {
    std::string head = fmt::format("HTTP/1.1 {}\n", StatusLine(static_cast<int>(upgrade.result_int())));
    for (const auto& f : upgrade) head += fmt::format("{}: {}\n", std::string(f.name_string()), std::string(f.value()));
    trace::WriteBlock("< ", trace::MaskHeaderBlock(head));
    std::string body =
        trace::ShowBody(upgrade.body(), upgrade.body().size(), std::string(upgrade[http::field::content_type]));
    if (!body.empty()) trace::WriteBlock("< ", body);
  }
  // Checked before ec, because a timeout shows up there merely as an aborted operation. A limit of
  // 30000 ms reads as 30 seconds.
  if (timedOut) return Error::New("no answer within " + std::to_string(limit.count() / 1000) + " seconds");
  if (!ec) return {};
  // A status other than 101 is an HTTP answer from the engine, so its status and body make a
  // better error than Beast's code.
  if (stage == "upgrade" && upgrade.result_int() != 101 && upgrade.result_int() != 0) {
    res.result(upgrade.result_int());
    res.body() = upgrade.body();
    return refusal(res);
  }
  if (stage == "tls" && verdict) {
    std::string why = verdict->Get();
    if (!why.empty()) return Error::New("the engine's certificate was refused: " + why);
  }
  // Dropping the first 6 characters of "proxy refused 407" leaves "refused 407", which gives "the
  // proxy refused 407".
  if (stage.rfind("proxy refused", 0) == 0) return Error::New("the proxy " + stage.substr(6));
  if (stage == "tls") return Error::New(ec.message() + PlainHTTPHint("wss:", ec.message()));
  return netError(ec);
}

template <class C>
void openForMessages(C& conn) {
  auto& ws = conn.ws();
  // Handshake limits are over: the engine may stay quiet as long as it likes.
  websocket::stream_base::timeout t{};
  // Beast applies this limit to the closing handshake as well, so it still matters after the
  // opening one.
  t.handshake_timeout = std::chrono::seconds(20);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(0);  // no limit on incoming messages
  // Each message goes out as one frame instead of being split at the write buffer's size.
  ws.auto_fragment(false);
}

}  // namespace

namespace {

Result<std::unique_ptr<WebSocket>> dial(const ContextPtr& ctx, const std::string& url,
                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::chrono::milliseconds limit) {
  VORN_ASSIGN(Address a, parseAddress(url));
  std::optional<Address> proxy = proxyFor(a);
  if (!a.tls) {
    auto conn = std::make_unique<PlainConn>();
    VORN_TRY(handshake(*conn, a, proxy, headers, ctx, limit, nullptr));
    if (trace::On()) conn->Traced(url);
    openForMessages(*conn);
    return std::unique_ptr<WebSocket>(std::move(conn));
  }
  VORN_TRY(platform::LoadNetLibraries());
  auto sslctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  auto verdict = std::make_shared<tls::Verdict>();
  // One copy serves both the check and the comparison after a failure, so a pin changed meanwhile
  // cannot mix the two.
  const tls::Policy policy = tls::Current();
  VORN_TRY(tls::Apply(sslctx->native_handle(), a.host, policy, verdict));
  auto conn = std::make_unique<TLSConn>(*sslctx);
  if (Error err = handshake(*conn, a, proxy, headers, ctx, limit, verdict)) {
    const std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    // A replaced certificate gets its own error, which names both fingerprints; other failures
    // keep the error of the handshake.
    if (Error changed = tls::Changed("https://" + host + ":" + a.port, policy, *verdict)) return changed;
    return err;
  }
  openForMessages(*conn);
  if (trace::On()) conn->Traced(url);
  // The TLS context must outlive the connection that uses it.
  struct Holder final : WebSocket {
    std::shared_ptr<ssl::context> sslctx;
    std::unique_ptr<TLSConn> conn;
    Ending ReadAll(const ContextPtr& c, const std::function<void(std::string_view)>& f) override {
      return conn->ReadAll(c, f);
    }
    Error Send(std::string_view d, bool b) override { return conn->Send(d, b); }
    void Close() override { conn->Close(); }
    void Abort() override { conn->Abort(); }
    ~Holder() override { conn.reset(); }
  };
  auto h = std::make_unique<Holder>();
  h->sslctx = std::move(sslctx);
  h->conn = std::move(conn);
  return std::unique_ptr<WebSocket>(std::move(h));
}

}  // namespace

// Wraps dial to write one trace line per attempt. An HTTP refusal is shown with its status line; a
// failure without one is shown as no answer.
Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const ContextPtr& ctx, const std::string& url,
                                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                                   std::chrono::milliseconds limit) {
  trace::Exchange x;
  x.method = "GET";
  x.target = url;
  x.sizesKnown = false;  // said when the connection ends
  auto res = dial(ctx, url, headers, limit);
  if (trace::On()) {
    if (res.Ok()) {
      x.outcome = StatusLine(101);
      x.firstByte = trace::Exchange::Clock::now();
    } else if (const HTTPError* h = res.Err().As<HTTPError>()) {
      x.outcome = StatusLine(h->Status);
      x.firstByte = trace::Exchange::Clock::now();
    } else {
      x.outcome = "no answer (" + res.Err().Text() + ")";
    }
    trace::Write(x.Line());
  }
  return res;
}

}  // namespace vorn::api
