// The one-pass list reading against the general reader: the same records,
// the same JSON output and the same errors, over random lists and over
// broken answers.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "api/list.hpp"
#include "cmd/style.hpp"
#include "fd_redirect.hpp"

namespace vorn::api {
namespace {

// Writes random JSON text: the kinds of value that read back differently
// when handled carelessly, with random white space between tokens.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

  std::string ws() {
    static const char* const spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return spaces[pick(std::size(spaces))];
  }

  std::string number() {
    static const char* const numbers[] = {
        "0", "-0", "7", "-12", "42", "9007199254740992", "9007199254740993", "-9007199254740993",
        "123456789012345678", "-123456789012345678", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
        "123456789012345678901234567890", "-98765432109876543210", "0.5", "-0.0", "1.0", "3.14159",
        "1e5", "1E5", "2.5e-3", "1e-7", "-1.5E+10", "1e21", "1e300", "4.9e-324", "0.1", "100.25",
        "1.7976931348623157e308", "12345.678e-2"};
    return numbers[pick(std::size(numbers))];
  }

  std::string string() {
    static const char* const strings[] = {
        R"("")",         R"("web-01")",       R"("caf\u00e9")",   R"("a\/b")",        R"("tab\there")",
        R"("line\nnext")", R"("\u0001\u001f")", R"("<b>&amp;</b>")", "\"caf\xc3\xa9\"", R"("\ud83d\ude00")",
        "\"\xf0\x9f\x98\x80\"", R"("quote\"in")",   R"("back\\slash")", R"("\u2028")",     R"("--")",
        R"("\b\f\r")",   R"("ABC")",          R"("x\u0041y")",      "\"del\x7f\"",     "\"csi\xc2\x9b" "1m\"",
        "\"nbsp\xc2\xa0\"", R"("\u009b\u007f")"};
    return strings[pick(std::size(strings))];
  }

  std::string key() {
    static const char* const keys[] = {"name",  "status", "vcpu", "memory", "uuid",   "user", "notes",
                                       "Name",  "a",      "b",    "\u00e9", "z\\u00e9", "na\\u006de", "<k>"};
    return std::string("\"") + keys[pick(std::size(keys))] + "\"";
  }

  std::string value(int depth) {
    size_t kind = pick(depth > 3 ? 6 : 9);
    switch (kind) {
      case 0:
      case 1: return number();
      case 2:
      case 3: return string();
      case 4: return pick(2) ? "true" : "false";
      case 5: return "null";
      case 6: return object(depth + 1);
      case 7: return array(depth + 1);
      default: return pick(2) ? "{}" : "[" + ws() + "]";
    }
  }

  std::string array(int depth) {
    size_t n = pick(4);
    std::string out = "[" + ws();
    for (size_t i = 0; i < n; ++i) out += (i ? "," + ws() : "") + value(depth) + ws();
    return out + "]";
  }

  std::string object(int depth) {
    size_t n = pick(depth == 1 ? 9 : 4);
    std::string out = "{" + ws();
    for (size_t i = 0; i < n; ++i) {
      out += (i ? "," + ws() : "") + key() + ws() + ":" + ws() + value(depth) + ws();
    }
    return out + "}";
  }

  std::string list(size_t count) {
    std::string items = "[" + ws();
    for (size_t i = 0; i < count; ++i) {
      items += (i ? "," + ws() : "") + (pick(50) == 0 ? std::string("null") : object(1)) + ws();
    }
    items += "]";
    if (pick(2)) return ws() + items + ws();
    return "{" + ws() + R"("total": )" + number() + "," + ws() + R"("items":)" + ws() + items + ws() + "}";
  }
};

// The same value, of the same kinds throughout (nlohmann's == takes 5 and
// 5u as equal; the text forms differ).
void expectSame(const json& got, const json& want, const std::string& where) {
  EXPECT_EQ(got.type(), want.type()) << where;
  EXPECT_EQ(got.dump(), want.dump()) << where;
}

