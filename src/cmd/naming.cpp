/*
 * Turns what a user types into records: filters are matched against text, words are resolved to
 * one record, and completion offers words that resolve again. Patterns are parsed to tokens by
 * parsePattern and run by matchPattern, which the filter functions share. Lookups go through
 * resource::findIndex, which findAll and findTarget reach with records they have fetched
 * themselves. The form "name (id prefix)" links the two halves: completions writes it for shared
 * names and splitShared takes it apart, so the two must change together.
 */
#include "cmd/naming.hpp"

#include <chrono>
#include <set>
#include <unordered_map>

#include "cmd/globals.hpp"
#include "cmd/root.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace vorn::cmd {

using api::Str;

// ---- patterns ----

namespace {

const char* kBadPattern = "syntax error in pattern";

// One character of UTF-8 text at `i` (a stray byte stands for itself).
char32_t decode(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 is 110 in its top three bits, so two bytes.
  // Zero marks a byte that cannot start a character.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // A continuation byte must begin with the bits 10. Otherwise only the first byte is consumed,
    // so decoding resumes at the very next one and the index still advances.
    if ((c >> 6) != 2) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  i += len;
  return cp;
}

// One step of a parsed pattern. Every kind but Star consumes exactly one character, and `ranges`
// holds inclusive bounds, a single character being a range with equal ends.
struct Token {
  enum Kind { Lit, Any, Star, Class } kind = Lit;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool matches(char32_t c) const {
    switch (kind) {
      case Lit: return c == ch;
      case Any: return c != '/';
      case Class: {
        bool in = false;
        for (auto [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
        return in != negated;
      }
      // A star spans any number of characters, so matchPattern handles it itself and never asks
      // here.
      case Star: return false;
    }
    return false;
  }
};

// A character of a class: escapes allowed; "-" and "]" are not characters
// here, and a class must go on after it.
Error classChar(std::string_view p, size_t& i, char32_t& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return Error::New(kBadPattern);
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return Error::New(kBadPattern);
  }
  out = decode(p, i);
  // Success therefore means that `i` is still inside the pattern, which parsePattern relies on
  // when it reads p[i] straight after.
  if (i >= p.size()) return Error::New(kBadPattern);
  return {};
}

Result<std::vector<Token>> parsePattern(std::string_view p) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    Token t;
    if (c == '*') {
      ++i;
      // A run of stars matches the same text as one star, so "a**b" yields three tokens, not four.
      if (out.empty() || out.back().kind != Token::Star) {
        t.kind = Token::Star;
        out.push_back(std::move(t));
      }
      continue;
    }
    if (c == '?') {
      ++i;
      t.kind = Token::Any;
    } else if (c == '\\') {
      ++i;
      if (i >= p.size()) return Error::New(kBadPattern);
      t.ch = decode(p, i);
    } else if (c == '[') {
      ++i;
      t.kind = Token::Class;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        // The bracket closes the class only once it holds a range, so "[]" goes on to classChar
        // and is a syntax error, as is a class that is never closed.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0, hi = 0;
        VORN_TRY(classChar(p, i, lo));
        // A lone character becomes the range lo to lo; "a-f" replaces the upper end. A reversed
        // range such as "f-a" is accepted and matches nothing.
        hi = lo;
        if (p[i] == '-') {
          ++i;
          VORN_TRY(classChar(p, i, hi));
        }
        t.ranges.emplace_back(lo, hi);
      }
    } else {
      t.ch = decode(p, i);
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::u32string chars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(decode(s, i));
  return out;
}

}  // namespace

