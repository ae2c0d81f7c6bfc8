/*
 * Turns the text before the cursor into insertions for the line editor. Do cuts off the last word
 * with lastToken, splits the text before it with splitArgs, finds the command those words lead to,
 * then completes a flag's value, a flag's name, or a sub-command or argument. Matching ignores
 * case and what is inserted is the untyped remainder, so the quoting already on the line decides
 * how that remainder is written. Do also changes the option values and the command's context on
 * its way, which is why prepare has to run before the line's own options are applied.
 */
#include "shell/complete.hpp"

#include <algorithm>
#include <chrono>

#include "core/text.hpp"
#include "platform/files.hpp"
#include "shell/interactive.hpp"

namespace vorn::cmd {

namespace {

// How long a completion may wait for the engine.
constexpr auto kLookupLimit = std::chrono::seconds(3);

// Counts code points, not bytes: the editor's length is in characters, so "é" must count as one
// although it takes two bytes.
size_t characters(std::string_view text) {
  return platform::DecodeUtf8(text).size();
}

// How many bytes of `candidate` the typed text stands for, its case ignored
// character by character (so the rest never starts inside a character), or
// npos when the candidate does not begin with it.
size_t foldedPrefix(std::string_view candidate, std::string_view typed) {
  // The two positions move separately, each by the length of its own character. Typed "VM" against
  // "vms" returns 2, which leaves "s"; an empty typed text returns 0, so the whole candidate is
  // left.
  size_t i = 0, j = 0;
  while (j < typed.size()) {
    if (i == candidate.size()) return std::string_view::npos;
    const UTF8Char c = DecodeUTF8(candidate, i), t = DecodeUTF8(typed, j);
    // Where either side is not valid UTF-8 there is no character to fold, so the bytes must be
    // equal.
    const bool same = c.valid && t.valid ? FoldChar(c.code) == FoldChar(t.code) : candidate[i] == typed[j];
    if (!same) return std::string_view::npos;
    i += c.len;
    j += t.len;
  }
  return i;
}

std::string escapeIn(std::string_view text, std::string_view special) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool startsFlag(std::string_view word) {
  return !word.empty() && word[0] == '-';
}

// Sub-commands that completion offers: not hidden, not the help command,
// and runnable or grouping such commands.
bool available(const cli::Command& c) {
  // Help is left out here because Do adds it by hand, at the root alone.
  if (c.Hidden || c.Name() == "help") return false;
  if (c.Run) return true;
  // A group that cannot run itself is offered as soon as one command at some depth below it is.
  return std::any_of(c.Commands().begin(), c.Commands().end(), [](const auto& k) { return available(*k); });
}

std::vector<std::string> flagNames(const cli::Command& cmd) {
  std::vector<std::string> own, inherited;
  for (const auto& f : cmd.OwnFlags()) {
    if (!f->hidden) own.push_back("--" + f->name);
  }
  for (const cli::Command* p = cmd.Parent(); p; p = p->Parent()) {
    for (const auto& f : p->OwnFlags()) {
      // The lookup must give back this very flag: an ancestor's flag hidden behind a nearer one of
      // the same name would otherwise be listed although the command does not use it.
      if (f->persistent && !f->hidden && cmd.LookupFlag(f->name) == f.get()) inherited.push_back("--" + f->name);
    }
  }
  // Sorted apart, so the command's own flags stay ahead of the inherited ones.
  std::sort(own.begin(), own.end());
  std::sort(inherited.begin(), inherited.end());
  own.insert(own.end(), inherited.begin(), inherited.end());
  return own;
}

platform::Completions toCompletions(const std::vector<std::string>& items, size_t length) {
  platform::Completions out;
  out.length = length;
  for (const auto& i : items) out.items.push_back(platform::DecodeUtf8(i));
  return out;
}

}  // namespace

// Follows the same quoting rules as splitArgs, and the two must stay in step, because Do cuts the
// line at the point found here. For `get "my v` the raw text is `"my v`, the value is `my v` and
// the open quote is `"`.
token lastToken(std::string_view before) {
  token t;
  size_t start = 0;
  bool escaped = false;
  for (size_t i = 0; i < before.size(); ++i) {
    char c = before[i];
    if (escaped) {
      t.value.push_back(c);
      escaped = false;
      continue;
    }
    if (c == '\\' && t.quote != '\'') {
      escaped = true;
      continue;
    }
    if (t.quote == 0) {
      if (c == ' ' || c == '\t') {
        // An unquoted blank starts a new word; after a trailing blank both raw and value are
        // empty.
        t.value.clear();
        start = i + 1;
        continue;
      }
      if (c == '"' || c == '\'') {
        t.quote = c;
        continue;
      }
    } else if (c == t.quote) {
      // A closing quote does not end the word: `"a"b` has the value `ab`.
      t.quote = 0;
      continue;
    }
    t.value.push_back(c);
  }
  t.raw = std::string(before.substr(start));
  t.escaped = escaped;
  return t;
}

std::string shellEscape(std::string_view text) {
  return escapeIn(text, "\\ \t\"'");
}

platform::Completions completeToken(const std::vector<std::string>& candidates, const token& word) {
  std::vector<std::string> items;
  for (const auto& cand : candidates) {
    const size_t typed = foldedPrefix(cand, word.value);
    if (typed == std::string_view::npos) continue;
    std::string_view rest = std::string_view(cand).substr(typed);
    if (word.quote == '"') {
      items.push_back(escapeIn(rest, "\\\"") + '"');
    } else if (word.quote != 0) {
      items.push_back(std::string(rest) + word.quote);
    } else if (word.raw.empty() && cand.find_first_of(" \t\"'\\") != std::string::npos) {
      // With nothing typed yet the whole candidate can be put in quotes, which reads better than
      // backslashes. The raw text is tested because a typed `""` has an empty value too.
      items.push_back('"' + escapeIn(cand, "\\\"") + '"');
    } else {
      items.push_back(shellEscape(rest));
    }
    if (word.escaped) {
      // The backslash typed before the cursor already escapes the first
      // character put in; a second one would make it a backslash of its own.
      std::string& item = items.back();
      if (rest.empty()) {
        // A closing quote put in here would itself be escaped by the typed backslash, so nothing
        // is inserted.
        item.clear();
      } else if (item.front() == '\\') {
        item.erase(0, 1);
      }
    }
  }
  return toCompletions(items, characters(word.raw));
}

platform::Completions trimMatches(const std::vector<std::string>& candidates, std::string_view partial) {
  std::vector<std::string> items;
  for (const auto& cand : candidates) {
    const size_t typed = foldedPrefix(cand, partial);
    if (typed != std::string_view::npos) items.push_back(shellEscape(std::string_view(cand).substr(typed)));
  }
  return toCompletions(items, characters(partial));
}

std::vector<std::string> completionValues(const cli::Candidates& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    // Without a tab, find gives npos and substr keeps the whole text.
    std::string value = v.substr(0, v.find('\t'));
    if (!value.empty()) out.push_back(Visible(value));  // names from the engine reach the screen
  }
  return out;
}

