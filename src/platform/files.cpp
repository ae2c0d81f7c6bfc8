/*
 * Reads, replaces, locks and creates files with the guarantees a plain stream lacks. New content
 * goes into a temporary file beside its target, is synced, and then gets the final name by a
 * rename, so a reader finds the old state or the whole new one. One path replaces the target and
 * follows its links; the other refuses a name already taken. Descriptors are closed on the failure
 * paths too, or belong to an object whose destructor closes them. Errno is saved before such
 * cleanup can change it.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

namespace vorn::platform {

namespace {

// What the names of WriteFileAtomic's temporary files add to the target's.
const char* const kTempMark = ".tmp-";

Error sysError(const std::string& what, const std::string& path, int err) {
  return Error::Format("{} {}: {}", what, path, std::strerror(err));
}

// "a" gives ".", "/a" gives "/", and "/x/y" gives "/x".
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename in the directory of `path` durable; best effort.
void syncDirOf(const std::string& path) {
  if (int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// The file that `path` names once its symbolic links are followed (the
// last link's target when that does not exist yet). A loop of links is left
// to the write to report.
std::string finalTarget(const std::string& path) {
  std::string cur = path;
  // The bound ends a loop of links, which would otherwise be followed without end.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    // Some file systems report a link's size as 0, hence the 256 spare bytes. A result that fills
    // the buffer may be cut short and is not used.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return cur;
    target.resize(static_cast<size_t>(n));
    // A relative target counts from the link's own directory: "/etc/app" linking to "conf/app"
    // leads to "/etc/conf/app".
    cur = target.front() == '/' ? target : dirOf(cur) + "/" + target;
  }
  return cur;
}

// Reads the open `fd` to its end, at most `max` bytes, and closes it.
Result<std::string> readAll(int fd, const std::string& path, size_t max) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return sysError("read", path, e);
    }
    if (n == 0) break;
    // The data held is at most `max`, so the subtraction cannot wrap, while a sum could when `max`
    // is SIZE_MAX. With a limit of 100000 and 65536 bytes read, a next piece over 34464 is
    // refused.
    if (static_cast<size_t>(n) > max - data.size()) {
      ::close(fd);
      return Error::Format("{} is larger than {} bytes", path, max);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  return readAll(fd, path, SIZE_MAX);
}

// Fixed values for the outcomes a caller may want to tell apart: RenameNoReplace wraps the first,
// ReadRegularFile the second, and LockFile returns the third as it is.
const Error ErrExists = Error::New("file exists");
const Error ErrNotFound = Error::New("no such file");
const Error ErrLockBusy = Error::New("the lock is held");

Result<std::string> ReadRegularFile(const std::string& path, size_t max) {
  // Without O_NONBLOCK, opening a pipe would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return Error::Wrap(fmt::format("open {}: {}", path, std::strerror(e)), ErrNotFound);
    return sysError("open", path, e);
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the one read even if the name
  // changes hands meanwhile.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return sysError("stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::Format("{} is not a regular file", path);
  }
  // Refuses a large file before any of it is read.
  if (static_cast<unsigned long long>(st.st_size) > max) {
    ::close(fd);
    return Error::Format("{} is larger than {} bytes", path, max);
  }
  return readAll(fd, path, max);  // bounded again: it may grow while read
}

Error MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/x/y" makes "/x", then "/x/y". At the
    // last part `next` is npos and substr takes the whole path.
    size_t next = dir.find('/', pos + 1);
    cur = dir.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    // An existing name passes, whatever it is, and an existing directory keeps its mode. The umask
    // applies to those made here.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", cur, errno);
  }
  // EEXIST may have come from a plain file, so the end result is checked.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return sysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::Format("mkdir {}: not a directory", dir);
  return {};
}

Error WriteFileAtomic(const std::string& linkOrPath, const std::string& data, unsigned mode) {
  // A rename onto a symbolic link would replace the link itself; the file behind it is the one to
  // replace.
  const std::string path = finalTarget(linkOrPath);
  // Beside the target, because a rename works only within one file system.
  std::string tmpl = path + kTempMark + "XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return sysError("create", path + ".tmp", errno);
  const std::string& tmp = tmpl;
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError(what, tmp, err);
  };
  // mkstemp creates the file for its owner alone; fchmod sets the mode asked for, without regard
  // to the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // From here on `fail` no longer fits: it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sysError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::Format("rename {} {}: {}", tmp, path, std::strerror(e));
  }
  // Make the rename itself durable.
  if (int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The lock file itself stays on disk. Removing it could let one process lock the old file while
// another locks a new one of the same name.
FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// Clears what interrupted writes left behind. For "config.json" a match is "config.json.tmp-" with
// six more characters, 22 in all. Failures are passed over silently.
void RemoveStaleTemps(const std::string& linkOrPath, std::chrono::seconds age) {
  const std::string path = finalTarget(linkOrPath);
  const std::string dir = dirOf(path);
  const std::string prefix = path.substr(path.find_last_of('/') + 1) + std::string(kTempMark);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const std::time_t before = std::time(nullptr) - static_cast<std::time_t>(age.count());
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // mkstemp's six letters follow the mark.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A young file may belong to a write still under way, so its last change must be older than
    // `age`. Links, directories and other users' files are left alone.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtime >= before) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Takes an exclusive flock, creating the file when needed. The lock belongs to this open of the
// file, so a second call in the same process has to wait too. `ctx` may be null; then only `limit`
// ends the wait. The lock is tried once before either is looked at, so a limit of 0 means a single
// attempt.
Result<std::shared_ptr<FileLock>> LockFile(const std::string& path, const ContextPtr& ctx,
                                           std::chrono::milliseconds limit) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  // Polled rather than blocking, so that the wait ends with the command.
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    // From here the FileLock owns the descriptor.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_shared<FileLock>(fd);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return sysError("lock", path, e);
    }
    if (ctx && ctx->Done()) {
      ::close(fd);
      return ctx->Err();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      ::close(fd);
      return ErrLockBusy;
    }
    // Cut to the time left, so that the last sleep does not run past the limit.
    auto wait = std::min<std::chrono::steady_clock::duration>(pause, until - now);
    if (ctx) {
      ctx->SleepFor(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    // The pauses grow as 5, 10, 20, 40, 80 and then stay at 100 ms: a short wait ends quickly and
    // a long one costs little.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer does not hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return sysError("open", path, errno);
  std::unique_ptr<InputFile> f(new InputFile());
  f->path_ = path;
  // Once the object holds the descriptor, a failure below closes it through the destructor.
  f->fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  f->regular_ = S_ISREG(st.st_mode);
  // A directory opens without an error and is just marked here; it is a read of it that fails.
  f->directory_ = S_ISDIR(st.st_mode);
  f->size_ = static_cast<long long>(st.st_size);
  // Put back to blocking, since Read below retries an interruption but would report EAGAIN as an
  // error.
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> InputFile::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return sysError("read", path_, errno);
  }
}

// Does not follow links, so a link whose target is gone still exists. IsDir does follow them.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Splits at the last slash: "src/ma" looks in "src/" for names beginning with "ma" and can give
// "src/main.cpp". The directory part is kept as typed. A directory that cannot be opened gives an
// empty list.
std::vector<std::string> PathsStartingWith(const std::string& prefix, size_t limit) {
  const size_t slash = prefix.rfind('/');
  const std::string dirPart = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  const std::string start = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  std::vector<std::string> out;
  DIR* dir = ::opendir(dirPart.empty() ? "." : dirPart.c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Hidden names are offered only when the part after the slash itself begins with a dot.
    if (name[0] == '.' && (start.empty() || start[0] != '.')) continue;
    if (name.compare(0, start.size(), start) != 0) continue;
    std::string path = dirPart + name;
    // With the slash added, the result can serve as the next prefix and lists that directory's
    // content.
    if (IsDir(path)) path += "/";
    out.push_back(std::move(path));
    if (out.size() >= limit) break;
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
    // A file system that cannot refuse to replace in a rename: a hard link
    // does refuse, and the old name is dropped after it.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    // The link's error takes the place of the rename's, so a taken name ends as ErrExists on both
    // ways.
    e = errno;
  }
  if (e == EEXIST) return Error::Wrap(fmt::format("{}: {}", to, std::strerror(EEXIST)), ErrExists);
  return Error::Format("rename {} {}: {}", from, to, std::strerror(e));
}

// Makes a name such as "tool.k3x9a0.part" beside the target. O_EXCL ensures that the file is new,
// and a taken name leads to another try, up to 100. The object owns both the descriptor and the
// file until Commit or Discard.
Result<std::unique_ptr<PartFile>> PartFile::Create(const std::string& target, unsigned mode) {
  std::random_device rd;
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = target + ".";
    for (int i = 0; i < 6; ++i) name.push_back(digits[rd() % 36]);
    name += ".part";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return sysError("create", name, errno);
    }
    std::unique_ptr<PartFile> f(new PartFile());
    f->target_ = target;
    f->path_ = std::move(name);
    f->fd_ = fd;
    return f;
  }
  return Error::Format("create {}: no free name beside it", target);
}

PartFile::~PartFile() {
  Discard();
}

// `done_` says that the temporary name is no longer this object's to remove. It is set after a
// commit as well, so the destructor's call then does nothing, and repeated calls are harmless.
void PartFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!done_) {
    ::unlink(path_.c_str());
    done_ = true;
  }
}

// After a failure part of the data may be in the file, which stays open until it is discarded.
Error PartFile::Write(const char* data, size_t n) {
  if (fd_ < 0) return Error::Format("write {}: the file is closed", path_);
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path_, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Gives the finished file its real name, in the order sync, close, rename, sync of the directory.
// A failure up to the rename removes the temporary file, so a commit cannot be tried again. An
// existing target is left untouched and reported as ErrExists.
Error PartFile::Commit() {
  if (fd_ < 0) return Error::Format("write {}: the file is closed", path_);
  if (::fsync(fd_) != 0) {
    Error err = sysError("sync", path_, errno);
    Discard();
    return err;
  }
  int rc = ::close(fd_);
  // Cleared before the result is checked, so that Discard does not close the same number again.
  fd_ = -1;
  if (rc != 0) {
    Error err = sysError("close", path_, errno);
    Discard();
    return err;
  }
  if (Error err = RenameNoReplace(path_, target_)) {
    Discard();
    return err;
  }
  done_ = true;
  syncDirOf(target_);
  return {};
}

}  // namespace vorn::platform
