// The engine API client against a real vorn-sim on loopback, over HTTP and
// HTTPS: headers, renewal, error answers, sign-in, certificates, time limits,
// cancellation, streaming with bounded memory and use from several threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "api/certificate.hpp"
#include "api/client.hpp"
#include "api/websocket.hpp"
#include "sim_process.hpp"

namespace vorn::api {
namespace {

using testing::SimOptions;
using testing::SimProcess;
using Clock = std::chrono::steady_clock;

// Tests compare this whole set, so a header the client adds by itself fails them as surely as a
// missing one. The expected names are in lower case, as the log has them.
std::set<std::string> headerNames(const json& entry) {
  std::set<std::string> out;
  for (auto it = entry["headers"].begin(); it != entry["headers"].end(); ++it) out.insert(it.key());
  return out;
}

// An absent header and an empty one both give "", so whether a header was sent at all is checked
// with headerNames.
std::string header(const json& entry, const std::string& name) {
  const json& h = entry["headers"];
  return h.contains(name) && h[name].is_string() ? h[name].get<std::string>() : "";
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A fault answering `status` with `body` (and headers) on one path.
json fault(const std::string& path, int status, const std::string& body, json headers = json::object()) {
  // The body goes out as JSON by its declared type even where a test passes HTML or plain lines,
  // so what the client makes of it rests on the text and the status.
  return {{"path", path},
          {"status", status},
          {"body", body},
          {"headers", std::move(headers)},
          {"content_type", "application/json"}};
}

// What the plain and the TLS suites share. The pin and VORN_INSECURE belong to the whole process
// and not to a Client, so they are put back after each test, or the next one would run under the
// wrong trust.
class ApiSimBase : public ::testing::Test {
 protected:
  // Gives null when there is no sim binary, which requireSim then deals with. Otherwise the caller
  // owns the process and deletes it in TearDownTestSuite.
  static SimProcess* start(SimOptions opts) {
    if (SimProcess::Binary().empty()) return nullptr;
    return new SimProcess(std::move(opts));
  }
  // Called from SetUp, where a fatal failure keeps the test body from running. Reset comes last
  // because it needs a live sim; the tests count log entries from zero and rely on it.
  void requireSim(SimProcess* sim) {
    VORN_REQUIRE_SIM();
    ASSERT_NE(sim, nullptr);
    ASSERT_TRUE(sim->Running()) << sim->Failure();
    ASSERT_TRUE(sim->Reset());
  }
  void TearDown() override {
    TrustCertificate("");
    unsetenv("VORN_INSECURE");
  }
  ContextPtr ctx_ = Context::Background();
};

// One sim serves the whole suite, so tests share its faults and its request log and must not
// depend on each other's.
class ApiSim : public ApiSimBase {
 protected:
  static void SetUpTestSuite() { sim_ = start({}); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { requireSim(sim_); }
  // The base address is given with a trailing slash on purpose: the logged paths must still come
  // out as /api/v1/servers, without a doubled slash.
  Client client(const std::string& token = "") const { return Client::New(sim_->BaseURL() + "/", token); }
  static SimProcess* sim_;
};
SimProcess* ApiSim::sim_ = nullptr;

TEST_F(ApiSim, DoSendsExactlyTheHeadersItShould) {
  Client c = client("tok-1");
  c.Account = "bob";
  (void)c.Get(ctx_, "/servers");
  // The POST that sends this names its path without a leading slash, and it must reach the same
  // place as the GET before it.
  json body = {{"name", "x"}};
  (void)c.Post(ctx_, "servers", &body);
  (void)c.Post(ctx_, "/servers/abc/start");
  (void)c.Delete(ctx_, "/servers/abc");
  Client anonymous = client("");
  anonymous.Account = "bob";
  (void)anonymous.Get(ctx_, "/servers");

  // The calls ran one after another, so entry i of the log is the i-th request: 0 to 3 from the
  // signed-in client, 4 from the anonymous one.
  json log = sim_->Requests();
  ASSERT_EQ(log.size(), 5u) << log.dump(1);
  using Names = std::set<std::string>;
  // The full set for a request without a body; a User-Agent, for one, would break the comparison.
  const Names withToken = {"host", "accept", "authorization", "x-vorn-account"};

  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/api/v1/servers");
  EXPECT_EQ(headerNames(log[0]), withToken);
  EXPECT_EQ(header(log[0], "accept"), "application/json");
  EXPECT_EQ(header(log[0], "authorization"), "Bearer tok-1");
  EXPECT_EQ(header(log[0], "x-vorn-account"), "bob");

  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["path"], "/api/v1/servers");
  Names withBody = withToken;
  withBody.insert({"content-type", "content-length"});
  EXPECT_EQ(headerNames(log[1]), withBody);
  EXPECT_EQ(header(log[1], "content-type"), "application/json");
  // Compared as values, so spacing and the order of keys do not matter.
  EXPECT_EQ(json::parse(log[1]["body"].get<std::string>()), body);

  // A POST without a body says so with a zero length and no type.
  EXPECT_EQ(log[2]["path"], "/api/v1/servers/abc/start");
  Names emptyPost = withToken;
  emptyPost.insert("content-length");
  EXPECT_EQ(headerNames(log[2]), emptyPost);
  EXPECT_EQ(header(log[2], "content-length"), "0");

  EXPECT_EQ(log[3]["method"], "DELETE");
  EXPECT_EQ(headerNames(log[3]), withToken);

  // No token: neither Authorization nor X-Vorn-Account, account or not.
  EXPECT_EQ(headerNames(log[4]), (Names{"host", "accept"}));
}

// Over plain HTTP there is no certificate to check; an address where nothing
// listens is an error.
TEST_F(ApiSim, CheckCertificateWithoutTLS) {
  auto check = CheckCertificate(ctx_, sim_->BaseURL(), "");
  ASSERT_TRUE(check.Ok()) << check.Err().Text();
  EXPECT_FALSE(check->TLS);
  EXPECT_TRUE(check->Leaf.empty());
  auto none = CheckCertificate(ctx_, "https://127.0.0.1:1", "");
  ASSERT_FALSE(none.Ok());
  // rfind with position 0 is a prefix test; the reason after it comes from the system and is not
  // pinned down.
  EXPECT_EQ(none.Err().Text().rfind("cannot reach https://127.0.0.1:1: ", 0), 0u) << none.Err().Text();
}

TEST_F(ApiSim, LargeBodyGoesWithoutExpectContinue) {
  Client c = client("tok");
  // 3 << 20 is 3145728 letters, and {"blob":""} around them adds 11, so the declared length must
  // be 3145739.
  json body = {{"blob", std::string(3 << 20, 'a')}};
  (void)c.Put(ctx_, "/servers/abc", &body);
  json log = sim_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(headerNames(log[0]).count("expect"), 0u);
  EXPECT_EQ(headerNames(log[0]).count("transfer-encoding"), 0u);
  EXPECT_EQ(header(log[0], "content-length"), std::to_string(body.dump().size()));
  // (the log keeps the first 64 KiB of a body)
  std::string logged = log[0]["body"].get<std::string>();
  // The log may hold less than was sent, so the comparison covers as many bytes as were logged.
  EXPECT_EQ(logged, body.dump().substr(0, logged.size()));
}

TEST_F(ApiSim, TokenIsRenewedOnAnyStatus) {
  // The answer is an error and still carries a new token: renewal must happen before or apart from
  // the error handling, or a session would lapse on a failing call.
  ASSERT_TRUE(sim_->AddFault(fault("/api/v1/servers", 500, R"({"detail": "boom"})", {{"X-Vorn-Token", "fresh"}})));
  Client c = client("old");
  std::vector<std::string> told;
  c.OnRefresh = [&](const std::string& t) { told.push_back(t); };
  auto res = c.Get(ctx_, "/servers");
  ASSERT_FALSE(res.Ok());
  EXPECT_EQ(res.Err().Text(), "boom");
  ASSERT_NE(res.Err().As<HTTPError>(), nullptr);
  EXPECT_EQ(res.Err().As<HTTPError>()->Status, 500);
  EXPECT_EQ(c.Token(), "fresh");
  // One answer gives one call of OnRefresh, with the new token as its argument.
  EXPECT_EQ(told, std::vector<std::string>{"fresh"});

  // A client without a session takes no token from an answer.
  Client anonymous = client("");
  // The fault is still set, so this client's answer carries the token header as well; having no
  // token of its own, it must leave it alone.
  bool called = false;
  anonymous.OnRefresh = [&](const std::string&) { called = true; };
  (void)anonymous.Get(ctx_, "/servers");
  EXPECT_EQ(anonymous.Token(), "");
  EXPECT_FALSE(called);

  // The renewed token is the one sent next.
  ASSERT_TRUE(sim_->ClearRequests());
  (void)c.Get(ctx_, "/servers");
  json log = sim_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(header(log[0], "authorization"), "Bearer fresh");
}

TEST_F(ApiSim, UnauthorizedIsNotSignedInWhateverTheBody) {
  ASSERT_TRUE(sim_->AddFault(fault("/api/v1/servers", 401, R"({"detail": "token expired"})")));
  // The body has a detail that would otherwise become the message, as "boom" does for a 500. For
  // 401 the fixed wording wins, and callers can match ErrNotSignedIn.
  auto res = client("tok").Get(ctx_, "/servers");
  ASSERT_FALSE(res.Ok());
  EXPECT_TRUE(res.Err().Is(ErrNotSignedIn));
  EXPECT_EQ(res.Err().Text(), "not signed in - run 'vorn login'");

  // The engine's own refusal of an unknown session.
  ASSERT_TRUE(sim_->ClearFaults());
  auto real = client("no-such-session").Get(ctx_, "/servers");
  ASSERT_FALSE(real.Ok());
  EXPECT_TRUE(real.Err().Is(ErrNotSignedIn)) << real.Err().Text();

  // Raw has its own way of returning an answer, so the same refusal is checked there too.
  auto raw = client("no-such-session").Raw(ctx_, "GET", "/servers", nullptr, {});
  ASSERT_FALSE(raw.Ok());
  EXPECT_TRUE(raw.Err().Is(ErrNotSignedIn)) << raw.Err().Text();
}

TEST_F(ApiSim, ErrorAnswersBecomeHTTPErrors) {
  // The rules for the message: a text detail is used as it stands, an object gives its message,
  // and a list gives the last part of each loc with its msg, joined by "; ". An empty body or a
  // null detail falls back to the status line, and an HTML page is named but not shown.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, "", "404 Not Found"},
      {500, R"({"detail": "boom"})", "boom"},
      {409, R"({"detail": {"message": "in use"}})", "in use"},
      {422,
       R"({"detail": [{"loc": ["body", "name"], "msg": "field required"}, {"loc": ["body", "vcpu"], "msg": "too many"}]})",
       "name: field required; vcpu: too many"},
      {502, "  <html>bad gateway</html>\n", "502 Bad Gateway (an HTML page)"},
      {503, R"({"detail": null})", "503 Service Unavailable"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A path of its own for each case, so a fault set earlier cannot answer. It already begins
    // with /api/v1, and the client must not put that in front a second time.
    std::string path = "/api/v1/case/" + std::to_string(i++);
    ASSERT_TRUE(sim_->AddFault(fault(path, c.status, c.body)));
    for (bool raw : {false, true}) {
      Error err;
      if (raw) {
        err = client("tok").Raw(ctx_, "GET", path, nullptr, {}).Err();
      } else {
        err = client("tok").Get(ctx_, path).Err();
      }
      EXPECT_EQ(err.Text(), c.want) << c.status << (raw ? " (raw)" : "");
      const HTTPError* h = err.As<HTTPError>();
      ASSERT_NE(h, nullptr) << c.status;
      EXPECT_EQ(h->Status, c.status);
      // The body is kept as it came, with the blanks and newline that the message leaves out.
      EXPECT_EQ(h->Body, c.body);
    }
  }
}

TEST_F(ApiSim, RawReadsAtMost64KiBOfAnErrorBody) {
  std::string big(100000, 'x');
  ASSERT_TRUE(sim_->AddFault(fault("/api/v1/big", 500, big)));
  auto res = client("tok").Raw(ctx_, "GET", "/big", nullptr, {});
  ASSERT_FALSE(res.Ok());
  const HTTPError* h = res.Err().As<HTTPError>();
  ASSERT_NE(h, nullptr);
  // 65536 of the 100000 bytes sent. The cap keeps a huge error answer to a streaming call from
  // being held in memory.
  EXPECT_EQ(h->Body.size(), 65536u);
  // The message holds the start of it.
  EXPECT_EQ(res.Err().Text(), std::string(1000, 'x') + "...");
  // Do reads the whole answer.
  auto whole = client("tok").Get(ctx_, "/big");
  ASSERT_NE(whole.Err().As<HTTPError>(), nullptr);
  EXPECT_EQ(whole.Err().As<HTTPError>()->Body.size(), big.size());
}

TEST_F(ApiSim, LoginTakesEveryStep) {
  // The client already has a token, to show that signing in neither sends it nor replaces it: the
  // new session is returned, and storing it is up to the caller.
  Client c = client("kept-token");
  auto ok = c.Login(ctx_, "admin", sim_->AdminPassword(), "");
  ASSERT_TRUE(ok.Ok()) << ok.Err().Text();
  EXPECT_FALSE(ok->AccessToken.empty());
  EXPECT_EQ(c.Token(), "kept-token");
  json log = sim_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/api/v1/auth/token");
  EXPECT_EQ(headerNames(log[0]).count("authorization"), 0u);
  json sent = json::parse(log[0]["body"].get<std::string>());
  EXPECT_EQ(sent["username"], "admin");
  // An empty code is left out of the body rather than sent as "".
  EXPECT_FALSE(sent.contains("totp"));

  // The signed-in session works.
  auto servers = client(ok->AccessToken).List(ctx_, "/servers");
  EXPECT_TRUE(servers.Ok()) << servers.Err().Text();

  auto wrong = c.Login(ctx_, "admin", "not-the-password", "");
  EXPECT_EQ(wrong.Err().Text(), "wrong username or password");

  // Clear the log so that the next sign-in is entry 0 again.
  ASSERT_TRUE(sim_->ClearRequests());
  (void)c.Login(ctx_, "alice", sim_->UserPassword(), "123456");
  log = sim_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(json::parse(log[0]["body"].get<std::string>())["totp"], "123456");

  const std::string base = sim_->BaseURL();
  // Answers in the order a sign-in can go wrong: no such endpoint, not JSON, a token of the wrong
  // type, a code wanted, an empty token, and an error of the engine's own, whose text is passed
  // on.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, R"({"detail": "Not Found"})",
       base + " does not offer command-line sign-in - is it a Vorn engine, and up to date?"},
      {200, "<html>hello</html>", base + " did not answer like a Vorn engine"},
      {200, R"({"access_token": 5})", base + " did not answer like a Vorn engine"},
      {200, R"({"status": "2fa_required"})", "a two-factor code is required"},
      {200, R"({"status": "ok", "access_token": ""})", "signing in gave no session"},
      {500, R"({"detail": "database down"})", "database down"},
  };
  for (const auto& k : cases) {
    // The cases share one path, so the previous fault has to go before the next is set.
    ASSERT_TRUE(sim_->ClearFaults());
    ASSERT_TRUE(sim_->AddFault(fault("/api/v1/auth/token", k.status, k.body)));
    auto res = c.Login(ctx_, "admin", "pw", "");
    EXPECT_EQ(res.Err().Text(), k.want) << k.body;
  }
  ASSERT_TRUE(sim_->ClearFaults());
  ASSERT_TRUE(sim_->AddFault(fault("/api/v1/auth/token", 200, R"({"status": "2fa_required"})")));
  // The two-factor demand is also matched by kind, since a caller has to tell it from other
  // failures to ask for the code.
  EXPECT_TRUE(c.Login(ctx_, "admin", "pw", "").Err().Is(ErrTwoFactor));
  EXPECT_EQ(c.Token(), "kept-token");
}

TEST_F(ApiSim, SlowAnswerIsATimeOut) {
  ASSERT_TRUE(sim_->AddFault({{"path", "/api/v1/slow"}, {"delay_ms", 5000}}));
  Client c = client("tok");
  c.Timeout = std::chrono::milliseconds(300);
  auto t0 = Clock::now();
  auto res = c.Get(ctx_, "/slow");
  // The bound lies well above the 300 ms limit, to allow for a slow machine, and below the 5 s
  // delay, so waiting for the answer would fail it.
  EXPECT_LT(seconds(Clock::now() - t0), 4.0);
  EXPECT_EQ(res.Err().Text(), sim_->BaseURL() + " did not answer in time");

  // The context's own deadline reads the same and keeps its cause.
  ASSERT_TRUE(sim_->AddFault({{"path", "/api/v1/stall"}, {"stall", true}}));
  // Here the client keeps its own Timeout, and the limit comes from the context. The text is the
  // same, but the cause can be matched as ErrDeadlineExceeded.
  auto ctx = ctx_->WithTimeout(std::chrono::milliseconds(300));
  auto late = client("tok").Get(ctx, "/stall");
  EXPECT_EQ(late.Err().Text(), sim_->BaseURL() + " did not answer in time");
  EXPECT_TRUE(late.Err().Is(ErrDeadlineExceeded));
}

TEST_F(ApiSim, CancellingAbandonsARequestInFlight) {
  ASSERT_TRUE(sim_->AddFault({{"path", "/api/v1/stall"}, {"stall", true}}));
  for (bool raw : {false, true}) {
    auto ctx = ctx_->WithCancel();
    Clock::time_point cancelledAt;
    std::thread canceller([&] {
      // The pause lets the request reach the stalled path first, so the cancel meets a call that
      // is waiting for its answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancelledAt = Clock::now();
      ctx->Cancel();
    });
    Error err =
        raw ? client("tok").Raw(ctx, "GET", "/stall", nullptr, {}).Err() : client("tok").Get(ctx, "/stall").Err();
    // Taken before the join so that waiting for the thread is not counted. cancelledAt is read
    // after the join, which makes the other thread's write visible without a lock.
    auto returnedAt = Clock::now();
    canceller.join();
    EXPECT_LT(seconds(returnedAt - cancelledAt), 2.0) << (raw ? "raw" : "do");
    EXPECT_TRUE(err.Is(ErrCancelled)) << err.Text();
    EXPECT_EQ(err.Text(), "cannot reach " + sim_->BaseURL() + ": interrupted");
  }
  // Already cancelled: nothing is sent.
  auto done = ctx_->WithCancel();
  done->Cancel();
  EXPECT_TRUE(client("tok").Get(done, "/servers").Err().Is(ErrCancelled));
}

TEST_F(ApiSim, CancellingStopsAStreamedBody) {
  auto ctx = ctx_->WithCancel();
  // About 2 GB, far more than is read here, so the transfer is still running when it is cancelled
  // or closed.
  auto res = client("tok").Raw(ctx, "GET", "/_sim/blob?size=2000000000", nullptr, {});
  ASSERT_TRUE(res.Ok()) << res.Err().Text();
  auto resp = res.Take();
  EXPECT_EQ(resp->Status(), 200);
  EXPECT_EQ(resp->Header("content-length"), "2000000000");
  std::vector<char> buf(65536);
  size_t got = 0;
  // Read a first MiB so that the cancel falls in the middle of the body and not before it.
  while (got < (1u << 20)) {
    auto n = resp->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.Ok()) << n.Err().Text();
    // Zero bytes would mean the end of the body, which is far off.
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  ctx->Cancel();
  auto after = resp->Read(buf.data(), buf.size());
  ASSERT_FALSE(after.Ok());
  EXPECT_TRUE(after.Err().Is(ErrCancelled));

  // Closing mid-body ends the transfer at once.
  auto again = client("tok").Raw(ctx_, "GET", "/_sim/blob?size=2000000000", nullptr, {});
  ASSERT_TRUE(again.Ok()) << again.Err().Text();
  auto t0 = Clock::now();
  // Close and the destructor are timed together: neither may drain what is left of the body.
  again->get()->Close();
  again->reset();
  EXPECT_LT(seconds(Clock::now() - t0), 2.0);
}

TEST_F(ApiSim, UnreachableEngineWording) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname then tells which. The socket never
  // listens, so a connection to that port is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);  // nobody listens there now
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto res = Client::New(base, "tok").Get(ctx_, "/servers");
  ASSERT_FALSE(res.Ok());
  const std::string want = "cannot reach " + base + ": ";
  EXPECT_EQ(res.Err().Text().substr(0, want.size()), want) << res.Err().Text();
  // Some reason has to follow the prefix, and the underlying error stays reachable as the cause.
  EXPECT_GT(res.Err().Text().size(), want.size());
  EXPECT_FALSE(res.Err().Cause().Ok());
}

