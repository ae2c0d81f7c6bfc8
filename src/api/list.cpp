// Reading list answers in one pass over their bytes.
#include "api/list.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json.hpp"
#include "core/text.hpp"

namespace vorn::api {

namespace {

// Deeper nesting is left to the general reader, which refuses it with its
// own message. Kept below kMaxJSONDepth so that whatever is read here, the
// general reader would have read too.
constexpr int kDepth = kMaxJSONDepth - 6;

// Bytes a string runs over without a second look: printable ASCII other
// than '"' and '\\'.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

#if defined(__SSE2__)
// Of the sixteen bytes at `p`, those that are not printable ASCII other than
// '"' and '\\', as bits.
[[gnu::always_inline]] inline unsigned stopsIn16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Compared as signed bytes, those below a space include 0x80 and up.
  const __m128i stop =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// A strict JSON reader over a text (RFC 8259, as the general reader takes
// it): every check fails softly, with `pos` left where it stopped.
struct Scanner {
  std::string_view s;
  size_t pos = 0;

  bool end() const { return pos >= s.size(); }
  char peek() const { return pos < s.size() ? s[pos] : '\0'; }
  // The text from `from` to where the reading stands.
  std::string_view span(size_t from) const { return std::string_view(s.data() + from, pos - from); }

  [[gnu::always_inline]] void ws() {
    if (pos < s.size() && static_cast<unsigned char>(s[pos]) > ' ') return;  // mostly none
    anyWs();
  }
  [[gnu::noinline]] void anyWs() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\n' || s[pos] == '\r' || s[pos] == '\t')) ++pos;
  }

  bool take(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[pos + static_cast<size_t>(k)];
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  bool escapeU() {  // at the 'u' of \uXXXX
    if (s.size() - pos < 5 || !isHex(s[pos + 1]) || !isHex(s[pos + 2]) || !isHex(s[pos + 3]) || !isHex(s[pos + 4])) {
      return false;
    }
    ++pos;
    unsigned cp = hex4();
    pos += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low half alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s.size() - pos < 6 || s[pos] != '\\' || s[pos + 1] != 'u') return false;
      ++pos;
      if (!isHex(s[pos + 1]) || !isHex(s[pos + 2]) || !isHex(s[pos + 3]) || !isHex(s[pos + 4])) return false;
      ++pos;
      unsigned low = hex4();
      pos += 4;
      if (low < 0xDC00 || low > 0xDFFF) return false;
    }
    return true;
  }

  // One UTF-8 character of two bytes or more, well formed.
  bool utf8() {
    auto b = static_cast<unsigned char>(s[pos]);
    auto at = [&](size_t k) { return pos + k < s.size() ? static_cast<unsigned char>(s[pos + k]) : 0u; };
    auto cont = [](unsigned c, unsigned lo = 0x80, unsigned hi = 0xBF) { return c >= lo && c <= hi; };
    size_t len = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = cont(at(1)) ? 2 : 0;
    } else if (b == 0xE0) {
      len = cont(at(1), 0xA0) && cont(at(2)) ? 3 : 0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = cont(at(1)) && cont(at(2)) ? 3 : 0;
    } else if (b == 0xED) {
      len = cont(at(1), 0x80, 0x9F) && cont(at(2)) ? 3 : 0;
    } else if (b == 0xF0) {
      len = cont(at(1), 0x90) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = cont(at(1)) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    } else if (b == 0xF4) {
      len = cont(at(1), 0x80, 0x8F) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    }
    pos += len;
    return len != 0;
  }

#if defined(__SSE2__)
  unsigned stops(size_t at) const {
    return stopsIn16(s.data() + at);
  }
