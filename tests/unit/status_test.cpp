/*
 * Checks the status report from its small text helpers up to the finished output, and the reader
 * that counts a list while it arrives. Most tests need no process: they fill a statusData from
 * JSON literals, let takeStock turn it into cards and health lines, and look those up by name. The
 * CountList tests instead send an answer through a running sim and compare countList with the
 * general reader on the same body. They share one sim, so its state, faults and request log are
 * cleared between uses, and they are skipped when there is no sim binary.
 */
#include "cmd/status.hpp"
#include "sim_process.hpp"
#include "ui/shown.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vorn::cmd {
namespace {

using nlohmann::json;
using Records = std::vector<api::Record>;

// A fixed moment, so that the age of a backup does not depend on when the tests run.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// Takes a JSON array and gives its elements as records. Numbers and texts stay as written, which
// lets the tests mix "1.5" and 1.5.
Records recs(const char* text) {
  Records out;
  for (auto& r : json::parse(text)) out.push_back(r);
  return out;
}

// The pointer leads into `r`, so the report has to outlive it. Null means there is no such card,
// which some tests expect.
const statusCard* card(const statusReport& r, const std::string& name) {
  for (const auto& c : r.Cards)
    if (c.Name == name) return &c;
  return nullptr;
}

// Works like card() and has the same limit: the result is valid only while the report lives.
const statusHealth* line(const statusReport& r, const std::string& name) {
  for (const auto& h : r.Health)
    if (h.Name == name) return &h;
  return nullptr;
}

// The level, word and summary of a health line, with `what` in a failure.
void expectHealth(const statusHealth& h, const char* level, const char* word, const char* summary, const char* what) {
  EXPECT_EQ(h.Level, level) << what;
  EXPECT_EQ(h.Word, word) << what;
  EXPECT_EQ(h.Summary, summary) << what;
}

TEST(Status, Helpers) {
  EXPECT_EQ(plural(1, "image", "images"), "1 image");
  EXPECT_EQ(plural(0, "image", "images"), "0 images");
  // The total comes first, then how many are running. No items at all reads "none yet", and the
  // "not" part appears only when some are left over, as in 3 - 2 = 1.
  EXPECT_EQ(runningOf(0, 0, "running"), "none yet");
  EXPECT_EQ(runningOf(3, 3, "running"), "3 running");
  EXPECT_EQ(runningOf(3, 2, "up"), "2 up, 1 not");
  // The first argument stands in for sizes that are zero, negative or not finite. Units step by
  // 1024, so 1536 bytes are 1.5 KB.
  EXPECT_EQ(bytesOr("0", 0), "0");
  EXPECT_EQ(bytesOr("0", -1), "0");
  EXPECT_EQ(bytesOr("0", 1536), "1.5 KB");
  EXPECT_EQ(bytesOr("0", std::numeric_limits<double>::infinity()), "0");
  EXPECT_EQ(pad("ab", 4), "ab  ");
  // Padding never cuts, so a longer text comes back whole.
  EXPECT_EQ(pad("abcdef", 4), "abcdef");
  // Colour codes take no room on the screen: only "ab" counts, and one space fills it up to 3.
  EXPECT_EQ(pad("\x1b[31mab\x1b[0m", 3), "\x1b[31mab\x1b[0m ");
}

// Converting a double outside the integer's range is undefined in C++, so whole() has to settle
// such values first. It cuts towards zero, turns NaN into 0 and holds anything too large at the
// nearest limit.
TEST(Status, WholeNumbersAreNeverCastOutOfRange) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(whole(2.9), 2);
  EXPECT_EQ(whole(-2.9), -2);
  EXPECT_EQ(whole(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(whole(inf), std::numeric_limits<long long>::max());
  EXPECT_EQ(whole(-inf), std::numeric_limits<long long>::min());
  EXPECT_EQ(whole(1e300), std::numeric_limits<long long>::max());
  // Texts that are no finite number read as 0, so one bad field cannot spoil a sum.
  for (const char* v : {"inf", "-inf", "nan", "1e400", "abc", ""}) {
    EXPECT_EQ(reading(json{{"x", v}}, "x"), 0) << v;
  }
  EXPECT_EQ(reading(json{{"x", "2.5"}}, "x"), 2.5);
}

TEST(Status, Cards) {
  statusData d;
  // The third record has an empty issystem and is not counted as a stack, which leaves two: one
  // running, one not. The "2 VMs on their own" come from the VM records below whose system is
  // empty.
  d.systems = recs(R"([{"issystem": "1", "status": "running"}, {"issystem": "1", "status": "inactive"},
                      {"issystem": "", "status": "running"}])");
  // Only running VMs count towards use: 1.5 + 1.5 gives 3 vCPU and 1024 + 512 MB gives 1.5 GB. The
  // shutoff VM's 8 and 8192 stay out.
  d.vms = recs(R"([{"status": "running", "system": "s", "vcpu": "1.5", "memory": "1024"},
                  {"status": "running", "system": "", "vcpu": 1.5, "memory": 512},
                  {"status": "shutoff", "system": "", "vcpu": 8, "memory": 8192}])");
  // Images of the user "common" are left out of the totals, so only 1024 and 2048 bytes remain.
  // The networks below follow the same rule, and the second external address is not counted.
  d.images = recs(R"([{"user": "alice", "realsize": 1024, "virtualsize": 2048},
                     {"user": "common", "realsize": 999999999, "virtualsize": 999999999}])");
  d.networks = recs(R"([{"user": "alice", "status": "up", "externalip": "192.0.2.1"},
                       {"user": "alice", "status": "down", "externalip": ""},
                       {"user": "common", "status": "up", "externalip": "192.0.2.9"}])");
  statusReport r = takeStock(d);
  ASSERT_EQ(r.Cards.size(), 4u);
  // The caller is not marked as an administrator here, so the report has neither a card nor a
  // health line for nodes.
  EXPECT_EQ(card(r, "Nodes"), nullptr);
  EXPECT_EQ(card(r, "Stacks")->Value, "2");
  EXPECT_EQ(card(r, "Stacks")->Notes, (std::vector<std::string>{"1 running, 1 not", "2 VMs on their own"}));
  EXPECT_EQ(card(r, "VMs")->Notes, (std::vector<std::string>{"2 running, 1 not", "3 vCPU, 1.5 GB in use"}));
  EXPECT_EQ(card(r, "Storage")->Value, "1.0 KB");
  EXPECT_EQ(card(r, "Storage")->Notes, (std::vector<std::string>{"1 image", "2.0 KB provisioned"}));
  EXPECT_EQ(card(r, "Networks")->Value, "2");
  EXPECT_EQ(card(r, "Networks")->Notes, (std::vector<std::string>{"1 up, 1 not", "1 external address"}));
  // Nothing was read from the engine's own health answer, and the line says so instead of passing
  // for healthy.
  EXPECT_EQ(line(r, "VMs")->Word, "unknown");
  EXPECT_EQ(line(r, "VMs")->Summary, "The engine did not say.");
  EXPECT_EQ(line(r, "Nodes"), nullptr);

  statusData empty;
  // For an administrator the node card and line are there even when the list of nodes is empty.
  empty.admin = true;
  statusReport e = takeStock(empty);
  EXPECT_EQ(card(e, "Stacks")->Notes, (std::vector<std::string>{"none yet"}));
  EXPECT_EQ(card(e, "Storage")->Value, "0");
  EXPECT_EQ(card(e, "Storage")->Notes, (std::vector<std::string>{"0 images"}));
  EXPECT_EQ(card(e, "Nodes")->Notes, (std::vector<std::string>{"none yet"}));
  EXPECT_EQ(line(e, "Nodes")->Level, "none");
}

