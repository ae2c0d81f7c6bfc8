// Lookups by name and id, listing filters, completion values, messages.
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "resource/naming.hpp"
#include "resource/resource.hpp"

using namespace vorn;
using namespace vorn::cmd;
using api::json;

namespace {

json vm(const std::string& uuid, const std::string& name, const std::string& status = "running") {
  return json{{"uuid", uuid}, {"name", name}, {"status", status}};
}

const Records kVMs = {
    vm("aaaa1111-0000-0000-0000-000000000001", "web", "running"),
    vm("aaaa2222-0000-0000-0000-000000000002", "web", "shutoff"),
    vm("bbbb3333-0000-0000-0000-000000000003", "DB-Main"),
    vm("web-01", "cache"),  // an id that is another record's name
    vm("cccc4444-0000-0000-0000-000000000004", "web-01"),
};

}  // namespace

TEST(Find, Rules) {
  struct Case {
    const char* word;
    const char* uuid;   // expected record, or empty
    const char* error;  // expected error, or empty
  } cases[] = {
      {"web-01", "web-01", ""},  // an exact id wins over a name
      {"db-main", "bbbb3333-0000-0000-0000-000000000003", ""},
      {"  DB-MAIN ", "bbbb3333-0000-0000-0000-000000000003", ""},
      {"bbbb", "bbbb3333-0000-0000-0000-000000000003", ""},
      {"CCCC44", "cccc4444-0000-0000-0000-000000000004", ""},
      {"bbb", "", "no VM named \"bbb\" - see 'vorn vms ls'"},
      {"aaa", "", "no VM named \"aaa\" - see 'vorn vms ls'"},
      {"aaaa", "",
       "\"aaaa\" is more than one VM: web (aaaa1111-0000-0000-0000-000000000001), web "
       "(aaaa2222-0000-0000-0000-000000000002) - use the id"},
      {"Web", "",
       "\"Web\" is more than one VM: web (aaaa1111-0000-0000-0000-000000000001), web "
       "(aaaa2222-0000-0000-0000-000000000002) - use the id"},
      {"web (aaaa2222)", "aaaa2222-0000-0000-0000-000000000002", ""},
      {"WEB (AAAA1111)", "aaaa1111-0000-0000-0000-000000000001", ""},
      {"web (aaaa)", "", "no VM named \"web (aaaa)\" - see 'vorn vms ls'"},  // two share it: the whole word
      {"", "", "which VM?"},
      {"   ", "", "which VM?"},
  };
  for (const auto& c : cases) {
    Result<Record> r = vmsRow->find(kVMs, c.word);
    if (*c.error) {
      ASSERT_FALSE(r.Ok()) << c.word;
      EXPECT_EQ(r.Err().Text(), c.error) << c.word;
    } else {
      ASSERT_TRUE(r.Ok()) << c.word << ": " << r.Err().Text();
      EXPECT_EQ(api::Str(*r, "uuid"), c.uuid) << c.word;
    }
  }
}

TEST(Find, WithoutNameFieldAndCatalog) {
  Records users = {json{{"username", "alice"}, {"fullname", "bob"}}, json{{"username", "bobby"}}};
  EXPECT_EQ(api::Str(*usersRow->find(users, "ALICE"), "username"), "alice");
  EXPECT_EQ(api::Str(*usersRow->find(users, "bobb"), "username"), "bobby");
  EXPECT_EQ(usersRow->find(users, "bob").Err().Text(), "no user named \"bob\" - see 'vorn users ls'");
  resource catalog;
  catalog.use = "stacks";
  catalog.singular = "application";
  catalog.plural = "catalog";
  catalog.idField = "appid";
  catalog.nameField = "name";
  EXPECT_EQ(catalog.find({}, "shop").Err().Text(), "no application named \"shop\" - see 'vorn stacks catalog'");
}

