/*
 * Switches a terminal to raw or echo-free mode and puts it back, and does the plain descriptor
 * reads and writes around that. Both mode changes save the old settings, apply new ones and then
 * register them in one shared record; undoing a change must be matched by one release of that
 * record. The first registration installs the quit and stop handlers, and the last release gives
 * the signals back. The handlers work from the record alone, since they can reach no object of the
 * interrupted code.
 */
#include "platform/console.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/text.hpp"

namespace vorn::platform {

namespace {

// Lowers the first letter of the system's text so that it reads on after the colon: "read:
// input/output error".
Error sysError(std::string_view what, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New(std::string(what) + ": " + text);
}

// The console as it was before this program changed it, kept where a signal
// handler can put it back: the outermost change holds it, and `now` is the
// mode this program set last, put back after a stop (SIGTSTP, SIGCONT).
struct Changed {
  std::atomic<int> fd{-1};
  std::atomic<int> depth{0};
  struct termios before {};
  struct termios now {};
  struct sigaction prevQuit {
  }, prevStop{};
};
Changed gChanged;

void applyMode(int fd, const struct termios& mode) {
  while (::tcsetattr(fd, TCSANOW, &mode) != 0 && errno == EINTR) {
  }
}

void onQuit(int sig) {
  // A handler may run between a failed call and the check of its errno, so the value is put back
  // at the end.
  int saved = errno;
  RestoreConsoleNow();
  // Then the signal's own way: ended, with a core dump where one is made.
  ::signal(sig, SIG_DFL);
  ::kill(::getpid(), sig);
  errno = saved;
}

void onStop(int) {
  int saved = errno;
  RestoreConsoleNow();
  struct sigaction own {
  }, dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGTSTP, &dfl, &own);
  // SIGTSTP is blocked while its own handler runs. Without unblocking it, the signal sent below
  // would stay pending and the program would not stop here, with the console restored.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  ::kill(::getpid(), SIGTSTP);  // stops here until SIGCONT
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  ::sigaction(SIGTSTP, &own, nullptr);
  // Back from the stop, the console is in its old mode and has to be switched again, unless the
  // change has been released.
  int fd = gChanged.fd.load();
  if (fd >= 0) applyMode(fd, gChanged.now);
  errno = saved;
}

// Notes that this program set `mode` on the console `fd`, which was
// `before`; the outermost change is the one put back by a signal.
void noteChange(int fd, const struct termios& before, const struct termios& mode) {
  // The descriptor is stored after both modes and before the handlers go in, so a handler that
  // sees it finds the modes filled in. A nested change, with the depth going from 1 to 2, must not
  // touch `before`, which would then hold this program's own mode.
  if (gChanged.depth.fetch_add(1) == 0) {
    gChanged.before = before;
    gChanged.now = mode;
    gChanged.fd.store(fd);
    struct sigaction sa {};
    sa.sa_handler = onQuit;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGQUIT, &sa, &gChanged.prevQuit);
    sa.sa_handler = onStop;
    // A read interrupted by the stop goes on after SIGCONT instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &sa, &gChanged.prevStop);
  } else {
    gChanged.now = mode;
  }
}

// Notes that a change was undone; after the outermost one the signals are
// left as they were.
void noteRestored() {
  if (gChanged.depth.fetch_sub(1) != 1) return;
  // Cleared before the handlers go, so that a signal arriving in between leaves the console alone.
  gChanged.fd.store(-1);
  ::sigaction(SIGQUIT, &gChanged.prevQuit, nullptr);
  ::sigaction(SIGTSTP, &gChanged.prevStop, nullptr);
}

}  // namespace

// Uses an atomic load and tcsetattr, both usable in a signal handler. The record stays as it is,
// so the regular restoration still follows.
void RestoreConsoleNow() {
  int fd = gChanged.fd.load();
  if (fd >= 0) applyMode(fd, gChanged.before);
}

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