TEST(Status, NumbersThatAreNotFiniteCountNothing) {
  statusData d;
  d.admin = true;
  // "inf", "nan" and "1e400" add nothing, so the memory in use is the 1 MB of the second VM. 1e300
  // is finite but far beyond a long long, so the vCPU figure stops at the largest value that fits.
  d.vms = recs(R"([{"status": "running", "vcpu": "inf", "memory": "nan", "updates": "1e400", "secupdates": "-inf"},
                  {"status": "running", "vcpu": "1e300", "memory": 1}])");
  // The core count is held at the same limit, and the infinite free memory becomes 0. A memtotal
  // of 1 is shown as 1.0 KB, so node memory is given in KB, whereas a VM's is in MB.
  d.nodes = recs(R"([{"status": "running", "cpucount": "1e300", "cpucores": "1e300", "memfree": "inf",
                      "memtotal": 1}])");
  statusReport r = takeStock(d);
  EXPECT_EQ(card(r, "VMs")->Notes[1], "9223372036854775807 vCPU, 1.0 MB in use");
  EXPECT_EQ(card(r, "Nodes")->Notes[1], "9223372036854775807 cores, 0 of 1.0 KB memory free");
  // The unusable counts became 0, but the fields are present, so the VM still counts as scanned.
  EXPECT_EQ(line(r, "Updates")->Word, "Up to date");
}

