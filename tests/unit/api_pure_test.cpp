// The engine API client's pure rules: paths, values as text, records and the
// messages of error answers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/client.hpp"

namespace vorn::api {
namespace {

// A path counts as already prefixed only when "/api/v1" ends at a segment border, so "/api/v1x"
// still becomes "/api/v1/api/v1x". "/health" and "/metrics" pass through on an exact match alone:
// a longer name, a subpath or a query such as "/health?full=1" gets the prefix. A missing leading
// slash is added, and existing escapes like "%20" stay as they are.
TEST(ApiFullPath, PrefixesApiPathsOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/servers", "/api/v1/servers"},
      {"servers", "/api/v1/servers"},
      {"/api/v1/servers", "/api/v1/servers"},
      {"/api/v1", "/api/v1"},
      {"/health", "/health"},
      {"/metrics", "/metrics"},
      {"/metricsx", "/api/v1/metricsx"},
      {"/health/x", "/api/v1/health/x"},
      {"/healthz", "/api/v1/healthz"},
      {"/health?full=1", "/api/v1/health?full=1"},
      {"", "/api/v1/"},
      {"/api/v1x", "/api/v1/api/v1x"},
      {"/servers?limit=5&q=a%20b", "/api/v1/servers?limit=5&q=a%20b"},
  };
  for (const auto& c : cases) EXPECT_EQ(FullPath(c.in), c.want) << "path " << c.in;
}

// Whole floats lose their fraction, and exponents start at 1e21 upwards and below 0.0001. Exactly
// "--" reads as empty, but only as the value itself: inside an object or array it is kept. Nested
// values come out as compact JSON with sorted keys, where 0.00001 stays plain although the same
// number on its own gives "1e-05".
TEST(ApiStr, RendersEveryKindOfValue) {
  struct Case {
    const char* json;  // a record {"v": ...}, or {} for a missing key
    const char* want;
  } cases[] = {
      {R"({})", ""},
      {R"({"v": null})", ""},
      {R"({"v": true})", "true"},
      {R"({"v": false})", "false"},
      {R"({"v": 3})", "3"},
      {R"({"v": -7})", "-7"},
      {R"({"v": 0})", "0"},
      {R"({"v": 1.0})", "1"},
      {R"({"v": 2048.0})", "2048"},
      {R"({"v": 1.5})", "1.5"},
      {R"({"v": 0.5})", "0.5"},
      {R"({"v": -0.25})", "-0.25"},
      {R"({"v": 123456.789})", "123456.789"},
      {R"({"v": 0.30000000000000004})", "0.30000000000000004"},
      {R"({"v": 0.0001})", "0.0001"},
      {R"({"v": 0.00001})", "1e-05"},
      {R"({"v": 1.5e-7})", "1.5e-07"},
      {R"({"v": 1e20})", "100000000000000000000"},
      {R"({"v": 1e21})", "1e+21"},
      {R"({"v": -1e21})", "-1e+21"},
      {R"({"v": 1.25e300})", "1.25e+300"},
      {R"({"v": 123456789012})", "123456789012"},
      {R"({"v": "web-01"})", "web-01"},
      {R"({"v": ""})", ""},
      {R"({"v": "--"})", ""},
      {R"({"v": "---"})", "---"},
      {R"({"v": {"b": 1, "a": [1, 2.5, "x", null, 2048.0], "c": {"z": true, "y": "--"}}})",
       R"({"a":[1,2.5,"x",null,2048],"b":1,"c":{"y":"--","z":true}})"},
      {R"({"v": []})", "[]"},
      {R"({"v": {}})", "{}"},
      {R"({"v": ["a\"b", 1e21, 0.00001]})", R"(["a\"b",1e+21,0.00001])"},
  };
  for (const auto& c : cases) {
    // Parsing from text keeps the number kinds apart: 3 arrives as an integer and 1.0 as a float,
    // so both rendering paths are exercised.
    Record rec = json::parse(c.json);
    EXPECT_EQ(Str(rec, "v"), c.want) << "record " << c.json;
  }
}

