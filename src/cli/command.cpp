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
  constexpr unsigned long long kMax = 1ULL << 63;  // the magnitude of the most negative value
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
  if (s == "0") return Duration{0};
  if (s.empty()) return bad();
  unsigned long long total = 0;
  while (!s.empty()) {
    // The whole part.
    unsigned long long whole = 0;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      if (whole > kMax / 10) return bad();
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > kMax) return bad();
    }
    bool hasWhole = i > 0;
    s.remove_prefix(i);
    // The fraction: its digits as a number over a power of ten.
    unsigned long long frac = 0;
    double scale = 1;
    bool hasFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (i = 0; i < s.size() && digit(s[i]); ++i) {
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
    if (!hasWhole && !hasFrac) return bad();
    // The unit.
    for (i = 0; i < s.size() && s[i] != '.' && !digit(s[i]); ++i) {
    }
    if (i == 0) return Error::Format("time: missing unit in duration \"{}\"", text);
    std::string_view unit = s.substr(0, i);
    s.remove_prefix(i);
    auto it = std::find_if(units.begin(), units.end(), [&](const auto& u) { return u.first == unit; });
    if (it == units.end()) return Error::Format("time: unknown unit \"{}\" in duration \"{}\"", unit, text);
    const unsigned long long per = it->second;
    if (whole > kMax / per) return bad();
    unsigned long long v = whole * per;
    if (frac > 0) {
      // scale may be infinite after very many zeros; the part is then 0.
      v += static_cast<unsigned long long>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
      if (v > kMax) return bad();
    }
    total += v;
    if (total > kMax) return bad();
  }
  if (neg) return Duration{static_cast<long long>(0 - total)};
  if (total > kMax - 1) return bad();
  return Duration{static_cast<long long>(total)};
}

std::string FormatDuration(Duration d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  unsigned long long u = ns < 0 ? static_cast<unsigned long long>(-(ns + 1)) + 1 : static_cast<unsigned long long>(ns);
  auto frac = [](unsigned long long v, unsigned long long unit) {
    std::string s = std::to_string(v / unit);
    unsigned long long rest = v % unit;
    if (rest) {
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
    out = std::to_string(mins % 60) + "m" + out;
    if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
  }
  return sign + out;
}

// ---- flags ----

void Flag::Reset() {
  changed_ = false;
  setThisLine_ = false;
  if (s_) *s_ = sDef_;
  if (b_) *b_ = bDef_;
  if (i_) *i_ = iDef_;
  if (d_) *d_ = dDef_;
  if (v_) *v_ = vDef_;
}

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

std::string Flag::DefaultText() const {
  switch (kind) {
    case Kind::String: return sDef_.empty() ? "" : "\"" + sDef_ + "\"";
    case Kind::Bool: return "";
    case Kind::Int: return iDef_ == 0 ? "" : std::to_string(iDef_);
    case Kind::Duration: return dDef_.count() == 0 ? "" : FormatDuration(dDef_);
    case Kind::Strings: return "";
  }
  return "";
}

Error Flag::Set(const std::string& value) {
  auto invalid = [&](const Error& why) {
    return Error::Wrapf(why, "invalid argument \"{}\" for \"--{}\" flag: ", value, name);
  };
  switch (kind) {
    case Kind::String: *s_ = value; break;
    case Kind::Bool: {
      std::string v = value;
      std::transform(v.begin(), v.end(), v.begin(), ::tolower);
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
      if (positive && d->count() <= 0) return Error::Format("--{} must be more than 0s", name);
      *d_ = *d;
      break;
    }
    case Kind::Strings:
      if (!setThisLine_) v_->clear();
      v_->push_back(value);
      break;
  }
  setThisLine_ = true;
  changed_ = true;
  return {};
}

// ---- commands ----

Command::Command(std::string use, std::string shortHelp) : Use(std::move(use)), Short(std::move(shortHelp)) {}

std::string Command::Name() const {
  return Use.substr(0, Use.find(' '));
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::vector<Command*> Command::SortedCommands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command* Command::Add(std::string use, std::string shortHelp) {
  return AddCommand(std::make_unique<Command>(std::move(use), std::move(shortHelp)));
}

Command* Command::Find(const std::string& name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  for (const auto& c : children_) {
    if (std::find(c->Aliases.begin(), c->Aliases.end(), name) != c->Aliases.end()) return c.get();
  }
  return nullptr;
}

void Command::RemoveCommand(const std::string& name) {
  std::erase_if(children_, [&](const auto& c) { return c->Name() == name; });
}

Flag& Command::addFlag(std::unique_ptr<Flag> f) {
  f->Reset();
  flags_.push_back(std::move(f));
  return *flags_.back();
}

namespace {
std::unique_ptr<Flag> newFlag(std::string name, std::string shorthand, std::string help, Flag::Kind kind) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->help = std::move(help);
  f->kind = kind;
  return f;
}
}  // namespace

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
  Flag* f = LookupFlag(flagName);
  return f && f->Changed();
}

