// Files: reading, writing in place safely, directories and locks.
#pragma once

#include <chrono>
#include <memory>
#include <string>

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
