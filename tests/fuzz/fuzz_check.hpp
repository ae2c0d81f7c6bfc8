// What every fuzz target shares: a check that stops the run with a message
// libFuzzer keeps beside the input, and independent readings of text to
// check results against.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Stops the run when `cond` does not hold; libFuzzer saves the input.
#define FUZZ_CHECK(cond, what)                                                                             \
  do {                                                                                                     \
    if (!(cond)) {                                                                                         \
      std::fprintf(stderr, "\nfuzz check failed: %s\n  (%s) at %s:%d\n", what, #cond, __FILE__, __LINE__); \
      std::abort();                                                                                        \
    }                                                                                                      \
  } while (0)

namespace fuzz {

// Well-formed UTF-8 as RFC 3629 defines it, decoded by hand: no overlong
// forms, no surrogates, nothing beyond U+10FFFF.
inline bool wellFormedUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// True when no byte of `s` could act on a terminal: no C0 control but tab,
// no DEL, and (in UTF-8) no C1 control U+0080 to U+009F, no zero-width or
// bidirectional mark.
inline bool inert(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
    if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      const unsigned cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
                          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      // Characters that show as nothing or turn the text around them.
      if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || cp == 0x2060 ||
          (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF)
        return false;
    }
  }
  return true;
}

}  // namespace fuzz
