// The console as the operating system offers it: whether a descriptor is a
// terminal, raw mode and its restoration, reading a line without echo, the
// window's size, and plain reads and writes that survive interruptions.
// Nothing outside src/platform touches terminal settings directly.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorn::platform {

// True when the descriptor is an interactive terminal.
bool IsTerminal(int fd);

// Raw mode on a terminal: no echo, no line editing, no signals from keys
// (Ctrl-C arrives as the byte 3), no flow control and no CR to LF mapping.
// The previous settings are put back exactly once: by Restore or, at the
// latest, by the destructor.
class RawMode {
 public:
  RawMode() = default;
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Switches `fd` to raw mode; fails when it is not a terminal or the
  // settings cannot be read or changed (nothing is changed then).
  static Result<RawMode> Enter(int fd);

  // Puts the saved settings back; later calls do nothing. Returns the error
  // of the first restoration, if any.
  Error Restore();
  bool Active() const { return saved_ != nullptr; }

 private:
  struct Saved;
  struct SavedDeleter {
    void operator()(Saved* s) const;
  };
  int fd_ = -1;
  std::unique_ptr<Saved, SavedDeleter> saved_;
};

// Puts the console back as it was before this program changed it (raw
// mode, echo off), from anywhere, a signal handler included. While it is
// changed, SIGQUIT puts it back before it ends the program, and a stop
// (SIGTSTP) puts it back until the program is continued.
void RestoreConsoleNow();

// Reads one line from the terminal `fd` with echo switched off (line editing
// kept), then puts the settings back. `line` receives the text without the
// line end. At the end of input the text read so far is kept and, when it is
// empty, ErrEOF is returned.
Error ReadNoEcho(int fd, std::string& line);

struct Size {
  int cols = 0;
  int rows = 0;
};
// The terminal window's size in columns and rows.
Result<Size> WindowSize(int fd);
// How many columns a line written to `fd` may take: the terminal window's
// width, else the COLUMNS environment variable when it holds a positive
// whole number, else 0 (not known).
int Columns(int fd);

// One read(2) of at most `n` bytes, retried when interrupted by a signal.
// Returns 0 at the end of input.
Result<size_t> Read(int fd, char* buf, size_t n);
// Writes every byte, retrying short and interrupted writes.
Error WriteAll(int fd, std::string_view data);

}  // namespace vorn::platform