TEST(Filter, Matching) {
  struct Case {
    const char* filter;
    const char* value;
    bool match;
  } cases[] = {
      {"web*", "web-01", true},
      {"web*", "my-web", false},
      {"web", "my-web", true},
      {"WEB", "web-01", true},
      {"web-0?", "web-01", true},
      {"web-0?", "web-010", false},
      {"", "anything", true},
      {"  ", "anything", true},
      {"w[aeiou]b", "web", true},
      {"w[^aeiou]b", "web", false},
      {"w[a-f]b", "WEB", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"*", "a/b", false},
      {"a?b", "a/b", false},
      {"a[b", "xa[bx", true},  // malformed: falls back to the substring test
      {"?", "\xc3\xa9", true},
      {"*.iso", "debian.ISO", true},
      // A byte that starts no character matches only itself, never the
      // character of the same number.
      {"caf\xe9*", "caf\xc3\xa9", false},
      {"caf\xe9*", "caf\xe9", true},
      {"?x", "\xffx", true},
      // Case is folded beyond ASCII too.
      {"\xc3\xa4rger", "\xc3\x84RGER-1", true},
      {"\xc3\x89"
       "CLAIR*",
       "\xc3\xa9"
       "clair2",
       true},
      {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "\xd0\x9a\xd0\x9b\xd0\xae\xd0\xa7", true},
      {"[\xc3\xa0-\xc3\xa5]rger", "\xc3\x84rger", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchFilter(c.filter, c.value), c.match) << c.filter << " ~ " << c.value;
  }
  EXPECT_TRUE(matchFilterAny("", {}));
  EXPECT_TRUE(matchFilterAny("db", {"web", "db-1"}));
  EXPECT_FALSE(matchFilterAny("db", {"web"}));
}

TEST(Filter, Validation) {
  for (const char* ok : {"web", "web*", "w[ab]b", "a\\[", "x[^a-c]"}) {
    EXPECT_FALSE(validateFilter(ok)) << ok;
  }
  // A backslash at the end only matters in a pattern; without a wild card
  // the filter is plain text.
  EXPECT_FALSE(validateFilter("a\\"));
  for (const char* bad : {"a[b", "[]", "[]]", "a*\\", "[a-]", "[-a]"}) {
    Error e = validateFilter(bad);
    ASSERT_TRUE(e) << bad;
  }
  EXPECT_EQ(validateFilter(" a[b ").Text(),
            "invalid pattern \"a[b\": syntax error in pattern (use * and ? for wildcards; a [ must be closed)");
}

TEST(Completions, ValuesAndDescriptions) {
  cli::Candidates c = completions(vmsRow, kVMs, {});
  EXPECT_EQ(c, (cli::Candidates{"web (aaaa1111)\trunning", "web (aaaa2222)\tshutoff", "DB-Main\tbbbb3333, running",
                                "cache\tweb-01, running", "web-01\tcccc4444, running"}));
  // Values read back to one record each.
  for (const auto& v : c) {
    std::string value = v.substr(0, v.find('\t'));
    EXPECT_TRUE(vmsRow->find(kVMs, value).Ok()) << value;
  }
  // Names already given are not offered again, by label or by id.
  c = completions(vmsRow, kVMs, {"db-main", "web-01"});
  EXPECT_EQ(c, (cli::Candidates{"web (aaaa1111)\trunning", "web (aaaa2222)\tshutoff"}));
  // A filter narrows; a record whose id is its label shows no id.
  c = completions(vmsRow, {json{{"uuid", "x1"}, {"status", ""}}, vm("u2", "n2", "paused")}, {},
                  [](const Record& r) { return api::Str(r, "uuid") == "x1"; });
  EXPECT_EQ(c, (cli::Candidates{"x1"}));
}

TEST(Completions, EligibleAndStackStatus) {
  Records stacks = {
      json{{"uuid", "s1"},
           {"name", "shop"},
           {"children", json::array({vm("v1", "a", "paused"), vm("v2", "b", "running")})}},
      json{{"uuid", "s2"}, {"name", "blog"}, {"children", json::array({vm("v3", "c", "running")})}},
  };
  resource r = stacksRow;
  r.eligible = stackEligible;
  r.statusOf = stackStatus;
  auto c = completions(r, stacks, {}, [&](const Record& rec) { return r.eligible("resume", rec); });
  EXPECT_EQ(c, (cli::Candidates{"shop\ts1, paused"}));
}

TEST(Message, OfAnswer) {
  EXPECT_EQ(message(R"({"message": "  Backing up shop  "})"), "Backing up shop");
  EXPECT_EQ(message(R"({"status": "ok"})"), "");
  EXPECT_EQ(message(R"([{"message": "x"}])"), "");
  EXPECT_EQ(message(""), "");
  EXPECT_EQ(message("not json"), "");
  EXPECT_EQ(message(R"({"message": "--"})"), "");
}