TEST(Status, Monitoring) {
  struct Case {
    const char* monitors;
    const char* level;
    const char* word;
    const char* summary;
    size_t lists;
  };
  // Only "true" switches a check on, so "1" counts as switched off. A failure with anything in
  // "acked" is a known one: known failures alone give "warn", and one that is not known makes it
  // "bad". The word counts only the unknown ones, while the summary counts both, hence "1 failing"
  // beside "2 failing" in the last case.
  const Case cases[] = {
      {"[]", "none", "n/a", "Nothing is being checked.", 0},
      {R"([{"enabled": "false"}, {"enabled": "1"}])", "none", "n/a", "Every check is switched off.", 0},
      {R"([{"enabled": "true", "state": "up"}, {"enabled": "false"}])", "ok", "Healthy",
       "1 passing, 0 failing, 1 switched off", 0},
      {R"([{"enabled": "true", "state": "down", "acked": "ada", "vm": "db", "label": "tcp"}])", "warn", "Known issues",
       "0 passing, 1 failing", 1},
      {R"([{"enabled": "true", "state": "down", "where": "10.0.0.1", "service": "ping"},
          {"enabled": "true", "state": "down", "acked": "1", "vm": "db", "label": "tcp"},
          {"enabled": "true", "state": "up"}])",
       "bad", "1 failing", "1 passing, 2 failing", 2},
  };
  for (const Case& c : cases) {
    statusHealth h = monitorHealth(recs(c.monitors));
    EXPECT_EQ(h.Name, "Monitoring");
    expectHealth(h, c.level, c.word, c.summary, c.monitors);
    EXPECT_EQ(h.Lists.size(), c.lists) << c.monitors;
  }
  // Picks the last case by its index, so a case added before it would shift what is checked here.
  statusHealth h = monitorHealth(recs(cases[4].monitors));
  EXPECT_EQ(h.Lists[0].Label, "Failing");
  // A name is the place and the check: "where" and "service" in this record, "vm" and "label" in
  // the one below.
  EXPECT_EQ(h.Lists[0].Names, (std::vector<std::string>{"10.0.0.1 - ping"}));
  EXPECT_EQ(h.Lists[1].Label, "Failing, and known");
  EXPECT_EQ(h.Lists[1].Names, (std::vector<std::string>{"db - tcp"}));
}

TEST(Status, Updates) {
  struct Case {
    const char* vms;
    const char* level;
    const char* word;
    const char* summary;
  };
  // A VM counts as scanned once it has an update count; needrestart alone does not make it so.
  // Security fixes outrank a needed restart, which outranks ordinary updates. The counts are shown
  // as whole numbers: 3.7 and 1 give 4.
  const Case cases[] = {
      {R"([{"name": "a", "needrestart": "1"}])", "none", "n/a", "No VM has been scanned for updates yet."},
      {R"([{"name": "a", "updates": "0", "secupdates": "0"}])", "ok", "Up to date",
       "0 updates waiting, 0 of them security fixes, on 1 VM that has been scanned"},
      {R"([{"name": "a", "updates": "3.7", "secupdates": "0"}, {"name": "b", "updates": "1"}])", "busy",
       "4 updates waiting", "4 updates waiting, 0 of them security fixes, on 2 VMs that have been scanned"},
      {R"([{"name": "a", "updates": "1"}, {"name": "b", "needrestart": "1"}])", "warn", "Restart needed",
       "1 update waiting, 0 of them security fixes, on 1 VM that has been scanned"},
      {R"([{"name": "a", "updates": "5", "secupdates": "1"}])", "warn", "1 security fix",
       "5 updates waiting, 1 of them security fixes, on 1 VM that has been scanned"},
  };
  for (const Case& c : cases) {
    expectHealth(updateHealth(recs(c.vms)), c.level, c.word, c.summary, c.vms);
  }
  // The word names only the most urgent matter, but both lists are kept, security fixes first.
  statusHealth h = updateHealth(recs(R"([{"name": "a", "updates": "5", "secupdates": "2"},
                                         {"name": "b", "needrestart": "1"}])"));
  ASSERT_EQ(h.Lists.size(), 2u);
  EXPECT_EQ(h.Lists[0].Label, "Security fixes waiting");
  EXPECT_EQ(h.Lists[0].Names, (std::vector<std::string>{"a"}));
  EXPECT_EQ(h.Lists[1].Label, "Restart needed");
  EXPECT_EQ(h.Lists[1].Names, (std::vector<std::string>{"b"}));
}