#endif

  // Moves past printable ASCII other than '"' and '\\', sixteen bytes at a
  // time where the processor allows.
  void skipPlain() {
#if defined(__SSE2__)
    while (pos <= s.size() && s.size() - pos >= 16) {
      if (const unsigned mask = stops(pos)) {
        pos += static_cast<size_t>(__builtin_ctz(mask));
        return;
      }
      pos += 16;
    }
#endif
    while (pos < s.size() && kPlainByte[static_cast<unsigned char>(s[pos])]) ++pos;
  }

  // A string at its opening quote; `plain` tells whether it holds no escape.
  [[gnu::always_inline]] bool string(bool& plain) {
#if defined(__SSE2__)
    // Most strings are plain: the first byte not plain is their closing
    // quote, found sixteen bytes at a time.
    for (size_t at = pos + 1; s.size() - pos > 16 && s.size() - at >= 16; at += 16) {
      if (const unsigned mask = stops(at)) {
        const size_t end = at + static_cast<size_t>(__builtin_ctz(mask));
        if (s[end] != '"') break;
        pos = end + 1;
        plain = true;
        return true;
      }
    }
#endif
    return anyString(plain);
  }

  // string() for any string.
  [[gnu::noinline]] bool anyString(bool& plain) {
    ++pos;
    plain = true;
    for (;;) {
      skipPlain();
      if (pos >= s.size()) return false;
      auto c = static_cast<unsigned char>(s[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c == '\\') {
        plain = false;
        ++pos;
        if (pos >= s.size()) return false;
        switch (s[pos]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't': ++pos; break;
          case 'u':
            if (!escapeU()) return false;
            break;
          default: return false;
        }
        continue;
      }
      if (c < 0x80) return false;  // a control character
      if (!utf8()) return false;
    }
  }

  // A number; `plainInt` when it is an integer of at most 18 digits that
  // reads back as the same text (so not "-0").
  bool number(bool& plainInt) {
    size_t start = pos;
    take('-');
    if (take('0')) {
      // nothing more in the integer part
    } else if (isDigit(peek()) && peek() != '0') {
      while (isDigit(peek())) ++pos;
    } else {
      return false;
    }
    size_t intEnd = pos;
    bool whole = true;
    if (take('.')) {
      whole = false;
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++pos;
    }
    if (peek() == 'e' || peek() == 'E') {
      whole = false;
      ++pos;
      if (peek() == '+' || peek() == '-') ++pos;
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++pos;
    }
    std::string_view text = span(start);
    size_t digits = intEnd - start - (text[0] == '-' ? 1 : 0);
    plainInt = whole && digits <= 18 && text != "-0";
    if (plainInt) return true;
    // Beyond what a double holds is the general reader's to refuse.
    double d = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
  }

  bool literal(std::string_view word) {
    if (s.size() - pos < word.size() || s.compare(pos, word.size(), word) != 0) return false;
    pos += word.size();
    return true;
  }

  // Moving past text already read through the checks above, without
  // checking it again; on other text it stops at the end at worst.

  // A string at its opening quote.
  void skipKnownString() {
    ++pos;
    for (;;) {
      skipPlain();
      if (pos >= s.size()) return;
      const char c = s[pos];
      if (c == '"') {
        ++pos;
        return;
      }
      pos = std::min(pos + (c == '\\' ? 2 : 1), s.size());
    }
  }

  // A string at its opening quote, as skipKnownString. True when the JSON
  // writer copies it as it stands: no escape, none of < > &, no DEL and no
  // C1 control (U+0080 to U+009F, "\xc2\x80" to "\xc2\x9f").
  bool skipWritableString() {
    ++pos;
#if defined(__SSE2__)
    const char* p = s.data();
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i odd[] = {_mm_set1_epi8('\\'), _mm_set1_epi8('<'),    _mm_set1_epi8('>'),
                           _mm_set1_epi8('&'),  _mm_set1_epi8('\x7f'), _mm_set1_epi8('\xc2')};
    while (pos <= s.size() && s.size() - pos >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
      __m128i hit = _mm_cmpeq_epi8(v, odd[0]);
      for (size_t k = 1; k < std::size(odd); ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, odd[k]));
      const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
      const unsigned before = quotes ? (quotes & (0u - quotes)) - 1 : 0xffffu;  // the bytes before a quote
      const unsigned seen = static_cast<unsigned>(_mm_movemask_epi8(hit)) & before;
      if (seen) {
        pos += static_cast<size_t>(__builtin_ctz(seen));  // looked at one byte at a time from here
        break;
      }
      if (quotes) {
        pos += static_cast<size_t>(__builtin_ctz(quotes)) + 1;
        return true;
      }
      pos += 16;
    }
#endif
    bool writable = true;
    for (;;) {
      if (pos >= s.size()) return false;  // cut short
      const auto c = static_cast<unsigned char>(s[pos]);
      if (c == '"') {
        ++pos;
        return writable;
      }
      if (c == '\\') {
        writable = false;
        pos = std::min(pos + 2, s.size());
        continue;
      }
      if (c == '<' || c == '>' || c == '&' || c == 0x7f ||
          (c == 0xc2 && (pos + 1 >= s.size() || static_cast<unsigned char>(s[pos + 1]) < 0xa0))) {
        writable = false;
      }
      ++pos;
    }
  }

  // Any value, at its first character.
  void skipKnown() {
    if (pos >= s.size()) return;
    const char c = s[pos];
    if (c == '"') {
      skipKnownString();
      return;
    }
    if (c == '{' || c == '[') {
      int depth = 0;
      while (pos < s.size()) {
        const char d = s[pos];
        if (d == '"') {
          skipKnownString();
          continue;
        }
        ++pos;
        if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          return;
        }
      }
      return;
    }
    while (pos < s.size()) {
      const char d = s[pos];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\n' || d == '\r' || d == '\t') return;
      ++pos;
    }
  }

  // value() with plain strings and short integers read in line.
  [[gnu::always_inline]] bool inlineValue(int depth) {
    const char c = peek();
    if (c == '"') {
      bool plain = false;
      return string(plain);
    }
    if (c >= '1' && c <= '9') {
      size_t at = pos + 1;
      while (at < s.size() && isDigit(s[at])) ++at;
      // Followed by what ends a value (not by a fraction or an exponent).
      if (at < s.size() && at - pos <= 18 && (s[at] == ',' || s[at] == '}' || s[at] == ']')) {
        pos = at;
        return true;
      }
    }
    return value(depth);
  }

  // Any value, after its leading white space.
  bool value(int depth) {
    switch (peek()) {
      case '{': return object(depth + 1, nullptr);
      case '[': {
        if (depth + 1 > kDepth) return false;
        ++pos;
        ws();
        if (take(']')) return true;
        for (;;) {
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (take(']')) return true;
          if (!take(',')) return false;
        }
      }
      case '"': {
        bool plain = false;
        return string(plain);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        bool plainInt = false;
        return number(plainInt);
      }
    }
  }

  // An object at its '{'. `member`, when given, is called with each key
  // (its text between the quotes, and whether that is the key itself, free
  // of escapes) at the start of the value; it reads the value itself and may
  // refuse.
  template <typename Member>
  bool object(int depth, const Member* member) {
    if (depth > kDepth) return false;
    ++pos;
    ws();
    if (take('}')) return true;
    return members(depth, member);
  }

  // The members of an object just after one of its values, to its '}'.
  template <typename Member>
  bool objectRest(int depth, const Member* member) {
    ws();
    if (take('}')) return true;
    if (!take(',')) return false;
    return members(depth, member);
  }

  // Members from the next key on, to the object's '}'.
  template <typename Member>
  bool members(int depth, const Member* member) {
    for (;;) {
      ws();
      if (peek() != '"') return false;
      size_t keyStart = pos;
      bool plain = false;
      if (!string(plain)) return false;
      std::string_view key(s.data() + keyStart + 1, pos - keyStart - 2);
      ws();
      if (!take(':')) return false;
      ws();
      if (member) {
        if (!(*member)(key, plain)) return false;
      } else if (!value(depth)) {
        return false;
      }
      ws();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }
  bool object(int depth, std::nullptr_t) {
    return object<bool (*)(std::string_view, bool)>(depth, nullptr);
  }
};

