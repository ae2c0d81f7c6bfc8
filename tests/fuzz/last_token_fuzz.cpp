// The word under the cursor, read as the line splitter reads words: its raw
// text is the end of the line, an open quote is exactly a line that does not
// split, and otherwise its value is the line's last word (a lone backslash
// begins no word until something follows it). A candidate that
// extends the word, completed onto the line, becomes the line's last word.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/line_editor.hpp"
#include "shell/complete.hpp"
#include "shell/interactive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string more = in.ConsumeRandomLengthString(40);
  std::string line = in.ConsumeRemainingBytesAsString();
  vorn::cmd::token t = vorn::cmd::lastToken(line);
  FUZZ_CHECK(std::string_view(line).ends_with(t.raw), "the raw word is not the end of the line");
  FUZZ_CHECK(t.value.size() <= t.raw.size(), "the word's value is longer than its raw text");
  auto words = vorn::cmd::splitArgs(line);
  FUZZ_CHECK(words.Ok() == (t.quote == 0), "an open quote and a failed split disagree");
  if (words.Ok()) {
    if (t.raw == "\\") {
      // A lone backslash has begun no word yet: it only escapes what comes next.
      FUZZ_CHECK(t.escaped && t.value.empty(), "a lone backslash has a value");
      auto before = vorn::cmd::splitArgs(std::string_view(line).substr(0, line.size() - 1));
      FUZZ_CHECK(before.Ok() && *before == *words, "a lone backslash made a word");
    } else if (!t.raw.empty()) {
      FUZZ_CHECK(!words->empty() && words->back() == t.value, "the word's value is not the last word");
      auto alone = vorn::cmd::splitArgs(t.raw);
      FUZZ_CHECK(alone.Ok() && alone->size() == 1 && alone->front() == t.value, "the raw word is not one word");
    } else {
      FUZZ_CHECK(t.value.empty(), "a word with no raw text has a value");
    }
    // A backslash just before the cursor escapes whatever comes next, so a
    // blank put after it does not end the word.
    FUZZ_CHECK(t.escaped == !vorn::cmd::lastToken(line + " ").raw.empty(), "a pending backslash was missed");
  }

  // Completing a candidate that starts with the word's value, with or
  // without a quote open. The line editor works in characters: keep to text
  // it can decode.
  if (!fuzz::wellFormedUTF8(line) || !fuzz::wellFormedUTF8(more)) return 0;
  std::string candidate = t.value + more;
  if (candidate.empty()) return 0;
  if (t.quote == '\'' && more.find('\'') != std::string::npos) return 0;  // no way to write it in single quotes
  // Nothing can be inserted to close a double quote after a backslash.
  if (t.escaped && t.quote == '"' && more.empty()) return 0;
  auto done = vorn::cmd::completeToken({candidate}, t);
  FUZZ_CHECK(done.items.size() == 1, "a matching candidate gave no completion");
  FUZZ_CHECK(done.length == vorn::platform::DecodeUtf8(t.raw).size(), "the typed length is not the raw word's");
  std::string completed = line + vorn::platform::EncodeUtf8(done.items[0]);
  auto after = vorn::cmd::splitArgs(completed);
  FUZZ_CHECK(after.Ok(), "a completed line does not split");
  FUZZ_CHECK(!after->empty() && after->back() == candidate, "the completed word is not the candidate");
  FUZZ_CHECK(vorn::cmd::lastToken(completed).quote == 0, "a completion left a quote open");
  return 0;
}