TEST(Status, EngineHealthAndCheck) {
  statusData d;
  d.admin = true;
  // A section that is not an object is passed over, so the Nodes line reads "unknown" while the
  // VMs line takes its level, word and list from the answer.
  readHealth(R"({"vms": {"name": "VMs", "level": "bad", "word": "1 crashed", "summary": "s",
                         "lists": [{"label": "Crashed", "items": [{"id": "1", "name": "web"}]}]},
                 "nodes": "not a section"})",
             d);
  d.monitors = recs(R"([{"enabled": "true", "state": "down", "vm": "db", "label": "tcp"}])");
  statusReport r = takeStock(d);
  ASSERT_EQ(line(r, "VMs")->Lists.size(), 1u);
  EXPECT_EQ(line(r, "VMs")->Lists[0].Names, (std::vector<std::string>{"web"}));
  EXPECT_EQ(line(r, "Nodes")->Word, "unknown");
  // Only bad lines enter the error, each as its name in lower case and its word, in the order of
  // the report. The unknown Nodes line is not a failure, and an empty list is fine.
  EXPECT_EQ(checkHealth(r.Health).Text(), "vms: 1 crashed; monitoring: 1 failing");
  EXPECT_TRUE(checkHealth({}).Ok());

  statusData junk;
  // An answer that is not JSON leaves the health fields unset instead of stopping the report.
  readHealth("not json", junk);
  EXPECT_FALSE(junk.healthVMs.has_value());
}

TEST(Status, BackupsAreJudgedOnceTheCallerIsKnown) {
  // The image list is read before the account list says whether the caller
  // is an administrator, which decides on shared masters never backed up.
  const Records images = recs(R"([
      {"uuid": "u1", "name": "master", "domains": "vm", "path": "/mnt/images/common/m.master.qcow2"},
      {"uuid": "u2", "name": "old", "domains": "vm", "btime": "1", "user": "common"},
      {"uuid": "u2", "name": "old again", "domains": "vm", "btime": "1"},
      {"uuid": "u3", "name": "fresh", "domains": "vm", "btime": "1699999000"}])");
  // The tally is made without knowing the caller; takeStock applies `admin` afterwards. The result
  // must equal backupHealth, which is told everything at once.
  for (bool admin : {false, true}) {
    statusData d;
    d.admin = admin;
    d.images = imageTally(images, kNow);
    const statusReport r = takeStock(d);
    const statusHealth* h = line(r, "Backups");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(json(*h), json(backupHealth(images, admin, kNow))) << admin;
    // The two records with uuid "u2" count as one image with an old backup, and "fresh" is only
    // 1000 seconds old at kNow. That leaves 1 missing, and the shared master makes it 2 for an
    // administrator.
    EXPECT_EQ(h->Word, admin ? "2 missing" : "1 missing");
    EXPECT_EQ(h->Lists.back().Label, admin ? "Masters never backed up" : "No backup in the last 24 hours");
  }
}

