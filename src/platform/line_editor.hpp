// A line editor for the interactive session, on libedit: a prompt per line,
// a history file kept private to the user with a line limit, an
// incremental history search (Ctrl-R), Tab completion through a
// callback, and Ctrl-C and end of input reported apart from a line.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorn::platform {

// UTF-8 text as characters (each byte that starts no well-formed character
// reads as U+FFFD) and back.
std::u32string DecodeUtf8(std::string_view text);
std::string EncodeUtf8(std::u32string_view chars);

// What Tab offers: each item is text to insert at the cursor; `length` is how
// many characters before the cursor are the typed part of the word (shown in
// front of each item when several are listed). `noSpace`: a single item is
// inserted without a blank after it.
struct Completions {
  std::vector<std::u32string> items;
  size_t length = 0;
  bool noSpace = false;
};
// Given the whole line and the cursor position, both in characters.
using CompleteCallback = std::function<Completions(const std::u32string& line, size_t cursor)>;

struct LineEditorOptions {
  std::string historyFile;  // empty: no history file
  size_t historyLimit = 500;
  CompleteCallback complete;
};

// How a read ended.
enum class ReadStatus { Line, Interrupted, End };

class LineEditor {
 public:
  // Opens the editor on the process's terminal (standard input and output).
  // The history file is created with mode 0600, an existing one is made 0600
  // and read; one that cannot be is not used (HistoryProblem says why).
  static Result<std::unique_ptr<LineEditor>> Open(LineEditorOptions options);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Reads one line (without its line end) after showing `prompt`. Ctrl-C,
  // or a signal that interrupts the wait, shows "^C" and returns Interrupted; Ctrl-D on an empty line shows
  // "exit" and returns End, as does the end of the input. A line read is
  // added to the history and the history file at once.
  Result<ReadStatus> ReadLine(const std::string& prompt, std::string& line);

  // The history, oldest first.
  const std::vector<std::string>& History() const;
  // Why the history file is not used, or no error.
  Error HistoryProblem() const;

  struct State;

 private:
  explicit LineEditor(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The history search over `entries` (oldest first): the index of the newest
// entry before `before` that contains `needle`, case folded (FoldCase), or
// -1.
long FindInHistory(const std::vector<std::string>& entries, std::string_view needle, long before);

// Keeps the last `limit` lines of the history file text `text` plus `line`.
std::string AppendHistory(std::string_view text, std::string_view line, size_t limit);

}  // namespace vorn::platform
