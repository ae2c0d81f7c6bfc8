// Periods of the audit commands.
#include <gtest/gtest.h>

#include "cmd/audit.hpp"

using namespace vorn;
using namespace vorn::cmd;

// A period is digits followed by one unit letter; 7D reads as 7d, and blanks may stand around it
// but not inside. Leading zeros don't make it octal: 007m is 7 * 60 = 420. The product must fit a
// signed 64-bit count, so the most weeks accepted is 9223372036854775807 / 604800, rounded down.
TEST(AuditSinceSeconds, Periods) {
  struct Case {
    const char* text;
    long long seconds;  // -1: refused
  } cases[] = {
      {"30s", 30},
      {"30m", 1800},
      {"24h", 86400},
      {"7d", 604800},
      {" 7D ", 604800},
      {"4w", 4 * 604800},
      {"0m", 0},
      {"007m", 420},
      {"15250284452471w", 15250284452471LL * 604800},  // just fits
      {"15250284452472w", -1},                         // one week more does not
      {"9223372036854775807s", 9223372036854775807LL},
      {"9223372036854775808s", -1},
      {"99999999999999999999999d", -1},
      {"30", -1},
      {"1.5h", -1},
      {"7 d", -1},
      {"-7d", -1},
      {"+7d", -1},
      {"d", -1},
      {"", -1},
      {"7y", -1},
      {"7dd", -1},
  };
  for (const auto& c : cases) {
    Result<long long> got = sinceSeconds(c.text);
    if (c.seconds < 0) {
      ASSERT_FALSE(got.Ok()) << c.text;
      // The message quotes the text as it was given, even when that is empty.
      EXPECT_EQ(got.Err().Text(), fmt::format("\"{}\" is not a period - say 30m, 24h, 7d or 4w", c.text));
    } else {
      ASSERT_TRUE(got.Ok()) << c.text << ": " << got.Err().Text();
      EXPECT_EQ(*got, c.seconds) << c.text;
    }
  }
}
