// Memory taken from the system directly, for buffers that only grow.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

namespace vorn::platform {

// A buffer that only grows, in a mapping of its own. Where the system
// allows, the whole 2 MiB frames it is expected to fill are backed by huge
// pages: filling one then costs one page fault instead of 512, which on a
// virtual machine is most of what a large list costs to take in. A frame is
// advised only when the expected size covers it (or, for the first one,
// a quarter of it), so the memory held beyond what is written stays small;
// a buffer of 8 MiB or more has all its frames advised, also those it grows
// into beyond what was expected.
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
  bool Append(std::string_view text) {
    const size_t at = size_;
    if (!Extend(text.size())) return false;
    if (!text.empty()) std::memcpy(data_ + at, text.data(), text.size());
    return true;
  }
  // Makes the buffer `n` bytes longer, the new ones not written yet; false
  // (and nothing changed) when no more memory could be had.
  bool Extend(size_t n) {
    if (n > capacity_ - size_ && !grow(size_, n)) return false;
    size_ += n;
    return true;
  }
  // Drops the bytes from `size` on (at most Size()); the room stays.
  void Truncate(size_t size) { size_ = std::min(size, size_); }
  // What was appended. It moves when the buffer grows.
  std::string_view View() const { return {data_, size_}; }
  char* Data() { return data_; }
  size_t Size() const { return size_; }

 private:
  // Room for `n` bytes more than `size`.
  bool grow(size_t size, size_t n);
  bool grow(size_t need);
  void advise(size_t from);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t expected_ = 0;
};

// An array of values that are copied as bytes (trivially copyable ones),
// held in a GrowingBuffer: a large one is backed by huge pages as the
// buffer's memory is.
template <class T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // The number of values it is expected to reach; given before the first
  // PushBack for it to count.
  void Expect(size_t n) { buf_->Expect(n * sizeof(T)); }
  // Throws std::bad_alloc when no more memory could be had.
  void PushBack(const T& value) {
    if (!buf_->Append(std::string_view(reinterpret_cast<const char*>(&value), sizeof value))) throw std::bad_alloc();
  }
  // Makes room for `n` more values, not written yet; false when there is
  // no more memory.
  bool Extend(size_t n) { return n <= SIZE_MAX / sizeof(T) && buf_->Extend(n * sizeof(T)); }
  size_t size() const { return buf_->Size() / sizeof(T); }
  bool empty() const { return size() == 0; }
  T* begin() { return reinterpret_cast<T*>(buf_->Data()); }
  T* end() { return begin() + size(); }
  const T* begin() const { return reinterpret_cast<const T*>(buf_->View().data()); }
  const T* end() const { return begin() + size(); }
  T& operator[](size_t i) { return begin()[i]; }
  const T& operator[](size_t i) const { return begin()[i]; }
  void Swap(LargeArray& other) noexcept { buf_.swap(other.buf_); }

 private:
  std::unique_ptr<GrowingBuffer> buf_ = std::make_unique<GrowingBuffer>();
};

}  // namespace vorn::platform