// Matches the whole name, not a part of it, and fails only when the pattern does not parse. Each
// token turns one row of reachable positions into the next, so the work grows with tokens times
// characters and there is no backtracking.
Result<bool> matchPattern(std::string_view pattern, std::string_view name) {
  VORN_ASSIGN(std::vector<Token> toks, parsePattern(pattern));
  std::u32string s = chars(name);
  const size_t T = toks.size(), N = s.size();
  // reach[j]: the pattern's first i tokens can match the first j characters.
  std::vector<char> reach(N + 1, 0), next(N + 1, 0);
  reach[0] = 1;
  for (size_t t = 0; t < T; ++t) {
    std::fill(next.begin(), next.end(), 0);
    const Token& tok = toks[t];
    for (size_t j = 0; j <= N; ++j) {
      if (tok.kind == Token::Star) {
        // A star either takes nothing (reach[j]) or extends its own match by one character other
        // than a slash. For "a*" on "abc", the row after "a" is 0,1,0,0 and after the star
        // 0,1,1,1, so position 3 is reached and the name matches.
        if (reach[j] || (j > 0 && next[j - 1] && s[j - 1] != '/')) next[j] = 1;
      } else if (j > 0 && reach[j - 1] && tok.matches(s[j - 1])) {
        next[j] = 1;
      }
    }
    reach.swap(next);
  }
  return reach[N] != 0;
}

bool hasWildcard(std::string_view filter) {
  return filter.find_first_of("*?[") != std::string_view::npos;
}

// Without a wildcard the filter may sit anywhere in the value; with one it must cover all of it.
// So "web" finds "my-web1" but "web*" does not. Case is ignored, and an empty filter accepts
// everything.
bool matchFilter(std::string_view filter, std::string_view value) {
  std::string f = ToLower(TrimView(filter));
  if (f.empty()) return true;
  std::string v = ToLower(value);
  if (hasWildcard(f)) {
    Result<bool> m = matchPattern(f, v);
    // A pattern that does not parse is searched for as plain text instead; validateFilter is where
    // such a filter gets its error.
    if (m.Ok()) return *m;
  }
  return v.find(f) != std::string::npos;
}

Error validateFilter(std::string_view filter) {
  std::string f = Trim(filter);
  if (!hasWildcard(f)) return {};
  // The pattern is parsed in full before any matching, so the empty name serves only to bring out
  // syntax errors; whether it matches is ignored.
  Result<bool> m = matchPattern(ToLower(f), "");
  if (m.Ok()) return {};
  return Error::Wrap(
      fmt::format("invalid pattern {}: {} (use * and ? for wildcards; a [ must be closed)", Quote(f), m.Err().Text()),
      m.Err());
}

bool matchFilterAny(std::string_view filter, const std::vector<std::string>& values) {
  // Tested before the loop so that an empty filter also accepts a record with no values at all.
  if (TrimView(filter).empty()) return true;
  for (const auto& v : values) {
    if (matchFilter(filter, v)) return true;
  }
  return false;
}

// ---- lookups ----

namespace {

// "name (abcd1234)": the value completion offers for a shared name.
bool splitShared(const std::string& w, std::string& name, std::string& prefix) {
  // Eight is the shortest possible form: one character of name, a space, two parentheses and four
  // characters of id.
  if (w.size() < 8 || w.back() != ')') return false;
  // The last parenthesis is taken, so a name may hold its own: "web (old) (1a2b3c4d)" splits into
  // "web (old)" and "1a2b3c4d".
  size_t open = w.rfind('(');
  if (open == std::string::npos || open < 2 || w[open - 1] != ' ') return false;
  std::string inner = w.substr(open + 1, w.size() - open - 2);
  if (inner.size() < 4) return false;
  for (unsigned char c : inner) {
    if (c == '(' || c == ')' || std::isspace(c)) return false;
  }
  name = w.substr(0, open - 1);
  prefix = std::move(inner);
  return true;
}

}  // namespace

