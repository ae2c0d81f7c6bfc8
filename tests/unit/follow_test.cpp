// The event stream's framing and the choice of messages a follow shows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fd_redirect.hpp"
#include "resource/follow.hpp"

using namespace vorn;
using namespace vorn::cmd;

namespace {

// Feeds the lines of a stream and returns the events as "name|data".
std::vector<std::string> events(const std::vector<std::string>& lines) {
  // One reader serves the whole list because it carries the event name from one line to the next.
  eventReader r;
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (auto ev = r.feed(l)) out.push_back(ev->name + "|" + ev->data);
  }
  return out;
}

// The messages a follow of these topics prints for a stream.
std::vector<std::string> shown(const std::vector<std::string>& topics, const std::vector<std::string>& lines) {
  eventReader r;
  messagePicker p(topics);
  std::vector<std::string> out;
  for (const auto& l : lines) {
    auto ev = r.feed(l);
    // The picker never sees "ready", so its empty record has no part in what is shown.
    if (!ev || ev->name == "ready") continue;
    if (auto m = p.take(*ev)) out.push_back(*m);
  }
  return out;
}

}  // namespace

// Each data line gives an event at once, without waiting for the blank line that ends the block,
// so one name can yield several events. The blank line clears the name, which is why the last
// event has none. Comments, "id" and "retry" give nothing, and blanks around a name or data are
// trimmed.
TEST(Stream, Framing) {
  EXPECT_EQ(events({"event: ready", "data: {}", "", ": keep-alive", "id: 7", "retry: 100", "event:  vms.servers.start ",
                    "data: {\"a\":1}", "data:  {\"b\":2}  ", "", "data: {\"c\":3}"}),
            (std::vector<std::string>{"ready|{}", "vms.servers.start|{\"a\":1}", "vms.servers.start|{\"b\":2}",
                                      "|{\"c\":3}"}));
}

