/*
 * Turns events into bytes on a pipe, so that a poll or a blocked read wakes up for them. Waker's
 * pipe is polled by ReadUnlessWoken next to the input. TerminationWatcher's pipe is written by the
 * signal handler onTerm and read by a thread that runs the callback, outside the limits set on
 * signal handlers.
 */
#include "platform/wakeup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vorn::platform {

Waker::Waker() {
  // Non-blocking, so Wake returns at once even when the pipe is full.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

Waker::~Waker() {
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

void Waker::Wake() {
  if (pipe_[1] < 0) return;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(pipe_[1], &b, 1);
}

Result<size_t> ReadUnlessWoken(int fd, char* buf, size_t n, const Waker& w, bool& woken) {
  woken = false;
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {w.fd(), POLLIN, 0}};
    int got = ::poll(p, w.fd() >= 0 ? 2 : 1, -1);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    // Looked at before the input, so a wake-up wins when both are ready. The byte is left in the
    // pipe, so later calls with this waker return woken too.
    if (w.fd() >= 0 && (p[1].revents & POLLIN)) {
      woken = true;
      return size_t{0};
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(fd, buf, n);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Error::New(std::strerror(errno));
      }
      return static_cast<size_t>(r);
    }
    if (p[0].revents & POLLNVAL) return Error::New("the input is closed");
  }
}

namespace {
std::atomic<int> gTermFd{-1};
struct sigaction gPrevTerm {
}, gPrevHup{};

void onTerm(int) {
  int saved = errno;
  int fd = gTermFd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}
}  // namespace

TerminationWatcher::TerminationWatcher(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  // Set before the handlers go in, so that the first signal already finds the pipe.
  gTermFd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, &gPrevTerm);
  ::sigaction(SIGHUP, &sa, &gPrevHup);
  thread_ = std::thread([this] {
    char b;
    for (;;) {
      ssize_t n = ::read(pipe_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;
      onSignal_();
    }
  });
}

TerminationWatcher::~TerminationWatcher() {
  if (pipe_[1] < 0) return;
  ::sigaction(SIGTERM, &gPrevTerm, nullptr);
  ::sigaction(SIGHUP, &gPrevHup, nullptr);
  gTermFd.store(-1);
  // A zero byte tells the thread to return; signals send 1. The pipe is closed after the join, as
  // the thread reads from it.
  char stop = 0;
  [[maybe_unused]] ssize_t n = ::write(pipe_[1], &stop, 1);
  if (thread_.joinable()) thread_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace vorn::platform
