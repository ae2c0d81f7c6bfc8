// Tables: held whole (Table) or written a piece at a time (TableWriter),
// styled with a bold head and rules at a console, plain and aligned else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "ui/blocks.hpp"
#include "ui/console.hpp"

namespace vorn::cmd {

// How a table meets the terminal it is written to.
struct TableFit {
  bool heads = true;   // the head line (and, styled, its rule) is written
  bool cells = false;  // widths are counted in terminal cells (CellCount), not characters
  // Lines are fitted to this many cells (0: no limit): ids are shortened to
  // their shortest unique prefix, then the widest text columns are cut.
  size_t columns = 0;
};
// The fit of a table on this run's standard output: at a terminal (and not
// --plain) widths in cells, fitted to its width unless --wide; no head line
// with --no-headers. Anywhere else the text of every table is unchanged.
TableFit tableFit();

// The pieces of fitting a table to a width, on their own.
struct FitColumn {
  size_t width = 0;       // the widest cell (or head)
  size_t floor = 0;       // never cut below this
  bool cuttable = false;  // a text column (not the first, a status or an id)
};
// Each column's width once the line (widths plus two blanks between
// columns) is cut to at most `columns`: one cell at a time from the widest
// cuttable column (the rightmost of equals), none below its floor. The line
// may stay wider when nothing more can be cut.
std::vector<size_t> fitWidths(const std::vector<FitColumn>& cols, size_t columns);
// For each id, the length in characters of its shortest prefix that no other
// id shares (ASCII case ignored), at least `atLeast` and at most the id.
std::vector<size_t> uniquePrefixes(const std::vector<std::string_view>& ids, size_t atLeast);
// The cell in at most `width` cells (or characters, when !cells): as it is
// when it fits, else cut and ending in "…".
std::string cutCell(std::string_view cell, size_t width, bool cells);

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
  // The cells of the column are ids that lookups take the start of: a table
  // fitted to a width shows their shortest unique prefixes.
  void MarkIds(size_t column);
  size_t Size() const { return rows_.size(); }
  // Writes the table to stdout, styled or plain as styled() says, fitted as
  // tableFit() says.
  Error Flush() const;
  // The text of either layout (for tests and for Flush).
  std::string Render(bool styledLayout, const TableFit& fit = {}) const;

 private:
  std::vector<std::string> heads_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<bool> status_;
  size_t ids_ = 0;  // the column of ids, 0 for none (the first is never shortened)
};
inline Table NewTable(std::vector<std::string> heads) {
  return Table(std::move(heads));
}

// A table written a piece at a time, for listings too long to hold twice:
// every row is measured first, then the rows are written in order. Cells are
// given as shown (ShowCell); the text is what Table gives for the same rows.
// Pieces go to `sink` as they fill (standard output when none is given).
// Fitted to a width, the widths measured are cut once, in Begin.
class TableWriter {
 public:
  using Sink = OutSink;
  TableWriter(std::vector<std::string> heads, bool styledLayout, Sink sink = {}, const TableFit& fit = {});
  void PaintStatus(size_t column);
  void MarkIds(size_t column);
  // Measures a row to be written (every row written is measured first).
  // Bit j of `ascii` (of the first 64 columns) tells that cell j is known
  // to be printable ASCII.
  void Measure(const std::vector<std::string_view>& cells, uint64_t ascii = 0);
  Error Begin();
  Error Row(const std::vector<std::string_view>& cells);
  // Rows 0 to count-1, cellsOf(n, cells) giving row n's. Tables of
  // kTwoThreadsFrom rows or more are made by two threads, so cellsOf may be
  // called from both at once.
  Error Rows(size_t count, const std::function<void(size_t, std::vector<std::string_view>&)>& cellsOf);
  Error End();

 private:
  void line(std::string& out, const std::vector<std::string_view>& cells, bool painted) const;
  // A row with its line's end.
  void rowLine(std::string& out, const std::vector<std::string_view>& cells) const;
  // A row of a table that is neither fitted nor painted, with its line's end.
  void plainRow(std::string& out, const std::vector<std::string_view>& cells) const;
  void plainLine(std::string& out, const std::vector<std::string_view>& cells) const;
  size_t widthOf(std::string_view cell) const;
  void fit();
  size_t idLength(std::string_view id) const;
  struct IdKey;
  std::string_view idText(const IdKey& k) const;
  bool idBefore(const IdKey& a, const IdKey& b) const;

  std::vector<std::string> heads_;
  bool styled_;
  Sink sink_;
  TableFit fit_;
  std::vector<size_t> widths_;    // as shown (cut, once Begin has fitted them)
  std::vector<size_t> measured_;  // as measured, where fitting cut them
  std::vector<bool> status_;
  bool plainRows_ = false;  // rows are neither fitted nor painted
  // Where each column begins in a plain row, and blanks to the last one,
  // when every column but the last is all ASCII (none: rows laid out cell
  // by cell).
  std::vector<size_t> starts_;
  std::string blanks_;
  // Columns whose cells measured were all ASCII, so each as wide as its
  // size (of the first 64; rows written are those measured).
  uint64_t asciiColumns_ = ~uint64_t{0};
  std::string buf_;
  // The ids of the column of ids, in lower case one after another, while a
  // fitted table is measured; sorted, with the prefix each shows, once they
  // are shortened. Each is found by its first eight bytes as a number first.
  struct IdKey {
    uint64_t head;
    uint32_t at, size, shown;
    bool sharedHead;  // another id begins with the same eight bytes
  };
  size_t ids_ = 0;
  std::string idText_;
  std::vector<IdKey> idKeys_;
  bool shortIds_ = false;
};

}  // namespace vorn::cmd
