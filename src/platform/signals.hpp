// Interrupts (Ctrl-C): delivered to a callback on a watcher thread.
#pragma once

#include <functional>
#include <thread>

namespace vorn::platform {

// While alive, every interrupt signal calls `onInterrupt` on a background
// thread (never inside the signal handler). One watcher at a time.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void()> onInterrupt);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  std::function<void()> onInterrupt_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

// Sends an interrupt signal to this process (for tests).
void RaiseInterrupt();

}  // namespace vorn::platform
