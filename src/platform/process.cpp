#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vorn::platform {

namespace {

using namespace std::chrono_literals;

// How long a child asked to end (SIGTERM, so that ssh puts the terminal back)
// has before it is killed.
constexpr auto kGrace = 2s;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

// One write to a pipe whose reader may be gone: EPIPE comes back as an
// error instead of a SIGPIPE that would end this program.
ssize_t writeNoSignal(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, p, n);
  int err = errno;
  if (w < 0 && err == EPIPE && !wasPending) {
    // Take the signal this write raised while it is still blocked.
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

Error exitError(const std::string& program, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::Format("{}: exit status {}", program, WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Error::Format("{}: signal: {}", program, strsignal(WTERMSIG(status)));
  return Error::Format("{}: ended abnormally", program);
}

// How long members of a group that this program may not signal (a program
// run through sudo) are waited for once the rest is gone.
constexpr auto kStragglers = 15s;

// True while the process group `pgid` has any member.
bool groupAlive(pid_t pgid) {
  return ::kill(-pgid, 0) == 0 || errno == EPERM;
}

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The processes descended from `root` (not itself), from /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  if (DIR* d = ::opendir("/proc")) {
    while (struct dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      FILE* f = std::fopen(path, "re");
      if (!f) continue;
      char buf[512];
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      buf[n] = '\0';
      // "pid (name) state ppid ...": the name may hold anything, up to the last ")".
      const char* close = std::strrchr(buf, ')');
      long ppid = 0;
      if (close && std::sscanf(close + 1, " %*c %ld", &ppid) == 1) {
        parents.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
      }
    }
    ::closedir(d);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    pid_t p = next.back();
    next.pop_back();
    for (const auto& [pid, parent] : parents) {
      if (parent == p && std::find(found.begin(), found.end(), pid) == found.end()) {
        found.push_back(pid);
        next.push_back(pid);
      }
    }
  }
  return found;
}

// True when this program is in the foreground of a controlling terminal:
// its children then stay in its process group, where they may read the
// terminal (ssh asking for a password) and get its keys' signals as before.
bool foregroundOfATerminal() {
  int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool fg = ::tcgetpgrp(fd) == ::getpgrp();
  ::close(fd);
  return fg;
}

// Ends the child and everything it started - its process group when it has
// one of its own, else the processes descended from it: asked first, killed
// after the grace time. The child is always reaped, and the rest waited for
// until it is gone.
int stopAndReap(pid_t pid, bool group) {
  int status = 0;
  const std::vector<pid_t> tree = group ? std::vector<pid_t>{} : descendants(pid);
  auto signal = [&](int sig) {
    ::kill(group ? -pid : pid, sig);
    for (pid_t p : tree) ::kill(p, sig);
  };
  auto othersAlive = [&] {
    if (group) return groupAlive(pid);
    return std::any_of(tree.begin(), tree.end(), alive);
  };
  signal(SIGTERM);
  bool reaped = false;
  auto reap = [&] {
    if (reaped) return;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) reaped = true;
  };
  auto until = std::chrono::steady_clock::now() + kGrace;
  while (std::chrono::steady_clock::now() < until) {
    reap();
    if (reaped && !othersAlive()) return status;
    ::usleep(20000);
  }
  signal(SIGKILL);
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  until = std::chrono::steady_clock::now() + kStragglers;
  while (othersAlive() && std::chrono::steady_clock::now() < until) ::usleep(50000);
  return status;
}

}  // namespace

bool SecretVariable(std::string_view name) {
  if (!name.starts_with("VORN_")) return false;
  for (std::string_view word : {"PASSWORD", "PASSPHRASE", "TOTP", "TOKEN", "SECRET"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!SecretVariable(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
  }
  return env;
}

Error RunProcess(const ContextPtr& ctxIn, const ProcessSpec& spec, std::string* out) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  if (spec.limit.count() > 0) ctx = ctx->WithTimeout(spec.limit);
  if (Error e = ctx->Err()) return e;
  // Without a terminal to share, the child gets a process group of its own.
  const bool group = !foregroundOfATerminal();

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (spec.hasInput && ::pipe2(inPipe, O_CLOEXEC) != 0) {
    return Error::Format("cannot run {}: {}", spec.program, std::strerror(errno));
  }
  Fd inRead(inPipe[0]), inWrite(inPipe[1]);
  if (spec.captureStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    return Error::Format("cannot run {}: {}", spec.program, std::strerror(errno));
  }
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);

  SpawnAttr sa;
  if (spec.hasInput) {
    posix_spawn_file_actions_adddup2(&sa.actions, inRead.fd, 0);
  } else if (!spec.inheritStdin) {
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.captureStdout) posix_spawn_file_actions_adddup2(&sa.actions, outWrite.fd, 1);
  if (spec.captureStdout && spec.stderrToStdout) posix_spawn_file_actions_adddup2(&sa.actions, outWrite.fd, 2);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (group) {
    posix_spawnattr_setpgroup(&sa.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return Error::Format("cannot run {}: {}", spec.program, std::strerror(rc));
  inRead.Close();
  outWrite.Close();

  Error writeErr;
  size_t sent = 0;
  if (inWrite.fd >= 0) {
    ::fcntl(inWrite.fd, F_SETFL, ::fcntl(inWrite.fd, F_GETFL) | O_NONBLOCK);
    if (spec.input.empty()) inWrite.Close();
  }
  char buf[65536];
  while (inWrite.fd >= 0 || outRead.fd >= 0) {
    if (ctx->Done()) {
      inWrite.Close();
      outRead.Close();
      stopAndReap(pid, group);
      return Error::Wrapf(ctx->Err(), "{}: ", spec.program);
    }
    struct pollfd fds[2];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1;
    if (inWrite.fd >= 0) {
      inIdx = static_cast<int>(n);
      fds[n++] = {inWrite.fd, POLLOUT, 0};
    }
    if (outRead.fd >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {outRead.fd, POLLIN, 0};
    }
    int ready = ::poll(fds, n, 100);
    if (ready < 0 && errno != EINTR) {
      int err = errno;
      inWrite.Close();
      outRead.Close();
      stopAndReap(pid, group);
      return Error::Format("{}: {}", spec.program, std::strerror(err));
    }
    if (ready <= 0) continue;
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      size_t chunk = std::min<size_t>(spec.input.size() - sent, 65536);
      ssize_t w = writeNoSignal(inWrite.fd, spec.input.data() + sent, chunk);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        if (spec.inputTaken) spec.inputTaken(static_cast<size_t>(w));
        if (sent == spec.input.size()) inWrite.Close();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        writeErr = Error::Format("{} stopped reading its input after {} of {} bytes ({})", spec.program, sent,
                                 spec.input.size(), std::strerror(errno));
        inWrite.Close();
      }
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      ssize_t r = ::read(outRead.fd, buf, sizeof buf);
      if (r > 0) {
        if (out) out->append(buf, static_cast<size_t>(r));
        if (spec.outputSeen) spec.outputSeen(static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        outRead.Close();
      }
    }
  }

  // Wait for the end, still answering to the context.
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return Error::Format("{}: {}", spec.program, std::strerror(errno));
    if (ctx->Done()) {
      stopAndReap(pid, group);
      return Error::Wrapf(ctx->Err(), "{}: ", spec.program);
    }
    ctx->SleepFor(20ms);
  }
  VORN_TRY(exitError(spec.program, status));
  return writeErr;
}

}  // namespace vorn::platform
