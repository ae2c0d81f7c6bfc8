#include "ui/table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/text.hpp"
#include "platform/console.hpp"
#include "ui/blocks.hpp"
#include "ui/console.hpp"
#include "ui/settings.hpp"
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

// Ids are never shown shorter than this, nor text columns cut below it.
constexpr size_t kShortest = 8;

unsigned char lowerByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

// The order of two texts with ASCII case ignored, byte by byte.
int compareLower(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = lowerByte(a[i]), y = lowerByte(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The first eight bytes of a text as a number that sorts as they do (the
// text is padded with zero bytes).
uint64_t headOf(std::string_view s) {
  uint64_t head = 0;
  for (size_t i = 0; i < 8; ++i) head = head << 8 | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return head;
}

size_t commonLower(std::string_view a, std::string_view b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && lowerByte(a[i]) == lowerByte(b[i])) ++i;
  return i;
}

// The shortest unique prefixes of ids already in order (compareLower),
// given how many bytes each shares with the next.
std::vector<size_t> prefixesOfSorted(const std::vector<std::string_view>& ids, const std::vector<size_t>& sharedNext,
                                     size_t atLeast) {
  std::vector<size_t> lens(ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    const std::string_view id = ids[k];
    size_t shared = k > 0 ? sharedNext[k - 1] : 0;
    if (k + 1 < ids.size()) shared = std::max(shared, sharedNext[k]);
    // One byte past what is shared, to the end of its character, and at
    // least `atLeast` characters.
    size_t end = 0, chars = 0;
    while (end < id.size() && (end <= shared || chars < atLeast)) {
      end += static_cast<unsigned char>(id[end]) < 0x80 ? 1 : DecodeUTF8(id, end).len;
      ++chars;
    }
    lens[k] = end;
  }
  return lens;
}

}  // namespace

TableFit tableFit() {
  const TerminalOptions& t = terminalOptions();
  TableFit fit;
  fit.heads = !t.noHeaders;
  if (t.plain || !stdoutIsTTY()) return fit;
  fit.cells = true;
  if (!t.wide) fit.columns = static_cast<size_t>(std::max(0, platform::Columns(1)));
  return fit;
}

std::vector<size_t> fitWidths(const std::vector<FitColumn>& cols, size_t columns) {
  std::vector<size_t> widths;
  size_t total = cols.empty() ? 0 : 2 * (cols.size() - 1);
  for (const FitColumn& c : cols) {
    widths.push_back(c.width);
    total += c.width;
  }
  constexpr size_t kNone = static_cast<size_t>(-1);
  while (total > columns) {
    // The widest column that may lose a cell (the rightmost of equals), and
    // how wide the next widest is: the widest alone loses cells down to it
    // at once, as it would one at a time.
    size_t best = kNone, next = 0;
    for (size_t j = 0; j < cols.size(); ++j) {
      if (!cols[j].cuttable || widths[j] <= cols[j].floor) continue;
      if (best == kNone || widths[j] >= widths[best]) {
        if (best != kNone) next = std::max(next, widths[best]);
        best = j;
      } else {
        next = std::max(next, widths[j]);
      }
    }
    if (best == kNone) break;
    const size_t down = std::max(next, cols[best].floor);
    const size_t step = std::min(total - columns, widths[best] > down ? widths[best] - down : 1);
    widths[best] -= step;
    total -= step;
  }
  return widths;
}

std::vector<size_t> uniquePrefixes(const std::vector<std::string_view>& ids, size_t atLeast) {
  std::vector<size_t> order(ids.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return compareLower(ids[a], ids[b]) < 0; });
  std::vector<std::string_view> sorted;
  sorted.reserve(ids.size());
  for (size_t k : order) sorted.push_back(ids[k]);
  std::vector<size_t> sharedNext(sorted.size());
  for (size_t k = 0; k + 1 < sorted.size(); ++k) sharedNext[k] = commonLower(sorted[k], sorted[k + 1]);
  const std::vector<size_t> lens = prefixesOfSorted(sorted, sharedNext, atLeast);
  std::vector<size_t> out(ids.size());
  for (size_t k = 0; k < order.size(); ++k) out[order[k]] = lens[k];
  return out;
}