// Resolves a word in a fixed order: the shared form, an exact id, a unique name, then a unique id
// prefix. Case and outer spaces are ignored, and a tie is an error that lists the candidates with
// their ids.
Result<size_t> resource::findIndex(const Records& records, const std::string& word) const {
  std::string w = ToLower(Trim(word));
  if (w.empty()) return Error::Format("which {}?", singular);
  if (!nameField.empty()) {
    std::string name, prefix;
    if (splitShared(w, name, prefix)) {
      size_t only = 0;
      int n = 0;
      for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        if (ToLower(Str(r, nameField)) == name && StartsWith(ToLower(id(r)), prefix)) {
          only = i;
          ++n;
        }
      }
      // Anything but one match falls through to the ordinary lookup, so a record whose real name
      // looks like the shared form can still be found.
      if (n == 1) return only;
    }
  }
  std::vector<size_t> byName, byPrefix;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    std::string lid = ToLower(id(r));
    // An exact id ends the search at once, even when earlier records bear the same text as their
    // name.
    if (lid == w) return i;
    if (!nameField.empty() && ToLower(Str(r, nameField)) == w) byName.push_back(i);
    // Fewer than four characters are not tried as an id prefix, though they can still be a name or
    // a whole id.
    if (w.size() >= 4 && StartsWith(lid, w)) byPrefix.push_back(i);
  }
  auto ambiguous = [&](const std::vector<size_t>& matches) {
    std::vector<std::string> parts;
    for (size_t i : matches) parts.push_back(label(records[i]) + " (" + id(records[i]) + ")");
    return Error::Format("{} is more than one {}: {} - use the id", Quote(word), singular, Join(parts, ", "));
  };
  if (byName.size() == 1) return byName[0];
  if (byName.size() > 1) return ambiguous(byName);
  if (byPrefix.size() == 1) return byPrefix[0];
  if (byPrefix.size() > 1) return ambiguous(byPrefix);
  // findTarget recognises this failure by its leading "no ", so the wording must keep that start.
  return Error::Format("no {} named {} - see 'vorn {} {}'", singular, Quote(word), use,
                       plural == "catalog" ? "catalog" : "ls");
}

Result<Record> resource::find(const Records& records, const std::string& word) const {
  VORN_ASSIGN(size_t i, findIndex(records, word));
  return records[i];
}

Result<Records> resource::findAll(const ContextPtr& ctx, api::Client& c, const std::vector<std::string>& words) const {
  Records out;
  out.reserve(words.size());
  if (list) {
    // One fetch serves all the words. The results keep the order of the words, and the first word
    // that does not resolve fails the whole call.
    VORN_ASSIGN(Records all, fetch(ctx, c));
    for (const auto& w : words) {
      VORN_ASSIGN(Record r, find(all, w));
      out.push_back(std::move(r));
    }
    return out;
  }
  // Names and ids are all a lookup reads; the records found are read whole.
  VORN_ASSIGN(api::ListAnswer all, api::FetchList(ctx, c, path, listWants({idField, nameField}, true)));
  for (const auto& w : words) {
    VORN_ASSIGN(size_t i, findIndex(all.records, w));
    VORN_ASSIGN(Record r, api::FullRecord(all, i));
    out.push_back(std::move(r));
  }
  return out;
}

// ---- completion values ----

cli::Candidates completions(const resource& r, const Records& records, const std::vector<std::string>& given,
                            const std::function<bool(const Record&)>& filter) {
  std::unordered_map<std::string, int> shared;
  // Counted over all records before the filter, so a name shared with a record that is left out
  // still gets its id.
  for (const auto& rec : records) ++shared[ToLower(r.label(rec))];
  std::set<std::string> named(given.begin(), given.end());
  cli::Candidates out;
  for (const auto& rec : records) {
    if (filter && !filter(rec)) continue;
    std::string label = r.label(rec);
    if (label.empty()) continue;
    std::string id = r.id(rec);
    // `given` must arrive in lower case, as completeRows passes it, or words already typed would
    // be offered again.
    if (named.count(ToLower(label)) || named.count(ToLower(id))) continue;
    std::string status = r.statusOf ? r.statusOf(rec) : Str(rec, "status");
    std::string shortId = id;
    // Only an id with exactly four hyphens, the layout of a UUID, is cut to its first eight
    // characters.
    if (id.size() > 8 && std::count(id.begin(), id.end(), '-') == 4) shortId = id.substr(0, 8);
    std::vector<std::string> parts;
    bool showId = !id.empty() && id != label;
    std::string value = label;
    // Two records named "web" are offered as "web (1a2b3c4d)" and the like. The id is then part of
    // the value and is dropped from the description after the tab.
    if (showId && shared[ToLower(label)] > 1) {
      value = label + " (" + shortId + ")";
      showId = false;
    }
    if (showId) parts.push_back(shortId);
    if (!status.empty()) parts.push_back(status);
    out.push_back(parts.empty() ? value : value + "\t" + Join(parts, ", "));
  }
  return out;
}