cli::Flag* lookupFlag(const cli::Command& cmd, std::string_view word) {
  if (StartsWith(word, "--")) return cmd.LookupFlag(std::string(word.substr(2)));
  // Exactly two bytes, so joined shorthands such as "-ab" name no flag here.
  if (word.size() == 2 && word[0] == '-') return cmd.LookupShorthand(std::string(word.substr(1)));
  return nullptr;
}

std::optional<awaitedFlag> flagAwaitingValue(const cli::Command& cmd, const std::vector<std::string>& before,
                                             const std::string& value) {
  if (startsFlag(value)) {
    size_t eq = value.find('=');
    // Without "=" the name is still being typed, so this is no value, even after a flag that takes
    // one.
    if (eq == std::string::npos) return std::nullopt;
    cli::Flag* f = lookupFlag(cmd, std::string_view(value).substr(0, eq));
    if (!f || !f->TakesValue()) return std::nullopt;
    return awaitedFlag{f, value.substr(eq + 1)};
  }
  if (before.empty()) return std::nullopt;
  cli::Flag* f = lookupFlag(cmd, before.back());
  if (!f || !f->TakesValue()) return std::nullopt;
  return awaitedFlag{f, value};
}

std::vector<std::string> positionalOnly(const cli::Command& cmd, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!startsFlag(w)) {
      out.push_back(w);
      continue;
    }
    if (w.find('=') != std::string::npos) continue;
    // Skips the flag's value as well: if --context takes one, `--context prod web` leaves `web`.
    // For an unknown flag the next word is kept.
    if (cli::Flag* f = lookupFlag(cmd, w); f && f->TakesValue()) ++i;
  }
  return out;
}

