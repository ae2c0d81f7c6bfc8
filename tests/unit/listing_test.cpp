// Listings made in one pass over the answer's text against listings made of
// whole records: byte for byte the same tables and JSON, for every row, with
// filters and --mine, over random lists whose values are of every kind.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/list.hpp"
#include "core/text.hpp"
#include "fd_redirect.hpp"
#include "json_gen.hpp"
#include "resource/listing.hpp"
#include "ui/console.hpp"

namespace vorn::cmd {
namespace {

struct Output {
  std::string text;
  std::string err;
};

// A listing with its output caught (the note that nothing matched goes to
// standard error and is caught too).
template <typename Make>
Output caught(Make make) {
  testing::Capture err(2);
  Output o;
  Error e = make([&o](std::string_view piece) {
    o.text += piece;
    return Error{};
  });
  o.err = e ? e.Text() : "";
  o.err += err.Take();
  return o;
}

// The keys a row's listing reads, with a few it does not.
std::vector<std::string> keysOf(const resource& r) {
  std::vector<std::string> keys{r.nameField, r.idField, "status", "user", "notes"};
  for (const auto& col : r.columns) keys.insert(keys.end(), col.keys.begin(), col.keys.end());
  keys.insert(keys.end(), r.search.begin(), r.search.end());
  std::vector<std::string> out;
  for (auto& k : keys) {
    if (!k.empty() && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

// Every way of listing: JSON, and tables styled and plain, both keeping
// their cells and reading each record again, and with rows made on a
// second thread.
std::vector<ListingQuery> queries() {
  std::vector<ListingQuery> qs;
  for (int shape = 0; shape < 5; ++shape) {
    for (const char* filter : {"", "a", "*e*", "WEB-0?", "nothing-matches-this"}) {
      for (bool mine : {false, true}) {
        ListingQuery q;
        q.filter = filter;
        q.mine = mine;
        q.owner = "alice";
        q.json = shape == 0;
        q.styled = shape == 1;
        if (shape == 3) q.keepCellsUpTo = 0;
        if (shape == 4) q.twoThreadsFrom = 0;
        qs.push_back(q);
      }
    }
  }
  return qs;
}

// The listing of an answer fed to it in pieces as they come in (from a
// buffer that moves as it grows, the length declared or not).
Output fedListing(const resource& r, const std::string& body, const ListingQuery& q, size_t piece, bool declared,
                  int* fetchedAgain = nullptr) {
  return caught([&](const OutSink& sink) {
    Listing listing(r, q, sink);
    std::string buffer;
    for (size_t have = 0; have < body.size();) {
      const size_t more = std::min(body.size() - have, piece);
      buffer = buffer + body.substr(have, more);  // a new copy each time
      have += more;
      buffer.erase(0, listing.Feed(buffer, declared ? body.size() : 0));
    }
    return listing.Write(buffer, [&] {
      if (fetchedAgain) ++*fetchedAgain;
      return Result<std::string>(body);
    });
  });
}

// The general reader's records of an answer; those of the last answer
// read are kept, as every query of a test reads the same one.
Result<Records> generalRecords(const std::string& body, bool json) {
  static std::string last;
  static std::optional<Records> kept[2];
  if (body != last) {
    last = body;
    kept[0].reset();
    kept[1].reset();
  }
  std::optional<Records>& k = kept[json ? 1 : 0];
  if (!k) {
    VORN_ASSIGN(Records all, api::Records(body, json));
    k = std::move(all);
  }
  return *k;
}

void expectSameListing(const resource& r, const std::string& body, const ListingQuery& q, const std::string& where) {
  Output lean = caught([&](const OutSink& sink) { return writeListing(r, body, q, sink); });
  Output general = caught([&](const OutSink& sink) -> Error {
    VORN_ASSIGN(Records all, generalRecords(body, q.json));
    return writeListingOf(r, std::move(all), q, sink);
  });
  const std::string what = where + " " + r.use + " filter '" + q.filter + "'" + (q.mine ? " mine" : "") +
                           (q.json     ? " json"
                            : q.styled ? " styled"
                                       : " plain") +
                           (q.keepCellsUpTo ? "" : " read again") + (q.twoThreadsFrom ? "" : " second thread");
  EXPECT_EQ(lean.err, general.err) << what;
  EXPECT_EQ(lean.text, general.text) << what;
  // A long answer also comes in one piece, larger than the room a second
  // thread's batch is given at first.
  std::vector<size_t> pieces{size_t{2} + body.size() / 7, size_t{1} + body.size() / 300};
  if (body.size() >= (size_t{512} << 10)) pieces.push_back(body.size());
  for (size_t piece : pieces) {
    for (bool declared : {false, true}) {
      Output fed = fedListing(r, body, q, piece, declared);
      const std::string how = " fed in pieces of " + std::to_string(piece) + (declared ? ", length declared" : "");
      EXPECT_EQ(fed.text, general.text) << what << how;
      EXPECT_EQ(fed.err, general.err) << what << how;
    }
  }
}

TEST(Listing, OnePassMatchesWholeRecordsForEveryRow) {
  for (resource* r : rows()) {
    for (uint64_t seed : {11, 12, 13}) {
      testing::Gen g(seed);
      g.keys = keysOf(*r);
      g.compact = seed == 13;
      // Values people give these keys, next to the random ones.
      const std::string body = g.list(seed == 12 ? 60 : 600);
      for (const auto& q : queries()) expectSameListing(*r, body, q, "seed " + std::to_string(seed));
    }
  }
}

// Records like the engine's, with names that sort the same apart from case,
// owners to keep and drop, and numbers beyond 2^53; then with a few records
// among them whose rows take more room than their text (empty and null
// ones), which a listing let go of as it comes in keeps as their text.
// (Each half on its own, so that each stays short under the sanitizers.)
class LargeList : public ::testing::TestWithParam<bool> {};

TEST_P(LargeList, OnePassMatchesWholeRecords) {
  const bool tiny = GetParam();
  testing::Gen g(99);
  std::string body = R"({"total": 5000, "items": [)";
  static const char* const statuses[] = {"running", "shutoff", "paused", "", "--", "crashed"};
  static const char* const numbers[] = {"512", "9007199254740993", "18446744073709551616", "1.5e3", "-0", "\"2048\""};
  for (int i = 0; i < 5000; ++i) {
    if (i) body += ",";
    if (tiny && i % 701 == 5) {
      body += i % 2 ? "{}" : "null";
      continue;
    }
    const int n = static_cast<int>(g.pick(2000));
    body += R"({"uuid": "7e)" + std::to_string(i) + R"(-0000-4000-8000-000000000000", "name": ")" +
            (i % 3 ? "vm-" : "VM-") + std::to_string(n) + R"(", "status": ")" + statuses[g.pick(6)] + R"(", "vcpu": )" +
            numbers[g.pick(6)] + R"(, "memory": )" + numbers[g.pick(6)] + R"(, "internalip": "10.0.)" +
            std::to_string(n % 256) + R"(.1", "user": ")" + (g.pick(3) ? "admin" : "alice") + R"(", "os": )" +
            g.string() + "}";
  }
  body += "]}";
  const std::string what = tiny ? "large, a few tiny" : "large";
  for (const auto& q : queries()) expectSameListing(vmsRow, body, q, what);
  // A second list at the end: the general reader takes it, after the one
  // pass has let go of the start of the answer.
  const std::string twoLists = body.substr(0, body.size() - 1) + R"(, "items": [{"name": "last"}]})";
  for (const auto& q : queries()) expectSameListing(vmsRow, twoLists, q, what + ", two lists");
}

INSTANTIATE_TEST_SUITE_P(Listing, LargeList, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "AFewTiny" : "AllFull"; });

