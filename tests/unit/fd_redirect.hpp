// Test helpers that point a standard descriptor somewhere else for a while:
// a temporary file to capture what is written, or a pipe to feed input.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

namespace vorn::testing {

// Points `fd` at `target` until destroyed (or Restore is called).
class FdSwap {
 public:
  FdSwap(int fd, int target) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    ::dup2(target, fd);
  }
  ~FdSwap() { Restore(); }
  FdSwap(const FdSwap&) = delete;
  FdSwap& operator=(const FdSwap&) = delete;
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  int saved_ = -1;
};

// Captures everything written to `fd` (1 or 2) into an unlinked temporary file.
class Capture {
 public:
  explicit Capture(int fd) : file_(makeTemp()), swap_(fd, file_) {}
  ~Capture() { ::close(file_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Stops capturing and returns what was written.
  std::string Take() {
    swap_.Restore();
    std::string all;
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

 private:
  static int makeTemp() {
    char path[] = "/tmp/vorn-unit-XXXXXX";
    int fd = ::mkstemp(path);
    ::unlink(path);
    return fd;
  }
  int file_;
  FdSwap swap_;
};

// Standard input read from a pipe that already holds `data` and is closed.
class FeedStdin {
 public:
  explicit FeedStdin(std::string_view data) : swap_(0, makePipe(data)) { ::close(readEnd_); }

 private:
  int makePipe(std::string_view data) {
    int p[2];
    if (::pipe(p) != 0) std::abort();
    if (::write(p[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::close(p[1]);
    readEnd_ = p[0];
    return p[0];
  }
  int readEnd_ = -1;
  FdSwap swap_;
};

// A pseudo terminal pair: the test plays the user at `master`.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  struct termios Mode() const {
    struct termios t {};
    ::tcgetattr(slave, &t);
    return t;
  }

  // Types `keys` once the terminal's mode satisfies `ready` (the program has
  // switched it), so that the line discipline never sees them in the old mode.
  std::thread TypeWhen(std::function<bool(const struct termios&)> ready, std::string keys) {
    return std::thread([this, ready = std::move(ready), keys = std::move(keys)] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!ready(Mode()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (::write(master, keys.data(), keys.size()) < 0) std::abort();
    });
  }
};

inline bool SameMode(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

}  // namespace vorn::testing
