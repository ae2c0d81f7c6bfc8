// Layer cli (src/cli/): the command layer over CLI11. It uses core only.
//
// The command layer: a tree of commands with flags, aliases, hidden commands,
// argument checks, completion functions and help. Flags and positional
// arguments of one command line are parsed by CLI11; the tree, persistent
// flags, help and completion are ours.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::cli {

class Command;

// Completion candidates: each a value, optionally followed by a tab and a
// description.
using Candidates = std::vector<std::string>;
// Completes the positional argument being typed (`toComplete`) given the
// arguments before it.
using CompleteFn =
    std::function<Candidates(Command& cmd, const std::vector<std::string>& args, const std::string& toComplete)>;
// Completes the value of a flag.
using FlagCompleteFn = std::function<Candidates(Command& cmd, const std::string& toComplete)>;
using RunFn = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;

// How many positional arguments a command takes.
struct ArgSpec {
  int min = 0;
  int max = -1;  // -1: no limit
};
inline ArgSpec AnyArgs() {
  return {0, -1};
}
inline ArgSpec NoArgs() {
  return {0, 0};
}
inline ArgSpec ExactArgs(int n) {
  return {n, n};
}
inline ArgSpec MinimumArgs(int n) {
  return {n, -1};
}
inline ArgSpec MaximumArgs(int n) {
  return {0, n};
}
inline ArgSpec RangeArgs(int a, int b) {
  return {a, b};
}

using Duration = std::chrono::nanoseconds;
// Reads a duration such as 90s, 10m, 1h30m, 1.5h, 250ms (units h m s ms us ns).
Result<Duration> ParseDuration(const std::string& text);
// Writes a duration as hours, minutes and seconds without leading zero units:
// 1h30m0s, 30m0s, 10s, 1.5s, 250ms, 0s.
std::string FormatDuration(Duration d);

class Flag {
 public:
  enum class Kind { String, Bool, Int, Duration, Strings };

  std::string name;
  std::string shorthand;  // one character or empty
  std::string help;
  Kind kind = Kind::String;
  bool persistent = false;
  bool hidden = false;
  bool positive = false;  // a duration: zero or below is refused
  // Help does not show the default: its text says what the default is.
  bool hideDefault = false;
  FlagCompleteFn complete;
  // Its value is a file name: the shells complete file names for it.
  bool files = false;
  // Completion reads it off the line being completed (such as --context), so
  // the names offered come from where the line itself points.
  bool lineOption = false;

  // Completes its value from a fixed set (each a value, optionally followed
  // by a tab and a description).
  Flag& Choices(std::vector<std::string> values);

  // True when given on this command line.
  bool Changed() const { return changed_; }
  // Back to the default value, not given.
  void Reset();
  // The type word shown in help ("string", "duration", ...), empty for a switch.
  std::string TypeName() const;
  // The default value as shown in help, or empty when there is none to show.
  std::string DefaultText() const;
  bool TakesValue() const { return kind != Kind::Bool; }

  // Sets the value from text as given on a command line.
  Error Set(const std::string& value);

 private:
  friend class Command;
  bool changed_ = false;
  std::string* s_ = nullptr;
  bool* b_ = nullptr;
  long long* i_ = nullptr;
  Duration* d_ = nullptr;
  std::vector<std::string>* v_ = nullptr;
  std::string sDef_;
  bool bDef_ = false;
  long long iDef_ = 0;
  Duration dDef_{};
  std::vector<std::string> vDef_;
  bool setThisLine_ = false;  // a list flag given again appends
  friend Error parseLine(Command&, const std::vector<std::string>&, std::vector<std::string>&);
};

class Command {
 public:
  // `use` is the name followed by the argument synopsis: "start NAME...".
  Command(std::string use, std::string shortHelp);

  std::string Use;
  std::string Short;
  std::string Long;
  std::vector<std::string> Aliases;
  bool Hidden = false;
  bool DisableFlagParsing = false;  // every word after the name is an argument
  ArgSpec Args = AnyArgs();
  RunFn Run;               // absent: the command only groups others
  RunFn PersistentPreRun;  // runs before the command, for it and all below
  // Runs after the command, for it and all below, when the command ran: given
  // its error, returns the error of the whole line.
  std::function<Error(Command& cmd, Error err)> PersistentPostRun;
  CompleteFn ValidArgs;  // completes positional arguments
  // The root's: runs before completion functions, once the options of the
  // line being completed that are marked lineOption have been set.
  std::function<void(Command& cmd)> CompletionPreRun;

