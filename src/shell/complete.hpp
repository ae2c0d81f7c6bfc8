// Tab completion in the interactive session: the word under the cursor is
// completed from the command tree itself (commands, flags, flag values and
// the commands' own completion functions).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "platform/line_editor.hpp"

namespace vorn::cmd {

// The word under the cursor: its text as typed (from the last unquoted blank
// or tab), its value (quotes and escapes taken out) and the quote still open
// at the cursor ('"', '\'' or 0 for none).
struct token {
  std::string raw;
  std::string value;
  char quote = 0;
  bool escaped = false;  // a backslash just before the cursor escapes what comes next
};

// The word under the cursor at the end of `before` (the text before it).
token lastToken(std::string_view before);

// The completions of `word` among `candidates`: the untyped rest of each
// candidate that starts with the word's value (ASCII case ignored), quoted or
// escaped for the line; the length is the raw text's count of characters.
platform::Completions completeToken(const std::vector<std::string>& candidates, const token& word);

// The completions of a flag's value: the escaped rest of each candidate that
// starts with `partial` (ASCII case ignored); the length is `partial`'s count
// of characters.
platform::Completions trimMatches(const std::vector<std::string>& candidates, std::string_view partial);

// Completion values without their descriptions (cut at the first tab); empty
// values are dropped.
std::vector<std::string> completionValues(const cli::Candidates& values);

// The flag a word names: "--name" by its long name, "-x" by its shorthand;
// the command's own flags first, then those it inherits.
cli::Flag* lookupFlag(const cli::Command& cmd, std::string_view word);

// A flag whose value is being typed, and the part of the value typed so far.
struct awaitedFlag {
  cli::Flag* flag = nullptr;
  std::string partial;
};
// Whether the word under the cursor (its value `value`, after the words
// `before`) is the value of a flag: "--flag=val", or a word after a flag
// that takes a value.
std::optional<awaitedFlag> flagAwaitingValue(const cli::Command& cmd, const std::vector<std::string>& before,
                                             const std::string& value);

// The words that are neither flags nor the values of flags.
std::vector<std::string> positionalOnly(const cli::Command& cmd, const std::vector<std::string>& words);

// The text with a backslash before each backslash, blank, tab and quote.
std::string shellEscape(std::string_view text);

// Completes the line editor's line from the tree under `root`.
struct treeCompleter {
  cli::Command* root = nullptr;
  // Puts the options back as the line starts from, before the line's own
  // options are read off it; none: left as they are.
  std::function<void()> prepare;

  // `line` and `cursor` in characters; text after the cursor plays no part.
  platform::Completions Do(const std::u32string& line, size_t cursor) const;
};

}  // namespace vorn::cmd
