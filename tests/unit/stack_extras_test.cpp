// The text functions of the stack and monitor extras.
#include <gtest/gtest.h>

#include "cmd/stack_extras.hpp"
#include "fd_redirect.hpp"
#include "platform/browser.hpp"

using namespace vorn::cmd;
using nlohmann::json;

// Values below one second are shown in milliseconds with one decimal, the others in seconds with
// two: "0.25" gives "250.0 ms" and "1" gives "1.00 s". The whole text must be one finite number,
// apart from spaces around it, so "1.5s", "nan" and the overflowing "1e400" give nothing.
TEST(StackExtrasSeconds, Forms) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"0.25", "250.0 ms"}, {"1.5", "1.50 s"},     {"1", "1.00 s"}, {"0", "0.0 ms"}, {"0.0004", "0.4 ms"},
      {" 2 ", "2.00 s"},    {"12.345", "12.35 s"}, {"", ""},        {"fast", ""},    {"1.5s", ""},
      {"inf", ""},          {"nan", ""},           {"1e400", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(seconds(c.text), c.want) << c.text;
}

// Entities are decoded once only, so "&amp;lt;" ends as "&lt;" and not as "<". A "<" that no ">"
// closes before the next "<" stays as text, and a br tag with attributes makes no line break.
TEST(StackExtrasPlainText, Reductions) {
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"<p>Hello <b>world</b></p><p>Second</p>", "Hello world\nSecond"},
      {"one<br>two<BR/>three<br />four", "one\ntwo\nthree\nfour"},
      {"<ul><li>a</li><li>b</li></ul>", "a\nb"},
      {"<h2>Title</h2>text", "Title\ntext"},
      {"&amp;lt; stays", "&lt; stays"},
      {"a &lt;b&gt; &quot;c&quot; &#39;d&#39; e&nbsp;f &mdash; g", "a <b> \"c\" 'd' e f - g"},
      {"<div><span></span></div><p></p>", ""},
      {"  spread \t out  \n\n  lines ", "spread out\nlines"},
      {"x < y and no tag", "x < y and no tag"},
      {"<a <br>", "<a"},
      {"<br class=x>kept on one line</p>", "kept on one line"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainText(c.html), c.want) << c.html;
}

// Null members are left out, an empty object prints just its key, and an array stays on one line
// as JSON. A value that is not an object prints nothing.
TEST(StackExtrasPrintTree, SortedIndentedWithoutNulls) {
  json tree = json::parse(R"({"status": 200, "headers": {"server": "nginx", "content-type": "text/html"},
                              "gone": null, "b": [1, "x"], "a": true, "empty": {}})");
  vorn::testing::Capture cap(1);
  printTree(tree, "");
  printTree(json("not an object"), "");
  EXPECT_EQ(cap.Take(),
            "a: true\n"
            "b: [1,\"x\"]\n"
            "empty:\n"
            "headers:\n"
            "  content-type: text/html\n"
            "  server: nginx\n"
            "status: 200\n");
}

TEST(StackExtrasBrowser, OnlyWebAddressesAreOpened) {
  struct Case {
    const char* address;
    bool web;
  } cases[] = {
      {"https://engine.test/vm/42", true}, {"HTTP://engine.test/", true},   {"http://", true},
      {"file:///etc/passwd", false},       {"/vm/42/manage", false},        {"javascript:alert(1)", false},
      {"httpx://engine.test", false},      {" https://engine.test", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::platform::IsWebAddress(c.address), c.web) << c.address;
  // This has to be an address that is refused: an accepted one would go on to open a browser on
  // the machine running the tests.
  vorn::Error err = vorn::platform::OpenBrowser("file:///etc/passwd");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "only http and https addresses are opened");
}
