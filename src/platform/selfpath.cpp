/*
 * Finds the running program's own file and swaps a new build in for it. CreateBeside hands out an
 * open descriptor, FinishFile fills and closes it, and replaceExecutable renames the finished file
 * over the target. The new file must be in the target's file system, since rename cannot cross
 * from one to another. System errors are built by sysError, which keeps the error number in a
 * SystemError, and IsPermission and IsNotExist look for it there.
 */
#include "platform/selfpath.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

namespace vorn::platform {

namespace {

Error sysError(const std::string& what, int code) {
  auto detail = std::make_shared<SystemError>();
  detail->code = code;
  return Error::WithDetail(what + ": " + std::strerror(code), std::move(detail));
}

// Cuts at the last slash: "/opt/vorn" gives "/opt", "/vorn" gives "/" and a bare "vorn" gives ".".
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A write may take less than it was given, so what it took is cut from the front and the rest is
// tried again.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes a rename in `dir` durable.
void syncDir(const std::string& dir) {
  // Failures are ignored here: the rename has already happened and cannot be reported as failed.
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A copy of `from` at `to` (which must not exist), with the same mode,
// flushed to disk; nothing is left at `to` on failure.
Error copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open " + from, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return sysError("stat " + from, e);
  }
  // O_EXCL makes an existing file an error, so the unlink after a later failure removes a file
  // that this call created.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return sysError("create " + to, e);
  }
  Error err;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysError("read " + from, errno);
      break;
    }
    if (n == 0) break;
    if ((err = writeAll(out, std::string_view(buf, static_cast<size_t>(n))))) break;
  }
  if (!err && ::fsync(out) != 0) err = sysError("sync " + to, errno);
  ::close(in);
  // close can report a write error that came late, but an earlier error is kept.
  if (::close(out) != 0 && !err) err = sysError("close " + to, errno);
  if (err) ::unlink(to.c_str());
  return err;
}

constexpr int kHeldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t gHeldCaught[std::size(kHeldSignals)];

void onHeldSignal(int sig) {
  for (size_t i = 0; i < std::size(kHeldSignals); ++i)
    if (kHeldSignals[i] == sig) gHeldCaught[i] = 1;
}

}  // namespace

struct HeldInterrupts::Saved {
  struct sigaction actions[std::size(kHeldSignals)]{};
};

HeldInterrupts::HeldInterrupts() : saved_(std::make_unique<Saved>()) {
  for (size_t i = 0; i < std::size(kHeldSignals); ++i) {
    // Cleared before the handler goes in, or a signal arriving in between would be forgotten.
    gHeldCaught[i] = 0;
    struct sigaction sa {};
    sa.sa_handler = onHeldSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(kHeldSignals[i], &sa, &saved_->actions[i]);
  }
}

HeldInterrupts::~HeldInterrupts() {
  // The old handlers all go back before anything is raised, so that a handler run by a raise finds
  // the others in place. A signal that came several times is raised once.
  for (size_t i = 0; i < std::size(kHeldSignals); ++i) ::sigaction(kHeldSignals[i], &saved_->actions[i], nullptr);
  for (size_t i = 0; i < std::size(kHeldSignals); ++i)
    if (gHeldCaught[i]) ::raise(kHeldSignals[i]);
}

bool IsPermission(const Error& err) {
  const auto* s = err.As<SystemError>();
  return s && (s->code == EACCES || s->code == EPERM);
}

bool IsNotExist(const Error& err) {
  const auto* s = err.As<SystemError>();
  return s && s->code == ENOENT;
}

Result<std::string> SelfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return sysError("cannot find this program's own file", n < 0 ? errno : ENOENT);
  buf[n] = '\0';
  if (char* real = ::realpath(buf, nullptr)) {
    std::string s(real);
    ::free(real);
    return s;
  }
  return std::string(buf, static_cast<size_t>(n));
}

Result<NewFile> CreateBeside(const std::string& path, const std::string& prefix) {
  std::string name = dirOf(path) + "/" + prefix + "XXXXXX";
  // mkostemp writes the random part over the X's in name itself, so name is then the real path.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return sysError("create " + dirOf(path) + "/" + prefix + "*", errno);
  return NewFile{name, fd};
}

Error FinishFile(NewFile& f, std::string_view data, unsigned mode) {
  Error err = writeAll(f.fd, data);
  if (err) err = Error::Wrapf(err, "{}: ", f.path);
  if (!err && ::fchmod(f.fd, mode) != 0) err = sysError("chmod " + f.path, errno);
  if (!err && ::fsync(f.fd) != 0) err = sysError("sync " + f.path, errno);
  if (::close(f.fd) != 0 && !err) err = sysError("close " + f.path, errno);
  // The descriptor is given up even when close fails, so the caller must not close it again.
  f.fd = -1;
  if (err) ::unlink(f.path.c_str());
  return err;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return sysError("remove " + path, errno);
  return {};
}

// Systems that cannot replace a running program's file (Windows) rename the
// target to .old first and the new file after it, renaming .old back when
// the second step fails; here the target is never without a program.
Error replaceExecutable(const std::string& target, const std::string& newPath) {
  const std::string old = target + ".old";
  ::unlink(old.c_str());
  HeldInterrupts held;
  // A hard link keeps the old program under a second name without touching the target; the rename
  // below then moves just the target's name to the new file.
  if (::link(target.c_str(), old.c_str()) != 0) {
    if (Error e = copyFile(target, old)) return Error::Wrapf(e, "keeping {}: ", old);
  }
  if (::rename(newPath.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(old.c_str());  // the target is still the original
    return sysError("rename " + newPath + " " + target, e);
  }
  syncDir(dirOf(target));
  return {};
}

}  // namespace vorn::platform