// The listing's JSON output made the general way: whole records, in order.
std::string generalOutput(const std::vector<Record>& recs, const std::vector<size_t>& order) {
  json arr = json::array();
  for (size_t i : order) arr.push_back(recs[i]);
  return cmd::jsonText(arr);
}

std::string fastOutput(const ListAnswer& answer, const std::vector<size_t>& order) {
  testing::Capture out(1);
  Error err = cmd::printJSONTexts(answer.raws, order);
  std::string text = out.Take();
  EXPECT_FALSE(err) << err.Text();
  return text;
}

TEST(ReadList, MatchesTheGeneralReaderOverRandomLists) {
  const std::vector<std::string> keys = {"name", "status", "vcpu", "memory", "notes", "Name", "missing"};
  for (uint64_t seed : {1, 2, 3, 4, 5}) {
    Gen g(seed);
    std::string body = g.list(seed == 1 ? 4000 : 300);
    auto general = Records(body);
    ASSERT_TRUE(general.Ok()) << "seed " << seed << ": " << general.Err().Text();
    auto fast = ReadList(body, ListWants{keys, false, true});
    ASSERT_TRUE(fast.Ok()) << "seed " << seed << ": " << fast.Err().Text();
    ASSERT_EQ(fast->records.size(), general->size()) << "seed " << seed;
    ASSERT_TRUE(fast->hasRaws()) << "seed " << seed << ": the answer went the general way";

    for (size_t i = 0; i < general->size(); ++i) {
      const Record& whole = (*general)[i];
      const Record& small = fast->records[i];
      for (const auto& k : keys) {
        std::string where = "seed " + std::to_string(seed) + " record " + std::to_string(i) + " key " + k;
        EXPECT_EQ(small.contains(k), whole.contains(k)) << where;
        if (whole.contains(k)) expectSame(small[k], whole[k], where);
        EXPECT_EQ(Str(small, k), Str(whole, k)) << where;
      }
      auto full = FullRecord(*fast, i);
      ASSERT_TRUE(full.Ok());
      expectSame(*full, whole, "seed " + std::to_string(seed) + " whole record " + std::to_string(i));
    }

    // JSON output in a shuffled order, byte for byte.
    std::vector<size_t> order(general->size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), g.rng);
    EXPECT_EQ(fastOutput(*fast, order), generalOutput(*general, order)) << "seed " << seed;
  }
}

TEST(ReadList, EmptyListsPrintAsTheGeneralWayDoes) {
  for (const char* body : {"", "[]", R"({"items": null})", "[null]"}) {
    auto general = Records(body);
    ASSERT_TRUE(general.Ok());
    auto fast = ReadList(body, ListWants{{"name"}, false, true});
    ASSERT_TRUE(fast.Ok()) << body;
    std::vector<size_t> order(general->size());
    std::iota(order.begin(), order.end(), size_t{0});
    EXPECT_EQ(fastOutput(*fast, order), generalOutput(*general, order)) << body;
  }
}

// Reads `body` both ways: both fail with the same message, or both read the
// same records.
void expectAgree(const std::string& body, const std::string& label) {
  auto general = Records(body);
  auto fast = ReadList(body, ListWants{{"name", "id"}, false, true});
  ASSERT_EQ(fast.Ok(), general.Ok()) << label << ": "
                                     << (general.Ok() ? fast.Err().Text() : general.Err().Text());
  if (!general.Ok()) {
    EXPECT_EQ(fast.Err().Text(), general.Err().Text()) << label;
    return;
  }
  ASSERT_EQ(fast->records.size(), general->size()) << label;
  for (size_t i = 0; i < general->size(); ++i) {
    auto full = FullRecord(*fast, i);
    ASSERT_TRUE(full.Ok()) << label;
    expectSame(*full, (*general)[i], label + " record " + std::to_string(i));
  }
}

