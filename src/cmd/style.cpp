/*
 * Turns values into terminal output: aligned tables, label and value views, indented JSON and
 * short unit texts. Cells and values are escaped before they are laid out, and widths are counted
 * in decoded characters, so colour codes and multi-byte text do not upset the columns. A table is
 * rendered through TableWriter, except a plain one with rows of differing lengths, which goes
 * through Aligner. TableWriter needs its calls in order: Measure for the rows, Begin, then Row or
 * Rows, then End, because the widths must be settled before the heading is laid out and text waits
 * in a buffer. Long tables and long JSON lists share writeInTwo, which makes blocks on two threads
 * and writes them in order.
 */
#include "cmd/style.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "api/list.hpp"
#include "cmd/globals.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/console.hpp"

namespace vorn::cmd {

namespace {

// Decodes the UTF-8 character at s[i]: its code point and length. A byte that
// does not start a valid sequence gives U+FFFD and length 1.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
  // Reads without a bounds check: i must lie inside s, and cont tests k against what is left
  // before it calls this.
  auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned c = b(0);
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return k < left && b(k) >= lo && b(k) <= hi; };
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to U+FFFD. For the
  // bytes C3 A9 the result is (3 << 6) | 0x29, which is U+00E9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    // After E0 the second byte starts at A0, which shuts out overlong forms; after ED it stops at
    // 9F, which shuts out the surrogates U+D800 to U+DFFF.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    // The same for four bytes: F0 needs 90 or more to avoid overlong forms, and F4 stops at 8F so
    // that nothing passes U+10FFFF.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
    }
  }
  // Length 1 keeps callers' loops moving and lets them pick up again at the next byte. A real
  // U+FFFD in the text comes back with length 3, which is how jsonString tells the two apart.
  return {0xFFFD, 1};
}

// Counts code points, not screen columns: a double-width character or a combining mark counts as
// one.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += decodeAt(s, i).second) ++n;
  return n;
}

// Whether Visible would change the text, or it holds a tab.
bool needsEscape(std::string_view s) {
  // Eight bytes at a time: a byte below 0x20 or from 0x7f up sets its top
  // bit in one of the two sums.
  constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  // A borrow or carry can spill into the next byte, so a hit is only a hint and the loop below
  // decides. The lowest offending byte of a word has none beneath it and so is not missed: 0x1F -
  // 0x20 gives 0xFF, and 0x7F + 1 gives 0x80.
  const uint64_t seen = TestEachByte(s, [](uint64_t w) { return (w - ones * 0x20) | (w + ones * 0x01) | w; });
  if (!(seen & high)) return false;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // True for the bytes of any non-ASCII character too, so callers take the answer as a reason to
    // go the slow way, not as proof that the text will change.
    if (c < 0x20 || c >= 0x7f) return true;
  }
  return false;
}

// Takes a decoded code point, not a byte: 0x85 here is U+0085, while a stray byte 0x85 arrives as
// U+FFFD and is no space.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Wraps text in a style sequence regardless of the output (the layouts decide
// for themselves whether they are styled).
std::string wrap(std::string_view seq, std::string_view text) {
  // Empty text stays empty, without bare style codes around nothing.
  if (text.empty()) return std::string(text);
  std::string r;
  r.reserve(seq.size() + text.size() + sgr::reset.size());
  r.append(seq).append(text).append(sgr::reset);
  return r;
}

// Text already wider than `want` is neither cut nor padded; the test also keeps the unsigned
// subtraction from wrapping.
void pad(std::string& out, size_t have, size_t want) {
  if (want > have) out.append(want - have, ' ');
}

// A table cell as shown: control characters escaped, and a tab, which would
// throw the columns out, as a blank.
std::string cellText(std::string_view text) {
  std::string cell = Visible(text);
  std::replace(cell.begin(), cell.end(), '\t', ' ');
  return cell;
}

// The views borrow from `texts`, which must stay alive and unchanged while they are used.
std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

std::vector<std::string> cellTexts(std::vector<std::string> cells) {
  for (auto& c : cells) {
    if (needsEscape(c)) c = cellText(c);
  }
  return cells;
}