// Values that recur down a list are kept once, in JSON as in tables: texts
// that share their first and last eight bytes and differ only between them,
// more different texts in a column than are kept once, texts too long to
// be, texts written only escaped (< > &, DEL, a backslash escape), and
// columns whose texts all differ, which stop being looked in.
TEST(Listing, RecurringValuesMatchWholeRecords) {
  testing::Gen g(21);
  std::string body = R"({"items":[)";
  static const char* const odd[] = {
      R"("a<b")", R"("fish & chips")", "\"del\x7f\"", R"("tab\there")", R"("\u00e9t\u00e9")", "true", "null", "-0",
      "1.5",      R"("2048")"};
  for (int i = 0; i < 4000; ++i) {
    if (i) body += ",";
    const std::string middle = std::to_string(g.pick(300));
    body += R"({"name":"vm-)" + std::to_string(i) + R"(","status":")" + (g.pick(2) ? "running" : "shutoff") +
            R"(","notes":"abcdefgh-)" + middle + R"(-stuvwxyz","os":")" + std::string(60 + g.pick(8), 'o') +
            R"(","user":)" + odd[g.pick(std::size(odd))] + R"(,"memory":)" + std::to_string(512 * (1 + g.pick(4))) +
            R"(,"uuid":"7e)" + std::to_string(i) + R"(-0000-4000-8000-000000000000"})";
  }
  body += "]}";
  for (const auto& q : queries()) expectSameListing(vmsRow, body, q, "recurring");
}

