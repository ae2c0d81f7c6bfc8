/*
 * Builds a tree of commands with their flags, runs one command line against it, and answers shell
 * completion from the same tree. Traverse follows the words down to a command and keeps the rest;
 * parseLine has CLI11 sort those into flags and arguments; Execute then checks the argument count
 * and calls the hooks around Run. Flags write into variables the caller supplied, so a value
 * outlives its line until it is set again or ResetFlags restores the default. The shell scripts
 * near the end call the hidden __complete command, which hands the typed words to Complete and
 * prints candidates followed by a directive.
 */
#include "cli/command.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "core/text.hpp"
#include "core/trace.hpp"

namespace vorn::cli {

// ---- durations ----

Result<Duration> ParseDuration(const std::string& text) {
  // Read in whole nanoseconds, as the value is written: digits beyond what
  // 64 bits hold are an error in the whole part and dropped in a fraction.
  auto bad = [&] { return Error::Format("time: invalid duration \"{}\"", text); };
  // The loop lets a magnitude reach 2^63, one more than a positive Duration holds, because the
  // sign is applied only after it; a positive 2^63 is refused at the end.
  constexpr unsigned long long kMax = 1ULL << 63;  // the magnitude of the most negative value
  // The third entry is the micro sign in UTF-8. A unit is compared whole, so "m" and "ms" cannot
  // be confused whatever their order here.
  static const std::vector<std::pair<std::string_view, unsigned long long>> units = {
      {"ns", 1ULL},         {"us", 1000ULL},       {"\xc2\xb5s", 1000ULL}, {"ms", 1000000ULL},
      {"s", 1000000000ULL}, {"m", 60000000000ULL}, {"h", 3600000000000ULL}};
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may stand without a unit. The sign is already gone here, so "-0"
  // and "+0" pass too.
  if (s == "0") return Duration{0};
  if (s.empty()) return bad();
  // Each turn takes one number with its unit and adds it in nanoseconds: "1h30m" gives
  // 3600000000000, then 1800000000000 more, 5400000000000 in all.
  unsigned long long total = 0;
  while (!s.empty()) {
    // The whole part.
    unsigned long long whole = 0;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      // Tested before multiplying, so that whole * 10 + 9 still fits in 64 unsigned bits; the
      // second test then catches the few values just above 2^63.
      if (whole > kMax / 10) return bad();
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > kMax) return bad();
    }
    bool hasWhole = i > 0;
    s.remove_prefix(i);
    // The fraction: its digits as a number over a power of ten.
    unsigned long long frac = 0;
    // Grows tenfold for each digit kept, so that frac / scale is the fraction: "25" after the
    // point gives 25 over 100.
    double scale = 1;
    bool hasFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (i = 0; i < s.size() && digit(s[i]); ++i) {
        // Once frac is full, further digits are still walked over so that the unit is found after
        // them, but frac and scale both stay put and keep their ratio.
        if (full) continue;
        if (frac > (kMax - 1) / 10) {
          full = true;
          continue;
        }
        frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
        scale *= 10;
      }
      hasFrac = i > 0;
      s.remove_prefix(i);
    }
    // A lone "." or a unit with no number, as in ".s" or "h", ends here. Either side of the point
    // may be empty: "1.s" and ".5s" are accepted.
    if (!hasWhole && !hasFrac) return bad();
    // The unit.
    for (i = 0; i < s.size() && s[i] != '.' && !digit(s[i]); ++i) {
    }
    // Reached when the text ends after a number, as in "15", or when a second point follows a
    // fraction, as in "1.5.3s".
    if (i == 0) return Error::Format("time: missing unit in duration \"{}\"", text);
    // The unit runs up to the next digit or point, blanks included, so "1h 30m" looks for the unit
    // "h " and is refused.
    std::string_view unit = s.substr(0, i);
    s.remove_prefix(i);
    auto it = std::find_if(units.begin(), units.end(), [&](const auto& u) { return u.first == unit; });
    if (it == units.end()) return Error::Format("time: unknown unit \"{}\" in duration \"{}\"", unit, text);
    const unsigned long long per = it->second;
    // Dividing the limit instead of multiplying the value finds an overflow before it can happen.
    if (whole > kMax / per) return bad();
    unsigned long long v = whole * per;
    // For "1.5h" this adds 5 * (3600000000000 / 10) = 1800000000000 to the whole hour. The cast
    // drops anything under a nanosecond, so "0.5ns" comes to 0.
    if (frac > 0) {
      // scale may be infinite after very many zeros; the part is then 0.
      v += static_cast<unsigned long long>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
      if (v > kMax) return bad();
    }
    total += v;
    if (total > kMax) return bad();
  }
  // The negation is done on the unsigned value: 2^63 then becomes the most negative Duration,
  // whereas negating it as a signed number would overflow.
  if (neg) return Duration{static_cast<long long>(0 - total)};
  if (total > kMax - 1) return bad();
  return Duration{static_cast<long long>(total)};
}