TEST(Status, Text) {
  statusReport r;
  r.Cards = {{"Stacks", "0", {"none yet"}}, {"Storage", "1.5 KB", {}}};
  r.Health = {{"VMs", "ok", "Healthy", "all well", {}},
              {"Monitoring", "bad", "2 failing", "0 passing, 2 failing", {{"Failing", {"a - ping", "b - tcp"}}}}};
  // Each column is as wide as its longest entry plus two spaces, and a card without notes keeps
  // that padding at its end. The list line starts under the summary: 2 + 10 + 2 + 9 + 2 = 25
  // spaces.
  EXPECT_EQ(statusText(r, false),
            "Stacks   0       none yet\n"
            "Storage  1.5 KB  \n"
            "\n"
            "Health\n"
            "  VMs         Healthy    all well\n"
            "  Monitoring  2 failing  0 passing, 2 failing\n"
            "                         Failing: a - ping, b - tcp\n");
  std::string styledText = statusText(r, true);
  // The padding stands outside the colour codes and is measured on the visible text, so the styled
  // columns line up like the plain ones.
  EXPECT_NE(styledText.find("\x1b[2mStacks\x1b[0m   \x1b[1m0\x1b[0m       none yet\n"), std::string::npos);
  EXPECT_NE(styledText.find("\x1b[32mHealthy\x1b[0m  "), std::string::npos);
  EXPECT_NE(styledText.find("\x1b[31m2 failing\x1b[0m"), std::string::npos);
  EXPECT_NE(styledText.find("\x1b[1mHealth\x1b[0m\n"), std::string::npos);
}

// ---- lists counted as they arrive -------------------------------------------------

namespace count_list {

using vorn::testing::SimProcess;

// What countList hands over: the texts of each record, and how often it
// started again.
struct Counted {
  // One entry per record, holding the texts in the order of kKeys.
  std::vector<std::vector<std::string>> rows;
  int restarts = 0;
};

// Both readers are asked for these keys, and the callback below takes its number of texts from the
// size of this list. "n" is the one the cases fill with different kinds of value.
const std::vector<std::string> kKeys = {"name", "status", "n"};

// The texts the general reader gives for the same answer, or its error.
Result<std::vector<std::vector<std::string>>> readWhole(std::string_view body) {
  VORN_ASSIGN(Records recs, api::Records(body));
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : recs) {
    rows.push_back({});
    for (const auto& k : kKeys) rows.back().push_back(api::Str(r, k));
  }
  return rows;
}

// Records enough to carry an answer well past what is kept before the
// text read through is let go of.
std::string many(int n) {
  // Gives the records without the enclosing brackets, so that a test can set them in a list or an
  // object, or put a broken record after them.
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += R"({"name": "vm-)" + std::to_string(i) + R"(", "status": "running", "n": )" + std::to_string(i) +
           R"(, "notes": ")" + std::string(100, 'x') + R"("})";
  }
  return out;
}

class CountList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a binary sim_ stays null, and SetUp skips the test before it touches the pointer.
    if (!SimProcess::Binary().empty()) sim_ = new SimProcess();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    VORN_REQUIRE_SIM();
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(sim_->Running()) << sim_->Failure();
    // The sim is shared by the whole suite, so each test first puts its data back and drops faults
    // that a failed test may have left behind.
    ASSERT_TRUE(sim_->Reset());
    ASSERT_TRUE(sim_->ClearFaults());
  }
  // countList over `body`, served as a 2xx answer of /servers.
  Result<Counted> count(const std::string& body, int status = 200) {
    // These are EXPECT and not ASSERT because a fatal assertion returns without a value, which a
    // function with a result cannot do.
    EXPECT_TRUE(sim_->AddFault(
        {{"path", "/api/v1/servers"}, {"status", status}, {"body", body}, {"content_type", "application/json"}}));
    // asked() counts the whole log, so it has to be emptied right before the client runs. The
    // case's number is then the requests that countList made.
    EXPECT_TRUE(sim_->ClearRequests());
    api::Client c = api::Client::New(sim_->BaseURL(), sim_->Session());
    Counted got;
    // The callback gets a pointer to one view per key. The texts are copied into strings at once,
    // so the rows do not depend on the reader's buffer.
    Error err = countList(
        Context::Background(), c, "/servers", kKeys,
        [&got](const std::string_view* t) { got.rows.emplace_back(t, t + kKeys.size()); },
        [&got] {
          // A restart delivers the list from its beginning again, so the rows of the abandoned
          // pass have to go or they would appear twice.
          got.rows.clear();
          ++got.restarts;
        });
    if (err) return err;
    return got;
  }
  // How many times /servers was asked for.
  size_t asked() const { return sim_->Requests().size(); }
  static SimProcess* sim_;
};
SimProcess* CountList::sim_ = nullptr;

