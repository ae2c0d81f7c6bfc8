/*
 * Serves the simulated engine over HTTP or HTTPS, running each connection as a coroutine.
 * acceptLoop starts a plain or a TLS session for a new connection, and both run the same session
 * template: it reads a header, lets the method and path decide how the body is taken in, asks the
 * Engine for a Reply and writes it by its kind. Deadlines sit on the tcp_stream at the bottom and
 * are set before an operation starts. Network errors come back as error codes and end the
 * connection. Connections share the Engine and one read-only block of pattern bytes, while the
 * rest of their state lives in their own coroutine frames.
 */
#include "server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "engine.hpp"
#include "util.hpp"

namespace sim {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

// The wait for a request's header, and for a body kept in memory as a whole. streamBody renews it
// for each piece, so a long upload may take longer as long as bytes keep coming.
constexpr auto kIdle = std::chrono::seconds(60);
// Holds for a single write, not for a whole answer; the loops that send piece by piece renew it.
constexpr auto kWriteLimit = std::chrono::seconds(60);
// How long an event stream may stay quiet before a comment is sent on it.
constexpr auto kKeepAlive = std::chrono::seconds(5);
// A header beyond this is answered with 431.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Holds for bodies kept in memory. Those streamed into a sink are not held to it.
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // The character is taken as unsigned because tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// 65511 = 251 * 261: every block continues the pattern i % 251.
const std::vector<char>& blobBlock() {
  // Built on first use, which C++ makes safe between threads, and only read afterwards, so all
  // connections can send from it at once.
  static const std::vector<char> block = [] {
    std::vector<char> b(251 * 261);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i % 251);
    return b;
  }();
  return block;
}

// The two overloads give the templates the same tcp_stream under plain and TLS connections, where
// the deadlines and the socket are.
auto& lowest(beast::tcp_stream& s) {
  return s;
}
auto& lowest(beast::ssl_stream<beast::tcp_stream>& s) {
  return beast::get_lowest_layer(s);
}

// Beast holds a header field of less than 64 KiB. Answers with a larger one
// (a fault's, up to 1 MiB) have their head written here instead.
bool bigHeaders(const Reply& r) {
  // The limit is for one field, name and value together; many small headers do not count as big.
  return std::any_of(r.headers.begin(), r.headers.end(),
                     [](const auto& h) { return h.first.size() + h.second.size() >= 60000; });
}

// `version` is 11 or 10, split into its digits. A Connection line is written only where the wish
// differs from the default, since 1.1 keeps a connection open and 1.0 closes it.
std::string rawHead(unsigned version, bool keep, const Reply& r, std::string_view contentType, std::uint64_t length) {
  std::string head = fmt::format("HTTP/{}.{} {} {}\r\nServer: vorn-sim\r\n", version / 10, version % 10, r.status,
                                 std::string(http::obsolete_reason(static_cast<http::status>(r.status))));
  if (!contentType.empty()) head += fmt::format("Content-Type: {}\r\n", contentType);
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  head += fmt::format("Content-Length: {}\r\n", length);
  if (!keep) head += "Connection: close\r\n";
  if (keep && version == 10) head += "Connection: keep-alive\r\n";
  return head + "\r\n";
}

// Writes an answer with its whole payload and reports failure through `ec`. The payload is not
// copied, so the Reply has to live until the write is done; the caller's coroutine holds it.
template <class Stream>
awaitable<void> writeReply(Stream& stream, unsigned version, bool keep, const Reply& r, beast::error_code& ec) {
  if (bigHeaders(r)) {
    const std::string& p = r.payload();
    std::string head = rawHead(version, keep, r, r.contentType, p.size());
    // Head and payload go out in one write without being joined first. Both strings outlive the
    // wait, as they belong to the coroutine frame or the Reply.
    std::array<net::const_buffer, 2> parts{net::buffer(head), net::buffer(p)};
    lowest(stream).expires_after(kWriteLimit);
    co_await net::async_write(stream, parts, net::redirect_error(use_awaitable, ec));
    co_return;
  }
  http::response<http::span_body<const char>> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  res.set(http::field::server, "vorn-sim");
  if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
  // set() replaces a field of the same name, so the reply's own headers can override the two set
  // above. The connection and length fields are settled after this.
  for (const auto& [k, v] : r.headers) res.set(k, v);
  const std::string& p = r.payload();
  res.body() = http::span_body<const char>::value_type(p.data(), p.size());
  res.keep_alive(keep);
  res.prepare_payload();
  lowest(stream).expires_after(kWriteLimit);
  co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
}