cli::Candidates resource::completeRows(cli::Command& cmd, const std::vector<std::string>& args,
                                       const std::string& verb) const {
  // Completion stays quiet on failure: no valid session, an error or a wait past the three-second
  // limit gives no candidates rather than a message.
  if (!current().SessionValid()) return {};
  ContextPtr ctx = cmd.Ctx()->WithTimeout(std::chrono::seconds(3));
  api::Client c = client();
  Records recs;
  if (list) {
    Result<Records> got = fetch(ctx, c);
    if (!got.Ok()) return {};
    recs = got.Take();
  } else {
    std::vector<std::string> keys{idField, nameField, "status"};
    // The eligibility test reads these fields, so they are requested only when a verb is given.
    if (!verb.empty()) keys.insert(keys.end(), eligibleKeys.begin(), eligibleKeys.end());
    Result<api::ListAnswer> got = api::FetchList(ctx, c, path, listWants(std::move(keys), false));
    if (!got.Ok()) return {};
    recs = std::move(got->records);
  }
  std::vector<std::string> given;
  for (const auto& a : args) given.push_back(ToLower(a));
  std::function<bool(const Record&)> filter;
  if (!verb.empty() && eligible) {
    filter = [this, &verb](const Record& r) { return eligible(verb, r); };
  }
  return completions(*this, recs, given, filter);
}

cli::Candidates resource::complete(cli::Command& cmd, const std::vector<std::string>& args, const std::string&) const {
  return completeRows(cmd, args, "");
}

cli::CompleteFn resource::completeFor(const std::string& verb) const {
  // The verb is copied but the resource is held by pointer, so the resource must outlive the
  // returned function.
  return [this, verb](cli::Command& cmd, const std::vector<std::string>& args, const std::string&) {
    return completeRows(cmd, args, verb);
  };
}

// ---- targets ----

Result<target> findTarget(cli::Command& cmd, api::Client& c, const std::string& word) {
  VORN_ASSIGN(Records listed, c.List(cmd.Ctx(), "/systems"));
  Records candidates;
  std::set<std::string> stacks;
  for (auto& rec : listed) {
    // Read before the record is moved below, as are its members. Only listed records are tested,
    // so a member is a candidate without being marked as a stack.
    if ((rec.is_object() && rec.contains("children")) || Str(rec, "issystem") == "1") stacks.insert(Str(rec, "uuid"));
    Records kids = members(rec);
    candidates.push_back(std::move(rec));
    for (auto& k : kids) candidates.push_back(std::move(k));
  }
  // A temporary row with just the fields the lookup needs, so stacks and their members are
  // searched together under the usual rules.
  resource row;
  row.use = "stacks";
  row.singular = "stack or VM";
  row.plural = "stacks and VMs";
  row.idField = "uuid";
  row.nameField = "name";
  Result<Record> found = row.find(candidates, word);
  if (!found.Ok()) {
    if (StartsWith(found.Err().Text(), "no ")) {
      return Error::Format("no stack or VM named {} - see 'vorn stacks ls' and 'vorn vms ls'", Quote(word));
    }
    return found.Err();
  }
  target t;
  t.uuid = Str(*found, "uuid");
  t.name = Visible(Str(*found, "name"));  // only ever shown
  t.isStack = stacks.count(t.uuid) > 0;
  return t;
}

cli::Candidates completeTarget(cli::Command& cmd, const std::vector<std::string>& args, const std::string& toComplete) {
  cli::Candidates out;
  std::set<std::string> seen;
  for (const resource* r : {&stacksRow, &vmsRow}) {
    for (auto& c : r->complete(cmd, args, toComplete)) {
      // Compared without the description, so a value offered by both rows appears once, in its
      // stacks form.
      std::string value = c.substr(0, c.find('\t'));
      if (seen.insert(value).second) out.push_back(std::move(c));
    }
  }
  return out;
}

// Gives empty text when the answer is not a JSON object, so callers need no error path.
std::string message(std::string_view answer) {
  Result<api::json> v = ParseJSON(answer, "the engine's answer");
  if (!v.Ok() || !v->is_object()) return "";
  return Visible(Trim(Str(*v, "message")));
}

}  // namespace vorn::cmd
