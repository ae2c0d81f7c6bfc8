/*
 * Checks how eventLine turns an event's name, JSON record and time into one line of text: the
 * clock, the shortened name, the subject and the message. The tests pass a fixed time and build
 * the expected clock with clockOf, so they hold in whatever time zone they run.
 */
#include "cmd/events.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace vorn::cmd {
namespace {

using nlohmann::json;

// The clock text of `at` in local time, as lines show it.
std::string clockOf(std::time_t at) {
  std::tm tm{};
  localtime_r(&at, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

TEST(Events, Lines) {
  const std::time_t at = 1700000000;
  const std::string t = clockOf(at);
  struct Case {
    const char* name;
    const char* data;
    std::string want;
  };
  // The name loses its part before the first dot, and "displayname" wins over "username". Empty
  // texts are skipped: with "message" and "status" blank, "type" is shown. If no known field is
  // present, the rest is printed as JSON without "seq" and "topic".
  const Case cases[] = {
      {"servers.start", R"({"name": "web-01", "message": "Starting web-01"})", t + "  start  web-01  Starting web-01"},
      {"job.servers.start", R"({"uuid": "u-1", "status": "running"})", t + "  servers.start  u-1  running"},
      {"heartbeat", R"({"detail": "still here"})", t + "  heartbeat  still here"},
      {"", R"({"name": "x", "title": "T"})", t + "    x  T"},
      {"", R"({"title": "T"})", t + "    T"},
      {"images.clone", R"({"message": "", "status": "", "type": "clone", "mac": "aa"})", t + "  clone  aa  clone"},
      {"nodes.x", R"({"seq": 4, "topic": "nodes", "b": 1, "a": "z"})", t + "  x  {\"a\":\"z\",\"b\":1}"},
      {"users.login", R"({"username": "ada", "displayname": "Ada", "message": "in"})", t + "  login  Ada  in"},
  };
  for (const Case& c : cases) EXPECT_EQ(eventLine(c.name, json::parse(c.data), at, false), c.want) << c.name;
}

// An event is one line, whatever its name and texts hold.
TEST(Events, EngineTextStaysOnItsLine) {
  const std::time_t at = 1700000000;
  json rec = {{"name", "\x1b]0;owned\x07"}, {"message", "one\ntwo\r\xc2\x9b" "2J"}};
  EXPECT_EQ(eventLine("servers.st\x1b[2Jop", rec, at, false),
            clockOf(at) + "  st\\x1b[2Jop  \\x1b]0;owned\\x07  one\\x0atwo\\x0d\\u009b2J");
}

TEST(Events, StyledHeadIsDim) {
  std::string line = eventLine("a.b", json{{"message", "m"}}, 1700000000, true);
  // The reset comes before the message, so only clock and name are dim.
  EXPECT_EQ(line, "\x1b[2m" + clockOf(1700000000) + "  b\x1b[0m  m");
}

}  // namespace
}  // namespace vorn::cmd