TEST_F(CountList, GivesWhatTheGeneralReaderGives) {
  // Long enough that the reader no longer holds the start of the answer when it reaches the end.
  // The short cases never get that far.
  const std::string big = many(2000);  // about 260 KB
  struct Case {
    const char* what;
    std::string body;
    int restarts;  // 1 when the one pass leaves the answer to the general reader
    size_t asked;  // 2 when the answer's start was let go of and it is asked for again
  };
  // A second "items" member is what forces a restart, because the rows already handed over came
  // from the first. While the answer is still held it can be read again as it is; after a long
  // first list it has to be fetched once more.
  const Case cases[] = {
      {"a bare list", "[" + big + "]", 0, 1},
      {"an object's items, other members around it", R"({"total": 2000, "items": [)" + big + R"(], "next": null})", 0,
       1},
      {"members after the items are read too", R"({"items": [)" + big + R"(], "more": {"deep": [1, 2]}})", 0, 1},
      {"items that are not the first member", R"({"count": [)" + big + R"(], "items": [{"name": "a"}]})", 0, 1},
      {"values of every kind, escapes, the engine's no-value word and null items",
       R"([{"name": "caf\u00e9 \"q\"", "status": "--", "n": 1.50}, null, {"n": {"b": 1, "a": [true]}},
           {"name": 12345678901234567890, "status": false, "n": -0, "name": "last"}, {"n": 1e21}])",
       0, 1},
      {"no items", R"({"detail": "none"})", 0, 1},
      {"null items", R"({"items": null})", 0, 1},
      {"an empty answer", "  ", 0, 1},
      {"a second items list, small", R"({"items": [{"name": "a"}], "items": [{"name": "b"}]})", 1, 1},
      {"a second items list after a long first", R"({"items": [)" + big + R"(], "items": [{"name": "b"}]})", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Counted> got = count(c.body);
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    // The expected rows come from the general reader on the same text and not from written-out
    // values, so the two can never drift apart unnoticed.
    Result<std::vector<std::vector<std::string>>> want = readWhole(c.body);
    ASSERT_TRUE(want.Ok()) << want.Err().Text();
    EXPECT_EQ(got->rows, *want);
    EXPECT_EQ(got->restarts, c.restarts);
    EXPECT_EQ(asked(), c.asked);
    // Every case adds a fault for the same path, so the old one is removed before the next is
    // added.
    ASSERT_TRUE(sim_->ClearFaults());
  }
}

TEST_F(CountList, FailsAsTheGeneralReaderFails) {
  const std::string big = many(2000);
  struct Case {
    const char* what;
    std::string body;
    size_t asked;
  };
  // The error must be the general reader's own, word for word, and that reader needs the whole
  // answer. A fault after a long start therefore costs a second request, while a short answer is
  // still at hand and is asked for once.
  const Case cases[] = {
      {"malformed at once", R"([{"name": "a"} {"name": "b"}])", 1},
      {"malformed after a long start", "[" + big + R"(, {"name": "a",}])", 2},
      {"cut short after a long start", "[" + big + R"(, {"name": "a")", 2},
      {"an item that is not an object", "[" + big + ", 7]", 2},
      {"items that are not a list", R"({"items": "many"})", 1},
      {"not a list at all", R"("servers")", 1},
      {"a number too large for any reader", "[" + big + R"(, {"name": "a", "n": 1e400}])", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Counted> got = count(c.body);
    Result<std::vector<std::vector<std::string>>> want = readWhole(c.body);
    // Checked first, since comparing the two messages makes sense only if the general reader
    // refuses the body too.
    ASSERT_FALSE(want.Ok());
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Text(), want.Err().Text());
    EXPECT_EQ(asked(), c.asked);
    ASSERT_TRUE(sim_->ClearFaults());
  }
}

TEST_F(CountList, AnswersThatAreNotListsAreTheClientsErrors) {
  // With a status outside 2xx the body is not read as a list: the client's error carries the text
  // of "detail".
  Result<Counted> got = count(R"({"detail": "the list is away"})", 500);
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Text(), "the list is away");
  ASSERT_TRUE(sim_->ClearFaults());
  // A 401 must stay recognisable as not signed in, whatever its "detail" says.
  got = count(R"({"detail": "who are you"})", 401);
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(got.Err().Is(api::ErrNotSignedIn));
}

}  // namespace count_list

}  // namespace
}  // namespace vorn::cmd