// A lookup in an array or null gives empty text instead of throwing. StrValue takes the value
// without a key and follows the same rules as Str.
TEST(ApiStr, NonObjectRecordReadsEmpty) {
  EXPECT_EQ(Str(json::array({1, 2}), "v"), "");
  EXPECT_EQ(Str(json(nullptr), "v"), "");
  EXPECT_EQ(StrValue(json("--")), "");
  EXPECT_EQ(StrValue(json(2048.0)), "2048");
}

// A blank body, a missing "items" or a null one is an empty list, not an error. Broken JSON,
// "items" of another type and elements that are not objects, as in [1, 2], are errors.
TEST(ApiRecords, ReadsListsAndItems) {
  struct Case {
    const char* body;
    int count;  // -1: an error
  } cases[] = {
      {"", 0},
      {" \n\t ", 0},
      {R"({"items": null})", 0},
      {R"({"items": []})", 0},
      {R"({})", 0},
      {R"({"total": 3})", 0},
      {R"([{"id": "a"}, {"id": "b"}])", 2},
      {R"(  [{"id": "a"}]  )", 1},
      {R"({"items": [{"id": "a"}, {"id": "b"}, {"id": "c"}]})", 3},
      {R"([])", 0},
      {"not json", -1},
      {R"([{"id": "a"})", -1},
      {R"([1, 2])", -1},
      {R"({"items": "x"})", -1},
      {R"("text")", -1},
  };
  for (const auto& c : cases) {
    auto got = Records(c.body);
    if (c.count < 0) {
      EXPECT_FALSE(got.Ok()) << "body " << c.body;
      // EXPECT_FALSE lets the test run on, so this check keeps Err() from being called on a
      // success.
      if (!got.Ok()) {
        EXPECT_FALSE(got.Err().Text().empty());
      }
    } else {
      // This must be an ASSERT, because the next line reads the list. The streamed Err() is
      // evaluated only when the assertion fails.
      ASSERT_TRUE(got.Ok()) << "body " << c.body << ": " << got.Err().Text();
      EXPECT_EQ(static_cast<int>(got->size()), c.count) << "body " << c.body;
    }
  }
  // Order and fields must survive, not just the count; the number 1 reads back as "1" through Str.
  auto two = Records(R"([{"id": "a", "n": 1}, {"id": "b"}])");
  ASSERT_TRUE(two.Ok());
  EXPECT_EQ(Str((*two)[0], "id"), "a");
  EXPECT_EQ(Str((*two)[0], "n"), "1");
  EXPECT_EQ(Str((*two)[1], "id"), "b");
}

// In a list, the last "loc" element names the place, so ["body", "vcpu"] gives "vcpu: must be
// positive", and items are joined with "; ". A null or empty detail gives empty text, while a
// shape that yields no message, such as 42, [] or an empty "message", returns the whole trimmed
// body.
TEST(ApiDetail, ReadsTheThreeShapesAndFallsBackToTheBody) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"detail": "VM not found"})", "VM not found"},
      {R"({"detail": {"message": "quota exceeded", "code": 7}})", "quota exceeded"},
      {R"({"detail": [{"loc": ["body", "name"], "msg": "field required"},)"
       R"( {"loc": ["body", "vcpu"], "msg": "must be positive"}]})",
       "name: field required; vcpu: must be positive"},
      {R"({"detail": [{"loc": ["body", 0], "msg": "bad item"}]})", "0: bad item"},
      {R"({"detail": [{"loc": [], "msg": "whole body wrong"}]})", "whole body wrong"},
      // Items with no place and no message are joined like any other.
      {R"({"detail": [{"loc": [], "msg": ""}, {"loc": [], "msg": ""}, {"loc": ["b", "n"], "msg": "m"}]})", "; ; n: m"},
      {R"({"detail": null})", ""},
      {R"({"detail": ""})", ""},
      {"  <html><body>Bad Gateway</body></html>\n", "<html><body>Bad Gateway</body></html>"},
      {"", ""},
      {"  \n ", ""},
      {R"({"error": "nope"})", R"({"error": "nope"})"},
      {R"({"detail": {"message": ""}})", R"({"detail": {"message": ""}})"},
      {R"({"detail": []})", R"({"detail": []})"},
      {R"({"detail": [1, 2]})", R"({"detail": [1, 2]})"},
      {R"({"detail": 42})", R"({"detail": 42})"},
      {R"( ["detail"] )", R"(["detail"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Detail(c.body), c.want) << "body " << c.body;
}