// ---- plain layout: an aligning writer over tab-separated cells ------------
//
// Each line is a list of cells; every cell but the last of its line ends with
// a tab and belongs to a column. A column's width is decided per block of
// consecutive lines that have a tab-ended cell in that column: the widest
// cell (in characters) plus the padding. The last cell of a line is written
// as it is.

constexpr size_t kPadding = 2;

// The text is a view into the string given to alignText; the width is kept beside it so that
// characters are counted once.
struct Cell {
  std::string_view text;
  size_t width;
};
using Line = std::vector<Cell>;

// Works by recursion with widths_ as a stack: it holds the widths of the columns to the left, and
// its depth is the column being looked at. Lines without a cell in that column are written with
// the widths so far; a run of lines that has one pushes its width and recurses into the next
// column.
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
      // The last cell of a line belongs to no column: a line of two cells takes part in column 0
      // but not in column 1.
      if (column + 1 >= lines[i].size()) continue;
      // A block of lines with a cell in this column starts here.
      writeLines(line0, i);
      // The lines before the block are out by now, so the range still to be written begins at the
      // block.
      line0 = i;
      size_t width = 0;
      for (; i < line1; ++i) {
        if (column + 1 >= lines[i].size()) break;
        // Cells of 2 and 4 characters give a column of 4 + 2 = 6.
        width = std::max(width, lines[i][column].width + kPadding);
      }
      widths_.push_back(width);
      format(line0, i);
      widths_.pop_back();
      // Line i ended the block because it has no cell in this column, so the outer loop's ++i may
      // pass over it; keeping it as line0 makes a later writeLines write it.
      line0 = i;
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Line& line = (*lines_)[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_.append(line[j].text);
        // At depth d each line has at least d + 1 cells, so its last cell is never padded and no
        // blanks trail the line.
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
    // Runs one step past the end, where a line end is assumed, so that text without a final one
    // still closes its last cell and line.
    for (size_t i = 0; i <= part.size(); ++i) {
      bool end = i == part.size();
      char c = end ? '\n' : part[i];
      // A vertical tab ends a cell just as a tab does.
      if (c != '\t' && c != '\v' && c != '\n') continue;
      if (end && start == part.size() && line.empty()) break;  // nothing after the last line end
      std::string_view cell = part.substr(start, i - start);
      line.push_back(Cell{cell, charCount(cell)});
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

// Descriptor 1 is standard output. This is also the sink used when a caller of TableWriter or
// printJSONTexts gives none.
Error writeOut(std::string_view text) {
  return platform::WriteAll(1, text);
}

// ---- numbers --------------------------------------------------------------

// A decimal number (an optional sign, digits, a fraction, an exponent).
std::optional<double> parseNumber(std::string_view s) {
  // from_chars does not accept a leading plus, so it is taken off here; the second test keeps
  // "+-5" from then passing as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The number must use up the whole text, so "12abc" fails. from_chars also reads "inf" and
  // "nan", which isfinite turns away.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string printf1(double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
  return buf;
}

std::string bytesOf(double n) {
  // Zero and negative amounts give an empty text, which dash can then replace.
  if (n <= 0) return "";
  if (n < 1024) return std::to_string(static_cast<long long>(n)) + " B";
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = n / 1024;
  size_t u = 0;
  // 1536 becomes 1.5 KB, and 1048576 is divided twice to 1.0 MB. The second test stops at the last
  // unit, so 2048 PB stays "2048.0 PB".
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return printf1(v, units[u]);
}

// ---- JSON -----------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

// ASCII is handled byte by byte and the rest by decoded character; valid characters beyond the C1
// controls are copied as they are.
void jsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [r, len] = decodeAt(s, i);
    // Length 1 marks a bad byte, and each one gets its own escape; a genuine U+FFFD has length 3
    // and is copied below.
    if (r == 0xFFFD && len == 1) {
      out += "\\ufffd";  // not UTF-8
    } else if (r >= 0x80 && r <= 0x9F) {
      // The C1 controls are escaped like the C0 ones: JSON read at a
      // terminal must not act on it either.
      out += "\\u00";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 0xF]);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// The shortest digits that read back as the same number, written as plain
// decimals from 1e-6 up to 1e21 and with an exponent outside that range.
bool jsonFloat(std::string& out, double v) {
  // JSON has no such number. The null keeps the text well formed, and the false lets the caller
  // decide: encodeJSON fails, jsonText keeps the null.
  if (!std::isfinite(v)) {
    out += "null";
    return false;
  }
  char buf[64];
  // Without a precision to_chars gives the shortest digits that read back exactly, such as
  // "1.2345e+02"; the code below moves the point itself.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // The part after the 'e' carries its sign and leading zeros, "+02" or "-07", and atoi reads
  // both.
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const double a = std::fabs(v);
  out += sign;
  // Zero is below 1e-6 too, but must print as plain "0", hence the first test.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out.append(".").append(digits.substr(1));
    out += exp10 < 0 ? "e-" : "e+";
    int x = exp10 < 0 ? -exp10 : exp10;
    out += std::to_string(x);
    return true;
  }
  const int n = static_cast<int>(digits.size());
  // 1200 is "1.2e+03": digits "12", n = 2 and exp10 = 3, so 3 - 1 = 2 zeros are added.
  if (exp10 >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp10 - (n - 1)), '0');
  } else if (exp10 >= 0) {
    // 123.45 has the digits "12345" and exp10 = 2, so the point goes after the third digit.
    out.append(digits.substr(0, static_cast<size_t>(exp10 + 1)))
        .append(".")
        .append(digits.substr(static_cast<size_t>(exp10 + 1)));
  } else {
    // 0.00012 has the digits "12" and exp10 = -4, so three zeros stand between the point and the
    // digits.
    out.append("0.").append(static_cast<size_t>(-exp10 - 1), '0').append(digits);
  }
  return true;
}