struct RawMode::Saved {
  struct termios mode;
};

void RawMode::SavedDeleter::operator()(Saved* s) const {
  delete s;
}

// Moving the pointer empties the source, whose destructor then has nothing to restore.
RawMode::RawMode(RawMode&& other) noexcept : fd_(other.fd_), saved_(std::move(other.saved_)) {
  other.fd_ = -1;
}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    // The terminal held so far is put back first; its saved settings would be lost by the move.
    Restore();
    fd_ = other.fd_;
    saved_ = std::move(other.saved_);
    other.fd_ = -1;
  }
  return *this;
}

RawMode::~RawMode() {
  Restore();
}

Result<RawMode> RawMode::Enter(int fd) {
  auto saved = std::unique_ptr<Saved, SavedDeleter>(new Saved{});
  if (::tcgetattr(fd, &saved->mode) != 0) return sysError("reading the console mode", errno);

  struct termios raw = saved->mode;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // Without output processing a line feed no longer returns the cursor to the first column, so
  // text written in raw mode needs its own "\r\n".
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // A read waits for at least one byte, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  int rc;
  do {
    rc = ::tcsetattr(fd, TCSANOW, &raw);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::tcsetattr(fd, TCSANOW, &saved->mode);  // in case part of it took
    return sysError("switching the console to raw mode", err);
  }
  // Registered only after success, because Restore releases the record just for an object that
  // holds saved settings.
  noteChange(fd, saved->mode, raw);
  RawMode m;
  m.fd_ = fd;
  m.saved_ = std::move(saved);
  return m;
}

Error RawMode::Restore() {
  if (!saved_) return {};
  // Emptied before the attempt, so a failed restoration is not repeated either.
  auto saved = std::move(saved_);
  int fd = fd_;
  fd_ = -1;
  int rc;
  do {
    rc = ::tcsetattr(fd, TCSANOW, &saved->mode);
  } while (rc != 0 && errno == EINTR);
  // Taken before noteRestored, whose own system calls may change errno.
  int err = errno;
  noteRestored();
  if (rc != 0) return sysError("restoring the console mode", err);
  return {};
}

Error ReadNoEcho(int fd, std::string& line) {
  line.clear();
  struct termios before;
  if (::tcgetattr(fd, &before) != 0) return sysError("reading the console mode", errno);
  struct termios quiet = before;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return sysError("switching the console echo off", errno);
  noteChange(fd, before, quiet);

  Error err;
  for (;;) {
    char c;
    // One byte at a time, so that input after the line feed stays for the next reader.
    auto n = Read(fd, &c, 1);
    if (!n.Ok()) {
      // Leaves the loop rather than the function, since the settings must still be put back.
      err = n.Err();
      break;
    }
    if (*n == 0) {
      if (line.empty()) err = ErrEOF;
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line.push_back(c);
  }
  applyMode(fd, before);
  noteRestored();
  return err;
}

Result<Size> WindowSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return sysError("reading the window size", errno);
  return Size{ws.ws_col, ws.ws_row};
}

int Columns(int fd) {
  // A width of 0 means the terminal does not know it, and COLUMNS is asked next.
  if (auto size = WindowSize(fd); size.Ok() && size->cols > 0) return size->cols;
  if (const char* env = std::getenv("COLUMNS")) {
    if (auto n = ParseInt(env); n && *n > 0 && *n <= 100000) return static_cast<int>(*n);
  }
  return 0;
}

Result<size_t> Read(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    // The descriptor may be non-blocking. The poll's result is not looked at: the next read tells
    // what happened.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      ::poll(&p, 1, -1);
      continue;
    }
    return sysError("read", errno);
  }
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd p {
          fd, POLLOUT, 0
        };
        ::poll(&p, 1, -1);
        continue;
      }
      return sysError("write", errno);
    }
    // After a short write just the rest is offered again: 3 of 10 bytes taken leaves 7.
    data.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

}  // namespace vorn::platform
