#include "cmd/status.hpp"
#include "ui/shown.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vorn::cmd {
namespace {

using nlohmann::json;
using Records = std::vector<api::Record>;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

Records recs(const char* text) {
  Records out;
  for (auto& r : json::parse(text)) out.push_back(r);
  return out;
}

const statusCard* card(const statusReport& r, const std::string& name) {
  for (const auto& c : r.Cards)
    if (c.Name == name) return &c;
  return nullptr;
}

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
  EXPECT_EQ(runningOf(0, 0, "running"), "none yet");
  EXPECT_EQ(runningOf(3, 3, "running"), "3 running");
  EXPECT_EQ(runningOf(3, 2, "up"), "2 up, 1 not");
  EXPECT_EQ(bytesOr("0", 0), "0");
  EXPECT_EQ(bytesOr("0", -1), "0");
  EXPECT_EQ(bytesOr("0", 1536), "1.5 KB");
  EXPECT_EQ(bytesOr("0", std::numeric_limits<double>::infinity()), "0");
  EXPECT_EQ(pad("ab", 4), "ab  ");
  EXPECT_EQ(pad("abcdef", 4), "abcdef");
  EXPECT_EQ(pad("\x1b[31mab\x1b[0m", 3), "\x1b[31mab\x1b[0m ");
}

TEST(Status, WholeNumbersAreNeverCastOutOfRange) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(whole(2.9), 2);
  EXPECT_EQ(whole(-2.9), -2);
  EXPECT_EQ(whole(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(whole(inf), std::numeric_limits<long long>::max());
  EXPECT_EQ(whole(-inf), std::numeric_limits<long long>::min());
  EXPECT_EQ(whole(1e300), std::numeric_limits<long long>::max());
  for (const char* v : {"inf", "-inf", "nan", "1e400", "abc", ""}) {
    EXPECT_EQ(reading(json{{"x", v}}, "x"), 0) << v;
  }
  EXPECT_EQ(reading(json{{"x", "2.5"}}, "x"), 2.5);
}

TEST(Status, Cards) {
  statusData d;
  d.systems = recs(R"([{"issystem": "1", "status": "running"}, {"issystem": "1", "status": "inactive"},
                      {"issystem": "", "status": "running"}])");
  d.vms = recs(R"([{"status": "running", "system": "s", "vcpu": "1.5", "memory": "1024"},
                  {"status": "running", "system": "", "vcpu": 1.5, "memory": 512},
                  {"status": "shutoff", "system": "", "vcpu": 8, "memory": 8192}])");
  d.images = recs(R"([{"user": "alice", "realsize": 1024, "virtualsize": 2048},
                     {"user": "common", "realsize": 999999999, "virtualsize": 999999999}])");
  d.networks = recs(R"([{"user": "alice", "status": "up", "externalip": "192.0.2.1"},
                       {"user": "alice", "status": "down", "externalip": ""},
                       {"user": "common", "status": "up", "externalip": "192.0.2.9"}])");
  statusReport r = takeStock(d, kNow);
  ASSERT_EQ(r.Cards.size(), 4u);
  EXPECT_EQ(card(r, "Nodes"), nullptr);
  EXPECT_EQ(card(r, "Stacks")->Value, "2");
  EXPECT_EQ(card(r, "Stacks")->Notes, (std::vector<std::string>{"1 running, 1 not", "2 VMs on their own"}));
  EXPECT_EQ(card(r, "VMs")->Notes, (std::vector<std::string>{"2 running, 1 not", "3 vCPU, 1.5 GB in use"}));
  EXPECT_EQ(card(r, "Storage")->Value, "1.0 KB");
  EXPECT_EQ(card(r, "Storage")->Notes, (std::vector<std::string>{"1 image", "2.0 KB provisioned"}));
  EXPECT_EQ(card(r, "Networks")->Value, "2");
  EXPECT_EQ(card(r, "Networks")->Notes, (std::vector<std::string>{"1 up, 1 not", "1 external address"}));
  EXPECT_EQ(line(r, "VMs")->Word, "unknown");
  EXPECT_EQ(line(r, "VMs")->Summary, "The engine did not say.");
  EXPECT_EQ(line(r, "Nodes"), nullptr);

  statusData empty;
  empty.admin = true;
  statusReport e = takeStock(empty, kNow);
  EXPECT_EQ(card(e, "Stacks")->Notes, (std::vector<std::string>{"none yet"}));
  EXPECT_EQ(card(e, "Storage")->Value, "0");
  EXPECT_EQ(card(e, "Storage")->Notes, (std::vector<std::string>{"0 images"}));
  EXPECT_EQ(card(e, "Nodes")->Notes, (std::vector<std::string>{"none yet"}));
  EXPECT_EQ(line(e, "Nodes")->Level, "none");
}