// A short JSON error, always as HTTP/1.1 and with the connection marked to close. Callers leave
// the session afterwards, because the rest of the request may still be unread and would be taken
// for the next one.
template <class Stream>
awaitable<void> writeSimple(Stream& stream, int status, std::string detail, beast::error_code& ec) {
  Reply r;
  r.status = status;
  r.body = nlohmann::json{{"detail", detail}}.dump();
  co_await writeReply(stream, 11, false, r, ec);
}

// Holds the connection open, reading and dropping whatever comes, until the
// client goes away.
template <class Stream>
awaitable<void> stall(Stream& stream) {
  // Without this the deadline of an earlier operation would still end the wait.
  lowest(stream).expires_never();
  std::array<char, 4096> sink{};
  for (;;) {
    beast::error_code ec;
    // Reads beneath any TLS layer, since the bytes are thrown away anyway. The pending read is
    // what notices the client leaving.
    co_await lowest(stream).async_read_some(net::buffer(sink), net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

// A body of bytes: the reply's source, or the pattern; with a declared
// length or chunked; maybe paced; maybe cut short (the connection then ends
// with it).
template <class Stream>
awaitable<void> writeBlob(Stream& stream, unsigned version, bool keep, const Reply& r, beast::error_code& ec) {
  // A negative value means no cut; 0 cuts right after the header.
  const bool cut = r.cutAfter >= 0;
  // rawHead always declares a Content-Length, so a chunked answer cannot go this way.
  if (bigHeaders(r) && !r.chunked) {
    // The full size is declared even when the body will be cut, which is how the client can tell
    // that something is missing.
    std::string head = rawHead(version, keep && !cut, r, "application/octet-stream", r.blobSize);
    lowest(stream).expires_after(kWriteLimit);
    co_await net::async_write(stream, net::buffer(head), net::redirect_error(use_awaitable, ec));
  } else {
    http::response<http::empty_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(r.status));
    res.set(http::field::server, "vorn-sim");
    res.set(http::field::content_type, "application/octet-stream");
    for (const auto& [k, v] : r.headers) res.set(k, v);
    if (r.chunked)
      res.chunked(true);
    else
      res.content_length(r.blobSize);
    res.keep_alive(keep && !cut);
    http::response_serializer<http::empty_body> sr{res};
    lowest(stream).expires_after(kWriteLimit);
    co_await http::async_write_header(stream, sr, net::redirect_error(use_awaitable, ec));
  }
  if (ec) co_return;
  const auto& block = blobBlock();
  // Needed only for a source; the pattern is sent straight from the shared block.
  std::vector<char> piece(r.source ? 256 * 1024 : 0);
  std::uint64_t sent = 0;
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    const char* data = block.data();
    std::size_t n = 0;
    if (r.source) {
      n = r.source->read(piece.data(), piece.size());
      data = piece.data();
    } else {
      // Each piece but the last is a full block, so starting again at the block's first byte
      // carries the pattern on without a seam.
      n = static_cast<std::size_t>(std::min<std::uint64_t>(r.blobSize - sent, block.size()));
    }
    // `sent` cannot pass the cut, so the subtraction does not wrap. With a size of 200000 and a
    // cut at 100000, the pieces are 65511, 34489 and then 0.
    if (cut) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(r.cutAfter) - sent));
    // Zero means the source is empty, the size is reached or the cut is reached. It has to be
    // caught before the write, as an empty chunk would mark the end of a chunked body.
    if (n == 0) break;
    lowest(stream).expires_after(kWriteLimit);
    if (r.chunked)
      co_await net::async_write(stream, http::make_chunk(net::buffer(data, n)), net::redirect_error(use_awaitable, ec));
    else
      co_await net::async_write(stream, net::buffer(data, n), net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    sent += n;
    if (r.pace > 0) {  // no faster than the pace: wait until this much is due
      // The pace is in bytes a second: at 1000000, 262144 bytes are due about 0.26 seconds after
      // the start. Counting from the start rather than the last piece keeps small delays from
      // adding up.
      auto due = began + std::chrono::microseconds(sent * 1000000 / r.pace);
      if (due > std::chrono::steady_clock::now()) {
        net::steady_timer t(co_await net::this_coro::executor);
        t.expires_at(due);
        beast::error_code tec;
        co_await t.async_wait(net::redirect_error(use_awaitable, tec));
      }
    }
  }
  if (cut) {  // the body ends here, unfinished
    if (r.stallAtCut)
      co_await stall(stream);
    else
      lowest(stream).close();
    // Set by hand, so that session() gives the connection up instead of waiting for another
    // request on it.
    ec = net::error::connection_aborted;
    co_return;
  }
  if (r.chunked) {
    lowest(stream).expires_after(kWriteLimit);
    co_await net::async_write(stream, http::make_chunk_last(), net::redirect_error(use_awaitable, ec));
  }
}

