// Masking of secrets in traces, how bodies are shown, and the small readers
// of answers that decide retries and error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "api/client.hpp"
#include "core/trace.hpp"

using namespace vorn;

TEST(TraceMask, Headers) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"Authorization", "Bearer tok-0123456789abcdef", "Bearer ***cdef"},
      {"authorization", "bearer tok-0123456789abcdef", "bearer ***cdef"},
      {"Authorization", "Bearer short", "Bearer ***"},  // too short to show any of it
      {"Authorization", "Basic YWRhOnB3", "Basic ***"},
      {"Authorization", "opaque", "***"},
      {"Proxy-Authorization", "Basic YWRhOnB3", "Basic ***"},
      {"X-Vorn-Token", "tok-0123456789abcdef", "***cdef"},
      {"Cookie", "session=abc; theme=dark", "***"},
      {"Set-Cookie", "session=abc; HttpOnly", "***"},
      {"X-Api-Key", "k-123", "***"},
      {"X-Registry-Password", "pw", "***"},
      {"Accept", "application/json", "application/json"},
      {"X-Vorn-Account", "alice", "alice"},
      {"Content-Length", "12", "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::MaskHeader(c.name, c.value), c.want) << c.name << ": " << c.value;
}

TEST(TraceMask, HeaderBlockKeepsTheLinesAndMasksTheQuery) {
  std::string block =
      "GET /api/v1/x?token=abc&page=2 HTTP/1.1\r\nHost: e\r\nAuthorization: Bearer tok-0123456789abcdef\r\n"
      "Cookie: s=1\r\n\r\n";
  EXPECT_EQ(trace::MaskHeaderBlock(block),
            "GET /api/v1/x?token=***&page=2 HTTP/1.1\nHost: e\nAuthorization: Bearer ***cdef\nCookie: ***\n");
  EXPECT_EQ(trace::MaskHeaderBlock("HTTP/1.1 200 OK\r\nX-Vorn-Token: tok-0123456789abcdef\r\n"),
            "HTTP/1.1 200 OK\nX-Vorn-Token: ***cdef\n");
  // A target with colons in it is still the request line, not a header.
  EXPECT_EQ(trace::MaskHeaderBlock("GET /nodes/52:54:00/ws?cols=80&key=k HTTP/1.1\r\n"),
            "GET /nodes/52:54:00/ws?cols=80&key=*** HTTP/1.1\n");
}

TEST(TraceMask, JSON) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"username":"ada","password":"pw1"})", R"({"username":"ada","password":"***"})"},
      // Every secret name, at any depth, in lists too.
      {R"({"a":{"b":[{"token":"t","x":1}]},"code":123456,"key":null})",
       R"({"a":{"b":[{"token":"***","x":1}]},"code":"***","key":"***"})"},
      {R"([{"access_token":"t"},{"totp":"1"},{"passphrase":"p"},{"secret":"s"}])",
       R"([{"access_token":"***"},{"totp":"***"},{"passphrase":"***"},{"secret":"***"}])"},
      // A secret holding an object or a list goes whole.
      {R"({"secret":{"x":"y","z":[1,2]},"n":2})", R"({"secret":"***","n":2})"},
      {R"({"key":[1,{"a":"]"}],"n":2})", R"({"key":"***","n":2})"},
      // Laid out, in any case, with names of the same kind.
      {"{\n  \"Password\" : \"pw\",\n  \"new_password\": \"np\"\n}",
       "{\n  \"Password\" : \"***\",\n  \"new_password\": \"***\"\n}"},
      // An escaped name is still the name.
      {R"({"pass\u0077ord":"x"})", R"({"pass\u0077ord":"***"})"},
      // A value that only looks like a member is text, and kept.
      {R"({"note":"\"password\":\"x\"","keyboard":"qwerty"})", R"({"note":"\"password\":\"x\"","keyboard":"qwerty"})"},
      // Cut short inside a secret: what is left of it goes.
      {R"({"name":"a","token":"abcd)", R"({"name":"a","token":"***")"},
      {R"({"token":)", R"({"token":)"},
      // Not JSON at all: nothing to mask.
      {"plain words", "plain words"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::MaskJSON(c.body), c.want) << c.body;
}

TEST(TraceMask, FormsAndQueries) {
  EXPECT_EQ(trace::MaskForm("username=ada&password=pw%21&totp=123456"), "username=ada&password=***&totp=***");
  EXPECT_EQ(trace::MaskForm("pass%77ord=x&a=1&b"), "pass%77ord=***&a=1&b");
  EXPECT_EQ(trace::MaskForm("new+password=x"), "new+password=***");
  EXPECT_EQ(trace::MaskURL("https://e/api/v1/x?token=abc&a=1#code=2"), "https://e/api/v1/x?token=***&a=1#code=2");
  EXPECT_EQ(trace::MaskURL("https://e/api/v1/x"), "https://e/api/v1/x");
}

