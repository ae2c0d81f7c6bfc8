// Splitting a command line into words. Any line: no more text in the words
// than in the line. The words of a line that splits, written back with
// backslash escapes or in single quotes, split into the same words again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "shell/complete.hpp"
#include "shell/interactive.hpp"

namespace {

// A word in single quotes; a single quote inside it ends the quotes, is
// escaped, and they open again.
std::string singleQuoted(const std::string& w) {
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string escaped(const std::string& w) {
  return w.empty() ? std::string("\"\"") : vorn::cmd::shellEscape(w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto words = vorn::cmd::splitArgs(line);
  if (!words.Ok()) return 0;
  size_t total = 0;
  for (const auto& w : *words) total += w.size();
  FUZZ_CHECK(total <= size, "the words hold more text than the line");

  std::string a, b;
  for (const auto& w : *words) {
    a += escaped(w) + (w.size() % 2 ? " " : "\t ");
    b += singleQuoted(w) + " ";
  }
  auto again = vorn::cmd::splitArgs(a);
  FUZZ_CHECK(again.Ok() && *again == *words, "words written back with escapes split differently");
  again = vorn::cmd::splitArgs(b);
  FUZZ_CHECK(again.Ok() && *again == *words, "words written back in single quotes split differently");
  return 0;
}