// Writes the form ParseDuration reads. Under one second a single unit is used, such as "1.5ms" for
// 1500000; from one second on, hours, minutes and seconds are joined, so 5400 seconds gives
// "1h30m0s".
std::string FormatDuration(Duration d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // The most negative value has no positive counterpart in a long long, so one is added before
  // negating and given back once the number is unsigned.
  unsigned long long u = ns < 0 ? static_cast<unsigned long long>(-(ns + 1)) + 1 : static_cast<unsigned long long>(ns);
  auto frac = [](unsigned long long v, unsigned long long unit) {
    std::string s = std::to_string(v / unit);
    unsigned long long rest = v % unit;
    if (rest) {
      // The remainder needs its leading zeros back: 1050ns in microseconds leaves 50, padded to
      // "050" because the unit has three zeros, then trimmed at the end to give "1.05us".
      std::string f = std::to_string(rest);
      std::string digits = std::to_string(unit).substr(1);
      f = std::string(digits.size() - f.size(), '0') + f;
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + frac(u, 1000ULL) + "us";
  if (u < 1000000000ULL) return sign + frac(u, 1000000ULL) + "ms";
  unsigned long long secNs = u % 60000000000ULL;
  unsigned long long mins = u / 60000000000ULL;
  std::string out = frac(secNs, 1000000000ULL) + "s";
  if (mins) {
    // Minutes are written whenever there are hours, even as zero: 3600 seconds gives 60 minutes
    // and so "1h0m0s".
    out = std::to_string(mins % 60) + "m" + out;
    if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
  }
  return sign + out;
}

// ---- flags ----

void Flag::Reset() {
  // Writes the default through whichever target pointer is bound, without asking the kind. Both
  // marks are cleared as well, so the flag looks as if no line had named it.
  changed_ = false;
  setThisLine_ = false;
  if (s_) *s_ = sDef_;
  if (b_) *b_ = bDef_;
  if (i_) *i_ = iDef_;
  if (d_) *d_ = dDef_;
  if (v_) *v_ = vDef_;
}

// An empty name for a Bool makes flagLine leave the type out, as such a flag stands alone on the
// line.
std::string Flag::TypeName() const {
  switch (kind) {
    case Kind::String: return "string";
    case Kind::Bool: return "";
    case Kind::Int: return "int";
    case Kind::Duration: return "duration";
    case Kind::Strings: return "strings";
  }
  return "";
}

// Defaults that say little are given as an empty text, which flagLine takes as a sign to leave out
// "(default ...)": an empty string, a zero, and any Bool or Strings flag.
std::string Flag::DefaultText() const {
  if (hideDefault) return "";
  switch (kind) {
    case Kind::String: return sDef_.empty() ? "" : "\"" + sDef_ + "\"";
    case Kind::Bool: return "";
    case Kind::Int: return iDef_ == 0 ? "" : std::to_string(iDef_);
    case Kind::Duration: return dDef_.count() == 0 ? "" : FormatDuration(dDef_);
    case Kind::Strings: return "";
  }
  return "";
}

// Converts the text by kind and stores it in the target. A refused value returns before anything
// is written, so the target and both marks keep their earlier state.
Error Flag::Set(const std::string& value) {
  auto invalid = [&](const Error& why) {
    return Error::Wrapf(why, "invalid argument \"{}\" for \"--{}\" flag: ", value, name);
  };
  switch (kind) {
    case Kind::String: *s_ = value; break;
    case Kind::Bool: {
      std::string v = value;
      std::transform(v.begin(), v.end(), v.begin(), ::tolower);
      // An empty value means true because ApplyLineOptions passes one for a Bool flag written
      // without "=".
      if (v == "" || v == "true" || v == "1" || v == "t") {
        *b_ = true;
      } else if (v == "false" || v == "0" || v == "f") {
        *b_ = false;
      } else {
        return invalid(Error::New("not a true or false value"));
      }
      break;
    }
    case Kind::Int: {
      std::optional<long long> n = ParseInt(value);
      if (!n) return invalid(Error::New("not a whole number"));
      *i_ = *n;
      break;
    }
    case Kind::Duration: {
      auto d = ParseDuration(value);
      if (!d.Ok()) return invalid(d.Err());
      // With `positive` set, zero is refused along with negative durations, in a message of its
      // own rather than the common "invalid argument" one.
      if (positive && d->count() <= 0) return Error::Format("--{} must be more than 0s", name);
      *d_ = *d;
      break;
    }
    case Kind::Strings:
      // The first value on a line replaces what the list held and later ones are appended: with
      // [a] in the target, "--x b --x c" leaves [b, c]. This relies on parseLine clearing
      // setThisLine_ before each line.
      if (!setThisLine_) v_->clear();
      v_->push_back(value);
      break;
  }
  setThisLine_ = true;
  changed_ = true;
  return {};
}

// Gives completion a fixed list, returned in full whatever has been typed. Set does not compare a
// value with it, so this does not limit what the flag accepts.
Flag& Flag::Choices(std::vector<std::string> values) {
  complete = [values = std::move(values)](Command&, const std::string&) { return values; };
  return *this;
}

// ---- errors ----

std::string UsageOf(const Error& err) {
  // The detail is attached by checkArgs when the number of arguments is wrong; for an error
  // without it the answer is empty.
  const UsageDetail* d = err.As<UsageDetail>();
  return d ? d->usage : "";
}

namespace {

// Edits between two words: insertions, deletions, changes, and two letters
// next to each other swapped.
size_t editDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits that turn the first i bytes of `a` into the first j bytes of
  // `b`. The first row and column are pure insertions and deletions, and the answer is in the last
  // cell.
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Without this case a swap would cost two changes: "sotp" and "stop" are one edit apart
      // here, which keeps common typing slips within reach of Nearest.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

// " - did you mean x?" (or "x or y?"), or nothing.
std::string didYouMean(const std::string& word, const std::vector<std::string>& known) {
  // Nearest returns words that tie for the best distance; no more than three are named, as in "a,
  // b or c". The result begins with " - " so that callers can append it to a message
  // unconditionally.
  std::vector<std::string> near = Nearest(word, known);
  if (near.empty()) return "";
  if (near.size() > 3) near.resize(3);
  std::string list = near.front();
  for (size_t i = 1; i < near.size(); ++i) list += (i + 1 == near.size() ? " or " : ", ") + near[i];
  return " - did you mean " + list + "?";
}

std::vector<std::string> childNames(const Command& cmd) {
  std::vector<std::string> names;
  // Hidden commands are left out so that a suggestion does not reveal them.
  for (Command* c : cmd.SortedCommands()) {
    if (!c->Hidden) names.push_back(c->Name());
  }
  return names;
}

Error unknownCommand(const Command& cmd, const std::string& word) {
  // The last placeholder becomes empty when no visible subcommand is close enough to the word.
  return Error::Format("unknown command \"{}\" for \"{}\"{}", word, cmd.CommandPath(),
                       didYouMean(word, childNames(cmd)));
}

}  // namespace

// Returns every known word at the smallest distance found, in its original spelling and in the
// order of `known`; letter case is ignored. The distance must be at most 2 and below both lengths,
// so "ab" can suggest "ac" (one edit) but not "xy" (two), where each letter would have been
// replaced.
std::vector<std::string> Nearest(const std::string& word, const std::vector<std::string>& known) {
  std::vector<std::pair<size_t, std::string>> scored;
  const std::string w = ToLower(word);
  for (const auto& k : known) {
    const size_t d = editDistance(w, ToLower(k));
    // A word of one or two letters is too short to guess from.
    if (d <= 2 && d < std::max<size_t>(w.size(), 1) && d < k.size()) scored.emplace_back(d, k);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [d, k] : scored) {
    // Only the string is moved out of an entry, so the distance at the front can still be read on
    // later turns.
    if (d == scored.front().first) out.push_back(std::move(k));
  }
  return out;
}

// ---- commands ----

Command::Command(std::string use, std::string shortHelp) : Use(std::move(use)), Short(std::move(shortHelp)) {}

std::string Command::Name() const {
  // With no blank in Use, find gives npos and substr returns the whole text, so a command without
  // argument hints needs no special case.
  return Use.substr(0, Use.find(' '));
}

std::string Command::CommandPath() const {
  // Recurses up to the root, giving for instance "vorn completion bash". The words are names, not
  // aliases, even if an alias was typed.
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Sorts pointers and leaves children_ in the order of adding. The commands stay owned by this one,
// so the pointers are good until RemoveCommand takes a child out or the tree is destroyed.
std::vector<Command*> Command::SortedCommands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

// Takes ownership and links the child back with a plain pointer. The returned pointer survives
// later additions, since the vector moves its unique_ptrs and not the commands they own.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command* Command::Add(std::string use, std::string shortHelp) {
  return AddCommand(std::make_unique<Command>(std::move(use), std::move(shortHelp)));
}

// Names are tried on all children before any alias, so an alias cannot hide another child's real
// name.
Command* Command::Find(const std::string& name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  for (const auto& c : children_) {
    if (std::find(c->Aliases.begin(), c->Aliases.end(), name) != c->Aliases.end()) return c.get();
  }
  return nullptr;
}

// Destroys the child with its whole subtree and flags, so pointers and references obtained when
// they were added must not be used afterwards. An unknown name changes nothing.
void Command::RemoveCommand(const std::string& name) {
  std::erase_if(children_, [&](const auto& c) { return c->Name() == name; });
}

// Reset stores the default in the caller's variable at once, so the target and the default must be
// set on the flag before it comes here. The returned reference stays good as flags_ grows, because
// each flag has its own allocation.
Flag& Command::addFlag(std::unique_ptr<Flag> f) {
  f->Reset();
  flags_.push_back(std::move(f));
  return *flags_.back();
}

namespace {
// Fills in what all kinds share. The caller still has to bind the target that matches `kind`,
// since Flag::Set dereferences it without a check.
std::unique_ptr<Flag> newFlag(std::string name, std::string shorthand, std::string help, Flag::Kind kind) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->help = std::move(help);
  f->kind = kind;
  return f;
}
}  // namespace

// The flag keeps the raw pointer and parsing writes through it, so `target` must live as long as
// the command does. The same holds for the other kinds below.
Flag& Command::String(std::string* target, std::string name, std::string shorthand, std::string def, std::string help) {
  auto f = newFlag(std::move(name), std::move(shorthand), std::move(help), Flag::Kind::String);
  f->s_ = target;
  f->sDef_ = std::move(def);
  return addFlag(std::move(f));
}

Flag& Command::Bool(bool* target, std::string name, std::string shorthand, std::string help) {
  auto f = newFlag(std::move(name), std::move(shorthand), std::move(help), Flag::Kind::Bool);
  f->b_ = target;
  return addFlag(std::move(f));
}

Flag& Command::Int(long long* target, std::string name, std::string shorthand, long long def, std::string help) {
  auto f = newFlag(std::move(name), std::move(shorthand), std::move(help), Flag::Kind::Int);
  f->i_ = target;
  f->iDef_ = def;
  return addFlag(std::move(f));
}

Flag& Command::DurationFlag(Duration* target, std::string name, std::string shorthand, Duration def, std::string help) {
  auto f = newFlag(std::move(name), std::move(shorthand), std::move(help), Flag::Kind::Duration);
  f->d_ = target;
  f->dDef_ = def;
  return addFlag(std::move(f));
}

Flag& Command::Strings(std::vector<std::string>* target, std::string name, std::string shorthand, std::string help) {
  auto f = newFlag(std::move(name), std::move(shorthand), std::move(help), Flag::Kind::Strings);
  f->v_ = target;
  return addFlag(std::move(f));
}

// Looks at this command's own flags first, then at the persistent flags of its ancestors from the
// nearest up. The first match wins, so a nearer flag shadows one of the same name further up.
// Returns null when there is none.
Flag* Command::LookupFlag(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->flags_) {
      if (f->persistent && f->name == name) return f.get();
    }
  }
  return nullptr;
}

