/*
 * Checks how metric readings become text, from a one-line chart up to a whole table, by comparing
 * exact strings for small inputs worked out by hand. The tests go from the parts to the whole:
 * charts, then units, then reading and adding up series, then headings, and last the table that
 * shows such values together. Each test builds its own input, so they share no state and can run
 * in any order. Many cases sit on an edge, such as no readings, infinity, a sum that overflows or
 * a count too large for an integer.
 */
#include "cmd/metrics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vorn::cmd {
namespace {

using nlohmann::json;

// The number of characters (not bytes) of a chart.
size_t chars(const std::string& s) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so a block such as
  // U+2581, three bytes long, counts once.
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<double> ramp(size_t n) {
  std::vector<double> v;
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<double>(i));
  return v;
}

TEST(Metrics, SparklineWidths) {
  struct Case {
    size_t readings;
    size_t want;
  };
  // Fewer readings than the width are not stretched: 30 stay 30, while 41 are squeezed into 40.
  for (Case c : {Case{120, 40}, Case{41, 40}, Case{30, 30}, Case{40, 40}, Case{1, 1}}) {
    EXPECT_EQ(chars(sparkline(ramp(c.readings), 40)), c.want) << c.readings;
  }
  EXPECT_EQ(sparkline({}, 40), "");
  // Width 0 draws every reading.
  EXPECT_EQ(chars(sparkline(ramp(50), 0)), 50u);
}

TEST(Metrics, SparklineLevels) {
  // Eight blocks make seven steps: 5 of 10 is 3.5 steps up, and the lower neighbour, the fourth
  // block, is expected.
  EXPECT_EQ(sparkline({0, 5, 10}, 40), "\u2581\u2584\u2588");
  std::string flat;
  for (int i = 0; i < 40; ++i) flat += "\u2581";
  // With a top of zero there is nothing to scale by, and the lowest block is expected throughout.
  EXPECT_EQ(sparkline(std::vector<double>(120, 0), 40), flat);
  EXPECT_EQ(sparkline(std::vector<double>(3, 0), 40), "\u2581\u2581\u2581");
  // Negative readings stay at the lowest block; they never raise the top.
  EXPECT_EQ(sparkline({-5, 0, 10}, 40), "\u2581\u2581\u2588");
}

TEST(Metrics, SparklineBuckets) {
  // 120 readings at width 40: buckets of three, each the average of its own.
  std::vector<double> v;
  for (int i = 0; i < 40; ++i) {
    double level = i == 39 ? 7 : 0;
    v.insert(v.end(), {level, level, level});
  }
  std::string want;
  for (int i = 0; i < 39; ++i) want += "\u2581";
  want += "\u2588";
  EXPECT_EQ(sparkline(v, 40), want);
}

TEST(Metrics, SparklineSurvivesNumbersThatAreNotFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Infinity must not become the top, or the largest finite reading would not reach the full
  // block; 10 is negligible beside it.
  EXPECT_EQ(sparkline({inf, nan, 10, std::numeric_limits<double>::max()}, 40), "\u2581\u2581\u2581\u2588");
}

TEST(Metrics, RateAndSize) {
  struct Case {
    double v;
    const char* rate;
    const char* size;
  };
  // The unit is chosen after rounding: 1023.6 would round to 1024 B, so it becomes 1.0 KB, while
  // 1023.4 stays in bytes.
  for (Case c :
       {Case{1536.4, "1.5 KB/s", "1.5 KB"}, Case{0, "0 B/s", "0 B"}, Case{-3, "0 B/s", "0 B"},
        Case{1023.4, "1023 B/s", "1023 B"}, Case{1023.6, "1.0 KB/s", "1.0 KB"}, Case{1073741824, "1.0 GB/s", "1.0 GB"},
        Case{std::numeric_limits<double>::infinity(), "0 B/s", "0 B"}}) {
    EXPECT_EQ(rate(c.v), c.rate) << c.v;
    EXPECT_EQ(size(c.v), c.size) << c.v;
  }
}

TEST(Metrics, PointsAndSumsByPosition) {
  // Entries that are not a pair with a numeric value are dropped, not read as zero.
  json points = json::parse(R"([[1, 2.5], [2, 3], "junk", [3], [4, null], [5, -0.0]])");
  EXPECT_EQ(pointValues(points), (std::vector<double>{2.5, 3, -0.0}));
  // Where the shorter list has ended, the longer one's 40 and 50 stand alone.
  EXPECT_EQ(sumByPosition({{1, 2, 3}, {10, 20, 30, 40, 50}}), (std::vector<double>{11, 22, 33, 40, 50}));
  const double big = std::numeric_limits<double>::max();
  // The sum would overflow to infinity and is held at the largest double.
  EXPECT_EQ(sumByPosition({{big}, {big}}), (std::vector<double>{big}));
}

TEST(Metrics, Headings) {
  struct Case {
    const char* vms;
    const char* want;
  };
  // A single VM is not counted in the heading, and 1e300 is held at the largest 64-bit signed
  // integer.
  for (Case c : {Case{R"([{"name": "a", "vcpus": 1}])", "web: 1 vCPU\n"},
                 Case{R"([{"name": "a", "vcpus": 4}])", "web: 4 vCPUs\n"},
                 Case{R"([{"vcpus": 2}, {"vcpus": 2}, {"vcpus": 2}])", "web: 3 VMs, 6 vCPUs between them\n"},
                 Case{R"([])", "web: 0 VMs, 0 vCPUs between them\n"},
                 Case{R"([{"vcpus": 1e300}])", "web: 9223372036854775807 vCPUs\n"}}) {
    EXPECT_EQ(vmsHeading("web", json{{"vms", json::parse(c.vms)}}), c.want) << c.vms;
  }
  EXPECT_EQ(engineHeading("The engine", json{{"cpus", 16}, {"memory_total", 68719476736LL}}),
            "The engine: 16 CPUs, 64.0 GB of memory\n");
}

TEST(Metrics, Table) {
  json answer = json::parse(R"({"series": {"cpu": [[0, 10], [1, 50], [2, 30]], "net_rx": [[0, 1536.4]]},
                                "cpus": 4, "memory_total": 1024})");
  std::string engine = metricsTable(answer, true, "7d").Render(false);
  EXPECT_NE(engine.find("OVER THE LAST 7D"), std::string::npos);
  EXPECT_NE(engine.find("30%"), std::string::npos);
  EXPECT_NE(engine.find("50%"), std::string::npos);
  EXPECT_NE(engine.find("1.5 KB/s"), std::string::npos);
  EXPECT_NE(engine.find("Load"), std::string::npos);
  EXPECT_NE(engine.find("no readings"), std::string::npos);

  json vm = json::parse(R"({"series": {"cpu": [{"points": [[0, 0.5]]}, {"points": [[0, 0.25], [1, 1]]}]}})");
  std::string table = metricsTable(vm, false, "20m").Render(false);
  EXPECT_EQ(table.find("Load"), std::string::npos);
  // The two cpu series add up to 0.75 and 1, whose average of 0.875 shows as 0.88; the last and
  // the highest are both 1.
  EXPECT_NE(table.find("1.00 vCPUs  0.88 vCPUs  1.00 vCPUs"), std::string::npos) << table;
}

}  // namespace
}  // namespace vorn::cmd