TEST_F(ApiSim, RawSendsTheCallersHeadersAndStreamsTheBody) {
  std::string payload = "hello, sink";
  // Makes a body source that copies the next piece and moves the caller's offset on; at the end k
  // is 0, which ends the body. The payload is 11 bytes, so a finished upload leaves the offset at
  // 11.
  auto source = [&payload](size_t* off) {
    return [&payload, off](char* buf, size_t n) -> Result<size_t> {
      size_t k = std::min(n, payload.size() - *off);
      std::memcpy(buf, payload.data() + *off, k);
      *off += k;
      return k;
    };
  };
  Client c = client("tok");
  c.Account = "bob";
  // An offset for each upload: sharing one would make the second body empty.
  size_t off1 = 0, off2 = 0;
  (void)c.Raw(ctx_, "PUT", "/images/x/upload", source(&off1),
              {{"Content-Length", {std::to_string(payload.size())}}, {"X-Upload-Name", {"disk.qcow2"}}});
  (void)c.Raw(ctx_, "POST", "/images/x/upload", source(&off2), {});
  (void)c.Raw(ctx_, "GET", "/events/stream", nullptr, {{"Accept", {"text/event-stream"}}});

  json log = sim_->Requests();
  ASSERT_EQ(log.size(), 3u) << log.dump(1);
  using Names = std::set<std::string>;
  EXPECT_EQ(log[0]["method"], "PUT");
  // Raw adds the session headers and nothing about the content: no Accept or Content-Type appears
  // unless the caller gives it.
  EXPECT_EQ(headerNames(log[0]), (Names{"host", "authorization", "x-vorn-account", "content-length", "x-upload-name"}));
  EXPECT_EQ(header(log[0], "content-length"), std::to_string(payload.size()));
  EXPECT_EQ(header(log[0], "x-upload-name"), "disk.qcow2");
  EXPECT_EQ(log[0]["body"], payload);

  // Unknown length: chunked.
  EXPECT_EQ(log[1]["method"], "POST");
  // Without a Content-Length from the caller the length cannot be told up front, and the two
  // framing headers exclude each other.
  EXPECT_EQ(headerNames(log[1]), (Names{"host", "authorization", "x-vorn-account", "transfer-encoding"}));
  EXPECT_EQ(header(log[1], "transfer-encoding"), "chunked");
  EXPECT_EQ(log[1]["body"], payload);

  EXPECT_EQ(headerNames(log[2]), (Names{"host", "authorization", "x-vorn-account", "accept"}));
  EXPECT_EQ(header(log[2], "accept"), "text/event-stream");
}

