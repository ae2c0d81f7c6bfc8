#include "ui/table.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/text.hpp"
#include "ui/blocks.hpp"
#include "ui/console.hpp"
#include "ui/shown.hpp"

namespace vorn::cmd {

namespace {

std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

std::vector<std::string> cellTexts(std::vector<std::string> cells) {
  for (auto& c : cells) {
    if (needsEscape(c)) c = cellText(c);
  }
  return cells;
}

// The plain layout: an aligning writer over tab-separated cells.
//
// Each line is a list of cells; every cell but the last of its line ends with
// a tab and belongs to a column. A column's width is decided per block of
// consecutive lines that have a tab-ended cell in that column: the widest
// cell (in characters) plus the padding. The last cell of a line is written
// as it is.

constexpr size_t kPadding = 2;

struct Cell {
  std::string_view text;
  size_t width;
};
using Line = std::vector<Cell>;

class Aligner {
 public:
  explicit Aligner(std::string& out) : out_(out) {}

  void Run(const std::vector<Line>& lines) {
    lines_ = &lines;
    widths_.clear();
    format(0, lines.size());
  }

 private:
  void format(size_t line0, size_t line1) {
    const std::vector<Line>& lines = *lines_;
    const size_t column = widths_.size();
    for (size_t i = line0; i < line1; ++i) {
      if (column + 1 >= lines[i].size()) continue;
      // A block of lines with a cell in this column starts here.
      writeLines(line0, i);
      line0 = i;
      size_t width = 0;
      for (; i < line1; ++i) {
        if (column + 1 >= lines[i].size()) break;
        width = std::max(width, lines[i][column].width + kPadding);
      }
      widths_.push_back(width);
      format(line0, i);
      widths_.pop_back();
      line0 = i;
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Line& line = (*lines_)[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_.append(line[j].text);
        if (j < widths_.size()) pad(out_, line[j].width, widths_[j]);
      }
      out_.push_back('\n');
    }
  }