Flag* Command::LookupShorthand(const std::string& sh) const {
  // Flags without a shorthand store an empty one, so an empty search would otherwise match the
  // first of those.
  if (sh.empty()) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand == sh) return f.get();
  }
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->flags_) {
      if (f->persistent && f->shorthand == sh) return f.get();
    }
  }
  return nullptr;
}

// The same order of precedence as LookupFlag, but for the full set. Leaving out shadowed flags
// also matters to parseLine: CLI11 throws when the same name is added twice.
std::vector<Flag*> Command::VisibleFlags() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->flags_) {
      // A persistent flag shadowed by a nearer one of the same name is not visible.
      if (f->persistent && LookupFlag(f->name) == f.get()) out.push_back(f.get());
    }
  }
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return out;
}

bool Command::Changed(const std::string& flagName) const {
  // Works for inherited flags too, and a name that is not known counts as unchanged. The mark
  // covers the last parsed line only, since parseLine clears it first.
  Flag* f = LookupFlag(flagName);
  return f && f->Changed();
}

// parseLine clears the marks but not the values, so a program that runs several lines in one
// process needs this between them, or a flag given once would stay in force.
void Command::ResetFlags() {
  for (auto& f : flags_) f->Reset();
  for (auto& c : children_) c->ResetFlags();
}

// ---- help ----

std::string Command::UsageLine() const {
  // Uses the parent's path with this command's full Use, so the argument hints are kept: "vorn
  // help [command]".
  std::string path = parent_ ? parent_->CommandPath() + " " + Use : Use;
  return path;
}

namespace {

// The four blanks take the room of "-x, ", which lines up the long names of flags with and without
// a letter. The tab is where columns later splits the line.
std::string flagLine(const Flag& f) {
  std::string left = f.shorthand.empty() ? "    " : "-" + f.shorthand + ", ";
  left += "--" + f.name;
  if (!f.TypeName().empty()) left += " " + f.TypeName();
  std::string right = f.help;
  if (!f.DefaultText().empty()) right += " (default " + f.DefaultText() + ")";
  return "  " + left + "\t" + right;
}

// Aligns "left\tright" lines into two columns.
std::string columns(const std::vector<std::string>& lines) {
  // The width is that of the longest left part, and the text starts three blanks beyond it. Every
  // line must hold a tab: without one, find gives npos and the width would be enormous.
  size_t w = 0;
  for (const auto& l : lines) w = std::max(w, l.find('\t'));
  std::string out;
  for (const auto& l : lines) {
    size_t t = l.find('\t');
    std::string left = l.substr(0, t);
    out += left + std::string(w - left.size() + 3, ' ') + l.substr(t + 1) + "\n";
  }
  return out;
}

}  // namespace

