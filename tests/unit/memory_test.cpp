#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::platform {
namespace {

// What is appended reads back whole and in order, whatever the buffer was
// told to expect and however often it grows (and moves) on the way.
TEST(GrowingBuffer, KeepsEverythingAppendedThroughGrowth) {
  struct Case {
    size_t expected;
    size_t pieces;
  };
  const Case cases[] = {
      {0, 3000},                  // nothing expected: small at first, then grown
      {size_t{600} << 10, 9000},  // a first frame a quarter filled or more
      {size_t{5} << 20, 30000},   // whole frames, and then beyond the expected size
  };
  for (const Case& c : cases) {
    GrowingBuffer b;
    b.Expect(c.expected);
    std::string want;
    for (size_t n = 0; n < c.pieces; ++n) {
      const std::string piece = std::to_string(n * 7919) + (n % 5 ? "," : std::string(300, 'x'));
      ASSERT_TRUE(b.Append(piece));
      want += piece;
    }
    ASSERT_TRUE(b.Append(""));
    EXPECT_EQ(b.Size(), want.size()) << c.expected;
    EXPECT_TRUE(b.View() == want) << c.expected;
  }
  GrowingBuffer empty;
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_TRUE(empty.View().empty());
}

}  // namespace
}  // namespace vorn::platform