TEST(ReadList, AgreesWithTheGeneralReaderOnOddAnswers) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const char* cases[] = {
      "not json",
      R"([{"id": "a"})",
      R"([1, 2])",
      R"({"items": "x"})",
      R"("text")",
      R"([{"name": tru}])",             // broken where nothing is read
      R"([{"name": "a", "x": [1,]}])",  // a trailing comma
      R"([{"x": 01}])",                 // a leading zero
      R"([{"x": 1.}])",
      R"([{"x": -}])",
      R"([{"x": .5}])",
      R"([{"x": 1e400}])",  // beyond a double
      R"([{"x": 1e-400}])",
      "[{\"x\": \"a\x01b\"}]",           // a bare control character
      "[{\"x\": \"\xc3\"}]",            // cut UTF-8
      "[{\"x\": \"\xed\xa0\x80\"}]",    // an encoded surrogate
      "[{\"x\": \"\xc0\xaf\"}]",        // an overlong form
      R"([{"x": "\ud800"}])",           // a high surrogate alone
      R"([{"x": "\udc00"}])",           // a low surrogate alone
      R"([{"x": "\ud800\u0041"}])",
      R"([{"x": "\q"}])",
      R"([{"x": "\u12"}])",
      R"([{"a": 1} {"b": 2}])",
      R"([{"a": 1}] trailing)",
      R"({"items": [{"a": 1}], "items": 3})",  // the last "items" counts
      R"({"items": 3, "items": [{"a": 1}]})",
      R"({"items": [{"a": 1}], "items": null})",
      R"({"it\u0065ms": [{"a": 1}]})",
      R"([{"n\u0061me": "x", "name": "y"}])",
      R"([{"name": "x", "name": "y"}])",
      "\xef\xbb\xbf[{\"a\": 1}]",  // a byte order mark
      "\f[{\"a\": 1}]\v",
      R"({"items": [{"a": 1}]})",
      R"([null, {}, {"name": null}])",
      R"([{"name": [1, {"b": {}}]}])",
  };
  for (const char* c : cases) expectAgree(c, c);
  expectAgree(std::string("[{\"a\": 1}]\0", 11), "a NUL byte after the list");
  expectAgree(deep, "300 levels of lists");
  expectAgree("[{\"a\":" + std::string(250, '[') + std::string(250, ']') + "}]", "250 levels");
}

TEST(ReadList, AgreesOnDamagedAnswers) {
  // Any bytes are safe, and whatever the general reader refuses is refused
  // with its message: random damage to a valid answer.
  Gen g(99);
  const std::string body = g.list(40);
  std::mt19937_64 rng(7);
  const char bytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', ' ', 'u', '\x80', '\xff', 'n'};
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = body;
    size_t edits = 1 + rng() % 3;
    for (size_t e = 0; e < edits && !damaged.empty(); ++e) {
      size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0: damaged[at] = bytes[rng() % sizeof bytes]; break;
        case 1: damaged.erase(at, 1 + rng() % 4); break;
        default: damaged.resize(at); break;
      }
    }
    expectAgree(damaged, "round " + std::to_string(round));
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Reindent, LaysOutValuesAsTheWriterDoes) {
  auto writer = [](std::string& out, const json& v) {
    std::string text = cmd::jsonText(v);
    out += text.substr(0, text.size() - 1);
    return true;
  };
  const char* cases[] = {
      R"({"b": 1, "a": {"d": [], "c": {}}, "a": [true, null, "x"]})",
      R"([1, [2, [3]], {"é": "\u00e9", "z": "\/"}])",
      R"({"<": "a&b", "x\u0041": 1.50, "xA": 2})",
      R"("\u0000")",
      "-0",
      "1E2",
  };
  for (const char* c : cases) {
    std::string got;
    ASSERT_TRUE(Reindent(got, c, 0, writer)) << c;
    std::string want = cmd::jsonText(json::parse(c));
    EXPECT_EQ(got + "\n", want) << c;
  }
  std::string out;
  EXPECT_FALSE(Reindent(out, R"({"a": )", 0, writer));
  EXPECT_FALSE(Reindent(out, "[1] 2", 0, writer));
}

}  // namespace
}  // namespace vorn::api
