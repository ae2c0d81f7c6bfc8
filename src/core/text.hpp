// Small text helpers used everywhere.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorn {

// The text in double quotes with Go-style escapes (the %q form of messages).
std::string Quote(std::string_view s);
// White space removed at both ends.
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
// ASCII lower case (for the words of protocols and of our own options).
std::string ToLower(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// Case folding for text people type and read (names, filters, answers):
// Unicode simple case folding, so that "Ärger" and "ärger", or "Ключ" and
// "ключ", are the same. Bytes that start no character are kept as they are.
char32_t FoldChar(char32_t c);
std::string FoldCase(std::string_view s);
// Equality of the folded texts.
bool EqualFold(std::string_view a, std::string_view b);
// The order of the folded texts, byte by byte (which is the order of their
// characters): below, equal to or above zero as `a` sorts before, with or
// after `b`.
int CompareFold(std::string_view a, std::string_view b);
// True when the folded `s` begins with the folded `prefix`.
bool StartsWithFold(std::string_view s, std::string_view prefix);
// The words of a line: the text split at runs of ASCII white space.
std::vector<std::string_view> Fields(std::string_view s);
// The lines of a text, split at each line feed (the last one may be empty).
std::vector<std::string_view> Lines(std::string_view s);
// One character of UTF-8 text: its code point, its length in bytes, and
// whether it is well-formed (no overlong form, surrogate or value beyond
// U+10FFFF). A byte that starts no such character reads as U+FFFD, one byte
// long, not valid.
struct UTF8Char {
  char32_t code;
  size_t len;
  bool valid;
};
// The character at s[i] (i < s.size()).
UTF8Char DecodeUTF8(std::string_view s, size_t i);
// True when `s` is well-formed UTF-8.
bool ValidUTF8(std::string_view s);
// Appends the UTF-8 form of `c` (U+FFFD for a surrogate or a value beyond
// U+10FFFF).
void AppendUTF8(std::string& out, char32_t c);
// The number of characters in `s` (each byte that starts none counts as one),
// which is the number of columns a terminal gives the text.
size_t CharCount(std::string_view s);
// How many terminal cells a character takes: 2 for the wide characters of
// East Asian scripts and for pictographs, 0 for combining marks and the
// zero-width characters, 1 for anything else.
int CharCells(char32_t c);
// The number of cells a terminal gives `s` (each byte that starts no
// character counts as one).
size_t CellCount(std::string_view s);
// White space, the Unicode spaces included.
bool IsSpace(char32_t c);
// For tests that look at each byte on its own, eight bytes at a time:
// `test` is given the text as 64-bit words and what it returns is ORed. A
// text shorter than eight bytes, and the end of a longer one, are given as
// words made only of the text's own bytes (some of them twice), so that no
// byte outside the text is ever seen.
template <typename Test>
inline uint64_t TestEachByte(std::string_view s, Test test) {
  const char* p = s.data();
  const size_t n = s.size();
  auto load = [p](size_t at, auto word) {
    std::memcpy(&word, p + at, sizeof word);
    return static_cast<uint64_t>(word);
  };
  if (n >= 8) {
    uint64_t seen = 0;
    for (size_t i = 0; i + 8 < n; i += 8) seen |= test(load(i, uint64_t{}));
    return seen | test(load(n - 8, uint64_t{}));
  }
  if (n >= 4) return test(load(0, uint32_t{}) | load(n - 4, uint32_t{}) << 32);
  if (n >= 2) {
    const uint64_t half = load(0, uint16_t{}) | load(n - 2, uint16_t{}) << 16;
    return test(half | half << 32);
  }
  return n ? test(static_cast<unsigned char>(p[0]) * 0x0101010101010101ull) : 0;
}

// Copies a short text with a few moves of fixed size (two that may overlap
// for each size class), in line rather than through a call, and a longer
// one as memcpy does. Only the n bytes at `from` are read.
[[gnu::always_inline]] inline void CopyText(char* to, const char* from, size_t n) {
  auto two = [&](auto word) {
    decltype(word) head, tail;
    std::memcpy(&head, from, sizeof word);
    std::memcpy(&tail, from + n - sizeof word, sizeof word);
    std::memcpy(to, &head, sizeof word);
    std::memcpy(to + n - sizeof word, &tail, sizeof word);
  };
  struct Sixteen {
    char b[16];
  };
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    two(Sixteen{});
  } else if (n >= 8) {
    two(uint64_t{});
  } else if (n >= 4) {
    two(uint32_t{});
  } else if (n >= 2) {
    two(uint16_t{});
  } else if (n == 1) {
    *to = *from;
  }
}

// Text from outside made safe to show at a terminal: control characters
// (C0 but tab, DEL, the C1 controls U+0080 to U+009F) and bytes that are not
// well-formed UTF-8 are shown escaped, as \x1b or \u009b, so they can never
// act as terminal sequences; so are the characters that show as nothing or
// turn the text's direction (zero-width, bidirectional overrides), as
// \u202e, so that a name cannot pose as another. Anything else is kept as it
// is.
std::string Visible(std::string_view s);
// At most `max` characters of `s` (UTF-8), followed by "..." when cut.
std::string Shorten(std::string_view s, size_t max);
// A whole decimal number, with an optional sign, that fits a long long;
// nothing for anything else. Never throws.
std::optional<long long> ParseInt(std::string_view s);

// Refused wherever an engine address is taken: a user name or password in it.
extern const Error ErrAddressCredentials;
// ErrAddressCredentials when the address holds a user part ("user:pw@host"),
// else no error. The message never repeats the address.
Error CheckAddress(std::string_view url);

}  // namespace vorn
