// The running program's own file: where it is, and putting another build in
// its place without ever leaving that path without a program.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorn::platform {

// The detail of an error the operating system gave: its error number.
struct SystemError : ErrorDetail {
  int code = 0;
};
// True when the error, at any depth, is the system refusing permission.
bool IsPermission(const Error& err);
// True when the error, at any depth, is a missing file.
bool IsNotExist(const Error& err);

// False where a running program may not remove or replace its own file
// (Windows): there the user deletes it, and an update renames it away first.
#ifdef _WIN32
inline constexpr bool kRunningProgramRemovable = false;
#else
inline constexpr bool kRunningProgramRemovable = true;
#endif

// While alive, the signals that would interrupt or end this program (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) are held: one that arrives is noted and raised
// again when this ends, to the handlers that were there before. Not nested.
class HeldInterrupts {
 public:
  HeldInterrupts();
  ~HeldInterrupts();
  HeldInterrupts(const HeldInterrupts&) = delete;
  HeldInterrupts& operator=(const HeldInterrupts&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// The running executable's path with symbolic links resolved (the path as
// started when resolving fails); an error when it cannot be learned at all.
Result<std::string> SelfPath();

// A file made here for writing, named by the system's temporary-file naming.
struct NewFile {
  std::string path;
  int fd = -1;
};
// Creates a file beside `path`, in its directory, named `prefix` followed by
// a random part, readable by its owner only.
Result<NewFile> CreateBeside(const std::string& path, const std::string& prefix);
// Writes `data` into the new file, gives it `mode` (no effect on Windows),
// flushes it to disk and closes it. On any failure the file is removed.
Error FinishFile(NewFile& file, std::string_view data, unsigned mode);
// Removes one file (not a directory); a missing file is an error too.
Error RemoveFile(const std::string& path);

// Puts the file `newPath` in place of `target`, keeping the old program as
// target + ".old" (a hard link, or a copy where linking fails; an earlier
// .old goes first). The new file must already be on disk. It is renamed
// over the target in one step, with interrupts held off meanwhile, so the
// target path always holds either program. On failure the target holds the
// original and `newPath` is left for the caller to remove.
Error replaceExecutable(const std::string& target, const std::string& newPath);

}  // namespace vorn::platform
