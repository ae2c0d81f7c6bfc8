#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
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
      {size_t{5} << 20, 30000},   // whole frames
      // Whole frames and a part of one, then twice beyond: the part's frame
      // is left as it is, so the mapping grown is not all alike.
      {size_t{5} << 20, 200000},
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

#if defined(__linux__)
// The number of the process's mappings that the bytes [from, to) lie in.
size_t mappingsOver(const char* from, const char* to) {
  std::ifstream maps("/proc/self/maps");
  size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    const uintptr_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    const uintptr_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    if (start < reinterpret_cast<uintptr_t>(to) && end > reinterpret_cast<uintptr_t>(from)) ++count;
  }
  return count;
}

// A large buffer expected to fill whole frames and a part of one lies in
// one mapping, also once it grows well beyond: a mapping with advice on
// some frames only would be split in two, and moved by a copy as it grows.
TEST(GrowingBuffer, ALargeBufferIsOneMappingThroughGrowth) {
  GrowingBuffer b;
  b.Expect((size_t{9} << 20) + 4096);
  const std::string piece(size_t{1} << 20, 'v');
  for (int n = 0; n < 9; ++n) ASSERT_TRUE(b.Append(piece));
  EXPECT_EQ(mappingsOver(b.View().data(), b.View().data() + b.View().size()), 1u);
  for (int n = 0; n < 24; ++n) ASSERT_TRUE(b.Append(piece));
  EXPECT_EQ(mappingsOver(b.View().data(), b.View().data() + b.View().size()), 1u);
  EXPECT_EQ(b.Size(), size_t{33} << 20);
  EXPECT_EQ(b.View().find_first_not_of('v'), std::string_view::npos);
}
#endif

// Values pushed read back in order through growth, whether a size was
// expected or not; room made by Extend is the array's to fill, and Swap
// exchanges two arrays whole.
TEST(LargeArray, HoldsWhatIsPushedAndExtended) {
  struct Item {
    uint64_t key;
    uint32_t at;
  };
  for (const size_t expected : {size_t{0}, size_t{50000}, size_t{400000}}) {
    LargeArray<Item> a;
    a.Expect(expected);
    EXPECT_TRUE(a.empty());
    constexpr size_t kPushed = 300000;
    for (size_t i = 0; i < kPushed; ++i) a.PushBack(Item{i * 2654435761u, static_cast<uint32_t>(i)});
    ASSERT_TRUE(a.Extend(1000));
    for (size_t i = kPushed; i < a.size(); ++i) a[i] = Item{0, static_cast<uint32_t>(i)};
    ASSERT_EQ(a.size(), kPushed + 1000) << expected;
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i].at, i) << expected;
      ASSERT_EQ(a[i].key, i < kPushed ? i * 2654435761u : 0) << expected;
    }
    LargeArray<Item> other;
    other.PushBack(Item{7, 7});
    a.Swap(other);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a.begin()->key, 7u);
    EXPECT_EQ(other.size(), kPushed + 1000);
  }
}

}  // namespace
}  // namespace vorn::platform
