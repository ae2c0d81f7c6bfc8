/*
 * Quotes, trims, splits, folds, measures and escapes UTF-8 text, and reads integers and addresses.
 * DecodeUTF8 is the base of the character-aware functions: FoldCase, CharCount and CellCount step
 * by the length it returns, which is at least 1 even for a bad byte, so their loops end.
 * Case-insensitive comparison runs over ASCII bytes and switches to FoldCase at the first byte of
 * 0x80 or more. The functions that return string_view point into the caller's text, which must
 * outlive the result.
 */
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cwctype>

namespace vorn {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because a plain char may be signed: a UTF-8 byte such as 0xC3 would then be
    // negative and pass the c < 0x20 test below as a control character.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // The remaining control bytes get two hex digits, so ESC becomes \x1b. Bytes of 0x80 and
        // up are copied, which keeps UTF-8 text readable but also lets malformed bytes through
        // unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

// The result is a window on the same bytes; nothing is copied. Text made up of white space alone
// shrinks to an empty view, and the emptiness test comes first in each loop because front() and
// back() need at least one byte.
std::string_view TrimView(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Copies the trimmed part, so the result stays valid after the text behind `s` is gone.
std::string Trim(std::string_view s) {
  return std::string(TrimView(s));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Explicit ranges keep the result independent of the process locale, and leave the bytes of
    // multi-byte characters alone, since those lie outside A to Z.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before each part but the first, so one part gives no separator and an
    // empty list gives an empty string.
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) {
  // substr cuts the count to what is there, so an `s` shorter than `p` compares unequal without a
  // size test.
  return s.substr(0, p.size()) == p;
}
bool EndsWith(std::string_view s, std::string_view p) {
  // The size test must come first: with a longer `p` the subtraction would wrap around and substr
  // would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

namespace {

unsigned char lowerByte(char c) {
  return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// The locale whose case mappings cover all of Unicode; null when the system
// has none, and then only ASCII is folded.
locale_t unicodeLocale() {
  // Made once, on the first call, and kept for the life of the process. Passing it explicitly to
  // the _l functions keeps folding independent of whatever setlocale has chosen.
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}

// The folded forms of what is left of `a` and `b`, compared byte by byte.
int compareFolded(std::string_view a, std::string_view b) {
  // std::string compares its chars as unsigned bytes, and for well-formed UTF-8 that order is also
  // the order of the code points. The result is reduced to -1, 0 or 1 to match what CompareFold
  // returns by itself.
  const int c = FoldCase(a).compare(FoldCase(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

void AppendUTF8(std::string& out, char32_t c) {
  // Replaced before the length is chosen, so the branches below see nothing but encodable values
  // and the last one can't exceed four bytes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // The lead byte holds the top bits and each following byte six more. U+20AC gives 0xE0 | 0x2 =
    // E2, then 0x80 | 0x02 = 82, then 0x80 | 0x2C = AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t FoldChar(char32_t c) {
  // ASCII is settled here without the locale, so it folds the same way on a system that has no
  // C.UTF-8.
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  // The dotted capital I and the dotless small i have no simple folding.
  if (c == 0x130 || c == 0x131) return c;
  const locale_t l = unicodeLocale();
  if (!l) return c;
  // Lower case of the upper case: one form for all the cases of a letter
  // ("ς", "σ" and "Σ" alike).
  const wint_t folded = towlower_l(towupper_l(static_cast<wint_t>(c), l), l);
  // A mapping that yields no encodable character is dropped in favour of the original, so a letter
  // can't turn into NUL or U+FFFD through folding.
  if (folded == 0 || folded > 0x10FFFF || (folded >= 0xD800 && folded <= 0xDFFF)) return c;
  return static_cast<char32_t>(folded);
}

std::string FoldCase(std::string_view s) {
  std::string out;
  // An estimate only: a folded character may take a different number of bytes from its original.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(static_cast<char>(lowerByte(s[i])));
      ++i;
      continue;
    }
    const UTF8Char ch = DecodeUTF8(s, i);
    if (ch.valid) {
      AppendUTF8(out, FoldChar(ch.code));
    } else {
      out.push_back(s[i]);  // a stray byte stays as it is
    }
    // For a malformed byte len is 1, so the bytes after it are examined afresh and a good
    // character right behind it is still folded.
    i += ch.len;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return CompareFold(a, b) == 0;
}

int CompareFold(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // One non-ASCII byte on either side is enough to switch, because a non-ASCII letter can fold
    // to an ASCII one: U+017F, the long s, has the upper case S. Everything before i was ASCII and
    // equal once folded, so i is a character boundary in both texts and the remainders alone
    // decide.
    if ((static_cast<unsigned char>(a[i]) | static_cast<unsigned char>(b[i])) >= 0x80) {
      return compareFolded(a.substr(i), b.substr(i));
    }
    const unsigned char x = lowerByte(a[i]), y = lowerByte(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // The shorter text is a folded prefix of the longer here, and sorts first: "ab" comes before
  // "ABC".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  size_t i = 0;
  for (; i < prefix.size(); ++i) {
    // The prefix still has bytes while `s` has run out. An empty prefix doesn't enter the loop and
    // matches any text.
    if (i == s.size()) return false;
    if ((static_cast<unsigned char>(s[i]) | static_cast<unsigned char>(prefix[i])) >= 0x80) {
      // Both remainders are folded in full before comparing, since the byte lengths of matching
      // characters may differ between the two texts.
      return StartsWith(FoldCase(s.substr(i)), FoldCase(prefix.substr(i)));
    }
    if (lowerByte(s[i]) != lowerByte(prefix[i])) return false;
  }
  return true;
}

std::vector<std::string_view> Fields(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && sp(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !sp(s[i])) ++i;
    // Trailing white space leads to a last pass that finds no word, and this test keeps it from
    // adding an empty one: " a  b " gives "a" and "b".
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      // What follows the last line feed is added even when empty, so "a\n" gives "a" and "", and
      // empty text gives one empty line. A carriage return stays at the end of its line; callers
      // that don't want it must strip it.
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// The caller must ensure i < s.size(), as the first byte is read unchecked. The lead byte picks
// the length and the allowed range of the second byte; later bytes need just 0x80 to 0xBF. Any
// failure falls through to the final return, which consumes a single byte.
UTF8Char DecodeUTF8(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> char32_t { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const char32_t c = b(0);
  if (c < 0x80) return {c, 1, true};
  // The range of the second byte, which rules out overlong forms, surrogates
  // and values beyond U+10FFFF.
  auto cont = [&](size_t k, char32_t lo = 0x80, char32_t hi = 0xBF) { return k < left && b(k) >= lo && b(k) <= hi; };
  // Leads C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so none
  // of them has a branch.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2, true};
  } else if (c >= 0xE0 && c <= 0xEF) {
    // E0 followed by less than A0 would encode a value below U+0800, which fits in two bytes; ED
    // followed by more than 9F would be a surrogate, from U+D800 on.
    const char32_t lo = c == 0xE0 ? 0xA0 : 0x80;
    const char32_t hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) return {((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3, true};
  } else if (c >= 0xF0 && c <= 0xF4) {
    // F0 90 begins at U+10000, the first value that needs four bytes, and F4 8F ends at U+10FFFF.
    const char32_t lo = c == 0xF0 ? 0x90 : 0x80;
    const char32_t hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4, true};
    }
  }
  return {0xFFFD, 1, false};
}

namespace {

// The length of the well-formed UTF-8 character at s[i], or 0 when there is none.
size_t charLength(std::string_view s, size_t i) {
  const UTF8Char ch = DecodeUTF8(s, i);
  return ch.valid ? ch.len : 0;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = charLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  // A malformed byte advances by one and counts as one, so "a", a stray 0xFF and "b" make three.
  for (size_t i = 0; i < s.size(); i += DecodeUTF8(s, i).len) ++n;
  return n;
}

namespace {

// Both ends are included; a single character has the same value twice.
struct CellRange {
  char32_t first, last;
};

// Combining marks and zero-width characters of the common scripts.
constexpr CellRange kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},   {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902}, {0x093A, 0x093A}, {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF},   {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// Characters shown two cells wide.
constexpr CellRange kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x3029},   {0x302E, 0x303E},   {0x3041, 0x3098},   {0x309B, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C},
    {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F},
    {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC},
    {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Binary search over the half-open span [lo, hi). It relies on the table being sorted by code
// point with no overlaps, so a new range must go in at its place; N follows from the array by
// itself.
template <size_t N>
bool inRanges(const CellRange (&ranges)[N], char32_t c) {
  size_t lo = 0, hi = N;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (c < ranges[mid].first) {
      hi = mid;
    } else if (c > ranges[mid].last) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

int CharCells(char32_t c) {
  // Neither table has an entry below U+0300, so Latin text skips both searches. Control characters
  // count as one cell here too.
  if (c < 0x0300) return 1;
  if (inRanges(kZeroWidth, c)) return 0;
  return inRanges(kWide, c) ? 2 : 1;
}

size_t CellCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++n;
      ++i;
      continue;
    }
    const UTF8Char ch = DecodeUTF8(s, i);
    // Two ideographs such as U+4E2D U+6587 add 2 each and give 4 cells, while a letter followed by
    // the combining U+0301 gives 1 + 0 = 1.
    n += ch.valid ? static_cast<size_t>(CharCells(ch.code)) : 1;
    i += ch.len;
  }
  return n;
}

bool IsSpace(char32_t c) {
  switch (c) {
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
    // The range stops at U+200A, so the zero-width space U+200B is not white space here.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// True for a character (three bytes of UTF-8) that shows as nothing or turns
// the direction of the text around it: zero-width spaces and joiners
// (U+200B to U+200F, U+2060, U+FEFF) and the bidirectional embeddings,
// overrides and isolates (U+202A to U+202E, U+2066 to U+2069). A name that
// holds one could pose as another.
bool hiddenMark(std::string_view c) {
  // `c` must hold at least three bytes; Visible passes it just characters that were decoded with
  // that length.
  const auto b1 = static_cast<unsigned char>(c[1]), b2 = static_cast<unsigned char>(c[2]);
  if (static_cast<unsigned char>(c[0]) == 0xEF) return b1 == 0xBB && b2 == 0xBF;
  if (static_cast<unsigned char>(c[0]) != 0xE2) return false;
  if (b1 == 0x80) return (b2 >= 0x8B && b2 <= 0x8F) || (b2 >= 0xAA && b2 <= 0xAE);
  if (b1 == 0x81) return b2 == 0xA0 || (b2 >= 0xA6 && b2 <= 0xA9);
  return false;
}

}  // namespace

std::string Visible(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Most text needs nothing: hand it back as it is.
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Stops at the first byte that may need work. Bytes of 0x80 and up stop it too, though they
    // may turn out to be ordinary letters that the loop below copies.
    if ((c < 0x20 && c != '\t') || c >= 0x7f) break;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 16);
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Tab is the one control kept. A line feed is escaped as \x0a, so text of several lines has to
    // be split before it is passed in.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    const size_t len = charLength(s, i);
    if (len == 0) {
      // A byte that starts no character: some terminals would read it as a
      // control of their own.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // U+0080 to U+009F: the C1 controls, CSI and OSC among them.
      const unsigned char cp = static_cast<unsigned char>(s[i + 1]);
      out += "\\u00";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else if (len == 3 && hiddenMark(s.substr(i, 3))) {
      // Rebuilds the code point from 4, 6 and 6 bits: E2 80 AE gives 0x2000 | 0 | 0x2E = 0x202E,
      // written below as four hex digits from the top down.
      const unsigned cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
                          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string Shorten(std::string_view s, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes belong to the character before them.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Cuts when one more character begins after `max` have been counted, so text of exactly `max`
    // characters comes back whole. The dots are extra: with a limit of 2, "abc" becomes "ab...".
    if (chars == max) return std::string(s.substr(0, i)) + "...";
    ++chars;
  }
  return std::string(s);
}

std::optional<long long> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus sign but no plus, hence the stripping above; without this test
    // "+-5" would then read as -5.
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Overflow arrives as an error code, and stopping before the end means trailing text: "12x" is
  // refused rather than read as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

const Error ErrAddressCredentials =
    Error::New("an engine address holds no user name or password - sign in with 'vorn login'");

Error CheckAddress(std::string_view url) {
  size_t scheme = url.find("://");
  // Without a scheme the whole text is searched, so "user:pw@host" is caught as well.
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  // The authority ends at the path, the query or the fragment.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return ErrAddressCredentials;
  return {};
}

}  // namespace vorn