// The status line steps in only when Detail gives empty text. A code with no known reason phrase,
// like 599, is shown as the bare number.
TEST(ApiHTTPError, MessageIsDetailOrStatusLine) {
  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {404, "", "404 Not Found"},
      {500, R"({"detail": null})", "500 Internal Server Error"},
      {503, "   ", "503 Service Unavailable"},
      {422, R"({"detail": "name taken"})", "name taken"},
      {409, "plain text answer\n", "plain text answer"},
      {418, "", "418 I'm a teapot"},
      {599, "", "599"},
  };
  for (const auto& c : cases) {
    Error err = MakeHTTPError(c.status, c.body);
    EXPECT_EQ(err.Text(), c.want);
    const HTTPError* h = err.As<HTTPError>();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Status, c.status);
    // Body keeps the answer untrimmed: the 409 row retains its newline here although Text() drops
    // it.
    EXPECT_EQ(h->Body, c.body);
  }
}

TEST(ApiErrors, FixedTexts) {
  EXPECT_EQ(ErrNotSignedIn.Text(), "not signed in - run 'vorn login'");
  EXPECT_EQ(ErrTwoFactor.Text(), "a two-factor code is required");
}

// The rows flip the variable within one process, so Insecure() has to read the environment on each
// call; a value cached from the first row would fail the second.
TEST(ApiInsecure, OnlyExactlyOne) {
  const char* before = std::getenv("VORN_INSECURE");
  // The text is copied because setenv and unsetenv may invalidate the pointer from getenv.
  // Afterwards "before" serves only to tell unset from set.
  std::string saved = before ? before : "";
  struct Case {
    const char* value;  // null: unset
    bool want;
  } cases[] = {{nullptr, false}, {"1", true}, {"true", false}, {"yes", false}, {" 1", false}, {"", false}};
  for (const auto& c : cases) {
    if (c.value) {
      // The final 1 allows overwriting; with 0, the value of the previous row would remain.
      setenv("VORN_INSECURE", c.value, 1);
    } else {
      unsetenv("VORN_INSECURE");
    }
    // Streaming a null char pointer is undefined, hence the substitute text. A failed EXPECT also
    // lets the loop go on to the restore below.
    EXPECT_EQ(Insecure(), c.want) << (c.value ? c.value : "(unset)");
  }
  // The environment is shared by the whole process, so later tests need the old state back, with
  // unset kept distinct from empty.
  if (before) {
    setenv("VORN_INSECURE", saved.c_str(), 1);
  } else {
    unsetenv("VORN_INSECURE");
  }
}

TEST(ApiClient, NewTrimsTrailingSlashesAndNeedsAnAddress) {
  Client c = Client::New("https://engine.example:8443///", "tok");
  EXPECT_EQ(c.BaseURL, "https://engine.example:8443");
  EXPECT_EQ(c.Token(), "tok");
  EXPECT_EQ(c.Timeout, std::chrono::seconds(120));

  // Creating a client without an address succeeds; the error appears on the first request, through
  // Get and Raw alike. The token is empty too, yet the address message is the one reported.
  Client empty = Client::New("", "");
  auto ctx = Context::Background();
  const char* want = "no engine address - run 'vorn login --url https://your-engine'";
  EXPECT_EQ(empty.Get(ctx, "/servers").Err().Text(), want);
  EXPECT_EQ(empty.Raw(ctx, "GET", "/events/stream", nullptr, {}).Err().Text(), want);
}

}  // namespace
}  // namespace vorn::api