TEST_F(ApiSim, ReadLineSplitsTheBody) {
  ASSERT_TRUE(sim_->AddFault(fault("/api/v1/lines", 200, "one\r\ntwo\n\nlast")));
  auto res = client("tok").Raw(ctx_, "GET", "/lines", nullptr, {});
  ASSERT_TRUE(res.Ok()) << res.Err().Text();
  auto& r = *res.Value();
  std::vector<std::string> lines;
  // The end of the body arrives as ErrEOF and not as an empty line, since "" is also what a blank
  // line gives.
  for (;;) {
    auto line = r.ReadLine(1024);
    if (!line.Ok()) {
      EXPECT_TRUE(line.Err().Is(ErrEOF)) << line.Err().Text();
      break;
    }
    lines.push_back(*line);
  }
  // Both \r\n and \n end a line and are taken off, and the last line counts though nothing ends
  // it.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));

  ASSERT_TRUE(sim_->AddFault(fault("/api/v1/long", 200, std::string(5000, 'a') + "\n")));
  auto longRes = client("tok").Raw(ctx_, "GET", "/long", nullptr, {});
  ASSERT_TRUE(longRes.Ok());
  // 5000 letters against a limit of 100: the line is refused, not cut, so a body without newlines
  // cannot fill memory.
  EXPECT_FALSE(longRes.Value()->ReadLine(100).Ok());
}

