#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace vorn::platform {

namespace {
Error sysError(const std::string& what, const std::string& path, int err) {
  return Error::Format("{} {}: {}", what, path, std::strerror(err));
}

// The directory a path's last element is in.
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename in the directory of `path` durable; best effort.
void syncDir(const std::string& path) {
  if (int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}
}  // namespace

const Error ErrExists = Error::New("file exists");

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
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
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = dir.find('/', pos + 1);
    cur = dir.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", cur, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return sysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::Format("mkdir {}: not a directory", dir);
  return {};
}

Error WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return sysError("create", path + ".tmp", errno);
  const std::string& tmp = tmpl;
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError(what, tmp, err);
  };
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
  if (::fsync(fd) != 0) return fail("sync", errno);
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
  syncDir(path);  // the rename itself made durable
  return {};
}

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer does not hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return sysError("open", path, errno);
  std::unique_ptr<InputFile> f(new InputFile());
  f->path_ = path;
  f->fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  f->regular_ = S_ISREG(st.st_mode);
  f->directory_ = S_ISDIR(st.st_mode);
  f->size_ = static_cast<long long>(st.st_size);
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

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
    e = errno;
  }
  if (e == EEXIST) return Error::Wrap(fmt::format("{}: {}", to, std::strerror(EEXIST)), ErrExists);
  return Error::Format("rename {} {}: {}", from, to, std::strerror(e));
}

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

Error PartFile::Commit() {
  if (fd_ < 0) return Error::Format("write {}: the file is closed", path_);
  if (::fsync(fd_) != 0) {
    Error err = sysError("sync", path_, errno);
    Discard();
    return err;
  }
  int rc = ::close(fd_);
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
  syncDir(target_);
  return {};
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

Result<std::shared_ptr<FileLock>> LockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return sysError("lock", path, e);
  }
  return std::make_shared<FileLock>(fd);
}

}  // namespace vorn::platform
