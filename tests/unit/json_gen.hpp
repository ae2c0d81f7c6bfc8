// Random JSON text for tests of the readers of engine answers: the kinds of
// value that read back differently when handled carelessly.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vorn::testing {

// Writes random JSON text: the kinds of value that read back differently
// when handled carelessly, with random white space between tokens.
struct Gen {
  // Repeats the same text for the same seed and calls within one build. Another compiler or
  // standard library may draw differently, since the order in which the operands of + are
  // evaluated and the distribution's method are not fixed by the language. Tests may draw from it
  // too, which shifts whatever is generated afterwards.
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}

  // Gives 0 to n - 1, both included. n must be at least 1, because for 0 the upper bound wraps
  // round to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

  bool compact = false;  // no white space between tokens, as most engines write

  std::string ws() {
    static const char* const spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    // Compact mode draws nothing here, so one seed yields different values, not just different
    // spacing, in the two modes.
    return compact ? "" : spaces[pick(std::size(spaces))];
  }

  std::string number() {
    // Kept as text so that spellings such as -0, 1.0 and 1E5 reach the reader unchanged. The long
    // integers sit on both sides of the limits of a double's exact range and of signed and
    // unsigned 64 bits: 9223372036854775807 is the largest signed value and the next entry is one
    // beyond it.
    static const char* const numbers[] = {"0",
                                          "-0",
                                          "7",
                                          "-12",
                                          "42",
                                          "9007199254740992",
                                          "9007199254740993",
                                          "-9007199254740993",
                                          "123456789012345678",
                                          "-123456789012345678",
                                          "9223372036854775807",
                                          "9223372036854775808",
                                          "-9223372036854775808",
                                          "-9223372036854775809",
                                          "18446744073709551615",
                                          "18446744073709551616",
                                          "123456789012345678901234567890",
                                          "-98765432109876543210",
                                          "0.5",
                                          "-0.0",
                                          "1.0",
                                          "3.14159",
                                          "1e5",
                                          "1E5",
                                          "2.5e-3",
                                          "1e-7",
                                          "-1.5E+10",
                                          "1e21",
                                          "1e300",
                                          "4.9e-324",
                                          "0.1",
                                          "100.25",
                                          "1.7976931348623157e308",
                                          "12345.678e-2"};
    return numbers[pick(std::size(numbers))];
  }

  std::string string() {
    static const char* const strings[] = {R"("")",
                                          R"("web-01")",
                                          R"("caf\u00e9")",
                                          R"("a\/b")",
                                          R"("tab\there")",
                                          R"("line\nnext")",
                                          R"("\u0001\u001f")",
                                          R"("<b>&amp;</b>")",
                                          R"("1<2")",
                                          R"("2>1")",
                                          R"("R&D")",
                                          "\"caf\xc3\xa9\"",
                                          R"("\ud83d\ude00")",
                                          "\"\xf0\x9f\x98\x80\"",
                                          R"("quote\"in")",
                                          R"("back\\slash")",
                                          R"("\u2028")",
                                          R"("--")",
                                          R"("\b\f\r")",
                                          R"("ABC")",
                                          R"("x\u0041y")",
                                          "\"del\x7f\"",
                                          "\"csi\xc2\x9b\x31m\"",  // \x31: "1", which would read as a hex digit
                                          "\"nbsp\xc2\xa0\"",
                                          R"("\u009b\u007f")"};
    return strings[pick(std::size(strings))];
  }

  // The keys objects are made of, as they stand between the quotes.
  std::vector<std::string> keys = {"name", "status", "vcpu", "memory", "uuid",     "user",       "notes",
                                   "Name", "a",      "b",    "\u00e9", "z\\u00e9", "na\\u006de", "<k>"};

  std::string key() { return "\"" + keys[pick(keys.size())] + "\""; }

  std::string value(int depth) {
    // Beyond depth 3 only kinds 0 to 5 remain, none of which nests, and that ends the recursion.
    // Starting from object(1), containers can open down to object(4), whose values are all plain.
    size_t kind = pick(depth > 3 ? 6 : 9);
    switch (kind) {
      case 0:
      case 1: return number();
      case 2:
      case 3: return string();
      case 4: return pick(2) ? "true" : "false";
      case 5: return "null";
      case 6: return object(depth + 1);
      case 7: return array(depth + 1);
      // Empty containers have a kind of their own, besides those that array and object make when
      // they draw a length of 0.
      default: return pick(2) ? "{}" : "[" + ws() + "]";
    }
  }

  std::string array(int depth) {
    size_t n = pick(4);
    std::string out = "[" + ws();
    // The comma goes before each element but the first, so none trails. The depth is passed on as
    // it came, because value has already raised it.
    for (size_t i = 0; i < n; ++i) out += (i ? "," + ws() : "") + value(depth) + ws();
    return out + "]";
  }

  std::string object(int depth) {
    // A record at the top has 0 to 8 members, a nested object 0 to 3, which keeps the text from
    // growing quickly with depth.
    size_t n = pick(depth == 1 ? 9 : 4);
    std::string out = "{" + ws();
    for (size_t i = 0; i < n; ++i) {
      out += (i ? "," + ws() : "") + key() + ws() + ":" + ws() + value(depth) + ws();
    }
    return out + "}";
  }

  // Writes count items, about one in 50 of them null, either as a bare array or, half the time,
  // inside an object under "items".
  std::string list(size_t count) {
    std::string items = "[" + ws();
    for (size_t i = 0; i < count; ++i) {
      items += (i ? "," + ws() : "") + (pick(50) == 0 ? std::string("null") : object(1)) + ws();
    }
    items += "]";
    if (pick(2)) return ws() + items + ws();
    // The total is any number from the table, even a negative or fractional one, and has no tie to
    // count, so a reader that relied on it would go wrong.
    return "{" + ws() + R"("total": )" + number() + "," + ws() + R"("items":)" + ws() + items + ws() + "}";
  }
};

}  // namespace vorn::testing
