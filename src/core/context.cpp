/*
 * Contexts form a tree in which parents hold weak references, so a child lives only as long as its
 * users keep it. Cancellation is pushed down the tree and stored as an error, while a deadline is
 * copied into each child at creation and checked against the clock when asked. Each context guards
 * its state with its own mutex.
 */
#include "core/context.hpp"

namespace vorn {

ContextPtr Context::Background() {
  return ContextPtr(new Context());
}

ContextPtr Context::WithCancel() {
  ContextPtr child(new Context());
  child->parent_ = weak_from_this();
  child->deadline_ = Deadline();
  addChild(child);
  return child;
}

ContextPtr Context::WithTimeout(Clock::duration d) {
  ContextPtr child = WithCancel();
  auto at = Clock::now() + d;
  std::lock_guard lk(child->mu_);
  // A child can only shorten the limit: with 10 s left on the parent, asking for 30 s keeps the 10
  // s.
  if (!child->deadline_ || at < *child->deadline_) child->deadline_ = at;
  return child;
}

void Context::addChild(const ContextPtr& child) {
  Error parentErr;
  {
    std::lock_guard lk(mu_);
    parentErr = err_;
    if (!parentErr) {
      std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      children_.push_back(child);
    }
  }
  // A cancelled parent has already handed off its child list, so a late child must be cancelled
  // here or it would never hear of it.
  if (parentErr) child->cancelWith(parentErr);
}

void Context::Cancel() {
  cancelWith(ErrCancelled);
}

void Context::cancelWith(const Error& err) {
  std::vector<std::weak_ptr<Context>> children;
  std::vector<std::pair<int, std::function<void()>>> callbacks;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = err;
    // Both lists are moved out so that callbacks run without `mu_`; one that calls Err or
    // RemoveOnDone on this context would otherwise deadlock.
    children.swap(children_);
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& cb : callbacks) cb.second();
  for (auto& w : children) {
    if (auto c = w.lock()) c->cancelWith(err);
  }
}

bool Context::Done() const {
  return !Err().Ok();
}

Error Context::Err() const {
  std::lock_guard lk(mu_);
  if (err_) return err_;
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded;
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(mu_);
  return deadline_;
}

bool Context::SleepFor(Clock::duration d) {
  auto until = Clock::now() + d;
  std::unique_lock lk(mu_);
  // When the deadline comes first, the wait is cut to it and the result is false even without a
  // cancellation.
  bool limited = deadline_ && *deadline_ < until;
  auto end = limited ? *deadline_ : until;
  cv_.wait_until(lk, end, [&] { return static_cast<bool>(err_); });
  if (err_) return false;
  return !limited;
}

int Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!err_) {
      int h = nextHandle_++;
      callbacks_.emplace_back(h, std::move(fn));
      return h;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(int handle) {
  std::lock_guard lk(mu_);
  std::erase_if(callbacks_, [&](const auto& p) { return p.first == handle; });
}

Context::~Context() = default;

}  // namespace vorn
