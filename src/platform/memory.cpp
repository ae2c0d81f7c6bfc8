#include "platform/memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vorn::platform {

namespace {

constexpr size_t kFrame = size_t{2} << 20;  // a huge page
constexpr size_t kFirstReserve = size_t{64} << 10;
// A buffer this large has all its frames advised, whatever it is expected
// to reach: a frame not filled costs little beside it, while one left to
// small pages costs 512 page faults when written, and a mapping advised in
// part is split, which makes it moved by a copy when it grows.
constexpr size_t kAllFramesFrom = size_t{8} << 20;

size_t roundUp(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

}  // namespace

#if defined(__linux__)

namespace {

// `size` bytes (whole frames) mapped at a frame's start, so that its frames
// are whole: reserved with a frame to spare, the unaligned ends given back.
// Null when there is no room.
char* mapFrames(size_t size) {
  void* p = mmap(nullptr, size + kFrame, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* raw = static_cast<char*>(p);
  auto* start = reinterpret_cast<char*>(roundUp(reinterpret_cast<uintptr_t>(raw), kFrame));
  if (start > raw) munmap(raw, static_cast<size_t>(start - raw));
  const size_t tail = static_cast<size_t>(raw + size + kFrame - (start + size));
  if (tail) munmap(start + size, tail);
  return start;
}

}  // namespace

GrowingBuffer::~GrowingBuffer() {
  if (data_) munmap(data_, capacity_);
}

// Whole frames from `from` on (an offset at a frame's start) that the
// expected size fills (all of a large buffer's) are asked to be huge pages;
// untouched so far, they are made so when first written. Only advice: a
// refusal changes nothing.
void GrowingBuffer::advise(size_t from) {
  if (capacity_ >= kAllFramesFrom) {
    // Also the frames advised before, so that the mapping is one whole.
    madvise(data_, capacity_, MADV_HUGEPAGE);
    return;
  }
  for (size_t at = from; at + kFrame <= capacity_; at += kFrame) {
    const bool filled = expected_ >= at + kFrame || (at == 0 && expected_ >= kFrame / 4);
    if (!filled) break;
    madvise(data_ + at, kFrame, MADV_HUGEPAGE);
  }
}

bool GrowingBuffer::grow(size_t need) {
  size_t want = std::max({need, 2 * capacity_, kFirstReserve});
  if (!data_) {
    want = std::max(want, expected_);
    if (want >= kFrame / 4) {
      want = roundUp(want, kFrame);
      char* start = mapFrames(want);
      if (!start) return false;
      data_ = start;
      capacity_ = want;
      advise(0);
      return true;
    }
    want = roundUp(want, 4096);
    void* p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = want;
    return true;
  }
  want = roundUp(want, kFrame);
  void* p = mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    // Advice on some of its frames split the mapping, and a split one is
    // not remapped whole: the text moves to a new one.
    char* start = mapFrames(want);
    if (!start) return false;
    if (size_) std::memcpy(start, data_, size_);
    munmap(data_, capacity_);
    data_ = start;
    capacity_ = want;
    advise(0);
    return true;
  }
  const size_t old = capacity_;
  data_ = static_cast<char*>(p);
  capacity_ = want;
  // The new part is untouched; whether its frames line up depends on where
  // the mapping went.
  if (reinterpret_cast<uintptr_t>(data_) % kFrame == 0) advise(roundUp(old, kFrame));
  return true;
}

#else

GrowingBuffer::~GrowingBuffer() {
  std::free(data_);
}

void GrowingBuffer::advise(size_t) {}

bool GrowingBuffer::grow(size_t need) {
  const size_t want = std::max({need, 2 * capacity_, kFirstReserve, expected_});
  void* p = std::realloc(data_, want);
  if (!p) return false;
  data_ = static_cast<char*>(p);
  capacity_ = want;
  return true;
}

#endif

bool GrowingBuffer::grow(size_t size, size_t n) {
  return n <= SIZE_MAX / 2 - size && grow(size + n);
}

}  // namespace vorn::platform