std::string Command::Help() const {
  std::string out;
  std::string desc = Long.empty() ? Short : Long;
  if (!desc.empty()) out += desc + "\n\n";
  out += "Usage:\n";
  bool hasChildren = std::any_of(children_.begin(), children_.end(), [](const auto& c) { return !c->Hidden; });
  if (Run) {
    // "[flags]" is left out only for a root without flags of its own.
    out += "  " + UsageLine() + (flags_.empty() && !parent_ ? "" : " [flags]") + "\n";
  }
  if (hasChildren) out += "  " + CommandPath() + " [command]\n";
  if (!Aliases.empty()) {
    out += "\nAliases:\n  " + Name();
    for (const auto& a : Aliases) out += ", " + a;
    out += "\n";
  }
  if (hasChildren) {
    out += "\nAvailable Commands:\n";
    std::vector<std::string> lines;
    for (Command* c : SortedCommands()) {
      if (!c->Hidden) lines.push_back("  " + c->Name() + "\t" + c->Short);
    }
    out += columns(lines);
  }
  std::vector<std::string> own, global;
  // Help is written by hand here because it is not a Flag in flags_: parseLine registers it
  // directly with CLI11.
  own.push_back("  -h, --help\thelp for " + Name());
  for (const auto& f : flags_) {
    if (!f->hidden) own.push_back(flagLine(*f));
  }
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->flags_) {
      // LookupFlag returning another flag means this one is shadowed by a nearer flag of the same
      // name, which would win on the command line.
      if (f->persistent && !f->hidden && LookupFlag(f->name) == f.get()) global.push_back(flagLine(*f));
    }
  }
  auto byName = [](const std::string& a, const std::string& b) {
    // Sorts by the text after "--", so that a leading "-x, " does not affect the order. Each line
    // has a "--", as flagLine and the help line put it there.
    auto key = [](const std::string& s) { return s.substr(s.find("--") + 2); };
    return key(a) < key(b);
  };
  std::sort(own.begin(), own.end(), byName);
  std::sort(global.begin(), global.end(), byName);
  out += "\nFlags:\n" + columns(own);
  if (!global.empty()) out += "\nGlobal Flags:\n" + columns(global);
  if (hasChildren) out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  return out;
}

// ---- traversal and parsing ----

namespace {

// Whether `arg` is a flag of `cmd` that takes its value from the next word.
bool takesNextWord(const Command& cmd, const std::string& arg) {
  // A lone "-" is an ordinary word, and a word containing "=" already carries its value.
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (arg.find('=') != std::string::npos) return false;
  Flag* f = nullptr;
  if (arg.rfind("--", 0) == 0) {
    f = cmd.LookupFlag(arg.substr(2));
  } else {
    // When letters are run together it is the last one that can need the next word: for "-yo" the
    // flag looked up is "o".
    f = cmd.LookupShorthand(arg.substr(arg.size() - 1));
  }
  return f && f->TakesValue();
}

}  // namespace

// Splits a line into the deepest command it names and the words left for it. Flags may stand
// before a subcommand: they go to `rest` while the search goes on, and are looked up on the
// command reached so far. The first plain word that is no subcommand ends the descent, so later
// words are arguments even if they equal a command's name.
Found Traverse(Command& root, const std::vector<std::string>& args) {
  Found found{&root, {}};
  bool descending = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // The "--" itself is kept, because parseLine needs it to tell where the flags end.
      found.rest.insert(found.rest.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      found.rest.push_back(a);
      // The value travels with its flag; otherwise a value that happens to equal a subcommand's
      // name would be taken as a step down the tree.
      if (takesNextWord(*found.cmd, a) && i + 1 < args.size()) found.rest.push_back(args[++i]);
      continue;
    }
    if (descending) {
      if (Command* c = found.cmd->Find(a)) {
        found.cmd = c;
        continue;
      }
      descending = false;
    }
    found.rest.push_back(a);
  }
  return found;
}