// The value of one checked scalar or tree text, as the general reader makes it.
bool valueOf(std::string_view text, json& out) {
  text = TrimView(text);
  if (text.empty()) return false;
  char c = text.front();
  if (c == '"' && text.find('\\') == std::string_view::npos) {
    out = std::string(text.substr(1, text.size() - 2));
    return true;
  }
  if (text == "true" || text == "false") {
    out = text == "true";
    return true;
  }
  if (text == "null") {
    out = nullptr;
    return true;
  }
  if ((c == '-' || isDigit(c)) && text.size() <= 19 && text.find_first_of(".eE") == std::string_view::npos &&
      text != "-0") {
    if (c == '-') {
      int64_t v = 0;
      auto res = std::from_chars(text.data(), text.data() + text.size(), v);
      if (res.ec != std::errc()) return false;
      out = v;
    } else {
      uint64_t v = 0;
      auto res = std::from_chars(text.data(), text.data() + text.size(), v);
      if (res.ec != std::errc()) return false;
      out = v;
    }
    return true;
  }
  out = json::parse(text, nullptr, false);
  return !out.is_discarded();
}

// A key with escapes, as the general reader reads it.
bool keyOf(std::string_view inner, std::string& out) {
  json k = json::parse("\"" + std::string(inner) + "\"", nullptr, false);
  if (!k.is_string()) return false;
  out = k.get<std::string>();
  return true;
}

// Finds which wanted keys a record's key is. Records of one list mostly
// hold their keys in the same order, so the key last met at each place is
// tried first: one comparison instead of one per wanted key.
class KeyMatcher {
  // Keys are short: compared in line rather than through a library call, a
  // word at a time (the last word, or a short key, read as words of its own
  // bytes, as TestEachByte does).
  static bool same(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    auto load = [](const char* p, auto word) {
      std::memcpy(&word, p, sizeof word);
      return static_cast<uint64_t>(word);
    };
    const char *x = a.data(), *y = b.data();
    if (n >= 8) {
      for (size_t i = 0; i + 8 < n; i += 8) {
        if (load(x + i, uint64_t{}) != load(y + i, uint64_t{})) return false;
      }
      return load(x + n - 8, uint64_t{}) == load(y + n - 8, uint64_t{});
    }
    if (n >= 4) {
      return (load(x, uint32_t{}) | load(x + n - 4, uint32_t{}) << 32) ==
             (load(y, uint32_t{}) | load(y + n - 4, uint32_t{}) << 32);
    }
    if (n >= 2) {
      return (load(x, uint16_t{}) | load(x + n - 2, uint16_t{}) << 16) ==
             (load(y, uint16_t{}) | load(y + n - 2, uint16_t{}) << 16);
    }
    return n == 0 || x[0] == y[0];
  }

 public:
  explicit KeyMatcher(const std::vector<std::string>& keys) : keys_(keys) {
    for (size_t a = 0; a < keys.size(); ++a) {
      for (size_t b = a + 1; b < keys.size(); ++b) repeats_ = repeats_ || keys[a] == keys[b];
    }
  }

  void startRecord() { at_ = 0; }
  // Whether a key may be more than one of the wanted keys.
  bool repeats() const { return repeats_; }
  // Drops the keys met so far (their text has gone).
  void forget() { memo_.clear(); }

  // Calls found(k) for each wanted key k that `key` is. `lasting` says the
  // key's text outlives the matcher (it lies in the answer).
  template <typename Found>
  void match(std::string_view key, bool lasting, Found found) {
    const size_t p = at_++;
    if (!repeats_ && p < memo_.size() && memo_[p].set && same(memo_[p].key, key)) {
      if (memo_[p].k >= 0) found(static_cast<size_t>(memo_[p].k));
      return;
    }
    int first = -1;
    for (size_t k = 0; k < keys_.size(); ++k) {
      if (keys_[k] != key) continue;
      if (first < 0) first = static_cast<int>(k);
      found(k);
    }
    if (!lasting || p >= kPlaces) return;
    if (memo_.size() <= p) memo_.resize(p + 1);
    memo_[p] = {key, first, true};
  }

 private:
  static constexpr size_t kPlaces = 256;
  struct Met {
    std::string_view key;
    int k = -1;
    bool set = false;
  };
  const std::vector<std::string>& keys_;
  bool repeats_ = false;
  std::vector<Met> memo_;
  size_t at_ = 0;
};

// Reads one object at its '{', setting values[k] to the text of wanted key
// k's value (the last one counts).
bool pickObject(Scanner& sc, KeyMatcher& matcher, std::string_view* values, std::string& decoded,
                std::vector<ListMember>* members = nullptr) {
  matcher.startRecord();
  auto member = [&](std::string_view key, bool plain) {
    const std::string_view text = key;
    if (!plain) {
      if (!keyOf(key, decoded)) return false;
      key = decoded;
    }
    size_t at = sc.pos;
    if (!sc.inlineValue(1)) return false;
    std::string_view value = sc.span(at);
    matcher.match(key, plain, [&](size_t k) { values[k] = value; });
    if (members) members->push_back(ListMember{text, value});
    return true;
  };
  return sc.object(1, &member);
}

// The first byte at or after `p` that a plain string cannot hold ('"',
// '\\', a control character, a byte beyond ASCII), looked for sixteen bytes
// at a time; null when fewer than sixteen bytes are left before one is found.
const char* stopFrom(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    if (const unsigned mask = stopsIn16(p)) return p + __builtin_ctz(mask);
  }
#else
  (void)p, (void)end;
#endif
  return nullptr;
}