  std::string& out_;
  const std::vector<Line>* lines_ = nullptr;
  std::vector<size_t> widths_;
};

// Splits tab-separated text into lines of cells and aligns them. Each piece
// between form feeds is aligned on its own.
void alignText(std::string_view text, std::string& out) {
  while (!text.empty()) {
    size_t ff = text.find('\f');
    std::string_view part = text.substr(0, ff);
    std::vector<Line> lines;
    Line line;
    size_t start = 0;
    for (size_t i = 0; i <= part.size(); ++i) {
      bool end = i == part.size();
      char c = end ? '\n' : part[i];
      if (c != '\t' && c != '\v' && c != '\n') continue;
      if (end && start == part.size() && line.empty()) break;  // nothing after the last line end
      std::string_view cell = part.substr(start, i - start);
      line.push_back(Cell{cell, CharCount(cell)});
      start = i + 1;
      if (c == '\n') {
        lines.push_back(std::move(line));
        line.clear();
      }
    }
    Aligner(out).Run(lines);
    if (ff == std::string_view::npos) break;
    text.remove_prefix(ff + 1);
  }
}

// The width of a cell as shown (no escape sequences are left in one).
size_t cellWidth(std::string_view cell) {
  if (TestEachByte(cell, [](uint64_t w) { return w; }) & 0x8080808080808080ull) return CharCount(cell);
  return cell.size();
}

constexpr size_t kTablePiece = 64 * 1024;

}  // namespace

Table::Table(std::vector<std::string> heads) : heads_(cellTexts(std::move(heads))) {}

void Table::Row(std::vector<std::string> cells) {
  rows_.push_back(cellTexts(std::move(cells)));
}

void Table::PaintStatus(size_t column) {
  if (status_.size() <= column) status_.resize(column + 1);
  status_[column] = true;
}

std::string Table::Render(bool styledLayout) const {
  std::string out;
  bool uniform = true;
  for (const auto& r : rows_) uniform = uniform && r.size() == heads_.size();
  if (!styledLayout && !uniform) {
    // Rows of differing lengths: aligned block by block, as tab-separated text is.
    std::string text;
    auto addLine = [&](const std::vector<std::string>& cells) {
      for (size_t j = 0; j < cells.size(); ++j) {
        if (j) text.push_back('\t');
        text += cells[j];
      }
      text.push_back('\n');
    };
    addLine(heads_);
    for (const auto& r : rows_) addLine(r);
    out.reserve(text.size() + text.size() / 2);
    alignText(text, out);
    return out;
  }
  TableWriter w(heads_, styledLayout, [&out](std::string_view piece) {
    out += piece;
    return Error{};
  });
  for (size_t j = 0; j < status_.size(); ++j) {
    if (status_[j]) w.PaintStatus(j);
  }
  for (const auto& r : rows_) w.Measure(views(r));
  // Writing into a string cannot fail.
  (void)w.Begin();
  for (const auto& r : rows_) (void)w.Row(views(r));
  (void)w.End();
  return out;
}

Error Table::Flush() const {
  return writeOut(Render(styled()));
}

TableWriter::TableWriter(std::vector<std::string> heads, bool styledLayout, Sink sink)
    : heads_(cellTexts(std::move(heads))), styled_(styledLayout), sink_(std::move(sink)) {
  if (!sink_) sink_ = writeOut;
  widths_.reserve(heads_.size());
  for (const auto& h : heads_) widths_.push_back(cellWidth(h));
}

void TableWriter::PaintStatus(size_t column) {
  if (status_.size() <= column) status_.resize(column + 1);
  status_[column] = true;
}

void TableWriter::Measure(const std::vector<std::string_view>& cells) {
  for (size_t j = 0; j < cells.size() && j < widths_.size(); ++j) {
    widths_[j] = std::max(widths_[j], cellWidth(cells[j]));
  }
}

void TableWriter::line(std::string& out, const std::vector<std::string_view>& cells, bool painted) const {
  for (size_t j = 0; j < cells.size(); ++j) {
    if (j) out += "  ";
    const std::string_view cell = cells[j];
    if (styled_ && painted && j < status_.size() && status_[j] && cell != "-" && !cell.empty()) {
      out.append(statusColour(cell)).append(cell).append(sgr::reset);
    } else {
      out += cell;
    }
    if (j + 1 < cells.size() && j < widths_.size()) pad(out, cellWidth(cell), widths_[j]);
  }
}

Error TableWriter::Begin() {
  const std::vector<std::string_view> heads = views(heads_);
  if (!styled_) {
    line(buf_, heads, false);
    buf_ += '\n';
    return {};
  }
  std::vector<std::string> rules;
  rules.reserve(widths_.size());
  for (size_t w : widths_) {
    std::string rule;
    for (size_t k = 0; k < w; ++k) rule += "\u2500";
    rules.push_back(std::move(rule));
  }
  auto styledLine = [&](const std::vector<std::string_view>& cells, std::string_view seq) {
    const size_t at = buf_.size();
    line(buf_, cells, false);
    if (buf_.size() > at) {
      buf_.insert(at, seq);
      buf_ += sgr::reset;
    }
    buf_ += '\n';
  };
  buf_ += '\n';
  styledLine(heads, sgr::bold);
  styledLine(views(rules), sgr::dim);
  return {};
}

Error TableWriter::Row(const std::vector<std::string_view>& cells) {
  line(buf_, cells, true);
  buf_ += '\n';
  if (buf_.size() < kTablePiece) return {};
  Error err = sink_(buf_);
  buf_.clear();
  return err;
}

Error TableWriter::Rows(size_t count, const std::function<void(size_t, std::vector<std::string_view>&)>& cellsOf) {
  std::array<std::vector<std::string_view>, 2> cells;
  if (count >= kTwoThreadsFrom) {
    constexpr size_t kBlock = 512;
    VORN_TRY(sink_(buf_));
    buf_.clear();
    // Room for a block of rows at their widths (cells beyond ASCII or
    // painted take more), made once per slot rather than grown.
    size_t width = 1;
    for (size_t w : widths_) width += w + 2;
    const std::optional<Error> done =
        writeInTwo((count + kBlock - 1) / kBlock,
                   [&](int worker, size_t b, std::string& out) {
                     out.reserve(kBlock * width + kBlock * width / 8);
                     std::vector<std::string_view>& row = cells[static_cast<size_t>(worker)];
                     for (size_t n = b * kBlock; n < std::min(count, (b + 1) * kBlock); ++n) {
                       cellsOf(n, row);
                       line(out, row, true);
                       out += '\n';
                     }
                     return Error{};
                   },
                   sink_);
    if (done) return *done;
  }
  for (size_t n = 0; n < count; ++n) {
    cellsOf(n, cells[0]);
    VORN_TRY(Row(cells[0]));
  }
  return {};
}

Error TableWriter::End() {
  if (styled_) buf_ += '\n';
  Error err = sink_(buf_);
  buf_.clear();
  return err;
}

}  // namespace vorn::cmd