// Sorts `words` into the flags of `cmd` and `positional`. Flag values are stored only after every
// word has been recognised, so an unknown flag changes no target; a value that Set refuses,
// however, leaves those stored before it in place. A request for help is passed on as a marker at
// the front of `positional`.
Error parseLine(Command& cmd, const std::vector<std::string>& words, std::vector<std::string>& positional) {
  CLI::App app;
  // Removes CLI11's own help flag, which would end the parse with an exception; the plain flag
  // added below just records that help was asked for.
  app.set_help_flag();
  // Words CLI11 does not know are collected instead of raising an error, so the messages and
  // suggestions can be made here.
  app.allow_extras(true);
  app.positionals_at_end(false);
  bool help = false;
  app.add_flag("-h,--help", help);

  struct Bound {
    Flag* flag;
    CLI::Option* opt;
    // Values are gathered as text, which leaves conversion and its error messages to Flag::Set.
    std::vector<std::string> values;
    bool boolValue = false;
  };
  std::vector<Flag*> flags = cmd.VisibleFlags();
  // Only the flags a word may name are given to CLI11, which makes each one
  // anew for every line: "--name" or "--name=value", and any flag whose
  // letter is in a word of one dash (letters may come together, as in -yo).
  std::vector<std::string_view> longNames;
  // Collects the letters of all words with one dash, including those of a value attached to a
  // flag. That may register a flag nobody named, which does no harm: its count stays 0 and it is
  // passed over later.
  std::string letters;
  for (const std::string& w : words) {
    if (w == "--") break;
    if (w.rfind("--", 0) == 0) {
      longNames.push_back(
          std::string_view(w).substr(2, w.find('=') == std::string::npos ? std::string::npos : w.find('=') - 2));
    } else if (w.size() > 1 && w[0] == '-') {
      letters += w.substr(1);
    }
  }
  auto named = [&](const Flag& f) {
    if (!f.shorthand.empty() && letters.find(f.shorthand) != std::string::npos) return true;
    return std::find(longNames.begin(), longNames.end(), f.name) != longNames.end();
  };
  // CLI11 keeps references to `values` and `boolValue` until the parse, so each Bound is allocated
  // on its own; stored directly in the vector they would move as it grows.
  std::vector<std::unique_ptr<Bound>> bound;
  for (Flag* f : flags) {
    // Done for every visible flag before the unnamed ones are skipped, so that marks from an
    // earlier line do not linger. The values themselves are left alone.
    f->setThisLine_ = false;
    f->changed_ = false;
    if (!named(*f)) continue;
    auto b = std::make_unique<Bound>();
    b->flag = f;
    std::string spec = "--" + f->name;
    if (!f->shorthand.empty()) spec = "-" + f->shorthand + "," + spec;
    if (f->kind == Flag::Kind::Bool) {
      b->opt = app.add_flag(spec, b->boolValue);
    } else {
      // Without allow_extra_args(false) an option bound to a vector would swallow the plain words
      // that follow it. TakeAll keeps each repeated value in order, so Set is called for each: a
      // Strings flag collects them and for the other kinds the last one wins.
      b->opt = app.add_option(spec, b->values)
                   ->allow_extra_args(false)
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    bound.push_back(std::move(b));
  }
  // Arguments are not given to CLI11 as an option of their own: it would
  // read "[a,b]" as a list. They come back, in order and as typed, with the
  // words it did not take.

  // Words after "--" are arguments, whatever they look like.
  auto dashes = std::find(words.begin(), words.end(), "--");
  std::vector<std::string> after(dashes == words.end() ? dashes : dashes + 1, words.end());
  // CLI11 takes its vector in reverse order. Going backwards from `dashes` also drops the "--":
  // the words a, -v, --, b give {-v, a} here and {b} in `after`.
  std::vector<std::string> reversed(std::make_reverse_iterator(dashes), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::string msg = e.what();
    if (!msg.empty() && (msg.back() == '\n')) msg.pop_back();
    return Error::New(msg);
  }
  for (const auto& extra : app.remaining()) {
    if (extra.rfind("--", 0) == 0) {
      // Cut at "=", so that the value is neither quoted in the message nor counted as edits when a
      // similar name is sought.
      const std::string name = extra.substr(0, extra.find('='));
      std::vector<std::string> known = {"--help"};
      for (Flag* f : flags) {
        if (!f->hidden) known.push_back("--" + f->name);
      }
      return Error::Format("unknown flag: {}{}", name, didYouMean(name, known));
    }
    // A lone "-" falls through and is kept as an argument.
    if (extra.size() > 1 && extra[0] == '-') {
      return Error::Format("unknown shorthand flag: '{}' in {}", extra.substr(1, 1), extra);
    }
    positional.push_back(extra);
  }
  // Added only after the check for unknown flags, so a word after "--" may begin with a dash.
  positional.insert(positional.end(), after.begin(), after.end());
  for (auto& b : bound) {
    // A registered flag that did not occur must not be written, or a Bool would be turned to false
    // and lose its default or earlier value.
    if (b->opt->count() == 0) continue;
    if (b->flag->kind == Flag::Kind::Bool) {
      *b->flag->b_ = b->boolValue;
      b->flag->changed_ = true;
      continue;
    }
    // Set marks the flag as changed itself, unlike the Bool branch above, which writes the target
    // directly and so has to mark it.
    for (const auto& v : b->values) VORN_TRY(b->flag->Set(v));
  }
  // The control byte in front tells the marker from an ordinary argument "help". Execute looks for
  // it before it checks the arguments, so help can be had without the required ones.
  if (help) positional.insert(positional.begin(), "\x01help");
  return {};
}

namespace {

// A negative max means no upper limit. With min 1 and max 2, three arguments pass the exact, the
// open-ended and the "at most" tests and end in "accepts between 1 and 2 arg(s), received 3".
Error checkArgs(const Command& cmd, const std::vector<std::string>& args) {
  const ArgSpec& a = cmd.Args;
  int n = static_cast<int>(args.size());
  // A command that takes no arguments reports the first one as an unknown command, which also
  // gives the user a suggestion from its subcommands.
  if (a.min == 0 && a.max == 0 && n > 0) return unknownCommand(cmd, args[0]);
  std::string text;
  if (a.min == a.max && n != a.min) {
    text = fmt::format("accepts {} arg(s), received {}", a.min, n);
  } else if (a.max < 0 && n < a.min) {
    text = fmt::format("requires at least {} arg(s), only received {}", a.min, n);
  } else if (a.min == 0 && a.max >= 0 && n > a.max) {
    text = fmt::format("accepts at most {} arg(s), received {}", a.max, n);
  } else if (n < a.min || (a.max >= 0 && n > a.max)) {
    text = fmt::format("accepts between {} and {} arg(s), received {}", a.min, a.max, n);
  } else {
    return {};
  }
  // The usage line travels beside the message instead of in it, and UsageOf gets it back out.
  auto usage = std::make_shared<UsageDetail>();
  usage->usage = "Usage: " + cmd.UsageLine() + " [flags]";
  return Error::WithDetail(text, usage);
}

}  // namespace

// Runs one line from start to end: find the command, parse its flags, answer a help request, check
// the arguments, then hooks and Run. Each step can end the line with its error before the next
// begins.
Error Execute(Command& root, const std::vector<std::string>& args, const ContextPtr& ctx) {
  Found found = Traverse(root, args);
  Command& cmd = *found.cmd;
  std::vector<std::string> positional;
  if (cmd.DisableFlagParsing) {
    // Such a command gets its words as typed, flags and "--" included, so a "--help" among them
    // reaches Run as well.
    positional = found.rest;
  } else {
    VORN_TRY(parseLine(cmd, found.rest, positional));
  }
  bool help = !positional.empty() && positional.front() == "\x01help";
  if (help) {
    std::string text = cmd.Help();
    fmt::print(stdout, "{}", text);
    std::fflush(stdout);
    return {};
  }
  // A command without Run only groups others. A word left over is then a misspelt subcommand,
  // while the bare command prints its help and succeeds.
  if (!cmd.Run) {
    if (!positional.empty()) return unknownCommand(cmd, positional[0]);
    fmt::print(stdout, "{}", cmd.Help());
    std::fflush(stdout);
    return {};
  }
  VORN_TRY(checkArgs(cmd, positional));
  cmd.SetCtx(ctx);
  // Searches upward from the command itself and runs the nearest hook only, so a command with its
  // own hook replaces its ancestors' hooks. The hook is given the command being run, not the one
  // that owns it, and its failure keeps Run from starting.
  for (Command* c = &cmd; c; c = c->Parent()) {
    if (c->PersistentPreRun) {
      c->SetCtx(ctx);
      VORN_TRY(c->PersistentPreRun(cmd, positional));
      break;
    }
  }
  Error err = cmd.Run(cmd, positional);
  // Again the nearest hook only. It is called after a failed Run too, and what it returns replaces
  // Run's error, so it has to pass the error on if the caller is to see it.
  for (Command* c = &cmd; c; c = c->Parent()) {
    if (c->PersistentPostRun) return c->PersistentPostRun(cmd, std::move(err));
  }
  return err;
}

// Falls back on the nearest ancestor that has a context, then on the background one, so a command
// can ask for a context even when Execute has not set one on it.
ContextPtr Command::Ctx() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->ctx_) return c->ctx_;
  }
  return Context::Background();
}

// ---- completion ----

Candidates completeWords(Command& root, const std::vector<std::string>& words);

namespace {
// Completers return only candidates, so these carry their other answers and inputs. They are per
// thread: a completer has to call CompleteNoSpace or CompleteFiles on the thread that runs
// Complete, or the request is lost.
thread_local bool tNoSpace = false;
thread_local bool tFiles = false;
thread_local std::vector<std::string> tArgs;

// The positional words of a command line: flags and their values left out.
std::vector<std::string> positionalWords(const Command& cmd, const std::vector<std::string>& rest) {
  std::vector<std::string> args;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& w = rest[i];
    if (w.size() > 1 && w[0] == '-') {
      // Steps over the flag's value: when -o takes one, "-o x a b" leaves a and b.
      if (takesNextWord(cmd, w)) ++i;
      continue;
    }
    args.push_back(w);
  }
  return args;
}
}  // namespace

