#include "platform/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vorn::platform {

namespace {
std::atomic<int> gWakeFd{-1};
struct sigaction gPrevInt {};

void onSignal(int) {
  int saved = errno;
  int fd = gWakeFd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}
}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void()> onInterrupt) : onInterrupt_(std::move(onInterrupt)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  gWakeFd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &gPrevInt);
  thread_ = std::thread([this] {
    char b;
    for (;;) {
      ssize_t n = ::read(pipe_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // closed or asked to stop
      onInterrupt_();
    }
  });
}

InterruptWatcher::~InterruptWatcher() {
  if (pipe_[1] < 0) return;
  ::sigaction(SIGINT, &gPrevInt, nullptr);
  gWakeFd.store(-1);
  char stop = 0;
  [[maybe_unused]] ssize_t n = ::write(pipe_[1], &stop, 1);
  if (thread_.joinable()) thread_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void RaiseInterrupt() {
  ::kill(::getpid(), SIGINT);
}

}  // namespace vorn::platform
