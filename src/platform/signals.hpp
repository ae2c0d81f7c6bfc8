// Interrupts (Ctrl-C, and the requests to end: SIGTERM, SIGHUP): delivered
// to a callback on a watcher thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::platform {

// While alive, every interrupt signal (SIGINT, SIGTERM, SIGHUP) calls `onInterrupt` on a background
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

// The last request to end (SIGTERM or SIGHUP) that arrived, or 0.
int TerminationSignal();
// Ends the program at once after a request to end that the running command
// did not follow: the console is put back first, and the status is the
// signal's (128 + its number).
[[noreturn]] void ExitAfterTermination();

// Settings for the whole run: a write past the file-size limit fails instead
// of ending the program, and the process cannot be dumped or read by others
// (it holds passwords and tokens).
void PrepareProcess();

}  // namespace vorn::platform
