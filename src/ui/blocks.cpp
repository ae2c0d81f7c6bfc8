#include "ui/blocks.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorn::cmd {

namespace {

// Blocks made but not yet written, at most: what the two threads hold
// between them stays a few blocks, however far one runs ahead.
constexpr size_t kAhead = 4;

Error guarded(const std::function<Error()>& step) {
  try {
    return step();
  } catch (...) {
    return CurrentException();
  }
}

}  // namespace

std::optional<Error> writeInTwo(size_t blocks, const std::function<Error(int, size_t, std::string&)>& make,
                                const OutSink& write) {
  std::array<std::string, kAhead> slots;
  std::array<bool, kAhead> ready{};
  std::mutex mu;
  std::condition_variable changed;
  size_t next = 0;       // the next block to make
  size_t written = 0;    // the blocks written, in order
  bool writing = false;  // a thread is writing what is ready
  Error failed;

  // Each thread makes the next block not yet taken, and whichever finds the
  // next block to write ready writes it (and those ready after it), so
  // that neither waits for the other while there is something to make.
  auto work = [&](int worker) {
    std::string out;
    std::unique_lock lk(mu);
    for (;;) {
      changed.wait(lk, [&] { return failed || next >= blocks || next < written + kAhead; });
      if (failed || next >= blocks) return;
      const size_t b = next++;
      lk.unlock();
      out.clear();
      Error err = guarded([&] { return make(worker, b, out); });
      lk.lock();
      if (err) {
        if (!failed) failed = err;
        changed.notify_all();
        return;
      }
      // The slot is free: its last block was written before b was taken.
      slots[b % kAhead].swap(out);
      ready[b % kAhead] = true;
      if (writing) continue;
      writing = true;
      while (!failed && written < blocks && ready[written % kAhead]) {
        const size_t k = written % kAhead;
        lk.unlock();
        err = guarded([&] { return write(slots[k]); });
        lk.lock();
        ready[k] = false;
        if (err) {
          failed = err;
        } else {
          ++written;
        }
        changed.notify_all();
      }
      writing = false;
    }
  };

  std::thread helper;
  try {
    helper = std::thread(work, 1);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  work(0);
  helper.join();
  return failed;
}

}  // namespace vorn::cmd