// The end of a value as the records most lists hold write it, at `p`: a
// string of printable ASCII without escapes, an integer without a sign of
// up to 18 digits, a literal; the ',' or '}' after it. Null for any other.
[[gnu::always_inline]] inline const char* compactValueEnd(const char* p, const char* const end) {
  const char* const from = p;
  if (p >= end) return nullptr;
  const char c = *p;
  if (c == '"') {
    const char* close = stopFrom(p + 1, end);
    if (!close || *close != '"') return nullptr;
    p = close + 1;
  } else if (c >= '1' && c <= '9') {
    do {
      ++p;
    } while (p < end && isDigit(*p));
    if (p - from > 18) return nullptr;
  } else if (c == '0') {
    ++p;
  } else {
    const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : "";
    if (word.empty() || static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
      return nullptr;
    }
    p += word.size();
  }
  // What ends a value; anything else (white space, a fraction) is for
  // pickObject.
  if (p >= end || (*p != ',' && *p != '}')) return nullptr;
  return p;
}

// The keys of the records a list mostly holds, in the order they stand,
// each as it is written before its value ("key": with its quotes), with
// the wanted key it is. A record written without white space that has
// just these keys in this order is read by comparing each key's text in
// place instead of finding its end and matching it.
struct KeyTemplate {
  struct Member {
    char text[32];  // "key": and then NUL bytes
    uint32_t size;
    int want;  // the wanted key, or -1
    // Set with the template: the bits of the text's first sixteen bytes
    // and of the next sixteen, and what follows the value (',' or '}').
    uint16_t head = 0, tail = 0;
    char close = '}';
  };
  std::vector<Member> members;
  bool set = false;
  // Records read by it, times it was made, and records in a row it did not
  // read. It is made again from a record after a few in a row of other keys,
  // while it reads most records.
  uint32_t read = 0, made = 0, missed = 0;
  uint32_t id = 0;  // the number of the keys it holds, new each time it is made
  bool worthMaking() const { return (!set || missed >= 4) && (made < 16 || read / 8 >= made); }
};

// pickObject for the records most lists hold, written without white space:
// an object at its '{' whose keys and string values are printable ASCII
// without escapes, and whose other values are integers without a sign
// and literals. False for any other text (nothing read, but values and
// members to be set afresh), which pickObject then reads, accepting or
// refusing it as it would have. With `into`, its keys are made into that
// template (left unset when they cannot be).
bool pickCompactObject(Scanner& sc, KeyMatcher& matcher, std::string_view* values, std::vector<ListMember>* members,
                       KeyTemplate* into = nullptr) {
  const char* p = sc.s.data() + sc.pos + 1;
  const char* const end = sc.s.data() + sc.s.size();
  matcher.startRecord();
  if (into) {
    into->members.clear();
    into->set = false;
    into->missed = 0;
  }
  if (p < end && *p == '}') {
    sc.pos = static_cast<size_t>(p + 1 - sc.s.data());
    return true;
  }
  for (;;) {
    if (p >= end || *p != '"') return false;
    const char* close = stopFrom(p + 1, end);
    if (!close || *close != '"') return false;
    const std::string_view key(p + 1, static_cast<size_t>(close - p - 1));
    const char* const keyAt = p;
    p = close + 1;
    if (p >= end || *p != ':') return false;
    const char* const from = ++p;
    p = compactValueEnd(p, end);
    if (!p) return false;
    const std::string_view value(from, static_cast<size_t>(p - from));
    int want = -1;
    matcher.match(key, true, [&](size_t k) {
      values[k] = value;
      want = static_cast<int>(k);
    });
    if (members) members->push_back(ListMember{key, value});
    if (into) {
      const auto size = static_cast<size_t>(from - keyAt);
      KeyTemplate::Member m{{}, static_cast<uint32_t>(size), want, 0, 0, ','};
      if (size <= sizeof m.text) std::memcpy(m.text, keyAt, size);
      into->members.push_back(m);
    }
    if (*p++ == '}') {
      sc.pos = static_cast<size_t>(p - sc.s.data());
      if (into) {
        ++into->id;
        into->set =
            !matcher.repeats() && std::all_of(into->members.begin(), into->members.end(),
                                              [](const KeyTemplate::Member& m) { return m.size <= sizeof m.text; });
        for (KeyTemplate::Member& m : into->members) {
          m.head = static_cast<uint16_t>(m.size >= 16 ? 0xFFFFu : (1u << m.size) - 1);
          m.tail = static_cast<uint16_t>(m.size > 16 ? (1u << (m.size - 16)) - 1 : 0);
        }
        into->members.back().close = '}';
      }
      return true;
    }
  }
}

// pickCompactObject for a record with the template's keys in its order:
// each key's text is compared where it stands, sixteen bytes at a time.
// False for any other text, with values and members to be set afresh.
bool pickByTemplate(Scanner& sc, const KeyTemplate& t, std::string_view* values, std::vector<ListMember>* members) {
#if defined(__SSE2__)
  const char* p = sc.s.data() + sc.pos + 1;
  const char* const end = sc.s.data() + sc.s.size();
  const size_t n = t.members.size();
  if (n == 0) return false;
  ListMember* out = nullptr;
  if (members) {
    if (members->size() != n) members->resize(n);
    out = members->data();
  }
  for (size_t i = 0; i < n; ++i) {
    const KeyTemplate::Member& m = t.members[i];
    if (end - p < 32) return false;
    // Bytes of the key's text that differ, as bits.
    auto differ = [&](size_t at) {
      const __m128i have = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.text + at));
      return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(have, want))) & 0xFFFFu;
    };
    if ((differ(0) & m.head) || (m.tail && (differ(16) & m.tail))) return false;
    const char* const from = p + m.size;
    const char* stop = nullptr;
    if (*from == '"') {
      const char* const close = stopFrom(from + 1, end);
      if (!close || *close != '"') return false;
      stop = close + 1;
    } else {
      stop = compactValueEnd(from, end);
      if (!stop) return false;
    }
    if (stop >= end || *stop != m.close) return false;
    const std::string_view value(from, static_cast<size_t>(stop - from));
    if (m.want >= 0) values[m.want] = value;
    if (out) out[i] = ListMember{std::string_view(p + 1, m.size - 3), value};
    p = stop + 1;
  }
  sc.pos = static_cast<size_t>(p - sc.s.data());
  return true;