// Records that mostly share their keys, in one order, as engines write
// them, among records that nearly do: a key differing in one byte (its
// first, a middle one, its last; in keys under sixteen bytes and over),
// one member more, one less, two swapped, a key of over thirty bytes, and
// values that are not written the usual way. Each is read as the general reader reads it.
TEST(Listing, RecordsNearlyOfTheCommonKeysMatchWholeRecords) {
  testing::Gen g(31);
  const std::vector<std::string> keys = {
      "internalip",          "macname", "memory", "name", "notes", "os", "status", "user", "uuid", "vcpu",
      "a-key-of-twenty-byte"};
  auto valueOf = [&](const std::string& key, int i) -> std::string {
    if (key == "memory" || key == "vcpu") return std::to_string(1 + g.pick(4096));
    if (key == "name") return "\"vm-" + std::to_string(i) + "\"";
    static const char* const odd[] = {" 7", "1.5", "-3", R"("a\u0041")", R"("tab\there")", "[1]", R"({"x":1})"};
    if (g.pick(40) == 0) return odd[g.pick(std::size(odd))];
    return "\"" + key.substr(0, 3) + std::to_string(g.pick(50)) + "\"";
  };
  std::string body = R"({"items":[)";
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> ks = keys;
    switch (g.pick(16)) {
      case 0: {  // one byte of one key differs
        std::string& k = ks[g.pick(ks.size())];
        const size_t at = std::vector<size_t>{0, k.size() / 2, k.size() - 1}[g.pick(3)];
        k[at] = k[at] == 'x' ? 'y' : 'x';
        break;
      }
      case 1: ks.insert(ks.begin() + static_cast<long>(g.pick(ks.size() + 1)), "extra"); break;
      case 2: ks.erase(ks.begin() + static_cast<long>(g.pick(ks.size()))); break;
      case 3: std::swap(ks[g.pick(ks.size())], ks[g.pick(ks.size())]); break;
      case 4: ks[g.pick(ks.size())] = "a-key-of-more-than-thirty-bytes"; break;
      default: break;
    }
    body += i ? ",{" : "{";
    for (size_t m = 0; m < ks.size(); ++m) body += (m ? ",\"" : "\"") + ks[m] + "\":" + valueOf(ks[m], i);
    body += "}";
  }
  body += "]}";
  // The same list with the odd numbers and values made plain.
  std::string plain = body;
  for (const char* odd : {": 7", ":1.5", ":-3", ":[1]"}) {
    for (size_t at; (at = plain.find(odd)) != std::string::npos;) plain.replace(at, std::strlen(odd), ":8");
  }
  for (size_t at; (at = plain.find(R"({"x":1})")) != std::string::npos;) plain.replace(at, 7, "9");
  for (const auto& q : queries()) {
    expectSameListing(vmsRow, body, q, "nearly common keys");
    expectSameListing(vmsRow, plain, q, "nearly common keys, plain values");
  }
}