TEST_F(ApiSim, OneClientServesSeveralThreads) {
  ASSERT_TRUE(sim_->AddFault(fault("/api/v1/ping", 200, R"({"items": [{"id": "a"}]})", {{"X-Vorn-Token", "renewed"}})));
  Client c = client("start");
  // Atomic, because the workers count at the same time and OnRefresh may run on several threads at
  // once.
  std::atomic<int> refreshed{0}, ok{0};
  c.OnRefresh = [&](const std::string& t) {
    if (t == "renewed") ++refreshed;
  };
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The workers use the client and the counters by reference, so they must be joined before this
    // scope ends.
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        auto rows = c.List(ctx_, "/ping");
        if (rows.Ok() && rows->size() == 1 && Str((*rows)[0], "id") == "a") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // 8 threads with 20 calls make 160. Each answer carries the token header, and the callback runs
  // for each, even when the token is the one already held.
  EXPECT_EQ(refreshed.load(), kThreads * kEach);
  EXPECT_EQ(c.Token(), "renewed");
}

// Streams of ~300 MB each way keep the process's memory small.
long statusKB(const char* field) {
  // Reads a line such as "VmRSS:   1234 kB" and gives 1234. The colon must follow the name
  // directly, so a longer name with the same start does not match; a missing field gives -1.
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

TEST_F(ApiSim, StreamsBothWaysInBoundedMemory) {
#if defined(VORN_ASAN)
  // Skipping returns from the test here, before the large transfers.
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the bound cannot be measured";
#endif
  // 300 << 20 is 314572800 bytes, several times the memory bound at the end, so holding a whole
  // body would be noticed.
  constexpr long long kSize = 300LL << 20;
  // Reset the peak so that it measures this test only (where Linux allows).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long rssBefore = statusKB("VmRSS");
  long peakBefore = statusKB("VmHWM");
  ASSERT_GT(rssBefore, 0);
  // Growth is counted from the memory in use at the start, since the process already holds what
  // earlier tests left.
  long base = std::max(rssBefore, 0L);
  (void)peakBefore;

  // Upload: the body is made as it is sent, and hashed on the way.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  long long sent = 0;
  BodySource source = [&](char* buf, size_t n) -> Result<size_t> {
    // Near the end this gives what is left and then 0, which ends the body at exactly kSize.
    size_t k = static_cast<size_t>(std::min<long long>(static_cast<long long>(n), kSize - sent));
    // The byte at place p is p % 251. As 251 is prime, the pattern does not line up with buffers
    // sized in powers of two, so a lost or repeated block shifts it and shows.
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>((sent + static_cast<long long>(i)) % 251);
    EVP_DigestUpdate(md, buf, k);
    sent += static_cast<long long>(k);
    return k;
  };
  // Sent with its declared length, as an image upload is.
  auto up = client("tok").Raw(ctx_, "PUT", "/_sim/sink", source, {{"Content-Length", {std::to_string(kSize)}}});
  ASSERT_TRUE(up.Ok()) << up.Err().Text();
  std::string answer;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = up.Value()->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.Ok()) << n.Err().Text();
    if (*n == 0) break;
    answer.append(buf.data(), *n);
  }
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md, digest, &dlen);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned i = 0; i < dlen; ++i) hex += fmt::format("{:02x}", digest[i]);
  // Parsed without exceptions: text that is not JSON gives a discarded value, which fails the next
  // check and prints the answer.
  json sink = json::parse(answer, nullptr, false);
  ASSERT_TRUE(sink.is_object()) << answer;
  EXPECT_EQ(sink["bytes"], kSize);
  EXPECT_EQ(sink["sha256"], hex);

  // Download: read in small pieces, checked byte by byte.
  auto down = client("tok").Raw(ctx_, "GET", "/_sim/blob?size=" + std::to_string(kSize), nullptr, {});
  ASSERT_TRUE(down.Ok()) << down.Err().Text();
  long long got = 0;
  bool pattern = true;
  for (;;) {
    auto n = down.Value()->Read(buf.data(), 4096);
    ASSERT_TRUE(n.Ok()) << n.Err().Text();
    if (*n == 0) break;
    for (size_t i = 0; i < *n && pattern; ++i) {
      // Back to unsigned before comparing: values of 128 and up, such as 200, may read as negative
      // in a plain char.
      pattern = static_cast<unsigned char>(buf[i]) == (got + static_cast<long long>(i)) % 251;
    }
    got += static_cast<long long>(*n);
  }
  EXPECT_EQ(got, kSize);
  EXPECT_TRUE(pattern);

  long peakAfter = statusKB("VmHWM");
  // The figures are in KiB, so the bound is 64 MiB over the start, against 300 MiB in either
  // direction.
  EXPECT_LT(peakAfter - base, 64L * 1024) << "peak " << peakAfter << " KiB from " << base << " KiB";
}

