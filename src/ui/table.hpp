// Tables: held whole (Table) or written a piece at a time (TableWriter),
// styled with a bold head and rules at a console, plain and aligned else.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "ui/blocks.hpp"
#include "ui/console.hpp"

namespace vorn::cmd {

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

}  // namespace vorn::cmd
