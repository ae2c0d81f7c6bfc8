// Interrupts (Ctrl-C): delivered to a callback on a watcher thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::platform {

// While alive, every interrupt signal calls `onInterrupt` on a background
// thread (never inside the signal handler). Watchers nest: the newest one
// alive gets the interrupts, and when it ends the one before gets them again.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void()> onInterrupt);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  struct Previous;
  std::function<void()> onInterrupt_;
  int pipe_[2] = {-1, -1};
  std::unique_ptr<Previous> prev_;
  std::thread thread_;
};

// Waits until `fd` has input (or its end) to read, or until `ctx` ends,
// whichever comes first; the context's error in the second case. A null
// context waits for the input alone.
Error WaitReadable(int fd, const ContextPtr& ctx);

// Sends an interrupt signal to this process (for tests).
void RaiseInterrupt();

}  // namespace vorn::platform