// Sends a subscriber's frames as one endless chunked answer. It sleeps on a timer that either runs
// out, which calls for a keep-alive, or is cancelled by `notify` when there is something to look
// at.
template <class Stream>
awaitable<void> writeEvents(Stream& stream, Engine& engine, const Reply& r, beast::error_code& ec) {
  auto sub = r.subscriber;
  auto ex = co_await net::this_coro::executor;
  // Shared, because the notify function and what it posts may outlive this coroutine and still
  // touch the timer.
  auto wake = std::make_shared<net::steady_timer>(ex);
  {
    std::lock_guard lk(sub->mu);
    // The timer may be used only on this connection's executor, so the cancel is posted there and
    // not done by the notifying thread. No wake-up is lost: between the look at the frames and the
    // wait the coroutine does not suspend, so a posted cancel runs once the wait has begun.
    sub->notify = [wake, ex] { net::post(ex, [wake] { wake->cancel(); }); };
  }
  // Unsubscribes on each way out, including a failed write, where nothing else would.
  struct Leave {
    Engine& e;
    std::shared_ptr<Subscriber> s;
    ~Leave() { e.unsubscribe(s); }
  } leave{engine, sub};

  http::response<http::empty_body> res;
  res.version(11);
  res.result(http::status::ok);
  res.set(http::field::server, "vorn-sim");
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(false);
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  lowest(stream).expires_after(kWriteLimit);
  co_await http::async_write_header(stream, sr, net::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  for (;;) {
    std::string out;
    {
      std::lock_guard lk(sub->mu);
      // Takes all waiting frames into one write. The lock ends with this block, since holding a
      // mutex across a co_await could mean unlocking it on another thread.
      while (!sub->frames.empty()) {
        out += sub->frames.front();
        sub->frames.pop_front();
      }
      // A closed subscriber still gets the frames left in its queue; the stream ends only when
      // none remain.
      if (sub->closed && out.empty()) break;
    }
    if (!out.empty()) {
      lowest(stream).expires_after(kWriteLimit);
      co_await net::async_write(stream, http::make_chunk(net::buffer(out)), net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      // More frames may have come during the write, so the queue is checked again before sleeping.
      continue;
    }
    wake->expires_after(kKeepAlive);
    beast::error_code wec;
    co_await wake->async_wait(net::redirect_error(use_awaitable, wec));
    // No error means the time ran out. An error means notify cancelled the wait, and the loop goes
    // straight back to the queue. A line starting with a colon is a comment that event-stream
    // clients ignore.
    if (!wec) {  // quiet for a while: a comment keeps proxies and clients awake
      static const std::string ping = ": keep-alive\n\n";
      lowest(stream).expires_after(kWriteLimit);
      co_await net::async_write(stream, http::make_chunk(net::buffer(ping)), net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
  }
  lowest(stream).expires_after(kWriteLimit);
  co_await net::async_write(stream, http::make_chunk_last(), net::redirect_error(use_awaitable, ec));
}

// Reads the rest of a request's body in pieces, handing each to `take`;
// false when the body did not arrive whole or `take` said stop.
template <class Stream, class Take>
awaitable<bool> streamBody(Stream& stream, beast::flat_buffer& buf, http::request_parser<http::empty_body>& hp,
                           Take take) {
  // Nothing is left to read, as with a request without a body; `take` is then never called.
  if (hp.is_done()) co_return true;
  // Carries the parsed header over to a parser that fills a buffer given by the caller. `hp` is
  // moved from, so whatever is needed of it has to be read before.
  http::request_parser<http::buffer_body> bp{std::move(hp)};
  bp.body_limit(boost::none);
  buf.reserve(64 * 1024);  // reads are as large as the buffer's room: not a few bytes at a time
  std::vector<char> tmp(64 * 1024);
  while (!bp.is_done()) {
    // Set anew on each round, because the parser moves the pointer on and lowers the size as it
    // fills the buffer.
    bp.get().body().data = tmp.data();
    bp.get().body().size = tmp.size();
    lowest(stream).expires_after(kIdle);
    beast::error_code ec;
    co_await http::async_read(stream, buf, bp, net::redirect_error(use_awaitable, ec));
    // Says only that the piece is full, not that something failed.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    // What is left of the size is the unfilled part: with 60000 left of 65536, 5536 bytes have
    // come.
    std::size_t got = tmp.size() - bp.get().body().size;
    if (got > 0 && !take(tmp.data(), got)) co_return false;
  }
  co_return true;
}

// A node's terminal over a WebSocket: the client's messages go to the node's
// side, and what it prints comes back as binary messages.
template <class Stream>
awaitable<void> terminalSession(Stream& stream, const http::request<http::empty_body>& upgrade,
                                std::shared_ptr<TerminalPeer> peer) {
  namespace websocket = beast::websocket;
  // The WebSocket layer brings its own timers, and the stream's deadline would cut a quiet
  // terminal off. Only the handshake is limited; an idle session may last.
  lowest(stream).expires_never();
  // Works on a reference: the stream stays with the caller and has to outlive this coroutine.
  websocket::stream<Stream&> ws(stream);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  // Zero lifts the limit on the size of a message.
  ws.read_message_max(0);
  beast::error_code ec;
  co_await ws.async_accept(upgrade, net::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  ws.binary(true);
  if (peer->closeAtOnce && peer->cutAfterClose) {
    // A closing frame written straight to the stream, then the connection
    // cut under it.
    const auto code = static_cast<std::uint16_t>(peer->closeAtOnce);
    // A final close frame with two bytes of payload, the status code with its high byte first:
    // 1000 is sent as 3 and 232. Written past `ws`, so no closing handshake follows.
    const unsigned char frame[] = {0x88, 2, static_cast<unsigned char>(code >> 8),
                                   static_cast<unsigned char>(code & 0xff)};
    co_await net::async_write(stream, net::buffer(frame, sizeof frame), net::redirect_error(use_awaitable, ec));
    lowest(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest(stream).close();
    co_return;
  }
  if (peer->closeAtOnce) {
    co_await ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(peer->closeAtOnce)),
                            net::redirect_error(use_awaitable, ec));
    co_return;
  }
  if (!peer->greeting.empty()) {
    co_await ws.async_write(net::buffer(peer->greeting), net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
  beast::flat_buffer in;
  for (;;) {
    // async_read appends to the buffer, so without this each message would begin with the ones
    // before it.
    in.clear();
    co_await ws.async_read(in, net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    std::string data = beast::buffers_to_string(in.data());
    std::string reply;
    std::uint64_t bulk = 0;
    // The result steers the session: below zero the connection is cut without a closing frame, 0
    // goes on, and above zero it is the close code sent after `reply` and `bulk`, the number of
    // pattern bytes.
    int end = peer->onMessage(ws.got_binary(), data, reply, bulk);
    if (end < 0) {
      lowest(stream).socket().close(ec);
      co_return;
    }
    ws.binary(true);
    if (!reply.empty()) {
      co_await ws.async_write(net::buffer(reply), net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
    const auto& block = blobBlock();
    while (bulk > 0) {
      // Large output goes out as several messages of at most one block, which together continue
      // the pattern.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bulk, block.size()));
      co_await ws.async_write(net::buffer(block.data(), n), net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      bulk -= n;
    }
    if (end > 0) {
      co_await ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(end)),
                              net::redirect_error(use_awaitable, ec));
      co_return;
    }
  }
}

template <class Stream>
awaitable<void> session(Stream& stream, Engine& engine) {
  // Outlives the single request, because a read may bring in the first bytes of the next one.
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    lowest(stream).expires_after(kIdle);
    // A parser serves one message, so each request needs a new one.
    http::request_parser<http::empty_body> hp;
    hp.header_limit(kHeaderLimit);
    // The sink takes bodies of any length; every other request is held to
    // kBodyLimit below, once the path is known.
    // (A number, not boost::none: this Beast compares a length against none
    // as greater.)
    hp.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await http::async_read_header(stream, buf, hp, net::redirect_error(use_awaitable, ec));
    if (ec) {
      // Only faults in the request itself are answered. After a timeout, a lost connection or a
      // header broken off, the session ends without a word, as nobody may be listening.
      if (ec == http::error::header_limit) {
        beast::error_code wec;
        co_await writeSimple(stream, 431, "request header too large", wec);
      } else if (ec == http::error::body_limit) {
        beast::error_code wec;
        co_await writeSimple(stream, 413, "request body too large", wec);
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        beast::error_code wec;
        co_await writeSimple(stream, 400, "malformed request", wec);
      }
      co_return;
    }
    Request req;
    // Both are read now, because the parser is moved away once a body has to be read.
    const unsigned version = hp.get().version();
    bool keep = hp.get().keep_alive();
    {
      const auto& h = hp.get();
      req.method = std::string(h.method_string());
      std::string target(h.target());
      // Only the first question mark divides: /a?b=1?c gives the path /a and the query b=1?c.
      // Without one, substr takes the whole target.
      auto q = target.find('?');
      req.path = target.substr(0, q);
      if (q != std::string::npos) req.query = target.substr(q + 1);
      // Names are put in lower case so that they can be compared directly; repeated headers stay
      // as separate entries in their order.
      for (const auto& f : h) req.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
      auto expect = h[http::field::expect];
      // Such a client holds its body back until it is told to go on, so the reads below would wait
      // in vain without this line.
      if (!hp.is_done() && beast::iequals(expect, "100-continue")) {
        static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await net::async_write(stream, net::buffer(cont), net::redirect_error(use_awaitable, ec));
        if (ec) co_return;
      }
    }
    if (req.path.empty() || req.path[0] != '/') {
      beast::error_code wec;
      co_await writeSimple(stream, 400, "the request target must be a path", wec);
      co_return;
    }

    if (beast::websocket::is_upgrade(hp.get()) && engine.isTerminal(req)) {
      Reply refusal;
      // Without a peer the reason is in `refusal`, sent as an ordinary HTTP answer since the
      // upgrade has not taken place. After a terminal the connection no longer speaks HTTP, so the
      // session ends either way.
      auto peer = engine.openTerminal(req, refusal);
      if (!peer) {
        co_await writeReply(stream, version, false, refusal, ec);
        co_return;
      }
      co_await terminalSession(stream, hp.get(), std::move(peer));
      co_return;
    }

    Reply reply;
    if (engine.isSink(req.method, req.path)) {
      Sha256 sha;
      std::uint64_t total = 0;
      // Counted and hashed as it passes, so a body of any length takes no more memory than one
      // piece.
      auto take = [&](const char* p, std::size_t n) {
        sha.add(p, n);
        total += n;
        return true;
      };
      if (!co_await streamBody(stream, buf, hp, take)) co_return;
      reply = engine.sinkReply(total, sha.hex());
    } else if (auto sink = engine.bodySink(req)) {
      auto take = [&](const char* p, std::size_t n) { return sink->write(p, n); };
      if (!co_await streamBody(stream, buf, hp, take)) co_return;
      // The body has gone into the sink and req.body stays empty; the request takes the sink along
      // so that handle() can reach it.
      req.sink = std::move(sink);
      reply = engine.handle(req);
    } else {
      // A declared length is refused before anything is read. The parser's own limit below covers
      // chunked bodies, which declare none.
      if (hp.content_length() && *hp.content_length() > kBodyLimit) {
        beast::error_code wec;
        co_await writeSimple(stream, 413, "request body too large", wec);
        co_return;
      }
      if (!hp.is_done()) {
        http::request_parser<http::string_body> sp{std::move(hp)};
        sp.body_limit(kBodyLimit);
        lowest(stream).expires_after(kIdle);
        co_await http::async_read(stream, buf, sp, net::redirect_error(use_awaitable, ec));
        if (ec == http::error::body_limit) {
          beast::error_code wec;
          co_await writeSimple(stream, 413, "request body too large", wec);
          co_return;
        }
        if (ec) {
          if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
              ec != http::error::end_of_stream && ec != http::error::partial_message) {
            beast::error_code wec;
            co_await writeSimple(stream, 400, "malformed request body", wec);
          }
          co_return;
        }
        req.body = std::move(sp.get().body());
      }
      reply = engine.handle(req);
    }

    // Waits on a timer of this connection, so the thread stays free for the others.
    if (reply.delayMs > 0) {
      net::steady_timer t(co_await net::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(reply.delayMs));
      beast::error_code tec;
      co_await t.async_wait(net::redirect_error(use_awaitable, tec));
    }
    // The kinds that return end the connection themselves or leave nothing to reuse; after the
    // last two it may serve another request.
    switch (reply.kind) {
      case Reply::Kind::Drop: lowest(stream).close(); co_return;
      case Reply::Kind::Stall: co_await stall(stream); co_return;
      case Reply::Kind::Events: co_await writeEvents(stream, engine, reply, ec); co_return;
      case Reply::Kind::Blob: co_await writeBlob(stream, version, keep, reply, ec); break;
      case Reply::Kind::Normal: co_await writeReply(stream, version, keep, reply, ec); break;
    }
    if (ec || !keep) break;
  }
  beast::error_code ec;
  // Closes only the sending side, so the client can read the answer to its end and then sees that
  // no more follows.
  lowest(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The stream lives in this frame while session() works on a reference to it, so the frame has to
// last until the session is over.
awaitable<void> plainSession(tcp::socket sock, Engine& engine) {
  beast::tcp_stream stream(std::move(sock));
  co_await session(stream, engine);
}

awaitable<void> tlsSession(tcp::socket sock, Engine& engine, ssl::context& ctx) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), ctx);
  // A client that connects and never finishes the handshake is dropped after 30 seconds; session()
  // sets its own deadline afterwards.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  beast::error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server, net::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  co_await session(stream, engine);
  // No close_notify round trip: the client may already be gone.
}

awaitable<void> acceptLoop(tcp::acceptor& acceptor, Engine& engine, ssl::context* tls) {
  // The cast holds because serve() builds the acceptor on an io_context.
  auto& ioc = static_cast<net::io_context&>(acceptor.get_executor().context());
  for (;;) {
    beast::error_code ec;
    // Each socket gets a strand of its own, so the handlers of one connection never run at the
    // same time even when several threads share the work.
    tcp::socket sock = co_await acceptor.async_accept(net::make_strand(ioc), net::redirect_error(use_awaitable, ec));
    if (ec) {
      // A closed acceptor means that the server is stopping.
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;  // e.g. too many open files: try again with the next one
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto ex = sock.get_executor();
    // The sessions run detached and hold references to the engine and the TLS context, so both
    // have to outlive the time in which ioc runs.
    if (tls)
      net::co_spawn(ex, tlsSession(std::move(sock), engine, *tls), net::detached);
    else
      net::co_spawn(ex, plainSession(std::move(sock), engine), net::detached);
  }
}

}  // namespace

// Blocks until SIGINT or SIGTERM and then returns 0; a bad certificate, key or address gives 1
// before anything is served.
int serve(Engine& engine, const ServerOptions& opts) {
  net::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  try {
    if (opts.tls) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      tls->use_certificate_chain(net::buffer(opts.certPem));
      tls->use_private_key(net::buffer(opts.keyPem), ssl::context::pem);
    }
  } catch (const std::exception& e) {
    std::cerr << "vorn-sim: the certificate or key is not usable: " << e.what() << "\n";
    return 1;
  }
  tcp::acceptor acceptor(ioc);
  tcp::endpoint bound;
  try {
    auto addr = net::ip::make_address(opts.host);
    tcp::endpoint ep(addr, opts.port);
    acceptor.open(ep.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(net::socket_base::max_listen_connections);
    // Asked back after binding, because with port 0 the system picks the port, and the line
    // printed below has to name the real one.
    bound = acceptor.local_endpoint();
  } catch (const std::exception& e) {
    std::cerr << "vorn-sim: cannot listen on " << opts.host << ":" << opts.port << ": " << e.what() << "\n";
    return 1;
  }
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code&, int) {
    beast::error_code ec;
    // No new connections are taken, and stop() makes each run() return without waiting for open
    // sessions to finish.
    acceptor.close(ec);
    ioc.stop();
  });
  net::co_spawn(ioc, acceptLoop(acceptor, engine, tls.get()), net::detached);

  std::string host = bound.address().to_string();
  // An IPv6 address needs brackets in a URL, or its colons would run into the port.
  if (bound.address().is_v6()) host = "[" + host + "]";
  // Printed only once the socket listens, and endl flushes it, so a program reading the output can
  // connect as soon as it sees the line.
  std::cout << "listening on " << (opts.tls ? "https" : "http") << "://" << host << ":" << bound.port() << std::endl;

  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread works too: 4 threads means 3 started here, and 0 is
  // treated as 1.
  for (unsigned i = 1; i < std::max(1u, opts.threads); ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace sim