// HTTPS with the sim's self-signed certificate.
class ApiSimTLS : public ApiSimBase {
 protected:
  static void SetUpTestSuite() {
    SimOptions opts;
    opts.tls = true;
    sim_ = start(opts);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    requireSim(sim_);
    // Tests pin this certificate, and an empty PEM would mean no pin at all.
    ASSERT_FALSE(sim_->CertPEM().empty());
    // Cleared before the test too, so that a VORN_INSECURE set in the caller's environment does
    // not reach the first one.
    TrustCertificate("");
    unsetenv("VORN_INSECURE");
  }
  Client client() const { return Client::New(sim_->BaseURL(), "tok"); }
  // Succeeds when the TLS check passes (the control interface answers 200).
  Error probe() const { return client().Get(ctx_, "/_sim/requests").Err(); }
  // Checks the fixed words at both ends and leaves the reason in the brackets open, as that comes
  // from the TLS library. The size check comes first: it asks for a reason of at least one letter
  // and keeps the substr below in range.
  void expectUntrusted(const Error& err) const {
    const std::string head = sim_->BaseURL() + " has a certificate this machine does not trust (";
    const std::string tail = ") - use --insecure if that is expected";
    const std::string& t = err.Text();
    ASSERT_GT(t.size(), head.size() + tail.size()) << t;
    EXPECT_EQ(t.substr(0, head.size()), head) << t;
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail) << t;
  }
  static SimProcess* sim_;
};
SimProcess* ApiSimTLS::sim_ = nullptr;