namespace {

// How much of a cell's start fits in `room` cells (characters, when
// !cells): its length in bytes and the cells it takes.
std::pair<size_t, size_t> fitting(std::string_view cell, size_t room, bool cells) {
  size_t used = 0, i = 0;
  while (i < cell.size()) {
    const UTF8Char ch = DecodeUTF8(cell, i);
    const size_t w = !cells ? 1 : ch.valid ? static_cast<size_t>(CharCells(ch.code)) : 1;
    if (used + w > room) break;
    used += w;
    i += ch.len;
  }
  return {i, used};
}

constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

std::string cutCell(std::string_view cell, size_t width, bool cells) {
  if ((cells ? CellCount(cell) : CharCount(cell)) <= width) return std::string(cell);
  if (width == 0) return "";
  std::string out(cell.substr(0, fitting(cell, width - 1, cells).first));
  out += kEllipsis;
  return out;
}

Table::Table(std::vector<std::string> heads) : heads_(cellTexts(std::move(heads))) {}

void Table::Row(std::vector<std::string> cells) {
  rows_.push_back(cellTexts(std::move(cells)));
}

void Table::PaintStatus(size_t column) {
  if (status_.size() <= column) status_.resize(column + 1);
  status_[column] = true;
}

void Table::MarkIds(size_t column) {
  ids_ = column;
}

std::string Table::Render(bool styledLayout, const TableFit& fit) const {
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
    if (fit.heads) addLine(heads_);
    for (const auto& r : rows_) addLine(r);
    out.reserve(text.size() + text.size() / 2);
    alignText(text, out);
    return out;
  }
  TableWriter w(
      heads_, styledLayout,
      [&out](std::string_view piece) {
        out += piece;
        return Error{};
      },
      fit);
  for (size_t j = 0; j < status_.size(); ++j) {
    if (status_[j]) w.PaintStatus(j);
  }
  if (ids_) w.MarkIds(ids_);
  for (const auto& r : rows_) w.Measure(views(r));
  // Writing into a string cannot fail.
  (void)w.Begin();
  for (const auto& r : rows_) (void)w.Row(views(r));
  (void)w.End();
  return out;
}

Error Table::Flush() const {
  return writeOut(Render(styled(), tableFit()));
}

TableWriter::TableWriter(std::vector<std::string> heads, bool styledLayout, Sink sink, const TableFit& fit)
    : heads_(cellTexts(std::move(heads))), styled_(styledLayout), sink_(std::move(sink)), fit_(fit) {
  if (!sink_) sink_ = writeOut;
  widths_.reserve(heads_.size());
  for (const auto& h : heads_) widths_.push_back(fit_.heads ? widthOf(h) : 0);
}

void TableWriter::PaintStatus(size_t column) {
  if (status_.size() <= column) status_.resize(column + 1);
  status_[column] = true;
}

void TableWriter::MarkIds(size_t column) {
  ids_ = column;
}

size_t TableWriter::widthOf(std::string_view cell) const {
  return fit_.cells ? (cellWidth(cell) == cell.size() ? cell.size() : CellCount(cell)) : cellWidth(cell);
}

void TableWriter::Measure(const std::vector<std::string_view>& cells, uint64_t ascii) {
  // Through locals, as a width written could otherwise be a cell's size
  // read next.
  const std::string_view* const cell = cells.data();
  size_t* const width = widths_.data();
  const size_t n = std::min(cells.size(), widths_.size());
  for (size_t j = 0; j < n; ++j) {
    size_t w = cell[j].size();
    if (j >= 64 || !(ascii >> j & 1)) {
      if (j < 64 && cellWidth(cell[j]) != w) asciiColumns_ &= ~(uint64_t{1} << j);
      w = widthOf(cell[j]);
    }
    width[j] = std::max(width[j], w);
  }
  // A table that may be fitted keeps its ids, to find how short each may be.
  if (ids_ && fit_.columns && ids_ < cells.size() && ids_ < widths_.size()) {
    const std::string_view id = cells[ids_];
    if (idText_.size() + id.size() >= UINT32_MAX) {
      ids_ = 0;  // too many to keep: not shortened
      return;
    }
    const auto at = static_cast<uint32_t>(idText_.size());
    idText_ += id;
    for (size_t i = at; i < idText_.size(); ++i) idText_[i] = static_cast<char>(lowerByte(idText_[i]));
    idKeys_.push_back(
        IdKey{headOf(std::string_view(idText_).substr(at)), at, static_cast<uint32_t>(id.size()), 0, false});
  }
}

