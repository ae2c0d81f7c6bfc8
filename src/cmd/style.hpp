// Terminal output: tables, detail views, JSON, colour and unit formatters.
// Everything here writes to standard output.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vorn::cmd {

bool stdoutIsTTY();
bool stdinIsTTY();
bool stderrIsTTY();

// True when --plain is off, NO_COLOR is unset or empty and stdout is a console.
bool styled();

namespace sgr {
inline constexpr std::string_view bold = "\x1b[1m";
inline constexpr std::string_view dim = "\x1b[2m";
inline constexpr std::string_view red = "\x1b[31m";
inline constexpr std::string_view green = "\x1b[32m";
inline constexpr std::string_view yellow = "\x1b[33m";
inline constexpr std::string_view reset = "\x1b[0m";
}  // namespace sgr

std::string paint(std::string_view seq, std::string_view text);
std::string bold(std::string_view text);
std::string dimmed(std::string_view text);
// The colour of a status word (empty for empty text).
std::string_view statusColour(std::string_view word);
// The word coloured by its status; control characters in it are shown escaped.
std::string statusPaint(std::string_view word);
size_t visibleLen(std::string_view text);
std::string dash(std::string_view text);
std::string orElse(std::string_view text, std::string_view fallback);
// Text from outside that may run over several lines: each line shown as
// Visible shows it, the line breaks kept.
std::string visibleLines(std::string_view text);
// The text without white space (Unicode spaces included) at either end.
std::string_view trimSpace(std::string_view text);

// Where a piece of output goes.
using OutSink = std::function<Error(std::string_view)>;

// Tables and detail views show text from outside: every cell, label and value
// is shown with its control characters escaped (Visible), and measured as
// shown. Colour is theirs to add, after that, never the caller's.
class Table {
 public:
  explicit Table(std::vector<std::string> heads);
  void Row(std::vector<std::string> cells);
  // The cells of the column are status words, coloured as statusPaint colours
  // them in the styled layout ("-" for no status stays uncoloured).
  void PaintStatus(size_t column);
  size_t Size() const { return rows_.size(); }
  // Writes the table to stdout, styled or plain as styled() says.
  Error Flush() const;
  // The text of either layout (for tests and for Flush).
  std::string Render(bool styledLayout) const;

 private:
  std::vector<std::string> heads_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<bool> status_;
};
inline Table NewTable(std::vector<std::string> heads) {
  return Table(std::move(heads));
}

// A table written a piece at a time, for listings too long to hold twice:
// every row is measured first, then the rows are written in order. Cells are
// given as shown (ShowCell); the text is what Table gives for the same rows.
// Pieces go to `sink` as they fill (standard output when none is given).
// Lists and tables of this many records or more are laid out by two threads.
constexpr size_t kTwoThreadsFrom = 2048;

class TableWriter {
 public:
  using Sink = OutSink;
  TableWriter(std::vector<std::string> heads, bool styledLayout, Sink sink = {});
  void PaintStatus(size_t column);
  void Measure(const std::vector<std::string_view>& cells);
  Error Begin();
  Error Row(const std::vector<std::string_view>& cells);
  // Rows 0 to count-1, cellsOf(n, cells) giving row n's. Tables of
  // kTwoThreadsFrom rows or more are made by two threads, so cellsOf may be
  // called from both at once.
  Error Rows(size_t count, const std::function<void(size_t, std::vector<std::string_view>&)>& cellsOf);
  Error End();

 private:
  void line(std::string& out, const std::vector<std::string_view>& cells, bool painted) const;

  std::vector<std::string> heads_;
  bool styled_;
  Sink sink_;
  std::vector<size_t> widths_;
  std::vector<bool> status_;
  std::string buf_;
};
// Text as a table cell shows it (control characters escaped, tabs as
// blanks): the text itself when it needs no change, else `scratch` made so.
std::string_view ShowCell(std::string_view text, std::string& scratch);

class Details {
 public:
  // Adds the pair only when the value has something besides white space.
  void Row(std::string label, std::string value);
  // A pair whose value is a status word, coloured as statusPaint colours it
  // in the styled layout, followed by `rest`.
  void Status(std::string label, std::string_view word, std::string_view rest = {});
  // A pair whose value is `lead` in the style `seq` (one of sgr) when styled,
  // followed by `rest`.
  void Painted(std::string label, std::string_view seq, std::string_view lead, std::string_view rest = {});
  Error Flush() const;
  std::string Render(bool styledLayout) const;

 private:
  struct Pair {
    std::string label;
    std::string value;
    std::string_view seq;  // the style of the value's first `lead` bytes
    size_t lead = 0;
  };
  std::vector<Pair> rows_;
};

// Indented JSON (two spaces, sorted keys, <>& escaped) and a newline.
Error printJSON(const nlohmann::json& value);
std::string jsonText(const nlohmann::json& value);
// Records given by their JSON text as a list reading checked it ("null"
// reads as an empty record), `text(n)` the n-th of `count` or a text that
// begins with it, printed as printJSON prints a list of the same records.
// Lists of kTwoThreadsFrom records or more are laid out by two threads.
Error printJSONTexts(size_t count, const std::function<std::string_view(size_t)>& text, const OutSink& sink = {});
// An engine answer for -o json: re-indented when it is JSON, else as it is.
Error printRawJSON(std::string_view body);

std::string humanBytes(std::string_view v);
std::string humanKB(std::string_view v);
std::string when(std::string_view v);
std::string span(std::string_view v);
std::string mb(std::string_view v);
std::string yesNo(std::string_view v);
std::string ofTotal(std::string_view used, std::string_view total);

// Writes text to stdout / stderr, unbuffered with respect to each other.
void out(std::string_view text);
void errOut(std::string_view text);

}  // namespace vorn::cmd
