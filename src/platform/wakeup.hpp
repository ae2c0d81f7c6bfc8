// Waiting that can be cut short: a read of the keyboard that a wake-up ends,
// and the termination signals (SIGTERM, SIGHUP) delivered to a callback, so
// that a session that has the console in raw mode can still put it back.
#pragma once

#include <functional>
#include <thread>

#include "core/error.hpp"

namespace vorn::platform {

// A one-shot wake-up for ReadUnlessWoken; Wake is safe from any thread.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake();
  int fd() const { return pipe_[0]; }

 private:
  int pipe_[2] = {-1, -1};
};

// One read(2) of `fd` of at most `n` bytes, or nothing once `w` is woken:
// `woken` tells which. Returns 0 bytes at the end of input too.
Result<size_t> ReadUnlessWoken(int fd, char* buf, size_t n, const Waker& w, bool& woken);

// While alive, SIGTERM and SIGHUP call `onSignal` on a background thread
// (never inside the signal handler). One watcher at a time.
class TerminationWatcher {
 public:
  explicit TerminationWatcher(std::function<void()> onSignal);
  ~TerminationWatcher();
  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;

 private:
  std::function<void()> onSignal_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vorn::platform