// Fits the widths measured to the terminal's: ids first, then text columns.
void TableWriter::fit() {
  if (!fit_.columns || widths_.empty()) return;
  auto lineWidth = [this] {
    size_t total = 2 * (widths_.size() - 1);
    for (size_t w : widths_) total += w;
    return total;
  };
  if (lineWidth() <= fit_.columns) return;
  measured_ = widths_;
  if (ids_ && ids_ < widths_.size() && !idKeys_.empty()) {
    std::sort(idKeys_.begin(), idKeys_.end(), [this](const IdKey& a, const IdKey& b) { return idBefore(a, b); });
    std::vector<std::string_view> sorted;
    sorted.reserve(idKeys_.size());
    for (const IdKey& k : idKeys_) sorted.push_back(idText(k));
    // Neighbours whose first eight bytes differ share fewer than eight; the
    // others are compared to the end.
    std::vector<size_t> sharedNext(sorted.size());
    for (size_t k = 0; k + 1 < sorted.size(); ++k) {
      const uint64_t differ = idKeys_[k].head ^ idKeys_[k + 1].head;
      if (differ) {
        sharedNext[k] = static_cast<size_t>(std::countl_zero(differ)) / 8;
      } else {
        sharedNext[k] = commonLower(sorted[k], sorted[k + 1]);
        idKeys_[k].sharedHead = idKeys_[k + 1].sharedHead = true;
      }
    }
    const std::vector<size_t> lens = prefixesOfSorted(sorted, sharedNext, kShortest);
    size_t width = fit_.heads ? widthOf(heads_[ids_]) : 0;
    for (size_t k = 0; k < lens.size(); ++k) {
      idKeys_[k].shown = static_cast<uint32_t>(lens[k]);
      width = std::max(width, widthOf(sorted[k].substr(0, lens[k])));
    }
    widths_[ids_] = std::min(widths_[ids_], width);
    shortIds_ = true;
  }
  if (lineWidth() <= fit_.columns) return;
  std::vector<FitColumn> cols(widths_.size());
  for (size_t j = 0; j < widths_.size(); ++j) {
    cols[j].width = widths_[j];
    cols[j].floor = std::max(kShortest, fit_.heads ? widthOf(heads_[j]) : 0);
    cols[j].cuttable = j > 0 && !(j < status_.size() && status_[j]) && !(ids_ && j == ids_);
  }
  widths_ = fitWidths(cols, fit_.columns);
}

std::string_view TableWriter::idText(const IdKey& k) const {
  return std::string_view(idText_).substr(k.at, k.size);
}

bool TableWriter::idBefore(const IdKey& a, const IdKey& b) const {
  if (a.head != b.head) return a.head < b.head;
  return idText(a) < idText(b);
}

// How much of an id a shortened column shows.
size_t TableWriter::idLength(std::string_view id) const {
  // The ids are kept in lower case (most are already).
  std::string lowered;
  std::string_view want = id;
  if (std::any_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    lowered.resize(id.size());
    std::transform(id.begin(), id.end(), lowered.begin(), [](char c) { return static_cast<char>(lowerByte(c)); });
    want = lowered;
  }
  // By the first eight bytes, and by the whole id only among those that
  // share them.
  const uint64_t head = headOf(want);
  auto it =
      std::lower_bound(idKeys_.begin(), idKeys_.end(), head, [](const IdKey& k, uint64_t h) { return k.head < h; });
  if (it != idKeys_.end() && it->head == head && it->sharedHead) {
    it = std::lower_bound(it, idKeys_.end(), want, [&](const IdKey& k, std::string_view w) {
      if (k.head != head) return k.head < head;
      return idText(k) < w;
    });
  }
  if (it == idKeys_.end() || it->head != head) return id.size();
  return std::min<size_t>(id.size(), it->shown);
}

// A line of cells; `painted` for a row (as against the heads or the rules),
// whose status words are coloured and whose cells are fitted.
void TableWriter::line(std::string& out, const std::vector<std::string_view>& cells, bool painted) const {
  for (size_t j = 0; j < cells.size(); ++j) {
    if (j) out += "  ";
    std::string_view cell = cells[j];
    if (painted && j < measured_.size()) {
      // A table fitted to the terminal: an id shows its unique start, text
      // is cut to its column (which is never narrower than a few cells, nor
      // a column of status words).
      if (shortIds_ && j == ids_) {
        cell = cell.substr(0, idLength(cell));
      } else if (widths_[j] < measured_[j] && widths_[j] > 0) {
        if (const size_t have = widthOf(cell); have > widths_[j]) {
          const auto [bytes, used] = fitting(cell, widths_[j] - 1, fit_.cells);
          out.append(cell.substr(0, bytes)).append(kEllipsis);
          if (j + 1 < cells.size()) pad(out, used + 1, widths_[j]);
          continue;
        }
      }
    }
    if (styled_ && painted && j < status_.size() && status_[j] && cell != "-" && !cell.empty()) {
      out.append(statusColour(cell)).append(cell).append(sgr::reset);
    } else {
      out += cell;
    }
    if (j + 1 < cells.size() && j < widths_.size()) pad(out, widthOf(cell), widths_[j]);
  }
}