// A self-signed certificate other than the sim's.
std::string otherCertificatePEM() {
  // A new key on every call, so two certificates made here differ from each other as well as from
  // the sim's.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 stands for version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 42);
  // Valid from now for 86400 seconds, one day.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer is its own subject, and the key signs itself: that makes it self-signed.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied out before the BIO is freed.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(x);
  // The certificate holds its own reference to the key, so this one is released separately.
  EVP_PKEY_free(key);
  return pem;
}

TEST_F(ApiSimTLS, UnknownCertificateIsNotTrusted) {
  Error err = probe();
  expectUntrusted(err);
  EXPECT_FALSE(err.Cause().Ok());
}

TEST_F(ApiSimTLS, PinnedCertificateIsAccepted) {
  TrustCertificate(sim_->CertPEM());
  Error err = probe();
  EXPECT_TRUE(err.Ok()) << err.Text();
  // Whatever name the engine is reached by.
  std::string byName = "https://localhost:" + std::to_string(sim_->Port());
  auto res = Client::New(byName, "tok").Get(ctx_, "/_sim/requests");
  EXPECT_TRUE(res.Ok()) << res.Err().Text();
  // Streams too.
  auto raw = client().Raw(ctx_, "GET", "/_sim/blob?size=100000", nullptr, {});
  ASSERT_TRUE(raw.Ok()) << raw.Err().Text();
  std::vector<char> buf(8192);
  size_t total = 0;
  for (;;) {
    auto n = raw.Value()->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.Ok()) << n.Err().Text();
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 100000u);
}