#else
  (void)sc, (void)t, (void)values, (void)members;
  return false;
#endif
}

// pickObject for an object's text already read through it once: the same
// values, without checking the text again.
void pickKnownObject(Scanner& sc, KeyMatcher& matcher, std::string_view* values, std::string& decoded) {
  matcher.startRecord();
  ++sc.pos;
  for (;;) {
    sc.ws();
    if (sc.peek() != '"') return;  // the end of the object
    const size_t keyStart = sc.pos;
    sc.skipKnownString();
    if (sc.pos - keyStart < 2) return;
    std::string_view key(sc.s.data() + keyStart + 1, sc.pos - keyStart - 2);
    const bool plain = key.find('\\') == std::string_view::npos;
    if (!plain) {
      if (!keyOf(key, decoded)) return;
      key = decoded;
    }
    sc.ws();
    sc.take(':');
    sc.ws();
    const size_t at = sc.pos;
    sc.skipKnown();
    std::string_view value = sc.span(at);
    matcher.match(key, plain, [&](size_t k) { values[k] = value; });
    sc.ws();
    if (!sc.take(',')) return;
  }
}

bool isTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Where the reading of a list answer stands between pieces of it.
struct ListScanner::State {
  State(const std::vector<std::string>& k, RecordVisitor v) : keys(k), visit(std::move(v)), matcher(keys) {
    values.resize(keys.size());
  }

  enum class Stage {
    Start,       // nothing read yet
    Items,       // inside the items list, at `pos`
    AfterItems,  // just after the items list's ']'
    Whole,       // the whole answer is to be read at the end
    Refused,     // the general reader is to decide
  };

  std::vector<std::string> keys;
  RecordVisitor visit;
  KeyMatcher matcher;
  std::vector<std::string_view> values;
  std::string decoded;
  bool gather = false;              // members are gathered
  std::vector<ListMember> members;  // those of the item read
  KeyTemplate shape;                // the keys most records hold
  uint32_t keysLike = 0;            // the record visited was read by it, as it was then
  const char* base = nullptr;       // where the text was last seen (keys met lie there)
  Stage stage = Stage::Start;
  bool inObject = false;    // the list is the "items" of an object
  bool wantItem = true;     // an item comes next (else ',' or ']')
  bool first = true;        // no item read yet
  size_t pos = 0;           // where reading goes on
  size_t retryFrom = 0;     // an item cut short is tried again once the text reaches this
  bool secondList = false;  // refused for a second "items" list

  // The text has moved: keys remembered from where it was are dropped.
  void seen(std::string_view text) {
    if (text.data() != base) matcher.forget();
    base = text.data();
  }

  // Reads one item at sc.pos.
  bool item(Scanner& sc) {
    keysLike = 0;
    std::fill(values.begin(), values.end(), std::string_view{});
    if (sc.peek() == 'n') {
      members.clear();
      if (!sc.literal("null")) return false;
    } else if (sc.peek() == '{') {
      if (shape.set) {
        // The template sets every member of the record it reads, over those
        // of the last: they are cleared only for the other readers.
        if (pickByTemplate(sc, shape, values.data(), gather ? &members : nullptr)) {
          ++shape.read;
          shape.missed = 0;
          keysLike = shape.id;
          return true;
        }
        ++shape.missed;
        std::fill(values.begin(), values.end(), std::string_view{});
      }
      members.clear();
      // The first record, or one after a few of other keys, makes the
      // template anew.
      KeyTemplate* const make = shape.worthMaking() ? &shape : nullptr;
      if (make) ++shape.made;
      if (pickCompactObject(sc, matcher, values.data(), gather ? &members : nullptr, make)) return true;
      std::fill(values.begin(), values.end(), std::string_view{});
      members.clear();
      if (!pickObject(sc, matcher, values.data(), decoded, gather ? &members : nullptr)) return false;
    } else {
      return false;
    }
    return true;
  }

  enum class Step { Done, Wait, Fail };

  // Reads items from `pos` to the list's ']'. With `more` (the text is a
  // beginning), an item the text cuts short is waited for.
  Step items(Scanner& sc, bool more) {
    sc.pos = pos;
    for (;;) {
      sc.ws();
      pos = sc.pos;  // white space is read once, however long
      if (more && sc.end()) return Step::Wait;
      if (wantItem) {
        if (first && sc.take(']')) break;
        const size_t start = sc.pos;
        if (more && sc.s.size() < retryFrom) return Step::Wait;
        if (!item(sc)) {
          if (!more) return Step::Fail;
          // Cut short, or wrong: known once more of the text is in. Tried
          // again only when the text has doubled, so that a long item is
          // not read over and over.
          retryFrom = start + 2 * (sc.s.size() - start);
          return Step::Wait;
        }
        retryFrom = 0;
        if (!visit(sc.span(start), values.data())) return Step::Fail;
        wantItem = false;
        first = false;
        pos = sc.pos;
        continue;
      }
      if (sc.take(']')) break;
      if (!sc.take(',')) return Step::Fail;
      wantItem = true;
      pos = sc.pos;
    }
    pos = sc.pos;
    stage = Stage::AfterItems;
    return Step::Done;
  }

  // The object's members after its "items" list, to its end.
  bool restOfObject(Scanner& sc) {
    auto member = [&](std::string_view key, bool plain) {
      if (!plain) {
        if (!keyOf(key, decoded)) return false;
        key = decoded;
      }
      if (key == "items") {
        secondList = true;  // it would replace the records visited
        return false;
      }
      return sc.value(1);
    };
    return sc.objectRest(1, &member);
  }