// The part before the first dot is dropped before the topics are compared: "vorn.servers.start" is
// matched as "servers.start". An empty list of topics wants everything.
TEST(Stream, Wanted) {
  struct Case {
    const char* name;
    std::vector<std::string> topics;
    bool want;
  } cases[] = {
      {"vorn.servers.start", {"servers"}, true},
      {"servers", {"servers"}, true},         // no ".": the whole name
      {"servers.start", {"servers"}, false},  // the short name is "start"
      {"vorn.images.clone", {"servers"}, false},
      {"vorn.images.clone", {"systems", "servers", "images", "networks"}, true},
      {"anything", {}, true},
      {"servers", {"systems"}, false},
      {"a.systems.b", {"systems"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(wanted(c.name, c.topics), c.want) << c.name;
}

// A message is held back only if it equals the one shown just before. "Starting web" therefore
// appears again after "web is running", while its immediate repeat does not. Empty messages, data
// that is not JSON and records without a message show nothing.
TEST(Stream, MessagesShownOnceInARow) {
  std::vector<std::string> lines = {
      "event: ready",
      "data: {}",
      "",
      "event: vorn.servers.start",
      R"(data: {"message": "Starting web"})",
      R"(data: {"message": "Starting web"})",
      R"(data: {"message": ""})",
      "data: not json",
      R"(data: {"status": "running"})",
      R"(data: {"message": "web is running"})",
      R"(data: {"message": "Starting web"})",
      "",
      "event: vorn.images.clone",
      R"(data: {"message": "Cloning disk"})",
  };
  EXPECT_EQ(shown({"servers"}, lines), (std::vector<std::string>{"Starting web", "web is running", "Starting web"}));
  EXPECT_EQ(shown({"systems", "servers", "images", "networks"}, lines),
            (std::vector<std::string>{"Starting web", "web is running", "Starting web", "Cloning disk"}));
}

// Case is ignored, but the whole word has to match: "unjoin" is a passing state and "unjoined" is
// not.
TEST(Follow, Transitional) {
  for (const char* s : {"starting", "SHUTTINGDOWN", "unjoin", "reload", "deleting", "backingup"}) {
    EXPECT_TRUE(transitional(s)) << s;
  }
  for (const char* s : {"running", "shutoff", "", "paused", "unjoined"}) EXPECT_FALSE(transitional(s)) << s;
}

// The two commands stand for any that follow: both write to the same options, so what one sets the
// other sees.
TEST(Follow, Flags) {
  cli::Command a("start NAME...", ""), b("rm NAME...", "");
  addFollowFlags(a);
  addFollowFlags(b);
  ASSERT_TRUE(a.LookupFlag("follow"));
  ASSERT_TRUE(a.LookupShorthand("f"));
  // The default is read as text here and as a duration below, so both forms must agree on thirty
  // minutes.
  EXPECT_EQ(a.LookupFlag("timeout")->DefaultText(), "30m0s");
  // One value for every command that follows.
  ASSERT_FALSE(a.LookupFlag("timeout")->Set("10s"));
  EXPECT_EQ(followOptions().timeout, std::chrono::seconds(10));
  // Resetting the flags of b also undoes the ten seconds set through a, because the value is
  // shared.
  b.ResetFlags();
  EXPECT_EQ(followOptions().timeout, std::chrono::minutes(30));
}

// A caller that has no narrator can pass null and need not check first.
TEST(Follow, AbsentNarratorStops) {
  stop(nullptr);
}

// ---- the narrator against a loopback stream ----

namespace {

// Serves one event stream: answers the first request with `frames`, then
// keeps the connection open until the client leaves.
class StreamServer {
 public:
  // The port is left at zero so that the system picks a free one, which getsockname then reads
  // back for URL. The thread starts last, once the socket is listening and the port is known, so a
  // client can connect as soon as the constructor returns.
  explicit StreamServer(std::string frames) : frames_(std::move(frames)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Shutting down the socket wakes an accept that no client ever answered. Once a client is
    // connected, serve ends only when that client leaves, so the narrator has to be gone before
    // the server is destroyed; the tests get this by declaring the server first.
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string request() const { return request_; }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    std::string req;
    // The request may arrive in pieces, so reading goes on until the blank line that ends its
    // headers.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    request_ = req;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";
    std::string all = head + frames_;
    (void)!::write(c, all.data(), all.size());
    // Nothing more is expected from the client; the read only blocks until it closes, which keeps
    // the stream open as a live one would be.
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::string frames_;
  std::string request_;
  std::thread thread_;
};

}  // namespace

TEST(Narrator, PrintsWantedMessagesUntilStopped) {
  // The frames mix both kinds of line ending on purpose, and hold one immediate repeat and one
  // event of a topic that is not asked for.
  StreamServer srv(
      "event: ready\ndata: {}\n\n"
      "event: vorn.servers.start\r\ndata: {\"message\": \"Starting web\"}\r\n"
      "data: {\"message\": \"Starting web\"}\n\n"
      "event: vorn.images.clone\ndata: {\"message\": \"Cloning disk\"}\n\n"
      "event: vorn.servers.start\ndata: {\"message\": \"web is running\"}\n\n");
  api::Client c = api::Client::New(srv.URL(), "tok");
  c.Account = "bob";
  vorn::testing::Capture out(1);
  auto started = std::chrono::steady_clock::now();
  auto n = narrate(Context::Background(), c, {"servers"});
  // "ready" is the first frame, so narrate must return on seeing it and not sit out its full wait
  // of three seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The whole stream is there at once; give the reader a moment with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Stopping comes before Take, so that the narrator has finished with standard output when the
  // capture ends.
  n->stop();
  std::string text = out.Take();
  // Each message is indented by two blanks; the repeat and the image event are missing.
  EXPECT_EQ(text, "  Starting web\n  web is running\n");
  std::string req = srv.request();
  EXPECT_NE(req.find("GET /api/v1/events/stream "), std::string::npos) << req;
  EXPECT_NE(req.find("Accept: text/event-stream"), std::string::npos) << req;
  EXPECT_NE(req.find("Authorization: Bearer tok"), std::string::npos) << req;
  EXPECT_NE(req.find("X-Vorn-Account: bob"), std::string::npos) << req;
}

// The server sends only a comment and then keeps the connection open, so neither "ready" nor an
// end of stream can release narrate. The bounds leave some room on both sides of three seconds for
// timers and a busy machine.
TEST(Narrator, WaitsForReadyAtMostThreeSeconds) {
  StreamServer srv(": no ready here\n\n");
  api::Client c = api::Client::New(srv.URL(), "tok");
  auto started = std::chrono::steady_clock::now();
  auto n = narrate(Context::Background(), c, {"servers"});
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(6));
  started = std::chrono::steady_clock::now();
  // The stream is still open here, so stop has to break off the waiting read itself rather than
  // wait for the server.
  stop(n.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

// Nothing is expected to listen on this port. narrate still returns a narrator that can be
// stopped, and the failure is not reported on either output.
TEST(Narrator, UnreachableStreamIsSilent) {
  api::Client c = api::Client::New("http://127.0.0.1:1", "tok");
  vorn::testing::Capture out(1), err(2);
  auto n = narrate(Context::Background(), c, {"servers"});
  n->stop();
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(err.Take(), "");
}