TEST_F(ApiSimTLS, OtherPinnedCertificateIsRejected) {
  // A pin the engine no longer presents is told with both fingerprints.
  const std::string other = otherCertificatePEM();
  const std::string pinned = "SHA256:" + Fingerprint(CertificateDER(other));
  const std::string presented = "SHA256:" + Fingerprint(CertificateDER(sim_->CertPEM()));
  // Pinned without a context name, so the message says "for it"; with "lab" it names the context
  // and adds how to replace the pin.
  TrustCertificate(other);
  Error err = probe();
  EXPECT_EQ(err.Text(), sim_->BaseURL() + " presents a certificate other than the one pinned for it (pinned " + pinned +
                            ", presented " + presented + ")");
  // The refusal carries the certificate that was presented, so a caller can show it without
  // connecting again.
  const auto* refused = err.As<CertificateRefused>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Presented, CertificateDER(sim_->CertPEM()));
  TrustCertificate(other, "lab");
  EXPECT_EQ(probe().Text(), sim_->BaseURL() +
                                " presents a certificate other than the one pinned for context lab (pinned " + pinned +
                                ", presented " + presented +
                                ") - if the engine made a new one, 'vorn context trust lab' shows it and asks before "
                                "replacing the pin");
  // A pin that does not parse is ignored: the ordinary check applies.
  TrustCertificate("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  expectUntrusted(probe());
  // The first block counts: the sim's certificate after another is not pinned.
  TrustCertificate(otherCertificatePEM() + sim_->CertPEM());
  err = probe();
  EXPECT_EQ(err.Text().rfind(sim_->BaseURL() + " presents a certificate other than the one pinned for it", 0), 0u)
      << err.Text();
}

