// The one-pass list reading against the general reader: the same records,
// the same JSON output and the same errors, over random lists and over
// broken answers.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "api/list.hpp"
#include "fd_redirect.hpp"
#include "json_gen.hpp"
#include "ui/blocks.hpp"
#include "ui/console.hpp"
#include "ui/json_out.hpp"

namespace vorn::api {
namespace {

using testing::Gen;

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
  Error err = cmd::printJSONTexts(order.size(), [&](size_t n) { return answer.raws[order[n]]; });
  std::string text = out.Take();
  EXPECT_FALSE(err) << err.Text();
  return text;
}

// What a list scan visited: each record's text and values as places in
// the answer, and its verdict.
struct Visited {
  bool read = false;
  std::vector<std::pair<size_t, size_t>> places;  // (offset, size), -1 for an absent value
};

Visited scanned(const std::string& body, const std::vector<std::string>& keys, size_t piece, uint64_t seed) {
  Visited v;
  std::string_view base;
  auto visit = [&](std::string_view raw, const std::string_view* values) {
    auto place = [&](std::string_view t) {
      return t.data() ? std::make_pair(static_cast<size_t>(t.data() - base.data()), t.size())
                      : std::make_pair(size_t(-1), size_t(0));
    };
    v.places.push_back(place(raw));
    for (size_t k = 0; k < keys.size(); ++k) v.places.push_back(place(values[k]));
    return true;
  };
  if (piece == 0) {
    base = body;
    v.read = ScanList(body, keys, visit);
    return v;
  }
  // Fed in pieces of random sizes, each time from a fresh copy, as a
  // growing buffer moves.
  std::mt19937_64 rng(seed);
  ListScanner scanner(keys, visit);
  std::string copy;
  for (size_t have = 0; have < body.size();) {
    have = std::min(body.size(), have + 1 + rng() % piece);
    copy = std::string(body, 0, have);
    base = copy;
    scanner.Feed(copy);
  }
  copy = body;
  base = copy;
  v.read = scanner.Finish(copy);
  return v;
}

// Read in one go and fed in pieces of several sizes, a scan visits the same
// records with the same values and says the same.
void expectFedAlike(const std::string& body, const std::string& label) {
  const std::vector<std::string> keys = {"name", "id", "a"};
  const Visited whole = scanned(body, keys, 0, 0);
  for (size_t piece : {1, 3, 17, 200}) {
    const Visited fed = scanned(body, keys, piece, piece);
    ASSERT_EQ(fed.read, whole.read) << label << " in pieces of up to " << piece;
    if (whole.read) {
      EXPECT_EQ(fed.places, whole.places) << label << " in pieces of up to " << piece;
    }
  }
}

TEST(ReadList, MatchesTheGeneralReaderOverRandomLists) {
  const std::vector<std::string> keys = {"name", "status", "vcpu", "memory", "notes", "Name", "missing"};
  for (uint64_t seed : {1, 2, 3, 4, 5}) {
    Gen g(seed);
    std::string body = g.list(seed == 1 ? 4000 : 300);
    if (seed != 1) expectFedAlike(body, "seed " + std::to_string(seed));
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
    EXPECT_EQ(fastOutput(*fast, order), generalOutput(*Records(body, true), order)) << "seed " << seed;
  }
}

TEST(ReadList, EmptyListsPrintAsTheGeneralWayDoes) {
  for (const char* body : {"", "[]", R"({"items": null})", "[null]"}) {
    auto general = Records(body, true);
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
  expectFedAlike(body, label);
  auto general = Records(body);
  auto fast = ReadList(body, ListWants{{"name", "id"}, false, true});
  ASSERT_EQ(fast.Ok(), general.Ok()) << label << ": " << (general.Ok() ? fast.Err().Text() : general.Err().Text());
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
      "[{\"x\": \"a\x01b\"}]",        // a bare control character
      "[{\"x\": \"\xc3\"}]",          // cut UTF-8
      "[{\"x\": \"\xed\xa0\x80\"}]",  // an encoded surrogate
      "[{\"x\": \"\xc0\xaf\"}]",      // an overlong form
      R"([{"x": "\ud800"}])",         // a high surrogate alone
      R"([{"x": "\udc00"}])",         // a low surrogate alone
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
  const std::string blanks(3000, ' ');
  expectAgree(blanks + "[" + blanks + R"({"name": "a"})" + blanks + "," + blanks + "null" + blanks + "]" + blanks,
              "long runs of white space");
  expectAgree(blanks + R"({"total": 1, )" + blanks + R"("items": [{"name": "a"}]})", "white space before the items");
  expectAgree(blanks, "white space alone");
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

// A long list is laid out by two threads: what the one-thread way writes,
// and a failure in either (writing out, or a record that cannot be laid
// out) ends it with that error.
TEST(PrintJSONTexts, ALongListAsInOneThreadAndItsFailures) {
  std::vector<std::string> texts;
  for (size_t n = 0; n < 3 * cmd::kTwoThreadsFrom; ++n) {
    texts.push_back(n % 50 == 7 ? "null"
                                : R"({"n": )" + std::to_string(n) + R"(, "name": "vm-)" + std::to_string(n) + "\"}");
  }
  auto print = [&](size_t count, const cmd::OutSink& sink) {
    return cmd::printJSONTexts(
        count, [&](size_t n) { return std::string_view(texts[n]); }, sink);
  };
  std::string longWay;
  ASSERT_FALSE(print(texts.size(), [&](std::string_view piece) {
    longWay += piece;
    return Error{};
  }));
  // The same records, one at a time through the general writer.
  json all = json::array();
  for (const auto& t : texts) all.push_back(t == "null" ? json() : json::parse(t));
  EXPECT_EQ(longWay, cmd::jsonText(all));

  for (int failAt : {0, 1, 2, 5}) {
    int pieces = 0;
    Error err = print(texts.size(), [&](std::string_view) {
      return pieces++ == failAt ? Error::New("the pipe is closed") : Error{};
    });
    EXPECT_EQ(err.Text(), "the pipe is closed") << failAt;
  }
  for (size_t bad : {size_t{3}, size_t{300}, texts.size() - 1}) {  // in the first, an odd and the last block
    const std::string kept = texts[bad];
    texts[bad] = "[1,";
    Error err = print(texts.size(), [](std::string_view) { return Error{}; });
    EXPECT_EQ(err.Text(), "the engine's answer could not be laid out as JSON") << bad;
    texts[bad] = kept;
  }
}

// A string is known at a glance to be written as it stands when no byte of
// it is below a blank, DEL, '\\', one of < > &, or beyond ASCII: checked
// byte by byte against the writer, for each length around the sizes it is
// read in, with each kind of odd byte at each place.
TEST(CopiedAsItStands, StringsOfEachLengthWithAnOddByteAnywhere) {
  auto writtenAsItStands = [](const std::string& text) {
    const std::string out = cmd::jsonText(json::parse(text));
    return out.substr(0, out.size() - 1) == text;
  };
  for (size_t n = 0; n <= 40; ++n) {
    std::string inner(n, 'a');
    for (size_t i = 0; i < n; ++i) inner[i] = static_cast<char>('a' + i % 26);
    const std::string plain = '"' + inner + '"';
    EXPECT_TRUE(CopiedAsItStands(plain)) << plain;
    EXPECT_TRUE(writtenAsItStands(plain)) << plain;
    for (size_t at = 0; at < n; ++at) {
      for (const std::string odd : {"\x01", "\x7f", "\\\\", "<", ">", "&", "\xc3\xa9"}) {
        std::string text = '"' + inner.substr(0, at) + odd + inner.substr(at + 1) + '"';
        EXPECT_FALSE(CopiedAsItStands(text)) << n << " " << at << " " << odd;
      }
    }
  }
  for (const char* other : {"12", "true", "null", "-3", R"("")"}) EXPECT_TRUE(CopiedAsItStands(other)) << other;
  for (const char* other : {"1.5", "-0", "1e3", "\"", "\"a"}) EXPECT_FALSE(CopiedAsItStands(other)) << other;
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
  // Texts cut short, a backslash last among them, stop at their end.
  for (const char* cut : {"{\"a\": \"x\\", "{\"a\\", "{\"a\": [\"\\", "{\"k\": \"0123456789abcdef\\"}) {
    EXPECT_FALSE(Reindent(out, cut, 0, writer)) << cut;
    std::vector<std::string_view> values(1);
    ValuePicker picker({"a"});
    picker.Pick(cut, values.data());
    EXPECT_TRUE(values[0].empty() || values[0].data() + values[0].size() <= std::string_view(cut).end()) << cut;
  }
}

}  // namespace
}  // namespace vorn::api