// Completion and lookups read list answers in one pass; what they give must
// be what the same answer's whole records give, for every row and verb.
// A list answer of `count` records whose names, ids and statuses vary the
// ways completion and lookups must tell apart.
static std::string labelledAnswer(int count) {
  static const char* const names[] = {"web", "Web", "WEB-01", "db", "caf\\u00e9", "\\u001b[2Jx", "--", "", "  "};
  static const char* const statuses[] = {"running", "shutoff", "paused", "", "--", "crashed", "ready"};
  std::string body = R"({"items": [)";
  for (int i = 0; i < count; ++i) {
    if (i) body += ",";
    if (i % 97 == 5) {
      body += "null";
      continue;
    }
    body += R"({"uuid": ")" + std::string(i % 7 ? "7e" : "web-") + std::to_string(i) + R"(-0000-4000-8000-0000000000)" +
            std::to_string(i % 10) + R"(", "name": ")" + names[i % 9] + (i % 4 ? "" : std::to_string(i % 3)) +
            R"(", "status": ")" + statuses[i % 7] + R"(", "id": )" + std::to_string(i) +
            R"(, "type": "internal", "children": [], "issystem": )" + (i % 2 ? "1" : "\"\"") + "}";
  }
  body += "]}";
  return body;
}

TEST(Completions, FromAnAnswerAsFromItsRecords) {
  const std::string body = labelledAnswer(300);
  const std::vector<std::vector<std::string>> givens = {{}, {"web"}, {"db", "caf\u00e9"}};
  for (resource* r : rows()) {
    if (r->list) continue;  // read whole by their own list
    Result<Records> all = api::Records(body);
    ASSERT_TRUE(all.Ok());
    std::vector<std::string> verbs{""};
    for (const auto& a : r->actions) verbs.push_back(a.name);
    for (const auto& verb : verbs) {
      std::function<bool(const Record&)> filter;
      if (!verb.empty() && r->eligible) filter = [&](const Record& rec) { return r->eligible(verb, rec); };
      for (const auto& given : givens) {
        EXPECT_EQ(completionsOf(*r, body, given, verb), completions(*r, *all, given, filter)) << r->use << " " << verb;
      }
    }
    for (const char* word : {"web", "WEB", "web-01", "7e1", "7e10", "db", "caf\u00e9", "nothing", "web-14", "  db "}) {
      Result<Records> lean = lookUp(*r, body, {word});
      Result<Record> general = r->find(*all, word);
      ASSERT_EQ(lean.Ok(), general.Ok()) << r->use << " " << word;
      if (lean.Ok()) {
        EXPECT_EQ(lean->front(), *general) << r->use << " " << word;
      } else {
        EXPECT_EQ(lean.Err().Text(), general.Err().Text()) << r->use << " " << word;
      }
    }
  }
}

// Read as the answer comes in, letting go of what is read through as a
// client would, completion offers what the whole records give; when the
// general reader has to decide after part of the answer is gone, the
// answer is fetched again.
TEST(Completions, AsTheAnswerComesInAsFromItsRecords) {
  const std::string listed = labelledAnswer(5000);
  const std::string twoLists = listed.substr(0, listed.size() - 1) + R"(, "items": [{"name": "last", "uuid": "x"}]})";
  for (const std::string* body : {&listed, &twoLists}) {
    Result<Records> all = api::Records(*body);
    ASSERT_TRUE(all.Ok());
    for (resource* r : {&*vmsRow, &*stacksRow, &*imagesRow}) {
      for (const std::string verb : {"", "start"}) {
        std::function<bool(const Record&)> filter;
        if (!verb.empty() && r->eligible) filter = [&](const Record& rec) { return r->eligible(verb, rec); };
        for (const std::vector<std::string>& given : {std::vector<std::string>{}, std::vector<std::string>{"web"}}) {
          CompletionReader reader(*r, given, verb);
          std::string buffer;
          size_t lettingGo = 0;
          for (size_t at = 0; at < body->size(); at += 16384) {
            buffer.append(*body, at, 16384);
            const size_t done = reader.Feed(buffer);
            lettingGo += done;
            buffer.erase(0, done);
          }
          int fetched = 0;
          cli::Candidates got = reader.Finish(buffer, [&] {
            ++fetched;
            return Result<std::string>(*body);
          });
          const std::string what = r->use + " '" + verb + "'" + (body == &listed ? "" : " two lists");
          if (r->statusOf) {
            EXPECT_EQ(lettingGo, 0u) << what;  // read whole, the general way
          } else {
            EXPECT_GT(lettingGo, 0u) << what;
            EXPECT_EQ(fetched, body == &listed ? 0 : 1) << what;
          }
          EXPECT_EQ(got, completions(*r, *all, given, filter)) << what;
        }
      }
    }
  }
}