// The terminal WebSocket keeps the same pin, and says the same when it no
// longer matches.
TEST_F(ApiSimTLS, WebSocketKeepsThePin) {
  const std::string url = "wss://127.0.0.1:" + std::to_string(sim_->Port()) + "/nowhere";
  // The same label as for HTTP calls, since both read the pin from one place.
  TrustCertificate(otherCertificatePEM(), "lab");
  auto ws = WebSocket::Dial(ctx_, url, {}, std::chrono::seconds(10));
  ASSERT_FALSE(ws.Ok());
  EXPECT_NE(ws.Err().Text().find(" presents a certificate other than the one pinned for context lab (pinned SHA256:"),
            std::string::npos)
      << ws.Err().Text();
  // With the right pin the handshake passes, and the engine refuses the path.
  TrustCertificate(sim_->CertPEM(), "lab");
  ws = WebSocket::Dial(ctx_, url, {}, std::chrono::seconds(10));
  ASSERT_FALSE(ws.Ok());
  // An HTTPError means an HTTP answer came back, which takes a finished TLS handshake; a refused
  // pin would have stopped before it.
  EXPECT_NE(ws.Err().As<HTTPError>(), nullptr) << ws.Err().Text();
}

// A handshake alone shows what the engine presents on that connection, and
// whether it passes; nothing is sent, and --insecure is not consulted.
TEST_F(ApiSimTLS, CheckCertificateShowsWhatWasPresented) {
  const std::string simDER = CertificateDER(sim_->CertPEM());
  const std::string base = sim_->BaseURL();
  // Set so that a check which heeded it would call the rows without the right pin trusted.
  setenv("VORN_INSECURE", "1", 1);
  TrustCertificate(sim_->CertPEM());  // the process's pin is not the one asked about
  struct Case {
    std::string pin;
    bool trusted, byPin;
  };
  for (const Case& c : {Case{"", false, false}, Case{sim_->CertPEM(), true, true},
                        Case{otherCertificatePEM(), false, false}, Case{"not a certificate", false, false}}) {
    auto check = CheckCertificate(ctx_, base, c.pin);
    // The check succeeds even when the certificate does not pass: distrust is part of the result,
    // and an error is left for an engine that cannot be reached.
    ASSERT_TRUE(check.Ok()) << check.Err().Text();
    EXPECT_TRUE(check->TLS);
    EXPECT_EQ(check->Trusted, c.trusted) << c.pin;
    EXPECT_EQ(check->ByPin, c.byPin) << c.pin;
    EXPECT_EQ(check->Leaf, simDER);
    // A reason is given exactly when the certificate is not trusted.
    EXPECT_EQ(check->Reason.empty(), c.trusted) << check->Reason;
  }
  EXPECT_EQ(sim_->Requests().size(), 0u) << sim_->Requests().dump();
}

TEST_F(ApiSimTLS, InsecureOnlyWhenExactlyOne) {
  setenv("VORN_INSECURE", "true", 1);
  expectUntrusted(probe());
  setenv("VORN_INSECURE", "1", 1);
  Error err = probe();
  EXPECT_TRUE(err.Ok()) << err.Text();
  // Insecure wins over a pin that would refuse.
  TrustCertificate(otherCertificatePEM());
  err = probe();
  EXPECT_TRUE(err.Ok()) << err.Text();
}

// The same policy on a plain OpenSSL connection (as the terminal WebSocket
// uses it).
bool handshake(int port, const std::string& host) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  bool ok = false;
  // An error from the policy means no connection is tried, and the answer is false.
  if (!ApplyTLSPolicy(ctx, host)) {
    BIO* bio = BIO_new_ssl_connect(ctx);
    BIO_set_conn_hostname(bio, ("127.0.0.1:" + std::to_string(port)).c_str());
    SSL* ssl = nullptr;
    BIO_get_ssl(bio, &ssl);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    ok = BIO_do_handshake(bio) == 1;
    // Frees the whole chain, the SSL object included, so `ssl` must not be freed on its own; the
    // context has its own release below.
    BIO_free_all(bio);
  }
  SSL_CTX_free(ctx);
  return ok;
}

TEST_F(ApiSimTLS, PolicyAppliesToAnOpenSSLContext) {
  // One server under changing trust: nothing pinned, the right pin under two names, a wrong pin,
  // then insecure over that wrong pin. The policy is applied to a new context each time, so a
  // change of pin takes effect at the next connection.
  EXPECT_FALSE(handshake(sim_->Port(), "127.0.0.1"));
  TrustCertificate(sim_->CertPEM());
  EXPECT_TRUE(handshake(sim_->Port(), "127.0.0.1"));
  EXPECT_TRUE(handshake(sim_->Port(), "engine.example"));
  TrustCertificate(otherCertificatePEM());
  EXPECT_FALSE(handshake(sim_->Port(), "127.0.0.1"));
  setenv("VORN_INSECURE", "1", 1);
  EXPECT_TRUE(handshake(sim_->Port(), "127.0.0.1"));
}

}  // namespace
}  // namespace vorn::api