  // The whole answer from its start, read at the end.
  bool whole(Scanner& sc) {
    if (sc.peek() == '[') {
      ++sc.pos;
      pos = sc.pos;
      return items(sc, false) == Step::Done;
    }
    if (sc.peek() != '{') return false;
    bool listed = false;
    auto member = [&](std::string_view key, bool plain) {
      if (!plain) {
        if (!keyOf(key, decoded)) return false;
        key = decoded;
      }
      if (key != "items") return sc.value(1);
      // A second list would replace the records already visited.
      if (listed) {
        secondList = true;
        return false;
      }
      listed = true;
      if (sc.peek() != '[') return sc.literal("null");
      ++sc.pos;
      pos = sc.pos;
      return items(sc, false) == Step::Done;
    };
    return sc.object(1, &member);
  }
};

ListScanner::ListScanner(const std::vector<std::string>& keys, RecordVisitor visit)
    : state_(std::make_unique<State>(keys, std::move(visit))) {}
ListScanner::~ListScanner() = default;

void ListScanner::Feed(std::string_view begun) {
  State& st = *state_;
  using Stage = State::Stage;
  if (st.stage == Stage::Whole || st.stage == Stage::Refused || st.stage == Stage::AfterItems) return;
  st.seen(begun);
  Scanner sc{begun};
  if (st.stage == Stage::Start) {
    // The list itself, or an object with an "items" list: the members
    // before it are read (again, until the text holds them whole).
    if (begun.size() < st.retryFrom) return;
    sc.pos = st.pos;  // past the white space read before
    while (!sc.end() && isTrimmed(sc.peek())) ++sc.pos;
    st.pos = sc.pos;
    if (sc.end()) return;
    if (sc.take('[')) {
      st.pos = sc.pos;
      st.stage = Stage::Items;
    } else {
      if (!sc.take('{')) {
        st.stage = Stage::Whole;
        return;
      }
      for (;;) {
        sc.ws();
        if (sc.peek() != '"') {
          // The object's end, or a text cut short: read whole at the end.
          if (!sc.end()) st.stage = Stage::Whole;
          return;
        }
        const size_t keyStart = sc.pos;
        bool plain = false;
        bool read = sc.string(plain);
        std::string_view key = sc.span(keyStart);
        if (read) {
          key = key.substr(1, key.size() - 2);
          if (!plain) {
            read = keyOf(key, st.decoded);
            key = st.decoded;
          }
        }
        sc.ws();
        read = read && sc.take(':');
        sc.ws();
        if (read && key == "items") {
          if (!sc.take('[')) {
            if (!sc.end()) st.stage = Stage::Whole;  // not a list
            return;
          }
          break;
        }
        read = read && sc.value(1);
        sc.ws();
        if (read && sc.take(',')) continue;
        // Cut short, or not a list answer of this shape: tried again once
        // the text has doubled, and read whole at the end.
        if (read && !sc.end()) {
          st.stage = Stage::Whole;
        } else {
          st.retryFrom = 2 * begun.size();
        }
        return;
      }
      st.retryFrom = 0;
      st.inObject = true;
      st.pos = sc.pos;
      st.stage = Stage::Items;
    }
  }
  if (st.items(sc, true) == State::Step::Fail) st.stage = Stage::Refused;
}

bool ListScanner::Finish(std::string_view body) {
  State& st = *state_;
  using Stage = State::Stage;
  if (st.stage == Stage::Refused) return false;
  st.seen(body);
  std::string_view text = body;
  while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
  Scanner sc{text};
  switch (st.stage) {
    case Stage::Start:
    case Stage::Whole:
      while (!sc.end() && isTrimmed(sc.peek())) ++sc.pos;
      if (sc.end()) return true;
      if (!st.whole(sc)) return false;
      break;
    case Stage::Items:
      if (st.items(sc, false) != State::Step::Done) return false;
      [[fallthrough]];
    case Stage::AfterItems:
      sc.pos = st.pos;
      if (st.inObject && !st.restOfObject(sc)) return false;
      break;
    case Stage::Refused: return false;
  }
  sc.ws();
  return sc.end();
}

bool ListScanner::SecondList() const {
  return state_->secondList;
}

void ListScanner::GatherMembers(bool on) {
  state_->gather = on;
}

uint32_t ListScanner::KeysLike() const {
  return state_->keysLike;
}

const std::vector<ListMember>& ListScanner::Members() const {
  return state_->members;
}

size_t ListScanner::Done() const {
  using Stage = State::Stage;
  return state_->stage == Stage::Items || state_->stage == Stage::AfterItems ? state_->pos : 0;
}

void ListScanner::Drop(size_t n) {
  State& st = *state_;
  n = std::min(n, Done());
  st.pos -= n;
  st.retryFrom = st.retryFrom > n ? st.retryFrom - n : 0;
  st.matcher.forget();  // the keys met lay in the text dropped or moved
}

size_t ListScanner::FeedAndLetGo(std::string_view begun) {
  constexpr size_t kLetGoFrom = 64 * 1024;
  Feed(begun);
  const size_t done = Done();
  if (done < kLetGoFrom) return 0;
  Drop(done);
  return done;
}

bool ScanList(std::string_view body, const std::vector<std::string>& keys, const RecordVisitor& visit) {
  ListScanner scanner(keys, visit);
  return scanner.Finish(body);
}

struct ValuePicker::State {
  explicit State(const std::vector<std::string>& k) : keys(k), matcher(keys) {}
  std::vector<std::string> keys;
  KeyMatcher matcher;
  std::string decoded;
};

ValuePicker::ValuePicker(const std::vector<std::string>& keys) : state_(std::make_unique<State>(keys)) {}
ValuePicker::~ValuePicker() = default;

bool ValuePicker::Pick(std::string_view raw, std::string_view* values) {
  std::fill(values, values + state_->keys.size(), std::string_view{});
  if (raw.starts_with("null")) return true;
  Scanner sc{raw};
  if (sc.peek() != '{') return false;
  pickKnownObject(sc, state_->matcher, values, state_->decoded);
  return true;
}

