// Files: reading, writing in place safely, streaming in and out, directories
// and locks.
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
// Takes an exclusive lock on `path` (created 0600 when missing), waiting for it.
Result<std::shared_ptr<FileLock>> LockFile(const std::string& path);

}  // namespace vorn::platform