TEST(Status, NumbersThatAreNotFiniteCountNothing) {
  statusData d;
  d.admin = true;
  d.vms = recs(R"([{"status": "running", "vcpu": "inf", "memory": "nan", "updates": "1e400", "secupdates": "-inf"},
                  {"status": "running", "vcpu": "1e300", "memory": 1}])");
  d.nodes = recs(R"([{"status": "running", "cpucount": "1e300", "cpucores": "1e300", "memfree": "inf",
                      "memtotal": 1}])");
  statusReport r = takeStock(d, kNow);
  EXPECT_EQ(card(r, "VMs")->Notes[1], "9223372036854775807 vCPU, 1.0 MB in use");
  EXPECT_EQ(card(r, "Nodes")->Notes[1], "9223372036854775807 cores, 0 of 1.0 KB memory free");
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
  statusHealth h = monitorHealth(recs(cases[4].monitors));
  EXPECT_EQ(h.Lists[0].Label, "Failing");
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
  readHealth(R"({"vms": {"name": "VMs", "level": "bad", "word": "1 crashed", "summary": "s",
                         "lists": [{"label": "Crashed", "items": [{"id": "1", "name": "web"}]}]},
                 "nodes": "not a section"})",
             d);
  d.monitors = recs(R"([{"enabled": "true", "state": "down", "vm": "db", "label": "tcp"}])");
  statusReport r = takeStock(d, kNow);
  ASSERT_EQ(line(r, "VMs")->Lists.size(), 1u);
  EXPECT_EQ(line(r, "VMs")->Lists[0].Names, (std::vector<std::string>{"web"}));
  EXPECT_EQ(line(r, "Nodes")->Word, "unknown");
  EXPECT_EQ(checkHealth(r.Health).Text(), "vms: 1 crashed; monitoring: 1 failing");
  EXPECT_TRUE(checkHealth({}).Ok());

  statusData junk;
  readHealth("not json", junk);
  EXPECT_FALSE(junk.healthVMs.has_value());
}

TEST(Status, Text) {
  statusReport r;
  r.Cards = {{"Stacks", "0", {"none yet"}}, {"Storage", "1.5 KB", {}}};
  r.Health = {{"VMs", "ok", "Healthy", "all well", {}},
              {"Monitoring", "bad", "2 failing", "0 passing, 2 failing", {{"Failing", {"a - ping", "b - tcp"}}}}};
  EXPECT_EQ(statusText(r, false),
            "Stacks   0       none yet\n"
            "Storage  1.5 KB  \n"
            "\n"
            "Health\n"
            "  VMs         Healthy    all well\n"
            "  Monitoring  2 failing  0 passing, 2 failing\n"
            "                         Failing: a - ping, b - tcp\n");
  std::string styledText = statusText(r, true);
  EXPECT_NE(styledText.find("\x1b[2mStacks\x1b[0m   \x1b[1m0\x1b[0m       none yet\n"), std::string::npos);
  EXPECT_NE(styledText.find("\x1b[32mHealthy\x1b[0m  "), std::string::npos);
  EXPECT_NE(styledText.find("\x1b[31m2 failing\x1b[0m"), std::string::npos);
  EXPECT_NE(styledText.find("\x1b[1mHealth\x1b[0m\n"), std::string::npos);
}

}  // namespace
}  // namespace vorn::cmd