// Collects the whole text in `out`. `ok` turns false at the first number that is not finite and
// stays so, while writing goes on.
struct JsonWriter {
  std::string out;
  bool ok = true;

  void newline(int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }

  // Writes v at the current position and recurses once per level of nesting. `depth` is the level
  // of v itself: its members are indented one level more and its closing bracket goes back to
  // `depth`.
  void value(const nlohmann::json& v, int depth) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::null:
      case T::discarded:
      // Binary and discarded values have no JSON form; they become null without clearing `ok`.
      case T::binary: out += "null"; break;
      case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case T::number_integer: out += std::to_string(v.get<int64_t>()); break;
      case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
      // jsonFloat must stand left of the &&: with `ok` first, numbers after a failed one would be
      // missing from the text.
      case T::number_float: ok = jsonFloat(out, v.get<double>()) && ok; break;
      case T::string: jsonString(out, v.get_ref<const std::string&>()); break;
      case T::array: {
        if (v.empty()) {
          out += "[]";
          break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) out.push_back(',');
          first = false;
          newline(depth + 1);
          value(e, depth + 1);
        }
        newline(depth);
        out.push_back(']');
        break;
      }
      case T::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [k, e] : v.items()) {  // keys come sorted
          if (!first) out.push_back(',');
          first = false;
          newline(depth + 1);
          jsonString(out, k);
          out += ": ";
          value(e, depth + 1);
        }
        newline(depth);
        out.push_back('}');
        break;
      }
    }
  }
};

// The text is built whole before it is written, so a value that cannot be encoded leaves nothing
// on standard output.
Error encodeJSON(const nlohmann::json& value) {
  JsonWriter w;
  w.value(value, 0);
  if (!w.ok) return Error::New("json: unsupported value: a number that is not finite");
  w.out.push_back('\n');
  return writeOut(w.out);
}

}  // namespace

// ---- consoles and style ---------------------------------------------------

bool stdoutIsTTY() {
  return platform::IsTerminal(1);
}
bool stdinIsTTY() {
  return platform::IsTerminal(0);
}
bool stderrIsTTY() {
  return platform::IsTerminal(2);
}

// The plain option wins, then NO_COLOR if it is set and not empty, and only then does the kind of
// output decide.
bool styled() {
  if (globals().plain) return false;
  const char* nc = std::getenv("NO_COLOR");
  if (nc && *nc) return false;
  return stdoutIsTTY();
}

