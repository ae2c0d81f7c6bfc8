/*
 * Matches names against wildcard patterns, finds the record a typed word stands for, and builds
 * shell completion values from list answers. A lookup shows each record to a Lookup, which sorts
 * matches by kind and picks a winner only when asked, so parsed records and raw answer text go
 * through the same rules. Completion copies name, id and status into Labels first, because whether
 * a name is shared is known only once all records are in. Both raw-text paths scan the answer once
 * and fall back to api::Records over a whole answer when the scan fails. Names and words are
 * compared without regard to case throughout.
 */
#include "resource/naming.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <set>

#include "api/list.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/session.hpp"

namespace vorn::cmd {

using api::Str;

// ---- patterns ----

namespace {

const char* kBadPattern = "syntax error in pattern";

// One character of UTF-8 text at `i`. A byte that starts no character stands
// for itself, as a value beyond Unicode, so that it matches only the same byte.
char32_t decode(std::string_view s, size_t& i) {
  const UTF8Char ch = DecodeUTF8(s, i);
  // Stepping over exactly one byte keeps the callers' loops moving. Byte 0xFF, for instance,
  // becomes 0x1100FF, which no valid character can equal.
  if (!ch.valid) return 0x110000 + static_cast<unsigned char>(s[i++]);
  i += ch.len;
  return ch.code;
}

// One unit of a parsed pattern. `ch` counts only for Lit; `negated` and `ranges` only for Class.
struct Token {
  enum Kind { Lit, Any, Star, Class } kind = Lit;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool matches(char32_t c) const {
    switch (kind) {
      case Lit: return c == ch;
      // "?" does not cross a "/", just as "*" does not; a negated class such as [^a] does match
      // one.
      case Any: return c != '/';
      case Class: {
        bool in = false;
        // A range written backwards, such as z-a, contains nothing, so it adds nothing to the
        // class.
        for (auto [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
        return in != negated;
      }
      // A star takes any number of characters, so matchPattern handles it itself and never asks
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
  // Refusing a pattern that ends here also lets parsePattern read p[i] right after this call
  // without checking the bound.
  if (i >= p.size()) return Error::New(kBadPattern);
  return {};
}

// Splits a pattern into tokens, or fails on a malformed one. "a*[0-9]" gives the literal a, a star
// and a class with the one range 0 to 9. A "]" outside a class is an ordinary character.
Result<std::vector<Token>> parsePattern(std::string_view p) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    Token t;
    if (c == '*') {
      ++i;
      // A run of stars matches what one star matches, so "a**b" yields the same tokens as "a*b"
      // and costs no extra pass.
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
      // A backslash must have a character to escape; at the very end it is an error.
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
        // "]" closes a class only once it holds a range. "[]" and "[^]" therefore reach classChar,
        // which refuses the "]".
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0, hi = 0;
        VORN_TRY(classChar(p, i, lo));
        // A single character is kept as a range from itself to itself, so matches() needs one test
        // only.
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

// Works in characters, not bytes, so that "?" takes a whole "é" although it is two bytes long.
std::u32string chars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(decode(s, i));
  return out;
}

}  // namespace

// Tells whether the pattern matches the whole name, in time proportional to tokens times
// characters, without backtracking. For "a*c" on "abc" the row goes 1000, then 0100 after a, 0111
// after the star and 0001 after c; the last cell is set, so it matches. A malformed pattern is an
// error whatever the name.
Result<bool> matchPattern(std::string_view pattern, std::string_view name) {
  VORN_ASSIGN(std::vector<Token> toks, parsePattern(pattern));
  std::u32string s = chars(name);
  const size_t T = toks.size(), N = s.size();
  // reach[j]: the pattern's first i tokens can match the first j characters.
  std::vector<char> reach(N + 1, 0), next(N + 1, 0);
  // Before any token only the empty prefix is reached, so an empty pattern matches only an empty
  // name.
  reach[0] = 1;
  for (size_t t = 0; t < T; ++t) {
    // After the swap, `next` still holds an older row, which must be wiped before this token sets
    // its cells.
    std::fill(next.begin(), next.end(), 0);
    const Token& tok = toks[t];
    for (size_t j = 0; j <= N; ++j) {
      if (tok.kind == Token::Star) {
        // A star either takes nothing (reach[j]) or stretches by one more character from next[j -
        // 1]. That cell belongs to the row being filled, so j has to run upwards.
        if (reach[j] || (j > 0 && next[j - 1] && s[j - 1] != '/')) next[j] = 1;
      } else if (j > 0 && reach[j - 1] && tok.matches(s[j - 1])) {
        next[j] = 1;
      }
    }
    reach.swap(next);
  }
  return reach[N] != 0;
}

// A backslash alone does not count, so a filter such as "a\b" is searched for as plain text.
bool hasWildcard(std::string_view filter) {
  return filter.find_first_of("*?[") != std::string_view::npos;
}

// An empty filter keeps everything. With a wildcard the whole value must match, without one the
// filter may stand anywhere: "web" finds "my-web-1", "web*" does not.
bool matchFilter(std::string_view filter, std::string_view value) {
  std::string f = FoldCase(TrimView(filter));
  if (f.empty()) return true;
  std::string v = FoldCase(value);
  if (hasWildcard(f)) {
    Result<bool> m = matchPattern(f, v);
    // A well-formed pattern decides alone. A malformed one falls through to the plain search, so
    // "[ab" still finds "x[ab".
    if (m.Ok()) return *m;
  }
  return v.find(f) != std::string::npos;
}

Error validateFilter(std::string_view filter) {
  std::string f = Trim(filter);
  if (!hasWildcard(f)) return {};
  // Parsing comes before matching, so the empty name serves only to bring out a syntax error. The
  // text is folded as matchFilter folds it, so both judge the same pattern.
  Result<bool> m = matchPattern(FoldCase(f), "");
  if (m.Ok()) return {};
  return Error::Wrap(
      fmt::format("invalid pattern {}: {} (use * and ? for wildcards; a [ must be closed)", Quote(f), m.Err().Text()),
      m.Err());
}

bool matchFilterAny(std::string_view filter, const std::vector<std::string>& values) {
  // Needed apart from the loop, since an empty filter must also keep a record that has no values
  // at all.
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
  // Eight is the shortest form: one character of name, a space, the parentheses and four
  // characters of id.
  if (w.size() < 8 || w.back() != ')') return false;
  // The last "(" is taken, so a name may hold parentheses itself: "db (old) (1a2b3c4d)" splits
  // into "db (old)" and "1a2b3c4d".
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

namespace {

// The name, id and status of each record of a list: what completion reads,
// copied out of the answer or the records.
class Labels {
 public:
  // Each record adds exactly three places, in the order name, id, status; the accessors below
  // count on it.
  size_t size() const { return places_.size() / 3; }
  std::string_view name(size_t i) const { return at(3 * i); }
  std::string_view id(size_t i) const { return at(3 * i + 1); }
  std::string_view status(size_t i) const { return at(3 * i + 2); }
  // A record without a name goes by its id.
  std::string_view label(size_t i) const {
    std::string_view n = name(i);
    return n.empty() ? id(i) : n;
  }

  static Labels of(const resource& r, const Records& records, const std::function<bool(const Record&)>& keep = {}) {
    Labels l;
    for (const auto& rec : records) {
      l.add(Str(rec, r.nameField));
      l.add(r.id(rec));
      l.add(r.statusOf ? r.statusOf(rec) : Str(rec, "status"));
      // Records the predicate turns down stay in the list, merely marked, because their names
      // still count when shared ones are told apart.
      if (keep) l.kept_.push_back(keep(rec));
    }
    return l;
  }

  // Reads a list answer into labels as it comes in (what is read through
  // can be let go of), or the whole of it at once.
  class Reader {
   public:
    Reader(const resource& r, const std::vector<std::string>& more, const std::function<bool(const Record&)>& keep,
           Labels& l)
        : l_(l), keep_(keep), keys_{r.nameField, r.idField, "status"}, scanner_(makeScanner(more)) {}

    // More of the answer is in: how much of `text`'s start is read through.
    size_t feed(std::string_view text) { return scanner_.FeedAndLetGo(text); }
    // The rest of the answer.
    bool finish(std::string_view rest) { return scanner_.Finish(rest); }

   private:
    api::ListScanner makeScanner(const std::vector<std::string>& more) {
      keys_.insert(keys_.end(), more.begin(), more.end());
      // The callback holds `this`, so a Reader must stay where it was made;
      // CompletionReader::State keeps it behind a unique_ptr.
      return api::ListScanner(keys_, [this](std::string_view raw, const std::string_view* v) { return take(raw, v); });
    }

    bool take(std::string_view, const std::string_view* v) {
      // The first three keys are the label's; any further ones are there only for the predicate.
      // add() copies each value at once, so one scratch string serves all three.
      for (size_t k = 0; k < 3; ++k) l_.add(keys_[k].empty() ? std::string_view{} : api::StrOf(v[k], scratch_));
      if (keep_) {
        if (!api::RecordOf(keys_, v, rec_)) return false;
        l_.kept_.push_back(keep_(rec_));
      }
      return true;
    }

    Labels& l_;
    const std::function<bool(const Record&)>& keep_;
    // Must be declared before scanner_: makeScanner() adds to it while scanner_ is being
    // initialised.
    std::vector<std::string> keys_;
    api::ListScanner scanner_;
    std::string scratch_;
    Record rec_;
  };

  // An empty kept_ means that no predicate was given, not that nothing was kept.
  bool kept(size_t i) const { return kept_.empty() || kept_[i]; }

 private:
  // Offsets rather than views, since copies_ may move in memory as it grows.
  struct Place {
    size_t at, size;  // in copies_
  };

  void add(std::string_view value) {
    places_.push_back(Place{copies_.size(), value.size()});
    copies_ += value;
  }
  // The view holds only until the next add().
  std::string_view at(size_t k) const { return std::string_view(copies_).substr(places_[k].at, places_[k].size); }

  std::string copies_;
  std::vector<Place> places_;  // name, id and status of each record
  std::vector<bool> kept_;
};

// One word looked up among records seen one at a time: it keeps only the
// records that match, so a lookup holds nothing per record of a long list.
class Lookup {
 public:
  // word_ stays as typed for the error messages; w_, trimmed and folded, is what gets compared.
  Lookup(const resource& r, std::string word) : r_(r), word_(std::move(word)), w_(FoldCase(Trim(word_))) {
    shared_ = !r.nameField.empty() && splitShared(w_, sharedName_, sharedPrefix_);
  }

  // Record i, with its name, id and text.
  void see(size_t i, std::string_view name, std::string_view id, std::string_view text) {
    // Once a full id has matched, later records cannot change the result.
    if (w_.empty() || exact_) return;
    const std::string lid = ToLower(id);
    auto hit = [&] { return Hit{i, std::string(name.empty() ? id : name), std::string(id), text}; };
    if (shared_ && EqualFold(name, sharedName_) && StartsWith(lid, sharedPrefix_)) {
      // Only the first hit is kept; the count tells found() whether it was the only one.
      if (sharedCount_++ == 0) sharedHit_ = hit();
    }
    if (lid == w_) {
      exact_ = hit();
      return;
    }
    if (!r_.nameField.empty() && EqualFold(name, w_)) byName_.push_back(hit());
    // A word under four characters is not tried as the start of an id, so "ab" can only be a name
    // or a full id.
    if (w_.size() >= 4 && StartsWith(lid, w_)) byPrefix_.push_back(hit());
  }

  // The record found, as a lookup over the same records in one go finds it.
  Result<size_t> index() const {
    VORN_ASSIGN(const Hit* h, found());
    return h->index;
  }
  // Its text, as given to see.
  Result<std::string_view> text() const {
    VORN_ASSIGN(const Hit* h, found());
    return h->text;
  }

 private:
  struct Hit {
    size_t index;
    std::string label, id;
    // A view into the caller's text, which must outlive the Lookup's use of it.
    std::string_view text;
  };

  // Settles the matches in a fixed order: a unique "name (prefix)", a full id, a name, the start
  // of an id. A name shared by several records is an error even if the word also begins just one
  // id.
  Result<const Hit*> found() const {
    if (w_.empty()) return Error::Format("which {}?", r_.singular);
    if (shared_ && sharedCount_ == 1) return &*sharedHit_;
    if (exact_) return &*exact_;
    auto ambiguous = [&](const std::vector<Hit>& matches) {
      std::vector<std::string> parts;
      for (const Hit& h : matches) parts.push_back(h.label + " (" + h.id + ")");
      return Error::Format("{} is more than one {}: {} - use the id", Quote(word_), r_.singular, Join(parts, ", "));
    };
    if (byName_.size() == 1) return &byName_[0];
    if (byName_.size() > 1) return ambiguous(byName_);
    if (byPrefix_.size() == 1) return &byPrefix_[0];
    if (byPrefix_.size() > 1) return ambiguous(byPrefix_);
    // findTarget recognises this error by its leading "no ", so the wording has to keep that
    // start.
    return Error::Format("no {} named {} - see 'vorn {} {}'", r_.singular, Quote(word_), r_.use,
                         r_.plural == "catalog" ? "catalog" : "ls");
  }

  const resource& r_;
  std::string word_, w_;
  bool shared_ = false;
  std::string sharedName_, sharedPrefix_;
  int sharedCount_ = 0;
  std::optional<Hit> sharedHit_, exact_;
  std::vector<Hit> byName_, byPrefix_;
};

}  // namespace

Result<size_t> resource::findIndex(const Records& records, const std::string& word) const {
  Lookup look(*this, word);
  for (size_t i = 0; i < records.size(); ++i) look.see(i, Str(records[i], nameField), id(records[i]), {});
  return look.index();
}

Result<Record> resource::find(const Records& records, const std::string& word) const {
  VORN_ASSIGN(size_t i, findIndex(records, word));
  return records[i];
}

// Fetches the list once for all words and returns records in the order of the words, repeating one
// named twice. The first word that fails ends the whole call.
Result<Records> resource::findAll(const ContextPtr& ctx, api::Client& c, const std::vector<std::string>& words) const {
  Records out;
  out.reserve(words.size());
  if (list) {
    VORN_ASSIGN(Records all, fetch(ctx, c));
    for (const auto& w : words) {
      VORN_ASSIGN(Record r, find(all, w));
      out.push_back(std::move(r));
    }
    return out;
  }
  VORN_ASSIGN(std::string body, c.Get(ctx, path));
  return lookUp(*this, std::move(body), words);
}

Result<Records> lookUp(const resource& r, std::string body, const std::vector<std::string>& words) {
  // Names and ids are all a lookup reads; the records found are read whole.
  std::vector<Lookup> looks;
  looks.reserve(words.size());
  for (const auto& w : words) looks.emplace_back(r, w);
  const std::vector<std::string> keys{r.nameField, r.idField};
  std::string nameScratch, idScratch;
  size_t i = 0;
  // `raw` is kept in the lookups as a view into `body`, so `body` must stay untouched until the
  // records found are parsed below. Name and id are in use together and so have a scratch string
  // each.
  const bool read = api::ScanList(body, keys, [&](std::string_view raw, const std::string_view* v) {
    const std::string_view name = r.nameField.empty() ? std::string_view{} : api::StrOf(v[0], nameScratch);
    const std::string_view id = api::StrOf(v[1], idScratch);
    for (auto& look : looks) look.see(i, name, id, raw);
    ++i;
    return true;
  });
  Records out;
  if (!read) {
    // The general reader: its records, or its error.
    VORN_ASSIGN(Records all, api::Records(body));
    // The lookups may have seen only part of the list, so each word is looked up afresh among the
    // parsed records.
    for (const auto& w : words) {
      VORN_ASSIGN(Record rec, r.find(all, w));
      out.push_back(std::move(rec));
    }
    return out;
  }
  for (const auto& look : looks) {
    VORN_ASSIGN(std::string_view raw, look.text());
    if (raw == "null") {
      out.push_back(api::json::object());
      continue;
    }
    VORN_ASSIGN(Record rec, ParseJSON(raw, "the engine's answer"));
    out.push_back(std::move(rec));
  }
  return out;
}

// ---- completion values ----

namespace {

// Makes one line per record: the value, then a tab and a description. A unique name gives "web",
// tab, "1a2b3c4d, running"; a shared one gives "web (1a2b3c4d)", tab, "running", the form
// splitShared takes apart again.
cli::Candidates completions(const Labels& l, const std::vector<std::string>& given) {
  // Which labels more than one record shares, told apart from case.
  std::vector<uint32_t> byLabel(l.size());
  std::iota(byLabel.begin(), byLabel.end(), uint32_t{0});
  // Sorting indices by label puts equal labels side by side, so comparing neighbours finds every
  // shared one.
  std::sort(byLabel.begin(), byLabel.end(),
            [&](uint32_t a, uint32_t b) { return CompareFold(l.label(a), l.label(b)) < 0; });
  std::vector<bool> shared(l.size());
  for (size_t k = 1; k < byLabel.size(); ++k) {
    if (CompareFold(l.label(byLabel[k]), l.label(byLabel[k - 1])) == 0) {
      // Records left out by the predicate count too: a lookup of the word later sees all of them,
      // and the bare name would be ambiguous there.
      shared[byLabel[k]] = shared[byLabel[k - 1]] = true;
    }
  }
  byLabel = {};
  auto named = [&](std::string_view text) {
    return std::any_of(given.begin(), given.end(), [&](const std::string& g) { return EqualFold(text, g); });
  };
  cli::Candidates out;
  for (size_t i = 0; i < l.size(); ++i) {
    if (!l.kept(i)) continue;
    const std::string_view label = l.label(i);
    if (label.empty()) continue;
    const std::string_view id = l.id(i);
    if (named(label) || named(id)) continue;
    const std::string_view status = l.status(i);
    std::string_view shortId = id;
    // An id with four dashes, as a UUID has, is cut to its first eight characters; other ids are
    // shown whole.
    if (id.size() > 8 && std::count(id.begin(), id.end(), '-') == 4) shortId = id.substr(0, 8);
    bool showId = !id.empty() && id != label;
    std::string line(label);
    if (showId && shared[i]) {
      line.append(" (").append(shortId).append(")");
      // The id is already part of the value, so the description leaves it out.
      showId = false;
    }
    if (showId || !status.empty()) line += '\t';
    if (showId) line += shortId;
    if (showId && !status.empty()) line += ", ";
    line += status;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

cli::Candidates completions(const resource& r, const Records& records, const std::vector<std::string>& given,
                            const std::function<bool(const Record&)>& filter) {
  return completions(Labels::of(r, records, filter), given);
}

// Holds what Feed and Finish share. The filter captures `this` and the reader refers to members
// here, so a State must not move.
struct CompletionReader::State {
  State(const resource& row, std::vector<std::string> g, const std::string& v) : r(row), given(std::move(g)), verb(v) {
    if (!verb.empty() && r.eligible) {
      filter = [this](const Record& rec) { return r.eligible(verb, rec); };
      more = r.eligibleKeys;
    }
    // statusOf needs a whole record, which the reader does not build for it. Without a reader,
    // Feed lets go of nothing and Finish parses the full answer.
    if (!r.statusOf) reader = std::make_unique<Labels::Reader>(r, more, filter, labels);
  }
  const resource& r;
  std::vector<std::string> given;
  std::string verb;
  std::function<bool(const Record&)> filter;
  std::vector<std::string> more;
  Labels labels;
  std::unique_ptr<Labels::Reader> reader;
  bool letGo = false;
};

CompletionReader::CompletionReader(const resource& r, std::vector<std::string> given, const std::string& verb)
    : state_(std::make_unique<State>(r, std::move(given), verb)) {}
CompletionReader::~CompletionReader() = default;

size_t CompletionReader::Feed(std::string_view text) {
  if (!state_->reader) return 0;
  const size_t done = state_->reader->feed(text);
  // Remembers that the start of the text is gone; from then on `rest` alone cannot be parsed as a
  // list.
  state_->letGo = state_->letGo || done > 0;
  return done;
}

// Ends the reading and returns the candidates. If the scan fails after text was let go of, the
// answer is fetched whole through `again`; without `again`, or on any error, there are no
// candidates.
cli::Candidates CompletionReader::Finish(std::string rest, const std::function<Result<std::string>()>& again) {
  State& st = *state_;
  if (st.reader && st.reader->finish(rest)) return completions(st.labels, st.given);
  // The general reader decides, over the whole answer.
  if (st.letGo) {
    if (!again) return {};
    Result<std::string> whole = again();
    if (!whole.Ok()) return {};
    rest = whole.Take();
  }
  Result<Records> all = api::Records(rest);
  if (!all.Ok()) return {};
  // Labels are built anew, as st.labels may hold records from the scan that failed.
  return completions(Labels::of(st.r, *all, st.filter), st.given);
}

// Completion runs while the user is typing, so it gives up after three seconds and turns each
// failure into an empty list instead of a message.
cli::Candidates resource::completeRows(cli::Command& cmd, const std::vector<std::string>& args,
                                       const std::string& verb) const {
  if (!current().SessionValid()) return {};
  ContextPtr ctx = cmd.Ctx()->WithTimeout(std::chrono::seconds(3));
  api::Client c = client();
  std::vector<std::string> given;
  for (const auto& a : args) given.push_back(FoldCase(a));
  if (list) {
    Result<Records> got = fetch(ctx, c);
    if (!got.Ok()) return {};
    std::function<bool(const Record&)> filter;
    if (!verb.empty() && eligible) {
      // Taking `verb` by reference is enough, since the filter is used up before this call
      // returns.
      filter = [this, &verb](const Record& r) { return eligible(verb, r); };
    }
    return completions(*this, *got, given, filter);
  }
  // Read as the answer comes in, holding little more of it than one record.
  CompletionReader reader(*this, std::move(given), verb);
  Result<std::string> rest = c.Get(ctx, path, [&reader](std::string_view text, size_t) { return reader.Feed(text); });
  if (!rest.Ok()) return {};
  return reader.Finish(rest.Take(), [&] { return c.Get(ctx, path); });
}

// Like completeRows, for a path of the caller's choosing; no words count as given, so no record is
// dropped for being typed already.
cli::Candidates completeListed(cli::Command& cmd, const resource& r, const std::string& path,
                               const std::function<bool(const Record&)>& filter) {
  if (!current().SessionValid()) return {};
  ContextPtr ctx = cmd.Ctx()->WithTimeout(std::chrono::seconds(3));
  api::Client c = client();
  Result<Records> got = c.List(ctx, path);
  if (!got.Ok()) return {};
  return completions(r, *got, {}, filter);
}

cli::Candidates completionsOf(const resource& r, std::string body, const std::vector<std::string>& given,
                              const std::string& verb) {
  // Nothing was fed, so nothing was let go of and `again` is not needed.
  return CompletionReader(r, given, verb).Finish(std::move(body), nullptr);
}

cli::Candidates resource::complete(cli::Command& cmd, const std::vector<std::string>& args, const std::string&) const {
  return completeRows(cmd, args, "");
}

cli::CompleteFn resource::completeFor(const std::string& verb) const {
  // `verb` is copied but the resource is held by pointer, so it must outlive the returned
  // function.
  return [this, verb](cli::Command& cmd, const std::vector<std::string>& args, const std::string&) {
    return completeRows(cmd, args, verb);
  };
}

// ---- targets ----

Result<target> findTarget(cli::Command& cmd, api::Client& c, const std::string& word) {
  // Looks a word up among the listed systems and their members together, so a name borne by both a
  // stack and a VM is reported as ambiguous.
  VORN_ASSIGN(Records listed, c.List(cmd.Ctx(), "/systems"));
  Records candidates;
  std::set<std::string> stacks;
  for (auto& rec : listed) {
    // A "children" key marks a stack even if it holds nothing.
    if ((rec.is_object() && rec.contains("children")) || Str(rec, "issystem") == "1") stacks.insert(Str(rec, "uuid"));
    // The members are taken out before `rec` is moved from.
    Records kids = members(rec);
    candidates.push_back(std::move(rec));
    for (auto& k : kids) candidates.push_back(std::move(k));
  }
  // A row made up only to borrow resource::find and its matching rules; its words appear in the
  // error messages.
  resource row;
  row.use = "stacks";
  row.singular = "stack or VM";
  row.plural = "stacks and VMs";
  row.idField = "uuid";
  row.nameField = "name";
  Result<Record> found = row.find(candidates, word);
  if (!found.Ok()) {
    // The general message would point to a single listing, whereas the word may be in either.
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

// Stacks come first, so when both rows offer the same value, the stack's description is the one
// kept.
cli::Candidates completeTarget(cli::Command& cmd, const std::vector<std::string>& args, const std::string& toComplete) {
  cli::Candidates out;
  std::set<std::string> seen;
  for (const resource* r : {&*stacksRow, &*vmsRow}) {
    for (auto& c : r->complete(cmd, args, toComplete)) {
      std::string value = c.substr(0, c.find('\t'));
      if (seen.insert(value).second) out.push_back(std::move(c));
    }
  }
  return out;
}

// Gives the "message" of a JSON answer, or an empty string when the answer is not JSON or not an
// object.
std::string message(std::string_view answer) {
  Result<api::json> v = ParseJSON(answer, "the engine's answer");
  if (!v.Ok() || !v->is_object()) return "";
  return Visible(Trim(Str(*v, "message")));
}

}  // namespace vorn::cmd