// Lets a completer of a flag's value see the arguments typed so far, which its parameters do not
// include. completeWords fills them in before it calls any completer, and the next completion on
// this thread replaces them.
const std::vector<std::string>& CompletionArgs() {
  return tArgs;
}

void SetCompletionArgs(std::vector<std::string> args) {
  tArgs = std::move(args);
}

void CompleteNoSpace() {
  tNoSpace = true;
}

bool TakeNoSpace() {
  // Reads and clears in one step, so a request made for one completion does not carry over to the
  // next.
  return std::exchange(tNoSpace, false);
}

void CompleteFiles() {
  tFiles = true;
}

bool TakeFiles() {
  return std::exchange(tFiles, false);
}

// Stores the values of flags marked lineOption before candidates are sought, so that completers
// see the settings typed on the same line. Only the long spelling is read, and unknown flags are
// passed over, since the line is still being written.
void ApplyLineOptions(Command& root, const std::vector<std::string>& words) {
  Found found = Traverse(root, words);
  Command& cmd = *found.cmd;
  bool applied = false;
  for (size_t i = 0; i < found.rest.size(); ++i) {
    const std::string& w = found.rest[i];
    if (w == "--") break;
    if (w.rfind("--", 0) != 0) continue;
    const size_t eq = w.find('=');
    Flag* f = cmd.LookupFlag(w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
    if (!f) continue;
    std::string value;
    if (eq != std::string::npos) {
      value = w.substr(eq + 1);
    } else if (f->TakesValue()) {
      // The flag is the last word and its value is not there yet, so there is nothing to set.
      if (i + 1 >= found.rest.size()) break;
      value = found.rest[++i];
    }
    // The value of any other flag has been stepped over by now, so it is not read as a flag
    // itself. A value that Set refuses is dropped without a message.
    if (f->lineOption && !f->Set(value)) applied = true;
  }
  // The hook runs once, after all values are in place, and not at all when none was set.
  if (applied && root.CompletionPreRun) root.CompletionPreRun(cmd);
}

Candidates Complete(Command& root, const std::vector<std::string>& words, int* directive) {
  // Whatever the completion asks the engine is not traced: the answer goes
  // to a shell, or into the line being edited.
  trace::Hush hush;
  // Clears anything a completer left behind outside an earlier call, before new requests are made.
  tNoSpace = false;
  tFiles = false;
  // The last word is still being typed, so its value may be incomplete and is not applied.
  if (!words.empty()) ApplyLineOptions(root, std::vector<std::string>(words.begin(), words.end() - 1));
  Candidates out = completeWords(root, words);
  // TakeFiles comes first so that the request is cleared even when there are candidates; file
  // names are offered only if there are none.
  const bool files = TakeFiles() && out.empty();
  // The scripts below test this number by bits: 2 asks for no blank after the word, 4 forbids file
  // names. `directive` may be null if the caller does not want it.
  if (directive) *directive = (files ? kDirectiveDefault : kDirectiveNoFileComp) | (tNoSpace ? kDirectiveNoSpace : 0);
  return out;
}

// The last word is the one to complete and the words before it decide the command. With no words
// at all, the guard avoids stepping back from the end of an empty vector.
Candidates completeWords(Command& root, const std::vector<std::string>& words) {
  std::vector<std::string> before(words.begin(), words.empty() ? words.end() : words.end() - 1);
  std::string toComplete = words.empty() ? "" : words.back();
  Found found = Traverse(root, before);
  Command& cmd = *found.cmd;
  Candidates out;
  std::vector<std::string> args = positionalWords(cmd, found.rest);
  SetCompletionArgs(args);

  // The value of a flag given as the previous word.
  if (!before.empty() && !found.rest.empty() && found.rest.back() == before.back() &&
      takesNextWord(cmd, before.back())) {
    // The previous word awaits a value, so this branch returns even without a completer:
    // subcommand names or arguments would be wrong in this place.
    const std::string& fw = before.back();
    Flag* f = fw.rfind("--", 0) == 0 ? cmd.LookupFlag(fw.substr(2)) : cmd.LookupShorthand(fw.substr(fw.size() - 1));
    if (f && f->files) CompleteFiles();
    if (f && f->complete) return f->complete(cmd, toComplete);
    return out;
  }
  if (toComplete.rfind("--", 0) == 0 && toComplete.find('=') != std::string::npos) {
    // The completer is given only the part after "=", and the front is put back on each candidate
    // because the shells compare against the whole word: "--x=ab" asks about "ab", and an answer
    // "abc" goes out as "--x=abc".
    std::string name = toComplete.substr(2, toComplete.find('=') - 2);
    Flag* f = cmd.LookupFlag(name);
    if (f && f->complete) {
      for (auto& c : f->complete(cmd, toComplete.substr(toComplete.find('=') + 1))) {
        out.push_back("--" + name + "=" + c);
      }
    }
    return out;
  }
  if (!toComplete.empty() && toComplete[0] == '-') {
    std::vector<Flag*> flags = cmd.VisibleFlags();
    for (Flag* f : flags) {
      if (f->hidden) continue;
      std::string n = "--" + f->name;
      // The search from position 0 is a prefix test. Only long names are compared, so "-" and "--"
      // match every visible flag and a word such as "-o" matches none.
      if (n.rfind(toComplete, 0) == 0) out.push_back(n + "\t" + f->help);
    }
    if (std::string("--help").rfind(toComplete, 0) == 0) out.push_back("--help\thelp for " + cmd.Name());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Subcommands are offered only while no argument has been typed, since Traverse stops descending
  // at the first word that is not a command.
  if (args.empty()) {
    for (Command* c : cmd.SortedCommands()) {
      if (c->Hidden) continue;
      if (c->Name().rfind(toComplete, 0) == 0) out.push_back(c->Name() + "\t" + c->Short);
    }
  }
  // A command that has all the arguments it takes is offered nothing more.
  const bool full = cmd.Args.max >= 0 && static_cast<int>(args.size()) >= cmd.Args.max;
  // These candidates are passed on as they come, without a test against the typed prefix.
  if (cmd.ValidArgs && !full) {
    for (auto& c : cmd.ValidArgs(cmd, args, toComplete)) out.push_back(std::move(c));
  }
  return out;
}

namespace {

// The text is printed as it stands, so any edit must be valid bash. Bash splits "--flag=va" into
// three pieces; the script joins them for vorn and remembers the prefix "--flag=". The answer
// "--flag=value" is then cut to "value", as bash replaces only the last piece. The final line of
// the output is the directive after its ":".
const char* kBashScript = R"SCRIPT(# bash completion for vorn
# bash splits the line at ":" and "=" as well as at blanks: the pieces that no
# blank separates are joined again, so that an address or --flag=value is one
# word for vorn.
__vorn_words() {
    local line=${COMP_LINE:0:COMP_POINT} i w rest gap pos=0
    __vorn_line=()
    for ((i = 0; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        rest=${line:pos}
        gap=${rest%%[![:space:]]*}
        pos=$((pos + ${#gap}))
        if ((i == COMP_CWORD)); then
            w=${line:pos}
            __vorn_piece=$w
        fi
        if ((i > 0 && ${#gap} == 0)); then
            __vorn_line[${#__vorn_line[@]}-1]+=$w
        else
            __vorn_line+=("$w")
        fi
        pos=$((pos + ${#w}))
    done
    # bash replaces only the piece after the last break, not the whole word.
    local word=${__vorn_line[${#__vorn_line[@]}-1]}
    __vorn_prefix=${word:0:${#word}-${#__vorn_piece}}
    # vorn is given the words as the command will get them: quotes and
    # backslashes taken out.
    for ((i = 0; i < ${#__vorn_line[@]}; i++)); do
        __vorn_dequote "${__vorn_line[i]}"
        __vorn_line[i]=$REPLY
    done
}

__vorn_dequote() {
    local w=$1 out= q= c i
    for ((i = 0; i < ${#w}; i++)); do
        c=${w:i:1}
        if [[ -n $q ]]; then
            if [[ $c == "$q" ]]; then
                q=
            elif [[ $q == '"' && $c == '\' ]]; then
                i=$((i + 1))
                out+=${w:i:1}
            else
                out+=$c
            fi
        elif [[ $c == '\' ]]; then
            i=$((i + 1))
            out+=${w:i:1}
        elif [[ $c == "'" || $c == '"' ]]; then
            q=$c
        else
            out+=$c
        fi
    done
    REPLY=$out
}

_vorn() {
    local __vorn_line __vorn_piece __vorn_prefix
    __vorn_words
    local word=${__vorn_line[${#__vorn_line[@]}-1]}
    local out
    out=$(vorn __complete "${__vorn_line[@]:1}" 2>/dev/null) || return
    local directive=${out##*:}
    COMPREPLY=()
    if [[ $out == *$'\n'* ]]; then
        local line value
        while IFS= read -r line; do
            value=${line%%$'\t'*}
            [[ $value == "$word"* ]] || continue
            value=${value:${#__vorn_prefix}}
            if [[ $value == *[[:space:]\"\'\\\(\)\<\>\&\;\|\$\`]* ]]; then
                printf -v value '%q' "$value"
            fi
            COMPREPLY+=("$value")
        done <<<"${out%$'\n'*}"
    fi
    if ((directive & 2)); then compopt -o nospace; fi
    # File names only where vorn expects a file.
    if ((${#COMPREPLY[@]} == 0 && (directive & 4) == 0)); then compopt -o default; fi
    return 0
}
complete -F _vorn vorn
)SCRIPT";

// The first line must stay first, because compinit reads it to link the file with the command.
// Colons in a value are escaped since _describe splits value and description at a colon: "a:b"
// becomes "a\:b". The last line of the output is taken as the directive and the lines before it as
// candidates.
const char* kZshScript = R"SCRIPT(#compdef vorn
# zsh completion for vorn
_vorn() {
  local -a lines described
  local out directive line value desc
  # The words as the command will get them, quotes and backslashes taken
  # out; of the word under the cursor, what is typed before the cursor.
  out=$(vorn __complete "${(@Q)words[2,$CURRENT-1]}" "$PREFIX" 2>/dev/null) || return 1
  lines=("${(@f)out}")
  directive=${lines[-1]#:}
  for line in "${(@)lines[1,-2]}"; do
    value=${line%%$'\t'*}
    value=${value//:/\\:}
    if [[ $line == *$'\t'* ]]; then
      desc=${line#*$'\t'}
      described+=("$value:$desc")
    else
      described+=("$value")
    fi
  done
  if (( ${#described} == 0 )); then
    # File names only where vorn expects a file.
    (( directive & 4 )) || _files
    return
  fi
  if (( directive & 2 )); then
    _describe -t values vorn described -S ''
  else
    _describe -t values vorn described
  fi
}

if [[ ${funcstack[1]} == _vorn ]]; then
  # Loaded from $fpath by the completion system: complete now.
  _vorn "$@"
else
  # Sourced: the completion system is started if no one has started it yet.
  if (( ! $+functions[compdef] )); then
    autoload -Uz compinit && compinit -i -D
  fi
  if (( $+functions[compdef] )); then
    compdef _vorn vorn
  else
    print -u2 "vorn: zsh's completion system is not running - add 'autoload -Uz compinit && compinit' to ~/.zshrc"
  fi
fi
)SCRIPT";

// Fish itself reads "value, tab, description", so the candidates are printed unchanged. The -f
// option turns off file names in general, which is why they are asked for explicitly when the
// directive allows them. The first complete command erases rules already defined for vorn.
const char* kFishScript = R"SCRIPT(# fish completion for vorn
function __vorn_complete
    set -l args (commandline -opc)[2..-1] (commandline -ct)
    set -l out (vorn __complete $args 2>/dev/null)
    or return
    set -l directive (string replace ':' '' -- (string match -r '^:[0-9]+$' -- $out)[-1])
    set -l values (string match -v -r '^:[0-9]+$' -- $out)
    if test (count $values) -eq 0
        # File names only where vorn expects a file.
        if test -n "$directive"; and test (math "bitand($directive, 4)") -eq 0
            __fish_complete_path (commandline -ct)
        end
        return
    end
    printf '%s\n' $values
end
complete -c vorn -e
complete -c vorn -f -a '(__vorn_complete)'
)SCRIPT";

// The word being completed must arrive as the last argument even when it is empty, or vorn would
// complete the word before it again; hence the two forms of an empty word. Candidates are filtered
// here by prefix without regard to case, and one with special characters is quoted with its
// apostrophes doubled: it's becomes 'it''s'.
const char* kPowerShellScript = R"SCRIPT(# PowerShell completion for vorn
Register-ArgumentCompleter -Native -CommandName 'vorn', 'vorn.exe' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    # The words before the cursor, the program's name left out.
    $words = @()
    foreach ($element in ($CommandAst.CommandElements | Select-Object -Skip 1)) {
        if ($element.Extent.StartOffset -ge $CursorPosition) { break }
        $words += $element.Extent.Text
    }
    if ($WordToComplete -ne '') {
        $words[-1] = $WordToComplete
    } elseif ($PSVersionTable.PSVersion.Major -lt 7 -or $PSNativeCommandArgumentPassing -eq 'Legacy') {
        # An empty word is dropped on its way to a program unless quoted.
        $words += '""'
    } else {
        $words += ''
    }
    $out = @(& vorn __complete @words 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = [int]($out[-1].TrimStart(':'))
    $values = @($out | Select-Object -SkipLast 1)
    if ($values.Count -eq 0 -and ($directive -band 4) -ne 0) {
        # Nothing fits and no file is expected: an empty answer keeps
        # PowerShell from offering file names instead.
        ''
        return
    }
    foreach ($line in $values) {
        $parts = $line -split "`t", 2
        $value = $parts[0]
        $description = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $value }
        if (-not $value.StartsWith($WordToComplete, [System.StringComparison]::OrdinalIgnoreCase)) { continue }
        $text = $value
        if ($text -match '[\s''"`$(){};,&|@#]') { $text = "'" + $text.Replace("'", "''") + "'" }
        [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $description)
    }
}
)SCRIPT";

struct Shell {
  const char* name;
  const char* script;
  const char* help;
};

// Each entry becomes a subcommand of "completion": its name, the script it prints and its long
// help. Adding a shell therefore takes a script and an entry here. The pointers refer to string
// literals, which last as long as the program.
const Shell kShells[] = {
    {"bash", kBashScript,
     "Generate the autocompletion script for the bash shell. It needs bash 4.4 or later\n"
     "and no other package.\n"
     "\n"
     "To load completions in your current shell session:\n"
     "\n"
     "\tsource <(vorn completion bash)\n"
     "\n"
     "To load completions for every new session, add that line to ~/.bashrc; or, with\n"
     "the bash-completion package, execute once:\n"
     "\n"
     "\tmkdir -p ~/.local/share/bash-completion/completions\n"
     "\tvorn completion bash > ~/.local/share/bash-completion/completions/vorn\n"
     "\n"
     "The Debian package puts the script in /usr/share/bash-completion/completions/vorn,\n"
     "where bash-completion finds it without further steps.\n"},
    {"fish", kFishScript,
     "Generate the autocompletion script for the fish shell.\n"
     "\n"
     "To load completions in your current shell session:\n"
     "\n"
     "\tvorn completion fish | source\n"
     "\n"
     "To load completions for every new session, execute once:\n"
     "\n"
     "\tvorn completion fish > ~/.config/fish/completions/vorn.fish\n"
     "\n"
     "The Debian package puts the script in /usr/share/fish/vendor_completions.d/vorn.fish,\n"
     "where fish finds it without further steps.\n"},
    {"powershell", kPowerShellScript,
     "Generate the autocompletion script for PowerShell.\n"
     "\n"
     "To load completions in your current shell session:\n"
     "\n"
     "\tvorn completion powershell | Out-String | Invoke-Expression\n"
     "\n"
     "To load completions for every new session, add that line to your PowerShell\n"
     "profile; this does it once:\n"
     "\n"
     "\tAdd-Content $PROFILE 'vorn completion powershell | Out-String | Invoke-Expression'\n"
     "\n"
     "No package installs this script: the profile is where it goes.\n"},
    {"zsh", kZshScript,
     "Generate the autocompletion script for the zsh shell. It uses zsh's completion\n"
     "system, and starts it when ~/.zshrc has not (compinit).\n"
     "\n"
     "To load completions in your current shell session:\n"
     "\n"
     "\tsource <(vorn completion zsh)\n"
     "\n"
     "To load completions for every new session, put the script in a directory of\n"
     "$fpath once:\n"
     "\n"
     "\tmkdir -p ~/.zfunc\n"
     "\tvorn completion zsh > ~/.zfunc/_vorn\n"
     "\n"
     "and have ~/.zshrc start the completion system after adding that directory:\n"
     "\n"
     "\tfpath=(~/.zfunc $fpath)\n"
     "\tautoload -Uz compinit && compinit\n"
     "\n"
     "The Debian package puts the script in /usr/share/zsh/vendor-completions/_vorn,\n"
     "which zsh's completion system finds once ~/.zshrc starts it (the two lines of\n"
     "compinit above, without the fpath line).\n"},
};

}  // namespace

// The handlers below reach the tree through self.Root() when they run instead of capturing `root`,
// so commands added later are found as well.
void AddStandardCommands(Command& root) {
  Command* help = root.Add("help [command]", "Help about any command");
  help->Long = "Help provides help for any command in the application.\nSimply type " + root.Name() +
               " help [path to command] for full details.";
  help->Run = [](Command& self, const std::vector<std::string>& args) -> Error {
    // Follows the words as a real line would, so aliases work too. Flags left over are ignored,
    // but any other leftover word, even an empty one, is an unknown topic.
    Found f = Traverse(self.Root(), args);
    for (const auto& w : f.rest) {
      if (w.empty() || w[0] != '-') return Error::Format("unknown help topic [\"{}\"]", w);
    }
    fmt::print(stdout, "{}", f.cmd->Help());
    std::fflush(stdout);
    return {};
  };
  // Offers the children of the command named so far: after "help completion" these are the shells.
  help->ValidArgs = [](Command& self, const std::vector<std::string>& args, const std::string& toComplete) {
    Found f = Traverse(self.Root(), args);
    Candidates out;
    for (Command* c : f.cmd->SortedCommands()) {
      if (!c->Hidden && c->Name().rfind(toComplete, 0) == 0) out.push_back(c->Name() + "\t" + c->Short);
    }
    return out;
  };

  // Has no Run, so Execute prints its help when no shell is named and reports an unknown command
  // for a wrong one.
  Command* completion = root.Add("completion", "Generate the autocompletion script for the specified shell");
  completion->Long =
      "Generate the autocompletion script for vorn for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.";
  for (const Shell& s : kShells) {
    Command* c = completion->Add(s.name, fmt::format("Generate the autocompletion script for {}", s.name));
    c->Long = s.help;
    c->Args = NoArgs();
    // The lambda copies this pointer, so it does not depend on the loop variable.
    const char* script = s.script;
    c->Run = [script](Command&, const std::vector<std::string>&) -> Error {
      fmt::print(stdout, "{}", script);
      std::fflush(stdout);
      return {};
    };
  }

  Command* req =
      root.Add("__complete [command-line]", "Request shell completion choices for the specified command-line");
  req->Hidden = true;
  // The words belong to an unfinished line: parsed as flags here, something like "--na" would be
  // refused instead of completed.
  req->DisableFlagParsing = true;
  // This output is the contract with the shell scripts: one candidate per line, with an optional
  // description after a tab, then one line with ":" and the directive. A change here has to be
  // made in all four scripts as well.
  req->Run = [](Command& self, const std::vector<std::string>& args) -> Error {
    std::string text;
    int directive = 0;
    // Candidates are often the engine's names: shown to the shell, never acted on.
    for (const auto& c : Complete(self.Root(), args, &directive)) text += Visible(c) + "\n";
    // Written even when there are no candidates, since the scripts take the directive from the end
    // of the output.
    text += ":" + std::to_string(directive) + "\n";
    fmt::print(stdout, "{}", text);
    std::fflush(stdout);
    return {};
  };
}

}  // namespace vorn::cli