// Asks styled() on each call, unlike wrap, so it suits loose text on standard output and not the
// layouts, which are told their style.
std::string paint(std::string_view seq, std::string_view text) {
  if (text.empty() || !styled()) return std::string(text);
  return wrap(seq, text);
}

std::string bold(std::string_view text) {
  return paint(sgr::bold, text);
}
std::string dimmed(std::string_view text) {
  return paint(sgr::dim, text);
}

// Compares without regard to case. A word in none of the lists is yellow, so an unfamiliar state
// does not pass for a good one; an empty word has no colour.
std::string_view statusColour(std::string_view word) {
  if (word.empty()) return {};
  const std::string w = ToLower(word);
  for (const char* g : {"ok", "up", "nat", "used", "active", "enabled", "running"}) {
    if (w == g) return sgr::green;
  }
  for (const char* r : {"error", "failed", "blocked", "crashed"}) {
    if (w == r) return sgr::red;
  }
  for (const char* d : {"down", "asleep", "unused", "shutoff", "disabled", "inactive", "maintenance"}) {
    if (w == d) return sgr::dim;
  }
  return sgr::yellow;
}

std::string statusPaint(std::string_view word) {
  // The colour is chosen from the word as given, and only the shown text is escaped.
  return paint(statusColour(word), Visible(word));
}

// Takes an escape sequence to run from ESC through the next ASCII letter, which fits colour codes
// ending in 'm': a bold "hi" with its reset counts as 2.
size_t visibleLen(std::string_view text) {
  size_t n = 0;
  bool inEscape = false;
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = decodeAt(text, i);
    i += len;
    if (inEscape) {
      if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z')) inEscape = false;
      continue;
    }
    if (r == 0x1B) {
      inEscape = true;
      continue;
    }
    ++n;
  }
  return n;
}