  std::string Name() const;
  // "vorn vms ls".
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // Children sorted by name.
  std::vector<Command*> SortedCommands() const;

  // Adds a child and returns it.
  Command* AddCommand(std::unique_ptr<Command> child);
  Command* Add(std::string use, std::string shortHelp);
  // The child with this name or alias.
  Command* Find(const std::string& nameOrAlias) const;
  // Removes the child with this name (to rebuild it).
  void RemoveCommand(const std::string& name);

  // Flags of this command (persistent ones are inherited by every command below).
  Flag& String(std::string* target, std::string name, std::string shorthand, std::string def, std::string help);
  Flag& Bool(bool* target, std::string name, std::string shorthand, std::string help);
  Flag& Int(long long* target, std::string name, std::string shorthand, long long def, std::string help);
  Flag& DurationFlag(Duration* target, std::string name, std::string shorthand, Duration def, std::string help);
  Flag& Strings(std::vector<std::string>* target, std::string name, std::string shorthand, std::string help);
  // The flag of this name visible here: own, or persistent of an ancestor.
  Flag* LookupFlag(const std::string& name) const;
  Flag* LookupShorthand(const std::string& shorthand) const;
  // Own flags and inherited persistent ones (hidden ones too), in name order.
  std::vector<Flag*> VisibleFlags() const;
  const std::vector<std::unique_ptr<Flag>>& OwnFlags() const { return flags_; }
  // Whether the flag was given on this command line.
  bool Changed(const std::string& flagName) const;

  // Resets every flag of this command and all below to its default.
  void ResetFlags();

  // The help text of this command.
  std::string Help() const;
  std::string UsageLine() const;

  // The context this command runs under: its own (set before Run), else the
  // nearest enclosing command's, else the background context. Never null.
  ContextPtr Ctx() const;
  void SetCtx(ContextPtr c) { ctx_ = std::move(c); }

 private:
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  ContextPtr ctx_;
  Flag& addFlag(std::unique_ptr<Flag> f);
};

// Where a command line leads: the command named by the longest chain of
// names (flags and their values skipped) and the words left for it.
struct Found {
  Command* cmd;
  std::vector<std::string> rest;
};
Found Traverse(Command& root, const std::vector<std::string>& args);

// The usage line that goes with an error, such as an argument-count error
// ("Usage: vorn vms start NAME... [flags]"); empty when there is none.
struct UsageDetail : ErrorDetail {
  std::string usage;
};
std::string UsageOf(const Error& err);

// The names among `known` within two edits of `word` (letters swapped next to
// each other count as one edit), nearest first.
std::vector<std::string> Nearest(const std::string& word, const std::vector<std::string>& known);

// Parses and runs one command line (without the program's name) under `ctx`.
// Parser errors are returned, never printed.
Error Execute(Command& root, const std::vector<std::string>& args, const ContextPtr& ctx);

// Shell completion directives (bits), as the completion scripts read them.
// None set: when nothing is offered, the shell completes file names.
inline constexpr int kDirectiveDefault = 0;
inline constexpr int kDirectiveNoSpace = 2;
inline constexpr int kDirectiveNoFileComp = 4;

// Completion candidates for the last word of `words` (the word being typed,
// possibly empty). Used by the shells' completion requests and the
// interactive session. `directive`, when given, receives the directives.
Candidates Complete(Command& root, const std::vector<std::string>& words, int* directive = nullptr);
// Called by a completion function: no space is to follow the chosen value
// (such as "KEY=" awaiting its value).
void CompleteNoSpace();
// Whether a completion function asked for no space since the last call (or
// since Complete began); clears the request.
bool TakeNoSpace();
// For a flag's completion function: the positional arguments of the line
// being completed (such as the stack a --through VM belongs to).
const std::vector<std::string>& CompletionArgs();
// Sets what CompletionArgs gives, for completers of their own.
void SetCompletionArgs(std::vector<std::string> args);
// Called by a completion function: a file name is expected here.
void CompleteFiles();
// Whether file names are expected since the last call; clears the request.
bool TakeFiles();
// Sets the options marked lineOption that the words (a command line without
// the program's name) give for the command they lead to, then runs the
// root's CompletionPreRun. Values that do not parse are left out.
void ApplyLineOptions(Command& root, const std::vector<std::string>& words);

// Adds `help [COMMAND]`, the shells' completion command and its hidden
// request command to the root.
void AddStandardCommands(Command& root);

}  // namespace vorn::cli
