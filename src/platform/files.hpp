// Layer platform (src/platform/): the small layer over the operating system,
// where every difference between systems lives. It uses core only.
//
// Files: reading, writing in place safely, streaming in and out, directories
// and locks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::platform {

// The whole file; an error when it is missing or unreadable.
Result<std::string> ReadFile(const std::string& path);
// The error of reading a file that does not exist has this as its cause.
extern const Error ErrNotFound;
// A regular file of at most `max` bytes, whole. Anything else (a directory, a
// pipe, a device, a larger file) is an error, found without blocking and
// without reading more than `max` bytes. A symbolic link is followed.
Result<std::string> ReadRegularFile(const std::string& path, size_t max);
// Creates the directory and its missing parents with `mode`.
Error MakeDirs(const std::string& dir, unsigned mode);
// Writes `data` to a temporary file of this writer beside `path` (mode
// `mode`), flushes it to disk and renames it over `path`. When `path` is a
// symbolic link, its target is written (the temporary file beside the
// target), so the link stays.
Error WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode);
// Removes the temporary files that WriteFileAtomic left beside `path` (or
// its link's target) when a writer was killed, once older than `age`.
void RemoveStaleTemps(const std::string& path, std::chrono::seconds age);

// A file open for reading, and what it was when it was opened. Closed when
// destroyed.
class InputFile {
 public:
  // Opens `path` without waiting for a writer (a FIFO) or a device.
  static Result<std::unique_ptr<InputFile>> Open(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool Regular() const { return regular_; }
  bool Directory() const { return directory_; }
  // The size in bytes when it was opened.
  long long Size() const { return size_; }
  // Reads up to `n` bytes; 0 at the end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  InputFile() = default;
  std::string path_;
  int fd_ = -1;
  bool regular_ = false;
  bool directory_ = false;
  long long size_ = 0;
};

// True when something has this name, a link to nothing included.
bool Exists(const std::string& path);
// True when the path names a directory (through links).
bool IsDir(const std::string& path);
// The paths that begin with `prefix` (a directory part, then the start of a
// name), sorted; a directory's ends in "/". Names that begin with "." only
// when the start typed does. At most `limit` of them.
std::vector<std::string> PathsStartingWith(const std::string& prefix, size_t limit = 1000);

// The error of a name that is already taken.
extern const Error ErrExists;

// A new file that is written under a name of its own beside `target` and
// takes the target's name only once it is whole. Until then nothing ever
// appears under the target's name; a file that is not committed is removed
// when destroyed.
class PartFile {
 public:
  // Creates "<target>.<random>.part" exclusively with `mode` (less the umask).
  static Result<std::unique_ptr<PartFile>> Create(const std::string& target, unsigned mode);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Writes every byte.
  Error Write(const char* data, size_t n);
  // Flushes the file to disk, closes it and gives it the target's name
  // without replacing anything there: ErrExists (wrapped) when the name was
  // taken meanwhile, and the file is removed.
  Error Commit();
  // Removes the file now (as destroying it would).
  void Discard();
  const std::string& Path() const { return path_; }

 private:
  PartFile() = default;
  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool done_ = false;
};

// Gives `from` the name `to` unless `to` is taken (ErrExists, wrapped). Never
// replaces what is there.
Error RenameNoReplace(const std::string& from, const std::string& to);

// An exclusive lock held until destroyed.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};
// Takes an exclusive lock on `path` (created 0600 when missing), waiting for
// it while `ctx` lasts (no context: never cancelled) and at most `limit`.
// Giving up after `limit` is ErrLockBusy; a cancelled wait is the context's
// error.
extern const Error ErrLockBusy;
Result<std::shared_ptr<FileLock>> LockFile(const std::string& path, const ContextPtr& ctx,
                                           std::chrono::milliseconds limit);

}  // namespace vorn::platform