std::string_view trimSpace(std::string_view text) {
  // Most text starts and ends with a printable ASCII character.
  auto printable = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
  // begin == text.size() means that no other character than space has been seen yet; `end` moves
  // past each one that is. For " a b " they end at 1 and 4, giving "a b".
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = decodeAt(text, i);
    if (!isSpace(r)) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string dash(std::string_view text) {
  return orElse(text, "-");
}

// The trimmed text only decides: "  x" comes back with its blanks, while "   " gives way to the
// fallback.
std::string orElse(std::string_view text, std::string_view fallback) {
  return std::string(trimSpace(text).empty() ? fallback : text);
}

// ---- tables ---------------------------------------------------------------

Table::Table(std::vector<std::string> heads) : heads_(cellTexts(std::move(heads))) {}

// Cells are escaped as they come in, so measuring and rendering work on the final text. Rows may
// differ in length from the heading; Render deals with that.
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
  // Only the plain layout aligns uneven rows by block. The styled one keeps to the heading's
  // columns and writes surplus cells without padding.
  if (!styledLayout && !uniform) {
    // Rows of differing lengths: aligned block by block, as tab-separated text is.
    std::string text;
    // Tabs inside cells were turned into blanks on the way in, so each tab in this text separates
    // two cells.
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
  // All rows are measured before Begin, which pads the heading and draws the rules to the final
  // widths.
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

// ---- tables written a piece at a time ---------------------------------------

namespace {

// The width of a cell as shown (no escape sequences are left in one).
size_t cellWidth(std::string_view cell) {
  // Pure ASCII has one character per byte, so only text with a top bit set needs decoding.
  if (TestEachByte(cell, [](uint64_t w) { return w; }) & 0x8080808080808080ull) return charCount(cell);
  return cell.size();
}

constexpr size_t kTablePiece = 64 * 1024;

// Writes `blocks` pieces of text in order, each made by make(worker, b, out)
// into an empty `out`: two threads make them, worker 0 (this thread) the
// even blocks and worker 1 the odd ones, into two slots used in turn, so
// that little more than two blocks is held at a time. Nothing (and nothing
// written) when no second thread could be started.
std::optional<Error> writeInTwo(size_t blocks, const std::function<Error(int, size_t, std::string&)>& make,
                                const OutSink& write) {
  // `ready` says whose turn it is: while false the helper may fill the slot, while true this
  // thread may read it. The flag changes only under `mu`.
  struct Slot {
    std::string text;
    Error err;
    bool ready = false;
  };
  std::array<Slot, 2> slots;
  std::mutex mu;
  std::condition_variable changed;
  bool stop = false;
  std::thread helper;
  try {
    helper = std::thread([&] {
      std::string out;
      // The helper fills slots 0, 1, 0 for blocks 1, 3, 5, and the loop below flips its own k
      // after each odd block, so both sides agree on the slot without passing its number.
      for (size_t b = 1, k = 0; b < blocks; b += 2, k ^= 1) {
        {
          std::unique_lock lk(mu);
          changed.wait(lk, [&] { return stop || !slots[k].ready; });
          if (stop) return;
          // Takes back the string already written from this slot, so that its memory is used
          // again.
          out.swap(slots[k].text);
        }
        out.clear();
        Error err;
        try {
          // Runs without the lock, at the same time as make(0, ...) on the other thread, so
          // whatever `make` changes must be kept apart by worker.
          err = make(1, b, out);
        } catch (...) {
          // An exception that left the thread function would end the program, so it travels as the
          // block's error.
          err = CurrentException();
        }
        {
          std::lock_guard lk(mu);
          slots[k].text.swap(out);
          slots[k].err = err;
          slots[k].ready = true;
        }
        changed.notify_all();
        // No later block is needed: the writing loop meets this error in its turn and finishes
        // there.
        if (err) return;
      }
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // Each way out after the thread has started must pass here, since destroying a std::thread that
  // is not joined ends the program. `stop` is set under the lock so that the helper cannot miss it
  // between its test and its wait.
  auto finish = [&](Error err) {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    changed.notify_all();
    helper.join();
    return err;
  };
  std::string out;
  try {
    for (size_t b = 0, k = 0; b < blocks; ++b) {
      if (b % 2 == 0) {
        out.clear();
        if (Error e = make(0, b, out)) return finish(e);
        if (Error e = write(out)) return finish(e);
        continue;
      }
      std::unique_lock lk(mu);
      changed.wait(lk, [&] { return slots[k].ready; });
      // The slot is written without the lock: `ready` keeps the helper off it, and meanwhile the
      // helper can fill the other one.
      lk.unlock();
      if (Error e = slots[k].err) return finish(e);
      if (Error e = write(slots[k].text)) return finish(e);
      lk.lock();
      slots[k].ready = false;
      lk.unlock();
      changed.notify_all();
      k ^= 1;
    }
  } catch (...) {
    // Stops and joins the helper first, as it uses the locals of this function, and then passes
    // the exception on.
    finish({});
    throw;
  }
  return finish({});
}

}  // namespace

// The result points into `text` or into `scratch`, so cells that are in use together each need a
// scratch of their own.
std::string_view ShowCell(std::string_view text, std::string& scratch) {
  if (!needsEscape(text)) return text;
  scratch = cellText(text);
  return scratch;
}

// Only the headings are escaped here. Cells given to Measure, Row and Rows are used as they are,
// so ShowCell or its like must have been applied before.
TableWriter::TableWriter(std::vector<std::string> heads, bool styledLayout, Sink sink)
    : heads_(cellTexts(std::move(heads))), styled_(styledLayout), sink_(std::move(sink)) {
  if (!sink_) sink_ = writeOut;
  widths_.reserve(heads_.size());
  for (const auto& h : heads_) widths_.push_back(cellWidth(h));
}

// Columns count from 0. The list grows only as far as the highest one marked, which is why line()
// checks its size.
void TableWriter::PaintStatus(size_t column) {
  if (status_.size() <= column) status_.resize(column + 1);
  status_[column] = true;
}

// Widths only grow, starting from the headings; cells beyond the last heading are ignored. A wider
// cell that was not measured pushes the rest of its line to the right.
void TableWriter::Measure(const std::vector<std::string_view>& cells) {
  for (size_t j = 0; j < cells.size() && j < widths_.size(); ++j) {
    widths_[j] = std::max(widths_[j], cellWidth(cells[j]));
  }
}

void TableWriter::line(std::string& out, const std::vector<std::string_view>& cells, bool painted) const {
  for (size_t j = 0; j < cells.size(); ++j) {
    if (j) out += "  ";
    const std::string_view cell = cells[j];
    // The placeholder "-" and empty cells stay unpainted even in a status column.
    if (styled_ && painted && j < status_.size() && status_[j] && cell != "-" && !cell.empty()) {
      out.append(statusColour(cell)).append(cell).append(sgr::reset);
    } else {
      out += cell;
    }
    // The padding comes from the bare cell, without the colour codes just written, and the last
    // cell gets none, so lines do not end in blanks.
    if (j + 1 < cells.size() && j < widths_.size()) pad(out, cellWidth(cell), widths_[j]);
  }
}

// Fills only the buffer; the sink first sees the heading together with later rows or at End.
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
    // The rule character takes three bytes but one column, so it is added once per character of
    // width.
    for (size_t k = 0; k < w; ++k) rule += "\u2500";
    rules.push_back(std::move(rule));
  }
  auto styledLine = [&](const std::vector<std::string_view>& cells, std::string_view seq) {
    const size_t at = buf_.size();
    line(buf_, cells, false);
    // A line with no text gets no style codes. Otherwise one pair goes around the whole line,
    // padding included.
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

// Gathers lines and hands them on once 64 KB are reached, so an error may concern earlier rows.
// The buffer is cleared even then, and a failed piece is not sent twice.
Error TableWriter::Row(const std::vector<std::string_view>& cells) {
  line(buf_, cells, true);
  buf_ += '\n';
  if (buf_.size() < kTablePiece) return {};
  Error err = sink_(buf_);
  buf_.clear();
  return err;
}

// `cellsOf` must set the whole row, because the vector still holds the previous one. From
// kTwoThreadsFrom rows on it is called from two threads at once and out of order, each with its
// own vector.
Error TableWriter::Rows(size_t count, const std::function<void(size_t, std::vector<std::string_view>&)>& cellsOf) {
  std::array<std::vector<std::string_view>, 2> cells;
  if (count >= kTwoThreadsFrom) {
    constexpr size_t kBlock = 512;
    // Blocks go straight to the sink, so the heading and any rows still waiting must go first.
    VORN_TRY(sink_(buf_));
    buf_.clear();
    // Room for a block of rows at their widths (cells beyond ASCII or
    // painted take more), made once per slot rather than grown.
    size_t width = 1;
    // Each column takes its width and two blanks, and the starting 1 is the line end: widths 5 and
    // 8 give 18 bytes a row, so 9216 a block plus an eighth, 10368.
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
    // An empty optional means that no thread could be started and nothing was written, so the loop
    // below does all rows from the first.
    if (done) return *done;
  }
  for (size_t n = 0; n < count; ++n) {
    cellsOf(n, cells[0]);
    VORN_TRY(Row(cells[0]));
  }
  return {};
}

// Must be called even after Rows: whatever has not reached 64 KB, often the whole table, is still
// in the buffer.
Error TableWriter::End() {
  if (styled_) buf_ += '\n';
  Error err = sink_(buf_);
  buf_.clear();
  return err;
}

// ---- detail views ---------------------------------------------------------

std::string visibleLines(std::string_view text) {
  if (!needsEscape(text)) return std::string(text);
  std::string out;
  bool first = true;
  // Split first and escaped line by line, because Visible would leave no line break in the text.
  for (std::string_view line : Lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += Visible(line);
  }
  return out;
}

// A blank value drops the whole row, so callers can pass fields that may be missing.
void Details::Row(std::string label, std::string value) {
  if (trimSpace(value).empty()) return;
  rows_.push_back(Pair{cellText(label), visibleLines(value), {}, 0});
}

void Details::Status(std::string label, std::string_view word, std::string_view rest) {
  Painted(std::move(label), statusColour(word), word, rest);
}

void Details::Painted(std::string label, std::string_view seq, std::string_view lead, std::string_view rest) {
  std::string shown = Visible(lead);
  // The length is taken after escaping and in bytes, since Render cuts the painted part from the
  // shown text with it.
  const size_t n = shown.size();
  shown += visibleLines(rest);
  if (trimSpace(shown).empty()) return;
  rows_.push_back(Pair{cellText(label), std::move(shown), seq, n});
}

std::string Details::Render(bool styledLayout) const {
  size_t width = 0;
  for (const auto& p : rows_) width = std::max(width, charCount(p.label));
  std::string out;
  for (const auto& p : rows_) {
    std::string head = p.label + ":";
    out += styledLayout ? wrap(sgr::dim, head) : head;
    // Counts the label alone: the colon stands in each row, and the style codes take no room.
    pad(out, charCount(p.label), width);
    out += "  ";
    std::string_view rest = p.value;
    if (styledLayout && p.lead > 0 && !p.seq.empty()) {
      // The painted lead is one line: Visible leaves no line break in it.
      out += wrap(p.seq, rest.substr(0, p.lead));
      rest.remove_prefix(p.lead);
    }
    for (bool first = true;; first = false) {
      size_t nl = rest.find('\n');
      if (!first) {
        out += '\n';
        // Later lines of a value start under its first: the label column, the colon and two
        // blanks. With a longest label of 6 characters that is column 9.
        out.append(width + 3, ' ');
      }
      out.append(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    out += '\n';
  }
  return out;
}

Error Details::Flush() const {
  if (rows_.empty()) return {};
  return writeOut(Render(styled()));
}

// ---- JSON -----------------------------------------------------------------

std::string jsonText(const nlohmann::json& value) {
  // Unlike encodeJSON this ignores `ok`: a number that is not finite simply shows as null.
  JsonWriter w;
  w.value(value, 0);
  w.out.push_back('\n');
  return w.out;
}

Error printJSON(const nlohmann::json& value) {
  return encodeJSON(value);
}

namespace {

// Lays out records' texts as printJSON writes the records of a list.
class RecordLayout {
 public:
  // The callback lends its output to the writer by swapping the strings, which appends in place
  // without a copy. It holds `this`, so a RecordLayout must stay where it was made.
  RecordLayout()
      : reindent_([this](std::string& out, const nlohmann::json& v) {
          // Scalars the re-indenter does not copy as they are go through the writer.
          w_.out.swap(out);
          w_.value(v, 0);
          w_.out.swap(out);
          return w_.ok;
        }) {}

  // Appends records `from` to `to` (exclusive) of a list, each after its
  // separator.
  Error add(std::string& out, size_t from, size_t to, const std::function<std::string_view(size_t)>& text) {
    for (size_t n = from; n < to; ++n) {
      // Goes by the position in the whole list, not in this call, so blocks made apart join into
      // one list.
      if (n) out.push_back(',');
      out.append("\n  ", 3);
      const std::string_view record = text(n);
      // A null record is shown as an empty object.
      if (record.starts_with("null")) {
        out.append("{}", 2);
      } else if (!reindent_.Leading(out, record, 1)) {
        // `ok` tells the two failures apart: a number that could not be written, or text that
        // could not be laid out.
        if (!w_.ok) return Error::New("json: unsupported value: a number that is not finite");
        return Error::New("the engine's answer could not be laid out as JSON");
      }
    }
    return {};
  }

 private:
  JsonWriter w_;
  api::Reindenter reindent_;
};

Error printInOne(size_t count, const std::function<std::string_view(size_t)>& text, const OutSink& write);

// A long list is laid out by two threads, a block of records each in turn.
Error printInTwo(size_t count, const std::function<std::string_view(size_t)>& text, const OutSink& write) {
  constexpr size_t kBlock = 128;
  std::array<RecordLayout, 2> layouts;
  const std::optional<Error> done = writeInTwo((count + kBlock - 1) / kBlock,
                                               [&](int worker, size_t b, std::string& out) {
                                                 // `out` comes in empty, so the opening bracket
                                                 // belongs to block 0 alone. Each worker has its own
                                                 // layout because add changes the writer inside it.
                                                 if (b == 0) out = "[";
                                                 return layouts[static_cast<size_t>(worker)].add(
                                                     out, b * kBlock, std::min(count, (b + 1) * kBlock), text);
                                               },
                                               write);
  if (!done) return printInOne(count, text, write);  // no second thread to be had
  // After an error the closing bracket is not written.
  VORN_TRY(*done);
  return write("\n]\n");
}

}  // namespace

// `text` may be called from two threads at once for a long list, and the view it returns must last
// until that record is laid out.
Error printJSONTexts(size_t count, const std::function<std::string_view(size_t)>& text, const OutSink& sink) {
  const OutSink& write = sink ? sink : OutSink(writeOut);
  if (count == 0) return write("[]\n");
  if (count >= kTwoThreadsFrom) return printInTwo(count, text, write);
  return printInOne(count, text, write);
}

namespace {

Error printInOne(size_t count, const std::function<std::string_view(size_t)>& text, const OutSink& write) {
  RecordLayout layout;
  // Written a piece at a time: a long list is never held twice.
  constexpr size_t kPiece = 64 * 1024;
  // The size is checked only after every 64 records, so a piece may run past 64 KB by that many.
  constexpr size_t kRecords = 64;
  std::string out = "[";
  for (size_t n = 0; n < count; n += kRecords) {
    VORN_TRY(layout.add(out, n, std::min(count, n + kRecords), text));
    if (out.size() >= kPiece) {
      VORN_TRY(write(out));
      out.clear();
    }
  }
  out += "\n]\n";
  return write(out);
}

}  // namespace

Error printRawJSON(std::string_view body) {
  Result<nlohmann::json> v = ParseJSON(body, "the engine's answer");
  // JSON is laid out afresh. Nesting that is too deep is reported as an error, while other text
  // that does not parse is printed below.
  if (v.Ok()) return encodeJSON(*v);
  if (v.Err().Is(ErrJSONTooDeep)) return v.Err();
  if (body.empty()) return {};
  // Text that is not JSON goes out as it came, but a terminal sees it with
  // its control characters shown, never acting on the screen.
  std::string text = stdoutIsTTY() ? visibleLines(body) : std::string(body);
  if (text.back() != '\n') text.push_back('\n');
  return writeOut(text);
}

// ---- unit formatters ------------------------------------------------------

std::string humanBytes(std::string_view v) {
  auto n = parseNumber(trimSpace(v));
  if (!n) return "";
  return bytesOf(*n);
}

std::string humanKB(std::string_view v) {
  auto n = parseNumber(trimSpace(v));
  if (!n || *n <= 0) return "";
  // Whole bytes only: 1536 KB is 1572864 bytes and shows as "1.5 MB".
  return bytesOf(std::trunc(*n * 1024));
}

// Takes seconds since 1970 and shows them in the local time zone. Text that is no number, zero and
// negative values give an empty text.
std::string when(std::string_view v) {
  auto n = parseNumber(trimSpace(v));
  if (!n || *n >= 1e15) return "";
  const std::time_t t = static_cast<std::time_t>(*n);  // the fraction is dropped
  if (t <= 0) return "";
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

std::string span(std::string_view v) {
  auto n = parseNumber(v);
  // Near the limit of a 64-bit integer the cast below would be undefined, so such values are
  // refused first. This formatter does not trim, so text with blanks around it gives nothing.
  if (!n || std::fabs(*n) >= 9.2e18) return "";
  const long long s = static_cast<long long>(*n);
  if (s == 0) return "0";
  // Negative spans end here as well: -5000 shows as "-5000s".
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  // Hours go on to two days: 90000 seconds are "25h 0m", while 200000 are "2d 7h". Remainders are
  // cut, not rounded.
  if (s < 48 * 3600) return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
  return std::to_string(s / 86400) + "d " + std::to_string(s % 86400 / 3600) + "h";
}

std::string mb(std::string_view v) {
  if (v.empty()) return "";
  return std::string(v) + " MB";
}

// Anything but these three words, blank text included, counts as no.
std::string yesNo(std::string_view v) {
  const std::string w = ToLower(trimSpace(v));
  return (w == "1" || w == "yes" || w == "true") ? "yes" : "no";
}

std::string ofTotal(std::string_view used, std::string_view total) {
  if (total.empty()) return "";
  // A used amount of zero, or one that is no number, shows as a dash: "- of 4.0 GB" for a total of
  // 4194304.
  return dash(humanKB(used)) + " of " + humanKB(total);
}

// ---- raw output -----------------------------------------------------------

void out(std::string_view text) {
  (void)writeOut(text);
}
void errOut(std::string_view text) {
  (void)platform::WriteAll(2, text);
}

}  // namespace vorn::cmd