std::string_view StrOf(std::string_view value, std::string& scratch) {
  if (value.empty()) return {};
  std::string_view out;
  const char c = value.front();
  if (c == '"' && value.find('\\') == std::string_view::npos) {
    out = value.substr(1, value.size() - 2);
  } else if (c == 'n' && value == "null") {
    return {};
  } else if ((c == '-' || isDigit(c)) && value.size() <= 15 && value != "-0" &&
             value.find_first_of(".eE") == std::string_view::npos) {
    out = value;  // an integer well within a double: its text is its own
  } else {
    json v;
    if (!valueOf(value, v)) return {};
    scratch = StrValue(v);
    return scratch;
  }
  if (out == "--") return {};
  return out;
}

bool RecordOf(const std::vector<std::string>& keys, const std::string_view* values, Record& out) {
  out = json::object();
  for (size_t k = 0; k < keys.size(); ++k) {
    if (!values[k].empty() && !valueOf(values[k], out[keys[k]])) return false;
  }
  return true;
}

Result<ListAnswer> ReadList(std::string body, const ListWants& wants) {
  ListAnswer answer;
  answer.body = std::make_shared<const std::string>(std::move(body));
  bool read = ScanList(*answer.body, wants.keys, [&](std::string_view raw, const std::string_view* values) {
    Record rec = json::object();
    if (wants.all) {
      if (raw != "null" && !valueOf(raw, rec)) return false;
    } else if (!RecordOf(wants.keys, values, rec)) {
      return false;
    }
    answer.records.push_back(std::move(rec));
    if (wants.raw) answer.raws.push_back(raw);
    return true;
  });
  if (!read) {
    // The general reader: its records (whole) or its error.
    VORN_ASSIGN(std::vector<Record> recs, Records(*answer.body));
    answer.records = std::move(recs);
    answer.raws.clear();
  }
  return answer;
}

Result<ListAnswer> FetchList(const ContextPtr& ctx, Client& c, std::string_view path, const ListWants& wants) {
  VORN_ASSIGN(std::string body, c.Get(ctx, path));
  return ReadList(std::move(body), wants);
}

Result<Record> FullRecord(const ListAnswer& answer, size_t i) {
  if (!answer.hasRaws()) return answer.records.at(i);
  std::string_view raw = answer.raws.at(i);
  if (raw == "null") return Record(json::object());
  return ParseJSON(raw, "the engine's answer");
}

namespace {

struct Layout {
  ScalarWriter scalar;

  static void newline(std::string& out, int depth) {
    static constexpr std::string_view kLines = "\n                                ";
    const size_t n = static_cast<size_t>(depth) * 2 + 1;
    if (n <= kLines.size()) {
      out.append(kLines.data(), n);
    } else {
      out.push_back('\n');
      out.append(n - 1, ' ');
    }
  }

  // An integer the writer would write as its text stands: at most 18
  // digits, not "-0".
  static bool plainInteger(std::string_view t) {
    const size_t sign = !t.empty() && t[0] == '-' ? 1 : 0;
    if (t.size() == sign || t.size() - sign > 18 || t == "-0") return false;
    for (size_t i = sign; i < t.size(); ++i) {
      if (!isDigit(t[i])) return false;
    }
    return true;
  }

  bool other(std::string& out, std::string_view token) {
    json v;
    if (!valueOf(token, v)) return false;
    return scalar(out, v);
  }

  // A scalar's whole text; `writable` tells of a string whether the writer
  // copies it as it stands (skipWritableString).
  bool scalarText(std::string& out, std::string_view t, bool writable) {
    const char c = t.empty() ? '\0' : t[0];
    if (c == '"'                           ? writable && t.size() >= 2 && t.back() == '"'
        : c == 't' || c == 'f' || c == 'n' ? t == "true" || t == "false" || t == "null"
                                           : plainInteger(t)) {
      out += t;
      return true;
    }
    return other(out, t);
  }

  // Keys are short: compared in line rather than through a library call.
  static bool less(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }

  struct member {
    std::string_view key;  // the key's text, quotes included
    std::string name;      // the key itself, when it has escapes
    std::string_view value;
    bool keyWritable = false;    // the key's text is written as it stands
    bool valueWritable = false;  // so is the value's, a string
    std::string_view cmp() const { return name.empty() ? key.substr(1, key.size() - 2) : name; }
  };
  // The members of the object last laid out at one depth, by their keys'
  // texts, and the order they were written in (the last of a repeated key
  // alone). Objects of one list mostly share their keys.
  struct Shape {
    std::string keys;
    std::vector<uint32_t> ends;     // of each key in `keys`
    std::vector<uint32_t> shown;    // member positions, as written
    std::vector<std::string> lead;  // what is written before each value shown: "{" or ",", the line, the key
    bool ready = false;             // `lead` is made
    bool same(const std::vector<member>& members, size_t n) const {
      if (ends.size() != n) return false;
      uint32_t from = 0;
      for (size_t i = 0; i < n; ++i) {
        const std::string_view k = members[i].key;
        if (ends[i] - from != k.size() || std::memcmp(keys.data() + from, k.data(), k.size()) != 0) return false;
        from = ends[i];
      }
      return true;
    }
  };
  struct Level {
    std::vector<member> members;  // in use up to the object's count; the rest keep their room
    Shape shape;
  };
  std::deque<Level> levels;  // grows without moving the levels in use

  // The members' order as written, worked out again when the keys differ
  // from the last object's at this depth.
  const std::vector<uint32_t>& shownOrder(Level& level, size_t n) {
    Shape& shape = level.shape;
    if (shape.same(level.members, n)) return shape.shown;
    const std::vector<member>& members = level.members;
    shape.ready = false;
    shape.keys.clear();
    shape.ends.clear();
    for (size_t i = 0; i < n; ++i) {
      shape.keys += members[i].key;
      shape.ends.push_back(static_cast<uint32_t>(shape.keys.size()));
    }
    std::vector<uint32_t>& order = shape.shown;
    order.resize(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    // Stable, so that of a repeated key the last one ends up last.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return less(members[a].cmp(), members[b].cmp()); });
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && !less(members[order[i]].cmp(), members[order[i + 1]].cmp())) continue;  // the last one counts
      order[kept++] = order[i];
    }
    order.resize(kept);
    return order;
  }

