#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

using namespace vorn;

namespace {

struct Status : ErrorDetail {
  int code = 0;
};

TEST(CoreError, WrappingKeepsCauseAndDetail) {
  auto detail = std::make_shared<Status>();
  detail->code = 404;
  Error inner = Error::WithDetail("not found", detail);
  Error outer = Error::Wrapf(Error::Wrapf(inner, "loading {}: ", "x"), "step: ");
  EXPECT_EQ(outer.Text(), "step: loading x: not found");
  ASSERT_NE(outer.As<Status>(), nullptr);
  EXPECT_EQ(outer.As<Status>()->code, 404);
  EXPECT_TRUE(Error::Wrapf(ErrCancelled, "cannot reach e: ").Is(ErrCancelled));
  EXPECT_FALSE(outer.Is(ErrCancelled));
  EXPECT_FALSE(Error::New("interrupted").Is(ErrCancelled));
}

TEST(CoreError, ExceptionsBecomeErrorsWithoutTheLibrarysText) {
  struct Case {
    std::function<void()> raise;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { [[maybe_unused]] auto j = nlohmann::json::parse("{\"secret\": "); }, "unexpected failure handling JSON"},
      {[] { throw std::runtime_error("disk gone"); }, "unexpected failure (disk gone)"},
      {[] { throw 7; }, "unexpected failure"},
  };
  for (const auto& c : cases) {
    Error err;
    try {
      c.raise();
    } catch (...) {
      err = CurrentException();
    }
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST(CoreContext, CancelReachesChildrenAndWaits) {
  ContextPtr root = Context::Background()->WithCancel();
  ContextPtr child = root->WithCancel();
  ContextPtr grandchild = child->WithTimeout(std::chrono::hours(1));
  bool called = false;
  grandchild->OnDone([&] { called = true; });
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    root->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(grandchild->SleepFor(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  t.join();
  EXPECT_TRUE(called);
  EXPECT_TRUE(grandchild->Err().Is(ErrCancelled));
  // A child made after the cancel starts cancelled.
  EXPECT_TRUE(root->WithCancel()->Done());
}

TEST(CoreContext, Deadline) {
  ContextPtr c = Context::Background()->WithTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(c->SleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(c->Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(Context::Background()->SleepFor(std::chrono::milliseconds(1)));
}

TEST(CoreText, Quote) {
  EXPECT_EQ(Quote("yaml"), "\"yaml\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

// Words are made of the text's own bytes only: a marked byte is found
// wherever it stands, and a marked byte just outside the text never is.
TEST(CoreText, TestEachByteSeesEveryByteAndNoOther) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto high = [](uint64_t w) { return w; };
  std::string room(40, '\xff');  // marked bytes around every text
  for (size_t n = 0; n <= 24; ++n) {
    for (size_t at = 0; at <= n; ++at) {  // at == n: no mark in the text
      std::string text(n, 'a');
      if (at < n) text[at] = '\x80';
      room.replace(8, n, text);
      const std::string_view s(room.data() + 8, n);
      EXPECT_EQ((TestEachByte(s, high) & kHigh) != 0, at < n) << "length " << n << ", mark at " << at;
      room.assign(40, '\xff');
    }
  }
}

TEST(CoreText, VisibleShowsControlsEscaped) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"web-01", "web-01"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"a\tb", "a\tb"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"line\nnext\r", "line\\x0anext\\x0d"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u009b31m"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"raw c1 \x9b", "raw c1 \\x9b"},
      {"\\x1b stays", "\\x1b stays"},
      // Characters that show as nothing or turn the text around: a name
      // holding one could pose as another.
      {"invoice\xe2\x80\xaegpj.exe", "invoice\\u202egpj.exe"},
      {"\xe2\x81\xa6web\xe2\x81\xa9", "\\u2066web\\u2069"},
      {"web\xe2\x80\x8b-01", "web\\u200b-01"},
      {"\xef\xbb\xbf"
       "bom",
       "\\ufeffbom"},
      {"lrm\xe2\x80\x8e rlm\xe2\x80\x8f wj\xe2\x81\xa0", "lrm\\u200e rlm\\u200f wj\\u2060"},
      {"dash \xe2\x80\x94 arrow \xe2\x86\x92", "dash \xe2\x80\x94 arrow \xe2\x86\x92"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Visible(c.in), c.out) << Quote(c.in);
    // What is shown is plain printable text: showing it again changes nothing.
    EXPECT_EQ(Visible(Visible(c.in)), Visible(c.in));
  }
}

TEST(CoreText, DecodeUTF8ReadsOneCharacterAtATime) {
  struct Case {
    std::string in;
    char32_t code;
    size_t len;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a", 'a', 1, true},
      {"\xc3\xa9x", 0xE9, 2, true},
      {"\xe2\x9c\x93", 0x2713, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xef\xbf\xbd", 0xFFFD, 3, true},       // U+FFFD itself is well-formed
      {"\xc0\x80", 0xFFFD, 1, false},          // overlong
      {"\xe0\x80\x80", 0xFFFD, 1, false},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // a surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // beyond U+10FFFF
      {"\xe2\x9c", 0xFFFD, 1, false},          // cut short
      {"\x80", 0xFFFD, 1, false},              // a continuation byte alone
      {"\xff", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const UTF8Char ch = DecodeUTF8(c.in, 0);
    EXPECT_EQ(ch.code, c.code) << Quote(c.in);
    EXPECT_EQ(ch.len, c.len) << Quote(c.in);
    EXPECT_EQ(ch.valid, c.valid) << Quote(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
  }
  EXPECT_EQ(CharCount(""), 0u);
  EXPECT_EQ(CharCount("caf\xc3\xa9 \xf0\x9f\x98\x80"), 6u);
  EXPECT_EQ(CharCount("bad\xff\xe2\x9c"), 6u);  // each stray byte counts as one
  for (char32_t sp : {U' ', U'\t', U'\n', char32_t{0xA0}, char32_t{0x2003}, char32_t{0x3000}}) EXPECT_TRUE(IsSpace(sp));
  for (char32_t no : {U'a', U'_', char32_t{0x200B}, char32_t{0xFEFF}}) EXPECT_FALSE(IsSpace(no));
}

TEST(CoreText, CaseIsFoldedBeyondASCII) {
  struct Case {
    std::string a, b;
    int order;  // of a against b, their case folded
  };
  const std::vector<Case> cases = {
      {"web", "WEB", 0},
      {"\xc3\x84rger", "\xc3\xa4RGER", 0},  // Ärger, äRGER
      {"\xc3\x84rger",
       "\xc3\xa4"
       "a",
       1},  // Ärger after äa
      {"\xc3\x89"
       "clair",
       "\xc3\xa9"
       "clair2",
       -1},                                                                         // Éclair before éclair2
      {"\xd0\x9a\xd0\x9b\xd0\xae\xd0\xa7", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", 0},  // two cases of a word
      {"\xcf\x82", "\xce\xa3", 0},                                                  // final sigma, capital sigma
      {"\xe2\x84\xaa", "k", 0},                                                     // Kelvin sign
      {"\xe1\xba\x9e", "\xc3\x9f", 0},                                              // capital and small sharp s
      {"\xc4\xb0", "i", 1},       // a dotted capital I has no simple folding
      {"\xc4\xb1", "i", 1},       // nor has a dotless i
      {"zebra", "\xc3\xa4", -1},  // ASCII before letters beyond it
      {"a\xff", "A\xff", 0},      // stray bytes stay as they are
      {"a\xff", "a\xfe", 1},
      {"ab", "abc", -1},
  };
  for (const auto& c : cases) {
    const std::string why = Quote(c.a) + " ~ " + Quote(c.b);
    EXPECT_EQ(CompareFold(c.a, c.b), c.order) << why;
    EXPECT_EQ(CompareFold(c.b, c.a), -c.order) << why;
    EXPECT_EQ(EqualFold(c.a, c.b), c.order == 0) << why;
    const int folded = FoldCase(c.a).compare(FoldCase(c.b));
    EXPECT_EQ((folded > 0) - (folded < 0), c.order) << why;
  }
  EXPECT_TRUE(StartsWithFold("\xc3\x84rger-1", "\xc3\xa4r"));
  EXPECT_TRUE(
      StartsWithFold("\xe2\x84\xaa"
                     "ey",
                     "KE"));
  EXPECT_FALSE(StartsWithFold("web", "web-"));
  EXPECT_FALSE(StartsWithFold("\xc3\xa4", "a"));
  EXPECT_EQ(FoldCase("Web-\xc3\x84"), "web-\xc3\xa4");
}

}  // namespace