void TableWriter::plainRow(std::string& out, const std::vector<std::string_view>& cells) const {
  const size_t count = cells.size();
  if (count != 0 && count == starts_.size()) {
    // Every column but the last all ASCII: each cell begins at its column's
    // place in a line of blanks, and the line ends with the last cell.
    const size_t last = starts_[count - 1];
    const size_t size = last + cells[count - 1].size() + 1;
    std::array<char, 512> room;
    bool fits = size <= room.size();
    for (size_t j = 0; fits && j + 1 < count; ++j) fits = cells[j].size() <= widths_[j];
    if (fits) {
      std::memcpy(room.data(), blanks_.data(), last);
      for (size_t j = 0; j < count; ++j) CopyText(room.data() + starts_[j], cells[j].data(), cells[j].size());
      room[size - 1] = '\n';
      out.append(room.data(), size);
      return;
    }
  }
  plainLine(out, cells);
  out += '\n';
}

// A row's cells each padded to its column: laid out in one piece, the
// padding written a run at a time.
void TableWriter::plainLine(std::string& out, const std::vector<std::string_view>& cells) const {
  constexpr size_t kRun = 32;
  static constexpr char kBlanks[kRun + 1] = "                                ";
  size_t need = kRun;
  for (size_t j = 0; j < cells.size(); ++j) need += cells[j].size() + 2 + (j < widths_.size() ? widths_[j] : 0);
  std::array<char, 1024> room;
  std::string big;
  char* const start = need <= room.size() ? room.data() : (big.resize(need), big.data());
  char* p = start;
  for (size_t j = 0; j < cells.size(); ++j) {
    const std::string_view cell = cells[j];
    if (j) {
      std::memcpy(p, kBlanks, 2);
      p += 2;
    }
    if (!cell.empty()) std::memcpy(p, cell.data(), cell.size());
    p += cell.size();
    if (j + 1 == cells.size() || j >= widths_.size()) continue;
    const size_t have = j < 64 && (asciiColumns_ >> j & 1) ? cell.size() : widthOf(cell);
    // Room for a whole run was made beyond the widths.
    for (size_t blanks = widths_[j] > have ? widths_[j] - have : 0; blanks;) {
      const size_t n = std::min(blanks, kRun);
      std::memcpy(p, kBlanks, kRun);
      p += n;
      blanks -= n;
    }
  }
  out.append(start, static_cast<size_t>(p - start));
}

Error TableWriter::Begin() {
  fit();
  const bool paints = styled_ && std::find(status_.begin(), status_.end(), true) != status_.end();
  plainRows_ = measured_.empty() && !paints;
  // Where each column begins in a plain row, when every column but the
  // last is all ASCII.
  starts_.clear();
  blanks_.clear();
  const size_t n = widths_.size();
  if (plainRows_ && n != 0 && n <= 64 && (~asciiColumns_ & ((uint64_t{1} << (n - 1)) - 1)) == 0) {
    size_t at = 0;
    for (size_t w : widths_) {
      starts_.push_back(at);
      at += w + 2;
    }
    blanks_.assign(starts_.back(), ' ');
  }
  const std::vector<std::string_view> heads = views(heads_);
  if (!styled_) {
    if (!fit_.heads) return {};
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
  if (!fit_.heads) return {};
  styledLine(heads, sgr::bold);
  styledLine(views(rules), sgr::dim);
  return {};
}

void TableWriter::rowLine(std::string& out, const std::vector<std::string_view>& cells) const {
  if (plainRows_) return plainRow(out, cells);
  line(out, cells, true);
  out += '\n';
}

Error TableWriter::Row(const std::vector<std::string_view>& cells) {
  rowLine(buf_, cells);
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
                       rowLine(out, row);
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
