// Memory taken from the system directly, for buffers that only grow.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn::platform {

// A buffer that only grows, in a mapping of its own. Where the system
// allows, the whole 2 MiB frames it is expected to fill are backed by huge
// pages: filling one then costs one page fault instead of 512, which on a
// virtual machine is most of what a large list costs to take in. A frame is
// advised only when the expected size covers it (or, for the first one,
// a quarter of it), so the memory held beyond what is written stays small.
class GrowingBuffer {
 public:
  GrowingBuffer() = default;
  ~GrowingBuffer();
  GrowingBuffer(const GrowingBuffer&) = delete;
  GrowingBuffer& operator=(const GrowingBuffer&) = delete;

  // The size the buffer is expected to reach; given before the first
  // Append for it to count.
  void Expect(size_t bytes) { expected_ = bytes; }
  // Appends `text`; false (and nothing appended) when no more memory could
  // be had.
  bool Append(std::string_view text);
  // What was appended. It moves when the buffer grows.
  std::string_view View() const { return {data_, size_}; }
  size_t Size() const { return size_; }

 private:
  bool grow(size_t need);
  void advise(size_t from);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t expected_ = 0;
};

}  // namespace vorn::platform
