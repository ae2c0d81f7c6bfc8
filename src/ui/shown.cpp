#include "ui/shown.hpp"

#include <algorithm>
#include <cstdint>

#include "core/text.hpp"

namespace vorn::cmd {

// Whether Visible would change the text, or it holds a tab.
bool needsEscape(std::string_view s) {
  // Eight bytes at a time: a byte below 0x20 or from 0x7f up sets its top
  // bit in one of the two sums.
  constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  const uint64_t seen = TestEachByte(s, [](uint64_t w) { return (w - ones * 0x20) | (w + ones * 0x01) | w; });
  if (!(seen & high)) return false;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) return true;
  }
  return false;
}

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

size_t visibleLen(std::string_view text) {
  size_t n = 0;
  bool inEscape = false;
  for (size_t i = 0; i < text.size();) {
    auto [r, len, valid] = DecodeUTF8(text, i);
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
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    auto [r, len, valid] = DecodeUTF8(text, i);
    if (!IsSpace(r)) {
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

std::string orElse(std::string_view text, std::string_view fallback) {
  return std::string(trimSpace(text).empty() ? fallback : text);
}

std::string_view ShowCell(std::string_view text, std::string& scratch) {
  if (!needsEscape(text)) return text;
  scratch = cellText(text);
  return scratch;
}

std::string visibleLines(std::string_view text) {
  if (!needsEscape(text)) return std::string(text);
  std::string out;
  bool first = true;
  for (std::string_view line : Lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += Visible(line);
  }
  return out;
}

}  // namespace vorn::cmd