// The order shown, against a plain stable sort of the names with their case
// folded. Names are drawn from stems with a number or not, or made of
// random letters and digits: names sharing their first eight or sixteen
// bytes, names of sixteen bytes and fewer, NUL bytes, letters beyond ASCII
// (whose folded form may be shorter), numbers as names; short numbered
// names in either case, with many ties; names whose bytes take so many
// values that they cannot be ranked in a word; one name on its own.
struct NamesCase {
  const char* what;
  std::vector<std::string> stems;
  int count;
  size_t randomLetters;  // names of this many random letters and digits instead
};

void PrintTo(const NamesCase& c, std::ostream* os) {
  *os << c.what;
}

class SortedNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(SortedNames, AreShownByFoldedNameWithTiesInTheAnswersOrder) {
  const NamesCase& c = GetParam();
  testing::Gen g(5);
  std::vector<std::pair<std::string, int>> names;  // the name as JSON text, and its record's position
  std::string body = "[";
  for (int i = 0; i < c.count; ++i) {
    std::string name;
    if (c.randomLetters) {
      static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
      for (size_t k = 0; k < c.randomLetters; ++k) name += letters[g.pick(sizeof letters - 1)];
    } else {
      name = c.stems[g.pick(c.stems.size())] + (g.pick(2) ? std::to_string(g.pick(c.count / 10 + 30)) : "");
    }
    if (i) body += ",";
    const bool number = !c.randomLetters && c.stems.size() > 2 && g.pick(10) == 0;
    body += number ? R"({"name": )" + std::to_string(g.pick(500)) + "}" : R"({"name": ")" + name + R"("})";
    if (number) name = body.substr(body.rfind(':') + 2, body.size() - body.rfind(':') - 3);
    names.emplace_back(name, i);
  }
  body += "]";
  // The names as the reader decodes them, folded.
  std::vector<std::pair<std::string, int>> want;
  for (const auto& [text, i] : names) {
    const bool number = !text.empty() && text.front() >= '0' && text.front() <= '9' && c.stems.size() > 2;
    want.emplace_back(vorn::FoldCase(number ? text : api::json::parse("\"" + text + "\"").get<std::string>()), i);
  }
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ListingQuery q;
  q.json = true;
  for (const bool lean : {true, false}) {
    Output shown = caught([&](const OutSink& sink) -> Error {
      if (lean) return writeListing(vmsRow, body, q, sink);
      VORN_ASSIGN(Records all, api::Records(body));
      return writeListingOf(vmsRow, std::move(all), q, sink);
    });
    ASSERT_EQ(shown.err, "");
    const api::json got = api::json::parse(shown.text);
    ASSERT_EQ(got.size(), want.size());
    const api::json records = api::json::parse(body);
    for (size_t n = 0; n < want.size(); ++n) {
      ASSERT_EQ(got[n], records[static_cast<size_t>(want[n].second)]) << "place " << n << (lean ? " one pass" : "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Listing, SortedNames,
                         ::testing::Values(NamesCase{"Stems",
                                                     {"vm",
                                                      "VM",
                                                      "vm-0000",
                                                      "vm-00000",
                                                      "vm-000000",
                                                      "Vm-00000a",
                                                      "web-server-",
                                                      "WEB-SERVER-",
                                                      "web-server-prod-",
                                                      "Web-Server-Prod-1",
                                                      "vm-000000000000",
                                                      "vm-0000000000000a",
                                                      "vm-0000000\xc3\x89T",
                                                      "vm-0000000\xc3\xa9t-",
                                                      "a\\u0000",
                                                      "a",
                                                      "\\u00e9t\\u00e9",
                                                      "\xc3\x89T\xc3\x89",
                                                      "",
                                                      "\xc3\x84rger",  // Ärger
                                                      "\xc3\xa4"
                                                      "a",                                 // äa
                                                      "\xd0\x9a\xd0\x9b\xd0\xae\xd0\xa7",  // КЛЮЧ
                                                      "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87",  // ключ
                                                      "\xe2\x84\xaa"
                                                      "ey",  // the Kelvin sign, then "ey": folds to "key"
                                                      "key"},
                                                     3000,
                                                     0},
                                           NamesCase{"ShortNumbered", {"vm-", "VM-", "Vm-0"}, 20000, 0},
                                           NamesCase{"RandomLetters", {}, 3000, 14},
                                           NamesCase{"OneName", {"Same"}, 2000, 0}),
                         [](const ::testing::TestParamInfo<NamesCase>& p) { return p.param.what; });

TEST(Listing, AnswersTheOnePassLeavesAreListedOrRefusedTheGeneralWay) {
  const std::vector<std::string> bodies = {
      "",
      "[]",
      R"({"items": null})",
      R"({"items": []})",
      R"([{"name": "b"}, null, {"name": "a"}])",
      R"({"items": [{"name": "x"}], "items": [{"name": "y"}, {"name": "z"}]})",
      R"([{"name": "a"}, 7])",
      R"({"items": [{"name": "a"},]})",
      R"({"items": [{"name": 1e999}]})",
      R"({"items":[{"name":"a","vcpu":1)" + std::string(400, '0') + "}]}",
      std::string(R"({"items":[{"name":"a)") + "\x01" + R"(,"x":"b"},{"name":"c","notes":"room for more after it"}]})",
      R"({"error": "no"})",
      "not json",
  };
  for (const auto& body : bodies) {
    for (const auto& q : queries()) expectSameListing(vmsRow, body, q, "'" + body + "'");
  }
}

