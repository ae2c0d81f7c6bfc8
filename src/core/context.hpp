// Cancellation and time limits for one command and everything it waits on.
//
// A Context is shared (ContextPtr). Cancelling it cancels every context made
// from it. Requests poll Done(); waits use SleepFor/WaitUntil, which return
// as soon as the context ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.hpp"

namespace vorn {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled by itself.
  static ContextPtr Background();
  // A child that ends when this one does, or when Cancel is called on it.
  ContextPtr WithCancel();
  // A child that also ends after `d`.
  ContextPtr WithTimeout(Clock::duration d);

  // Cancels this context and its children. Safe from any thread (not from a
  // signal handler).
  void Cancel();

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCancelled, ErrDeadlineExceeded, or no error.
  Error Err() const;
  // The deadline, when there is one (the earliest along the chain).
  std::optional<Clock::time_point> Deadline() const;

  // Waits for `d` or until the context ends; true when the full time passed.
  bool SleepFor(Clock::duration d);

  // Calls `fn` once when the context is cancelled (at once if it already
  // is). A deadline passing does not call it: code bound by a deadline reads
  // Deadline() and waits no longer. Returns a handle for RemoveOnDone.
  int OnDone(std::function<void()> fn);
  void RemoveOnDone(int handle);

  ~Context();

 private:
  Context() = default;
  void cancelWith(const Error& err);
  void addChild(const ContextPtr& child);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Error err_;
  std::optional<Clock::time_point> deadline_;
  std::weak_ptr<Context> parent_;
  std::vector<std::weak_ptr<Context>> children_;
  std::vector<std::pair<int, std::function<void()>>> callbacks_;
  int nextHandle_ = 1;
};

}  // namespace vorn
