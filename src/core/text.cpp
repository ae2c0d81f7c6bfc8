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

std::string_view TrimView(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string Trim(std::string_view s) {
  return std::string(TrimView(s));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

namespace {

unsigned char lowerByte(char c) {
  return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// The locale whose case mappings cover all of Unicode; null when the system
// has none, and then only ASCII is folded.
locale_t unicodeLocale() {
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}

// The folded forms of what is left of `a` and `b`, compared byte by byte.
int compareFolded(std::string_view a, std::string_view b) {
  const int c = FoldCase(a).compare(FoldCase(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

void AppendUTF8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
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
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  // The dotted capital I and the dotless small i have no simple folding.
  if (c == 0x130 || c == 0x131) return c;
  const locale_t l = unicodeLocale();
  if (!l) return c;
  // Lower case of the upper case: one form for all the cases of a letter
  // ("ς", "σ" and "Σ" alike).
  const wint_t folded = towlower_l(towupper_l(static_cast<wint_t>(c), l), l);
  if (folded == 0 || folded > 0x10FFFF || (folded >= 0xD800 && folded <= 0xDFFF)) return c;
  return static_cast<char32_t>(folded);
}

std::string FoldCase(std::string_view s) {
  std::string out;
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
    if ((static_cast<unsigned char>(a[i]) | static_cast<unsigned char>(b[i])) >= 0x80) {
      return compareFolded(a.substr(i), b.substr(i));
    }
    const unsigned char x = lowerByte(a[i]), y = lowerByte(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  size_t i = 0;
  for (; i < prefix.size(); ++i) {
    if (i == s.size()) return false;
    if ((static_cast<unsigned char>(s[i]) | static_cast<unsigned char>(prefix[i])) >= 0x80) {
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
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

UTF8Char DecodeUTF8(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> char32_t { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const char32_t c = b(0);
  if (c < 0x80) return {c, 1, true};
  // The range of the second byte, which rules out overlong forms, surrogates
  // and values beyond U+10FFFF.
  auto cont = [&](size_t k, char32_t lo = 0x80, char32_t hi = 0xBF) { return k < left && b(k) >= lo && b(k) <= hi; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2, true};
  } else if (c >= 0xE0 && c <= 0xEF) {
    const char32_t lo = c == 0xE0 ? 0xA0 : 0x80;
    const char32_t hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) return {((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3, true};
  } else if (c >= 0xF0 && c <= 0xF4) {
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
  for (size_t i = 0; i < s.size(); i += DecodeUTF8(s, i).len) ++n;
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
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string Visible(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Most text needs nothing: hand it back as it is.
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c >= 0x7f) break;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 16);
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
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
    if (chars == max) return std::string(s.substr(0, i)) + "...";
    ++chars;
  }
  return std::string(s);
}

std::optional<long long> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

const Error ErrAddressCredentials =
    Error::New("an engine address holds no user name or password - sign in with 'vorn login'");

Error CheckAddress(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  // The authority ends at the path, the query or the fragment.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return ErrAddressCredentials;
  return {};
}

}  // namespace vorn