// A listing dropped while its rows are being made on a second thread (the
// request was interrupted) stops that thread.
TEST(Listing, ADroppedListingStopsTakingRows) {
  testing::Gen g(3);
  g.keys = keysOf(vmsRow);
  const std::string body = g.list(3000);
  ListingQuery q;
  q.twoThreadsFrom = 0;
  for (size_t cut : {body.size() / 3, body.size() - 2}) {
    Output o = caught([&](const OutSink& sink) {
      Listing listing(vmsRow, q, sink);
      std::string buffer = body.substr(0, cut);
      buffer.erase(0, listing.Feed(buffer, body.size()));
      return Error{};
    });
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(o.err, "");
  }
}

TEST(Listing, ANullItemIsShownAsNullInJSON) {
  const std::string body = R"([{"name": "b"}, null, {"name": "a"}])";
  ListingQuery q;
  q.json = true;
  const api::json want = api::json::parse(R"([null, {"name": "a"}, {"name": "b"}])");
  Output whole = caught([&](const OutSink& sink) { return writeListing(vmsRow, body, q, sink); });
  ASSERT_EQ(whole.err, "");
  EXPECT_EQ(api::json::parse(whole.text), want);
  Output fed = fedListing(vmsRow, body, q, 3, false);
  ASSERT_EQ(fed.err, "");
  EXPECT_EQ(api::json::parse(fed.text), want);
}

// A long answer that breaks after its start was let go of is refused as it
// stands: nothing is written and nothing is asked for again.
TEST(Listing, ALongAnswerThatBreaksLateIsRefusedOnce) {
  testing::Gen g(7);
  g.keys = keysOf(vmsRow);
  std::string body = g.list(4000);
  ASSERT_GT(body.size(), size_t{256} << 10);
  body.insert(body.rfind(']'), ", {\"name\": }");
  for (const auto& q : queries()) {
    if (!q.filter.empty() || q.mine) continue;  // each way of writing once
    int again = 0;
    Output fed = fedListing(vmsRow, body, q, 4096, true, &again);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(fed.text, "");
    EXPECT_EQ(fed.err, "the engine's answer is not a list that can be read: it is malformed") << fed.err;
    // Given whole, the general reader names the fault.
    Output whole = caught([&](const OutSink& sink) { return writeListing(vmsRow, body, q, sink); });
    EXPECT_EQ(whole.text, "");
    EXPECT_NE(whole.err.find("is not JSON"), std::string::npos) << whole.err;
  }
}

}  // namespace
}  // namespace vorn::cmd
