// Files: reading, writing in place safely, directories and locks.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"

namespace vorn::platform {

// The whole file; an error when it is missing or unreadable.
Result<std::string> ReadFile(const std::string& path);
// Creates the directory and its missing parents with `mode`.
Error MakeDirs(const std::string& dir, unsigned mode);
// Writes `data` to a temporary file of this writer beside `path` (mode
// `mode`), flushes it to disk and renames it over `path`.
Error WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode);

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
// Takes an exclusive lock on `path` (created 0600 when missing), waiting for it.
Result<std::shared_ptr<FileLock>> LockFile(const std::string& path);

}  // namespace vorn::platform