platform::Completions treeCompleter::Do(const std::u32string& line, size_t cursor) const {
  std::string before = platform::EncodeUtf8(std::u32string_view(line).substr(0, std::min(cursor, line.size())));
  token word = lastToken(before);
  // The raw length is cut off, not the value's, since quotes and backslashes take up room on the
  // line as well.
  auto split = splitArgs(std::string_view(before).substr(0, before.size() - word.raw.size()));
  if (!split.Ok()) return {};
  std::vector<std::string> words = split.Take();
  if (!words.empty() && words.front() == "vorn") words.erase(words.begin());

  cli::Found found = cli::Traverse(*root, words);
  cli::Command& cmd = *found.cmd;
  // The line's own --context, --url, --as and --insecure say which engine
  // the names come from; the options are put back as the line starts first.
  if (prepare) prepare();
  cli::ApplyLineOptions(*root, words);
  // Completion functions that ask the engine give up with the context.
  cmd.SetCtx(Context::Background()->WithTimeout(kLookupLimit));
  std::vector<std::string> args = positionalOnly(cmd, found.rest);
  cli::SetCompletionArgs(args);
  (void)cli::TakeNoSpace();
  (void)cli::TakeFiles();

  if (auto awaited = flagAwaitingValue(cmd, words, word.value)) {
    std::vector<std::string> values;
    if (awaited->flag->complete) values = completionValues(awaited->flag->complete(cmd, awaited->partial));
    // Paths replace whatever the completion function gave.
    if (awaited->flag->files) values = platform::PathsStartingWith(awaited->partial);
    platform::Completions out = trimMatches(values, awaited->partial);
    // After a single directory no space follows, so that typing can go on inside it.
    out.noSpace = cli::TakeNoSpace() || (values.size() == 1 && values.front().back() == '/');
    return out;
  }
  if (startsFlag(word.value)) return completeToken(flagNames(cmd), token{word.value, word.value, 0});

  std::vector<std::string> candidates;
  for (cli::Command* c : cmd.SortedCommands()) {
    if (available(*c)) candidates.push_back(c->Name());
  }
  // The session loop handles "exit" before the tree sees it, so it is added by hand.
  if (&cmd == root) {
    candidates.push_back("help");
    candidates.push_back("exit");
  }
  // A command that has all the arguments it takes is offered nothing more.
  const bool full = cmd.Args.max >= 0 && static_cast<int>(args.size()) >= cmd.Args.max;
  // A negative maximum means no limit. With a maximum of 1 and one argument already typed,
  // ValidArgs is not called.
  if (cmd.ValidArgs && !full) {
    for (auto& v : completionValues(cmd.ValidArgs(cmd, args, word.value))) candidates.push_back(std::move(v));
  }
  bool dir = false;
  if (cli::TakeFiles()) {
    // A file is expected here: the names of files and directories.
    std::vector<std::string> paths = platform::PathsStartingWith(word.value);
    // Read before the loop below moves the strings out of the list.
    dir = paths.size() == 1 && paths.front().back() == '/';
    for (auto& p : paths) candidates.push_back(std::move(p));
  }
  platform::Completions out = completeToken(candidates, word);
  out.noSpace = cli::TakeNoSpace() || dir;
  return out;
}

}  // namespace vorn::cmd