TEST(TraceBody, HowABodyIsShown) {
  struct Case {
    std::string body;
    std::string type;
    std::string want;
  } cases[] = {
      {"", "application/json", ""},
      {R"({"password":"pw"})", "application/json", R"({"password":"***"})"},
      // JSON is known by its look too.
      {"  [{\"code\":\"1\"}]", "text/plain", "  [{\"code\":\"***\"}]"},
      {"username=ada&password=pw", "application/x-www-form-urlencoded", "username=ada&password=***"},
      {"a=1&password=pw", "", "a=1&password=***"},
      {"<html><title>Down</title></html>", "text/html", "<html><title>Down</title></html>"},
      {"just words, not a form = no", "text/plain", "just words, not a form = no"},
      {std::string("\x00\x01\x02", 3), "", "(a binary body of 3 B)"},
      {"\xff\xfe text", "", "(a binary body of 7 B)"},
      {"readable", "application/octet-stream", "(a binary body of 8 B)"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::ShowBody(c.body, c.body.size(), c.type), c.want) << c.body;
}

TEST(TraceBody, ALongBodyIsCutAfterMasking) {
  std::string body = R"({"token":")" + std::string(10000, 'a') + R"(","x":1})";
  std::string shown = trace::ShowBody(body, body.size(), "application/json");
  EXPECT_EQ(shown, R"({"token":"***")" + std::string("\n... (cut at 4.0 KiB; 9.8 KiB in all)"));
  // A character split by the cut is not taken for binary, nor shown in half.
  std::string wide = "a";
  while (wide.size() < 6000) wide += "\xc3\xa9";
  shown = trace::ShowBody(wide.substr(0, 4097), wide.size(), "text/plain");
  EXPECT_EQ(shown, wide.substr(0, 4095) + "\n... (cut at 4.0 KiB; 5.9 KiB in all)");
  // Only the size of a binary body, however long.
  EXPECT_EQ(trace::ShowBody(std::string(5000, '\0'), 1 << 20, ""), "(a binary body of 1.0 MiB)");
}

TEST(TraceLevel, FromTheEnvironment) {
  EXPECT_EQ(trace::FromEnvironment(""), trace::Level::Off);
  EXPECT_EQ(trace::FromEnvironment("0"), trace::Level::Off);
  EXPECT_EQ(trace::FromEnvironment("1"), trace::Level::Requests);
  EXPECT_EQ(trace::FromEnvironment("yes"), trace::Level::Requests);
  EXPECT_EQ(trace::FromEnvironment("api"), trace::Level::API);
  EXPECT_EQ(trace::FromEnvironment("API"), trace::Level::API);
}

TEST(TraceLevel, HushedWhileAHushLives) {
  trace::SetLevel(trace::Level::API);
  {
    trace::Hush hush;
    EXPECT_FALSE(trace::On());
    EXPECT_FALSE(trace::NoticesOn());
  }
  EXPECT_TRUE(trace::Detailed());
  trace::SetLevel(trace::Level::Off);
}

TEST(TraceExchange, OneLine) {
  trace::Exchange x;
  x.method = "GET";
  x.target = "https://e/api/v1/servers?token=t";
  x.firstByte = x.start + std::chrono::milliseconds(12);
  x.sent = 0;
  x.received = 1536;
  x.outcome = "200 OK";
  EXPECT_EQ(x.Line(x.start + std::chrono::milliseconds(1250)),
            "GET https://e/api/v1/servers?token=*** -> 200 OK, first byte 12 ms, total 1.25 s, sent 0 B, "
            "received 1.5 KiB");
  trace::Exchange ws;
  ws.method = "GET";
  ws.target = "wss://e/ws";
  ws.sizesKnown = false;
  EXPECT_EQ(ws.Line(ws.start), "GET wss://e/ws -> no answer, first byte -, total 0 ms");
}

TEST(RetryPause, FromRetryAfter) {
  const std::time_t now = 1700000000;
  struct Case {
    std::string value;
    long long wantMs;  // -1: none
  } cases[] = {
      {"", -1},
      {"0", 0},
      {"3", 3000},
      {" 7 ", 7000},
      {"30", 10000},  // at most ten seconds
      {"-1", -1},
      {"soon", -1},
      {"Tue, 14 Nov 2023 22:13:25 GMT", 5000},  // five seconds after now
      {"Tue, 14 Nov 2023 23:13:20 GMT", 10000},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0},  // already past
  };
  for (const auto& c : cases) {
    auto got = api::RetryPause(c.value, now);
    if (c.wantMs < 0) {
      EXPECT_FALSE(got.has_value()) << c.value;
    } else {
      ASSERT_TRUE(got.has_value()) << c.value;
      EXPECT_EQ(got->count(), c.wantMs) << c.value;
    }
  }
}

TEST(ErrorWords, HTMLPagesAndPlainHTTP) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"<!DOCTYPE html>\n<html><head><title>\n  502 Bad  Gateway &amp; more\n</title></head><body>x</body></html>",
       "502 Bad Gateway (an HTML page: 502 Bad Gateway & more)"},
      {"<html><body><h1>Bad gateway</h1></body></html>", "502 Bad Gateway (an HTML page)"},
      {"<HEAD><TITLE>Proxy Error</TITLE></HEAD>", "502 Bad Gateway (an HTML page: Proxy Error)"},
      // Not a page: the engine's own words, or the text as it is.
      {R"({"detail": "upstream is down"})", "upstream is down"},
      {"<not html>", "<not html>"},
      {"", "502 Bad Gateway"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::MakeHTTPError(502, c.body).Text(), c.want) << c.body;

  const std::string tls = "OpenSSL/3.0: error:0A00010B:SSL routines::wrong version number";
  EXPECT_EQ(api::PlainHTTPHint("https://e", tls), " - is it served over http:// ?");
  EXPECT_EQ(api::PlainHTTPHint("wss://e/ws", "wrong version number (SSL routines)"), " - is it served over http:// ?");
  EXPECT_EQ(api::PlainHTTPHint("http://e", tls), "");
  EXPECT_EQ(api::PlainHTTPHint("https://e", "Connection refused"), "");
}
