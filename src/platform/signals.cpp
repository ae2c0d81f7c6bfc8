#include "platform/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/console.hpp"

namespace vorn::platform {

namespace {
std::atomic<int> gWakeFd{-1};
volatile sig_atomic_t gTermination = 0;

// The signals a command ends on: the interrupt key, and a request to end
// (SIGTERM) or a hang-up (SIGHUP), which are taken the same way so that
// what the command holds (temporary files, the console, children) is let
// go of on the way out.
constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int sig) {
  int saved = errno;
  if (sig != SIGINT) gTermination = sig;
  int fd = gWakeFd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}
}  // namespace

// What the watcher replaced: the handler and the watcher woken before it.
struct InterruptWatcher::Previous {
  struct sigaction actions[std::size(kWatched)]{};
  int wakeFd = -1;
};

InterruptWatcher::InterruptWatcher(std::function<void()> onInterrupt) : onInterrupt_(std::move(onInterrupt)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  prev_ = std::make_unique<Previous>();
  prev_->wakeFd = gWakeFd.exchange(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kWatched); ++i) ::sigaction(kWatched[i], &sa, &prev_->actions[i]);
  // Signals are for the main thread: the watcher starts with all of them
  // blocked, so that no handler (the line editor's, say) runs here while the
  // main thread tears down what it uses.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this] {
    char b;
    for (;;) {
      ssize_t n = ::read(pipe_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // closed or asked to stop
      onInterrupt_();
    }
  });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

InterruptWatcher::~InterruptWatcher() {
  if (pipe_[1] < 0) return;
  for (size_t i = 0; i < std::size(kWatched); ++i) ::sigaction(kWatched[i], &prev_->actions[i], nullptr);
  gWakeFd.store(prev_->wakeFd);
  char stop = 0;
  [[maybe_unused]] ssize_t n = ::write(pipe_[1], &stop, 1);
  if (thread_.joinable()) thread_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

namespace {

// A pipe that lives as long as anyone who may still write to it.
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  ~WakePipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

Error WaitReadable(int fd, const ContextPtr& ctx) {
  // A descriptor that is none is left to the read to report.
  if (!ctx || fd < 0) return {};
  auto wake = std::make_shared<WakePipe>();
  if (wake->fds[0] < 0) return {};  // a plain read then
  int handle = ctx->OnDone([wake] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake->fds[1], &b, 1);
  });
  struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake->fds[0], POLLIN, 0}};
  for (;;) {
    int timeout = -1;
    if (auto deadline = ctx->Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
    }
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n != 0 || ctx->Done()) break;
  }
  ctx->RemoveOnDone(handle);
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) return {};
  return ctx->Err();
}

void RaiseInterrupt() {
  ::kill(::getpid(), SIGINT);
}

int TerminationSignal() {
  return gTermination;
}

void ExitAfterTermination() {
  RestoreConsoleNow();
  const int sig = gTermination ? gTermination : SIGINT;
  std::_Exit(128 + sig);
}

void PrepareProcess() {
  // A write past a file-size limit fails with EFBIG and is reported, instead
  // of ending the program with its temporary files left behind.
  ::signal(SIGXFSZ, SIG_IGN);
  // Passwords, passphrases and tokens pass through memory: no core dump of
  // it is written and no other program of the user may read it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace vorn::platform