void Command::ResetFlags() {
  for (auto& f : flags_) f->Reset();
  for (auto& c : children_) c->ResetFlags();
}

// ---- help ----

std::string Command::UsageLine() const {
  std::string path = parent_ ? parent_->CommandPath() + " " + Use : Use;
  return path;
}

namespace {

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
  own.push_back("  -h, --help\thelp for " + Name());
  for (const auto& f : flags_) {
    if (!f->hidden) own.push_back(flagLine(*f));
  }
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->flags_) {
      if (f->persistent && !f->hidden && LookupFlag(f->name) == f.get()) global.push_back(flagLine(*f));
    }
  }
  auto byName = [](const std::string& a, const std::string& b) {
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
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (arg.find('=') != std::string::npos) return false;
  Flag* f = nullptr;
  if (arg.rfind("--", 0) == 0) {
    f = cmd.LookupFlag(arg.substr(2));
  } else {
    f = cmd.LookupShorthand(arg.substr(arg.size() - 1));
  }
  return f && f->TakesValue();
}

}  // namespace

Found Traverse(Command& root, const std::vector<std::string>& args) {
  Found found{&root, {}};
  bool descending = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      found.rest.insert(found.rest.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      found.rest.push_back(a);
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

Error parseLine(Command& cmd, const std::vector<std::string>& words, std::vector<std::string>& positional) {
  CLI::App app;
  app.set_help_flag();
  app.allow_extras(true);
  app.positionals_at_end(false);
  bool help = false;
  app.add_flag("-h,--help", help);

  struct Bound {
    Flag* flag;
    CLI::Option* opt;
    std::vector<std::string> values;
    bool boolValue = false;
  };
  std::vector<Flag*> flags = cmd.VisibleFlags();
  std::vector<std::unique_ptr<Bound>> bound;
  for (Flag* f : flags) {
    f->setThisLine_ = false;
    f->changed_ = false;
    auto b = std::make_unique<Bound>();
    b->flag = f;
    std::string spec = "--" + f->name;
    if (!f->shorthand.empty()) spec = "-" + f->shorthand + "," + spec;
    if (f->kind == Flag::Kind::Bool) {
      b->opt = app.add_flag(spec, b->boolValue);
    } else {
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
  std::vector<std::string> reversed(std::make_reverse_iterator(dashes), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::string msg = e.what();
    if (!msg.empty() && (msg.back() == '\n')) msg.pop_back();
    return Error::New(msg);
  }
  for (const auto& extra : app.remaining()) {
    if (extra.rfind("--", 0) == 0) return Error::Format("unknown flag: {}", extra.substr(0, extra.find('=')));
    if (extra.size() > 1 && extra[0] == '-') {
      return Error::Format("unknown shorthand flag: '{}' in {}", extra.substr(1, 1), extra);
    }
    positional.push_back(extra);
  }
  positional.insert(positional.end(), after.begin(), after.end());
  for (auto& b : bound) {
    if (b->opt->count() == 0) continue;
    if (b->flag->kind == Flag::Kind::Bool) {
      *b->flag->b_ = b->boolValue;
      b->flag->changed_ = true;
      continue;
    }
    for (const auto& v : b->values) VORN_TRY(b->flag->Set(v));
  }
  if (help) positional.insert(positional.begin(), "\x01help");
  return {};
}

namespace {

Error checkArgs(const Command& cmd, const std::vector<std::string>& args) {
  const ArgSpec& a = cmd.Args;
  int n = static_cast<int>(args.size());
  if (a.min == 0 && a.max == 0 && n > 0) {
    return Error::Format("unknown command \"{}\" for \"{}\"", args[0], cmd.CommandPath());
  }
  if (a.min == a.max && n != a.min) return Error::Format("accepts {} arg(s), received {}", a.min, n);
  if (a.max < 0 && n < a.min) return Error::Format("requires at least {} arg(s), only received {}", a.min, n);
  if (a.min == 0 && a.max >= 0 && n > a.max) return Error::Format("accepts at most {} arg(s), received {}", a.max, n);
  if ((n < a.min || (a.max >= 0 && n > a.max))) {
    return Error::Format("accepts between {} and {} arg(s), received {}", a.min, a.max, n);
  }
  return {};
}

}  // namespace

Error Execute(Command& root, const std::vector<std::string>& args, const ContextPtr& ctx) {
  Found found = Traverse(root, args);
  Command& cmd = *found.cmd;
  std::vector<std::string> positional;
  if (cmd.DisableFlagParsing) {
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
  if (!cmd.Run) {
    if (!positional.empty()) {
      return Error::Format("unknown command \"{}\" for \"{}\"", positional[0], cmd.CommandPath());
    }
    fmt::print(stdout, "{}", cmd.Help());
    std::fflush(stdout);
    return {};
  }
  VORN_TRY(checkArgs(cmd, positional));
  cmd.SetCtx(ctx);
  for (Command* c = &cmd; c; c = c->Parent()) {
    if (c->PersistentPreRun) {
      c->SetCtx(ctx);
      VORN_TRY(c->PersistentPreRun(cmd, positional));
      break;
    }
  }
  Error err = cmd.Run(cmd, positional);
  for (Command* c = &cmd; c; c = c->Parent()) {
    if (c->PersistentPostRun) return c->PersistentPostRun(cmd, std::move(err));
  }
  return err;
}

ContextPtr Command::Ctx() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->ctx_) return c->ctx_;
  }
  return Context::Background();
}

// ---- completion ----

Candidates completeWords(Command& root, const std::vector<std::string>& words);

namespace {
thread_local bool tNoSpace = false;
}  // namespace

void CompleteNoSpace() {
  tNoSpace = true;
}

bool TakeNoSpace() {
  return std::exchange(tNoSpace, false);
}

Candidates Complete(Command& root, const std::vector<std::string>& words, int* directive) {
  // Whatever the completion asks the engine is not traced: the answer goes
  // to a shell, or into the line being edited.
  trace::Hush hush;
  tNoSpace = false;
  Candidates out = completeWords(root, words);
  if (directive) *directive = kDirectiveNoFileComp | (tNoSpace ? kDirectiveNoSpace : 0);
  return out;
}

Candidates completeWords(Command& root, const std::vector<std::string>& words) {
  std::vector<std::string> before(words.begin(), words.empty() ? words.end() : words.end() - 1);
  std::string toComplete = words.empty() ? "" : words.back();
  Found found = Traverse(root, before);
  Command& cmd = *found.cmd;
  Candidates out;

  // The value of a flag given as the previous word.
  if (!before.empty() && !found.rest.empty() && found.rest.back() == before.back() &&
      takesNextWord(cmd, before.back())) {
    const std::string& fw = before.back();
    Flag* f = fw.rfind("--", 0) == 0 ? cmd.LookupFlag(fw.substr(2)) : cmd.LookupShorthand(fw.substr(fw.size() - 1));
    if (f && f->complete) return f->complete(cmd, toComplete);
    return out;
  }
  if (toComplete.rfind("--", 0) == 0 && toComplete.find('=') != std::string::npos) {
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
      if (n.rfind(toComplete, 0) == 0) out.push_back(n + "\t" + f->help);
    }
    if (std::string("--help").rfind(toComplete, 0) == 0) out.push_back("--help\thelp for " + cmd.Name());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Positional words after the command names.
  std::vector<std::string> args;
  for (size_t i = 0; i < found.rest.size(); ++i) {
    const std::string& w = found.rest[i];
    if (w.size() > 1 && w[0] == '-') {
      if (takesNextWord(cmd, w)) ++i;
      continue;
    }
    args.push_back(w);
  }
  if (args.empty()) {
    for (Command* c : cmd.SortedCommands()) {
      if (c->Hidden) continue;
      if (c->Name().rfind(toComplete, 0) == 0) out.push_back(c->Name() + "\t" + c->Short);
    }
  }
  if (cmd.ValidArgs) {
    for (auto& c : cmd.ValidArgs(cmd, args, toComplete)) out.push_back(std::move(c));
  }
  return out;
}

namespace {

const char* kBashScript = R"(# bash completion for vorn
_vorn_complete() {
    local cur words
    cur="${COMP_WORDS[COMP_CWORD]}"
    words=("${COMP_WORDS[@]:1:COMP_CWORD}")
    local IFS=$'\n'
    local out
    out=$(vorn __complete "${words[@]}" 2>/dev/null) || return
    local -a cands=()
    local line
    while IFS= read -r line; do
        [[ "$line" == :* ]] && continue
        cands+=("${line%%$'\t'*}")
    done <<< "$out"
    local directive=${out##*:}
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    COMPREPLY=($(compgen -W "${cands[*]}" -- "$cur"))
}
complete -o default -F _vorn_complete vorn
)";

const char* kZshScript = R"(#compdef vorn
_vorn() {
  local -a lines cands
  local out directive line
  out=$(vorn __complete "${(@)words[2,$CURRENT]}" 2>/dev/null) || return
  lines=("${(@f)out}")
  directive=${lines[-1]#:}
  for line in "${(@)lines[1,-2]}"; do
    cands+=("${line%%$'\t'*}")
  done
  if (( directive & 2 )); then compadd -S '' -a cands; else compadd -a cands; fi
}
compdef _vorn vorn
)";

const char* kFishScript = R"(# fish completion for vorn
function __vorn_complete
    set -l words (commandline -opc)[2..-1] (commandline -ct)
    vorn __complete $words 2>/dev/null | string match -v -r '^:'
end
complete -c vorn -f -a '(__vorn_complete)'
)";

}  // namespace

void AddStandardCommands(Command& root) {
  Command* help = root.Add("help [command]", "Help about any command");
  help->Long = "Help provides help for any command in the application.\nSimply type " + root.Name() +
               " help [path to command] for full details.";
  help->Run = [](Command& self, const std::vector<std::string>& args) -> Error {
    Found f = Traverse(self.Root(), args);
    for (const auto& w : f.rest) {
      if (w.empty() || w[0] != '-') return Error::Format("unknown help topic [\"{}\"]", w);
    }
    fmt::print(stdout, "{}", f.cmd->Help());
    std::fflush(stdout);
    return {};
  };
  help->ValidArgs = [](Command& self, const std::vector<std::string>& args, const std::string& toComplete) {
    Found f = Traverse(self.Root(), args);
    Candidates out;
    for (Command* c : f.cmd->SortedCommands()) {
      if (!c->Hidden && c->Name().rfind(toComplete, 0) == 0) out.push_back(c->Name() + "\t" + c->Short);
    }
    return out;
  };

  Command* completion = root.Add("completion", "Generate the autocompletion script for the specified shell");
  completion->Long =
      "Generate the autocompletion script for vorn for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.";
  struct Shell {
    const char* name;
    const char* script;
    const char* how;
  };
  static const Shell shells[] = {
      {"bash", kBashScript, "source <(vorn completion bash)"},
      {"fish", kFishScript, "vorn completion fish | source"},
      {"zsh", kZshScript, "source <(vorn completion zsh)"},
  };
  for (const Shell& s : shells) {
    Command* c = completion->Add(s.name, fmt::format("Generate the autocompletion script for {}", s.name));
    c->Long = fmt::format(
        "Generate the autocompletion script for the {} shell.\n\nTo load completions in your "
        "current shell session:\n\n\t{}\n",
        s.name, s.how);
    c->Args = NoArgs();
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
  req->DisableFlagParsing = true;
  req->Run = [](Command& self, const std::vector<std::string>& args) -> Error {
    std::string text;
    int directive = 0;
    // Candidates are often the engine's names: shown to the shell, never acted on.
    for (const auto& c : Complete(self.Root(), args, &directive)) text += Visible(c) + "\n";
    text += ":" + std::to_string(directive) + "\n";
    fmt::print(stdout, "{}", text);
    std::fflush(stdout);
    return {};
  };
}

}  // namespace vorn::cli