  bool value(std::string& out, Scanner& sc, int depth) {
    sc.ws();
    size_t start = sc.pos;
    char c = sc.peek();
    if (c == '{') {
      if (levels.size() <= static_cast<size_t>(depth)) levels.resize(static_cast<size_t>(depth) + 1);
      Level& level = levels[static_cast<size_t>(depth)];
      std::vector<member>& members = level.members;
      size_t n = 0;
      ++sc.pos;
      sc.ws();
      if (!sc.take('}')) {
        for (;;) {
          sc.ws();
          size_t k = sc.pos;
          if (sc.peek() != '"') return false;
          const bool writable = sc.skipWritableString();
          if (n == members.size()) members.emplace_back();
          member& m = members[n++];
          m.key = sc.span(k);
          m.keyWritable = writable;
          m.name.clear();
          const bool plain = writable || (m.key.size() >= 2 && m.key.find('\\') == std::string_view::npos);
          if (!plain) {
            json name;
            if (!valueOf(m.key, name) || !name.is_string()) return false;
            m.name = name.get<std::string>();
          }
          sc.ws();
          if (!sc.take(':')) return false;
          sc.ws();
          size_t v = sc.pos;
          if (sc.peek() == '"') {
            m.valueWritable = sc.skipWritableString();
          } else {
            sc.skipKnown();  // read through when its turn comes
          }
          m.value = sc.span(v);
          sc.ws();
          if (sc.take('}')) break;
          if (!sc.take(',')) return false;
        }
      }
      if (n == 0) {
        out.append("{}", 2);
        return true;
      }
      const std::vector<uint32_t>& order = shownOrder(level, n);
      Shape& shape = level.shape;
      if (!shape.ready) {
        // What comes before each value is the same for every object of
        // these keys at this depth.
        shape.lead.resize(order.size());
        for (size_t p = 0; p < order.size(); ++p) {
          std::string& lead = shape.lead[p];
          lead.assign(p ? "," : "{");
          newline(lead, depth + 1);
          const member& m = members[order[p]];
          if (m.keyWritable) {
            lead += m.key;
          } else if (!scalar(lead, json(std::string(m.cmp())))) {
            return false;
          }
          lead.append(": ", 2);
        }
        shape.ready = true;
      }
      for (size_t p = 0; p < order.size(); ++p) {
        out += shape.lead[p];
        const member& m = members[order[p]];
        if (m.value.empty()) return false;
        if (m.value[0] == '{' || m.value[0] == '[') {
          Scanner inner{m.value};
          if (!value(out, inner, depth + 1)) return false;
        } else if (!scalarText(out, m.value, m.valueWritable)) {
          return false;
        }
      }
      newline(out, depth);
      out.push_back('}');
      return true;
    }
    if (c == '[') {
      ++sc.pos;
      sc.ws();
      if (sc.take(']')) {
        out.append("[]", 2);
        return true;
      }
      out.push_back('[');
      for (bool first = true;; first = false) {
        if (!first) out.push_back(',');
        newline(out, depth + 1);
        if (!value(out, sc, depth + 1)) return false;
        sc.ws();
        if (sc.take(']')) break;
        if (!sc.take(',')) return false;
      }
      newline(out, depth);
      out.push_back(']');
      return true;
    }
    bool writable = false;
    if (c == '"') {
      writable = sc.skipWritableString();
    } else {
      sc.skipKnown();
    }
    if (sc.pos == start) return false;
    return scalarText(out, sc.span(start), writable);
  }
};

}  // namespace

struct Reindenter::State {
  Layout layout;
};

Reindenter::Reindenter(ScalarWriter scalar) : state_(std::make_unique<State>(State{Layout{std::move(scalar), {}}})) {}

bool Reindenter::Leading(std::string& out, std::string_view text, int depth) {
  Scanner sc{text};
  return state_->layout.value(out, sc, depth);
}
Reindenter::~Reindenter() = default;

bool Reindenter::operator()(std::string& out, std::string_view text, int depth) {
  Scanner sc{text};
  if (!state_->layout.value(out, sc, depth)) return false;
  sc.ws();
  return sc.end();
}

bool CopiedAsItStands(std::string_view text) {
  if (text == "true" || text == "false" || text == "null") return true;
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return Layout::plainInteger(text);
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto is = [](uint64_t x, char c) {
    const uint64_t y = x ^ (kOnes * static_cast<unsigned char>(c));
    return (y - kOnes) & ~y;
  };
  // None below a blank, none of DEL, '\\', < > &, nor beyond ASCII.
#if defined(__SSE2__)
  if (text.size() >= 18) {
    // Sixteen bytes at a time, the last sixteen ending at the closing quote
    // (the bytes seen twice, or the opening quote, are none of those).
    auto odd16 = [](const char* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));  // as signed bytes: also 0x80 and up
      for (const char c : {'\x7f', '\\', '<', '>', '&'}) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
      return _mm_movemask_epi8(hit) != 0;
    };
    const char* const end = text.data() + text.size() - 1;
    for (const char* p = text.data() + 1; end - p > 16; p += 16) {
      if (odd16(p)) return false;
    }
    return !odd16(end - 16);
  }
#endif
  // Eight bytes at a time.
  const uint64_t odd = TestEachByte(text.substr(1, text.size() - 2), [&](uint64_t x) {
    return x | ((x - kOnes * 0x20) & ~x) | is(x, '\x7f') | is(x, '\\') | is(x, '<') | is(x, '>') | is(x, '&');
  });
  return (odd & kHigh) == 0;
}

bool Reindent(std::string& out, std::string_view text, int depth, const ScalarWriter& scalar) {
  return Reindenter(scalar)(out, text, depth);
}

}  // namespace vorn::api
