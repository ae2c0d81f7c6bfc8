/*
 * Exercises the command-line library on small command trees: reading and writing durations,
 * finding the command a line means, parsing its flags, wording errors, and producing help,
 * completions and man pages. Most tests use Tree, whose flags write into its own members and whose
 * commands record their path and arguments there, so a test runs a line and then reads the
 * members. Flag values outlast a run, so they have to be reset before the next line; Tree::run
 * does this, while tests that call Complete repeatedly do it themselves.
 */
#include <gtest/gtest.h>

#include "cli/command.hpp"
#include "cli/manpages.hpp"

using namespace vorn;
using namespace vorn::cli;

namespace {

// Units can be combined and fractions are allowed: 1.5h is 1.5 * 3600 = 5400 seconds. What is
// written is a normal form, not the input, so 90s comes back as 1m30s, and once hours appear the
// minutes and seconds follow even when zero. A bare 0 needs no unit, but a bare 10 is refused.
TEST(CliDuration, ReadAndWrite) {
  struct Case {
    const char* in;
    long long seconds;
    const char* out;
  };
  const Case cases[] = {
      {"90s", 90, "1m30s"},      {"10m", 600, "10m0s"},      {"1h30m", 5400, "1h30m0s"},
      {"30m", 1800, "30m0s"},    {"10s", 10, "10s"},         {"0", 0, "0s"},
      {"1.5h", 5400, "1h30m0s"}, {"48h", 172800, "48h0m0s"}, {"1h0m0s", 3600, "1h0m0s"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.Ok()) << c.in << ": " << d.Err().Text();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*d).count(), c.seconds) << c.in;
    EXPECT_EQ(FormatDuration(*d), c.out) << c.in;
  }
  // Below one second the unit becomes ms; from one second on, the rest is a decimal fraction.
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  for (const char* bad : {"", "10", "abc", "5x", "m", "1..5s"}) {
    EXPECT_FALSE(ParseDuration(bad).Ok()) << bad;
  }
}

// A small tree: root with persistent flags, a group with an alias, commands.
struct Tree {
  std::string output = "table";
  bool yes = false;
  bool follow = false;
  Duration timeout{};
  std::vector<std::string> tags;
  std::vector<std::string> ran;
  std::vector<std::string> gotArgs;
  bool preRan = false;
  Command root{"app", "An app"};
  Command* group;
  Command* start;

  // The flags are given the addresses of members and the handlers capture `this`, so a Tree must
  // stay where it was built: a copy would still write into the first one.
  Tree() {
    root.String(&output, "output", "o", "table", "output format").persistent = true;
    root.Bool(&yes, "yes", "y", "answer yes").persistent = true;
    // Set on the root alone, yet it runs for commands two levels down. An empty Error means
    // success and lets the command go on.
    root.PersistentPreRun = [this](Command&, const std::vector<std::string>&) {
      preRan = true;
      return Error{};
    };
    group = root.Add("vms", "Manage VMs");
    group->Aliases = {"vm"};
    start = group->Add("start NAME...", "Start VMs");
    start->Args = MinimumArgs(1);
    start->Bool(&follow, "follow", "f", "stay until done");
    start->DurationFlag(&timeout, "timeout", "", std::chrono::minutes(30), "how long");
    start->Strings(&tags, "tag", "t", "tags");
    start->Run = [this](Command& c, const std::vector<std::string>& args) {
      // The path is made of the commands' own names, so a line typed with the alias vm is still
      // recorded as "app vms start".
      ran.push_back(c.CommandPath());
      gotArgs = args;
      return Error{};
    };
    Command* ls = group->Add("ls [FILTER]", "List VMs");
    ls->Args = MaximumArgs(1);
    // The handler is shared; the command passed to it tells which one ran. This has to come after
    // start->Run is set, or there would be nothing to take over.
    ls->Run = start->Run;
    Command* hidden = group->Add("secret", "Hidden");
    hidden->Hidden = true;
    hidden->Run = start->Run;
    hidden->Args = NoArgs();
    AddStandardCommands(root);
  }
  Error run(std::vector<std::string> args) {
    // Without this, values and Changed marks from the line before would still be there.
    root.ResetFlags();
    return Execute(root, args, Context::Background());
  }
};

TEST(CliParse, PersistentFlagsBeforeAndAfterAndAliases) {
  Tree t;
  // A persistent flag comes before the command, its alias is used, and flags stand between the
  // names. The names must come out as a and b alone, with 1h30m taken as the value of --timeout.
  ASSERT_FALSE(t.run({"-o", "json", "vm", "start", "a", "--follow", "b", "-y", "--timeout", "1h30m"}));
  EXPECT_EQ(t.ran, (std::vector<std::string>{"app vms start"}));
  EXPECT_EQ(t.gotArgs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.output, "json");
  EXPECT_TRUE(t.yes);
  EXPECT_TRUE(t.follow);
  EXPECT_TRUE(t.preRan);
  EXPECT_EQ(t.timeout, std::chrono::minutes(90));
  EXPECT_TRUE(t.start->Changed("follow"));
  // The flag belongs to the root and was given before the command, but the command that runs sees
  // it as changed.
  EXPECT_TRUE(t.start->Changed("output"));
  EXPECT_FALSE(t.start->Changed("tag"));

  // Everything back to its default for the next line.
  ASSERT_FALSE(t.run({"vms", "start", "c", "--output=table", "-t", "x", "--tag", "y"}));
  EXPECT_EQ(t.output, "table");
  EXPECT_FALSE(t.yes);
  EXPECT_FALSE(t.follow);
  EXPECT_EQ(t.timeout, std::chrono::minutes(30));
  // A list flag collects its values in the order given, whether written short or long.
  EXPECT_EQ(t.tags, (std::vector<std::string>{"x", "y"}));
  t.root.ResetFlags();
  EXPECT_TRUE(t.tags.empty());
  EXPECT_FALSE(t.start->Changed("tag"));
}

// After -- even -x, which is no known flag, is taken as a name. The -- itself isn't passed on.
TEST(CliParse, DoubleDashEndsFlags) {
  Tree t;
  ASSERT_FALSE(t.run({"vms", "start", "--", "-x", "--follow"}));
  EXPECT_EQ(t.gotArgs, (std::vector<std::string>{"-x", "--follow"}));
  EXPECT_FALSE(t.follow);
}

// Brackets and commas have no meaning to the parser: "[x,y]" stays one tag, neither split at the
// comma nor stripped of its brackets.
TEST(CliParse, WordsReachTheCommandAsTyped) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> got;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {{"vms", "start", "[]"}, {"[]"}, {}},
      {{"vms", "start", "[crashy]"}, {"[crashy]"}, {}},
      {{"vms", "start", "[a,b]", "c"}, {"[a,b]", "c"}, {}},
      {{"vms", "start", "a", "--tag", "[x,y]", "[b]"}, {"a", "[b]"}, {"[x,y]"}},
      {{"vms", "start", "--tag=[]", "a,b", "-t", "[z]"}, {"a,b"}, {"[]", "[z]"}},
  };
  for (const auto& c : cases) {
    Tree t;
    // Each case has at least three words, so args[2] can be printed.
    ASSERT_FALSE(t.run(c.args)) << c.args[2];
    EXPECT_EQ(t.gotArgs, c.got) << c.args[2];
    EXPECT_EQ(t.tags, c.tags) << c.args[2];
  }
}

// A command that takes no arguments words an extra one as an unknown command. A flag written as
// --nope=3 is named without its value, and a bad value is reported with both the flag and the
// reason.
TEST(CliParse, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{"vms", "start"}, "requires at least 1 arg(s), only received 0"},
      {{"vms", "ls", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"vms", "secret", "x"}, "unknown command \"x\" for \"app vms secret\""},
      {{"vms", "nosuch"}, "unknown command \"nosuch\" for \"app vms\""},
      {{"vms", "ls", "--nope"}, "unknown flag: --nope"},
      {{"vms", "ls", "--nope=3"}, "unknown flag: --nope"},
      {{"vms", "ls", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"vms", "start", "a", "--timeout", "soon"},
       "invalid argument \"soon\" for \"--timeout\" flag: time: invalid duration \"soon\""},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, so an empty `ran` proves that this line was refused before its
    // handler was called.
    Tree t;
    Error err = t.run(c.args);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(t.ran.empty());
  }
}

// A suggestion is added to the error text when a known name is close enough; it doesn't change
// which line is refused. Persistent flags of the root are suggested for a command below it as
// well.
TEST(CliParse, UnknownWordsSuggestTheNearest) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{"vsm"}, "unknown command \"vsm\" for \"app\" - did you mean vms?"},
      {{"vms", "strat"}, "unknown command \"strat\" for \"app vms\" - did you mean start?"},
      {{"vms", "l"}, "unknown command \"l\" for \"app vms\""},            // one letter: too short to guess from
      {{"vms", "sceret"}, "unknown command \"sceret\" for \"app vms\""},  // hidden ones are not told
      {{"vms", "start", "a", "--folow"}, "unknown flag: --folow - did you mean --follow?"},
      {{"vms", "start", "a", "--tiemout=1s"}, "unknown flag: --tiemout - did you mean --timeout?"},
      {{"vms", "ls", "--outptu", "json"}, "unknown flag: --outptu - did you mean --output?"},
      {{"vms", "ls", "--fast"}, "unknown flag: --fast"},
  };
  for (const auto& c : cases) {
    Tree t;
    Error err = t.run(c.args);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.text);
    // Unknown words and flags carry no usage, unlike wrong argument counts.
    EXPECT_EQ(UsageOf(err), "");
  }
}

// The usage travels beside the error and isn't part of its text, so the caller decides whether to
// show it.
TEST(CliParse, ArgumentCountErrorsCarryTheUsage) {
  Tree t;
  Error err = t.run({"vms", "start"});
  EXPECT_EQ(err.Text(), "requires at least 1 arg(s), only received 0");
  EXPECT_EQ(UsageOf(err), "Usage: app vms start NAME... [flags]");
  EXPECT_EQ(UsageOf(t.run({"vms", "ls", "a", "b"})), "Usage: app vms ls [FILTER] [flags]");
}

// Only the names at the smallest distance are returned, in the order of `known`, and case is
// ignored. "imgs" is two edits from both vms (i to v, drop g) and images (add a and e), so both
// come back.
TEST(CliParse, Nearest) {
  const std::vector<std::string> known = {"vms", "stacks", "images", "status", "start"};
  EXPECT_EQ(Nearest("vsm", known), (std::vector<std::string>{"vms"}));
  EXPECT_EQ(Nearest("VMS", known), (std::vector<std::string>{"vms"}));
  EXPECT_EQ(Nearest("stat", known), (std::vector<std::string>{"start"}));  // one edit beats two (status)
  EXPECT_EQ(Nearest("statsu", known), (std::vector<std::string>{"status"}));
  EXPECT_EQ(Nearest("imags", known), (std::vector<std::string>{"images"}));
  EXPECT_EQ(Nearest("imgs", known), (std::vector<std::string>{"vms", "images"}));  // a tie: both, in order
  EXPECT_TRUE(Nearest("networks", known).empty());
}

TEST(CliParse, TraverseSkipsFlagValues) {
  Tree t;
  // The first vms is the value of --output and must not be taken for the command. Flags and their
  // values stay in `rest` in their order, together with ls, which names no command below start.
  Found f = Traverse(t.root, {"--output", "vms", "vms", "start", "ls"});
  EXPECT_EQ(f.cmd->CommandPath(), "app vms start");
  EXPECT_EQ(f.rest, (std::vector<std::string>{"--output", "vms", "ls"}));
}

TEST(CliHelp, SortedAndHiddenLeftOut) {
  Tree t;
  std::string help = t.group->Help();
  // The blanks around the names make the search hit the rows of the command table instead of some
  // other text. ls was added after start, so coming first shows that the rows are sorted.
  size_t ls = help.find("  ls "), start = help.find("  start ");
  ASSERT_NE(ls, std::string::npos);
  ASSERT_NE(start, std::string::npos);
  EXPECT_LT(ls, start);
  EXPECT_EQ(help.find("secret"), std::string::npos);
  EXPECT_NE(help.find("vms, vm"), std::string::npos);
  std::string sh = t.start->Help();
  // --tag was declared after --timeout, so flags are sorted by name too.
  EXPECT_LT(sh.find("--follow"), sh.find("--tag"));
  EXPECT_LT(sh.find("--tag"), sh.find("--timeout"));
  EXPECT_NE(sh.find("Global Flags:"), std::string::npos);
  EXPECT_NE(sh.find("(default 30m0s)"), std::string::npos);
}

TEST(CliComplete, CommandsFlagsAndValues) {
  Tree t;
  t.start->ValidArgs = [](Command&, const std::vector<std::string>& args, const std::string& prefix) {
    Candidates out;
    for (std::string n : {"web-01", "web-02", "db"}) {
      // Leaves out names that don't begin with the prefix or are already on the line; here the
      // callback does this filtering itself.
      if (n.rfind(prefix, 0) == 0 && std::find(args.begin(), args.end(), n) == args.end()) out.push_back(n);
    }
    return out;
  };
  t.root.LookupFlag("output")->complete = [](Command&, const std::string&) { return Candidates{"table", "json"}; };
  // A candidate is the name, a tab and its description. "secret" also begins with s but is hidden,
  // so it isn't offered.
  EXPECT_EQ(Complete(t.root, {"vms", "s"}), (Candidates{"start\tStart VMs"}));
  EXPECT_EQ(Complete(t.root, {"vms", "start", "web-01", "we"}), (Candidates{"web-02"}));
  EXPECT_EQ(Complete(t.root, {"vms", "start", "-o", ""}), (Candidates{"table", "json"}));
  int directive = 0;
  Complete(t.root, {"vms", "start", "w"}, &directive);
  EXPECT_EQ(directive, kDirectiveNoFileComp);
  t.group->Find("ls")->ValidArgs = [](Command&, const std::vector<std::string>&, const std::string&) {
    // This is called while the candidates are being made and adds a bit to the directive of the
    // completion under way, so it must be called from inside the callback.
    CompleteNoSpace();
    return Candidates{"name="};
  };
  EXPECT_EQ(Complete(t.root, {"vms", "ls", ""}, &directive), (Candidates{"name="}));
  EXPECT_EQ(directive, kDirectiveNoFileComp | kDirectiveNoSpace);
  auto flags = Complete(t.root, {"vms", "start", "--f"});
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0], "--follow\tstay until done");
}

// Completion has to know some options of the unfinished line before it asks for names, since the
// names can depend on them. A flag marked lineOption is read from the line first, then
// CompletionPreRun is called, then the callback.
TEST(CliComplete, FilesFullCommandsAndTheLinesOwnOptions) {
  Tree t;
  std::string dir, seen;
  Command* get = t.group->Add("get NAME", "Show a VM");
  get->Args = ExactArgs(1);
  get->Run = t.start->Run;
  std::string context;
  t.root.String(&context, "context", "", "", "which context").persistent = true;
  t.root.LookupFlag("context")->lineOption = true;
  t.root.CompletionPreRun = [&](Command&) { seen = context; };
  // The context is built into the candidate, so the result shows which value was in force when the
  // callback ran.
  get->ValidArgs = [&](Command&, const std::vector<std::string>&, const std::string&) {
    return Candidates{"web-01", "in-" + context};
  };
  // Where files are wanted the directive is the default one with no candidates, which leaves the
  // completion to the shell.
  get->String(&dir, "to", "", "", "where to write it").files = true;
  t.start->ValidArgs = [](Command&, const std::vector<std::string>&, const std::string&) {
    CompleteFiles();
    return Candidates{};
  };

  struct Case {
    std::vector<std::string> words;
    Candidates offered;
    int directive;
    std::string seen;  // the context completion was prepared with
  };
  const std::vector<Case> cases = {
      {{"vms", "get", ""}, {"web-01", "in-"}, kDirectiveNoFileComp, ""},
      {{"vms", "get", "web-01", ""}, {}, kDirectiveNoFileComp, ""},  // one name taken: no second
      {{"vms", "get", "web-01", "--to", ""}, {}, kDirectiveDefault, ""},
      {{"vms", "start", "a", "--timeout", ""}, {}, kDirectiveNoFileComp, ""},  // a duration: nothing
      {{"vms", "start", ""}, {}, kDirectiveDefault, ""},
      {{"--context", "lab", "vms", "get", ""}, {"web-01", "in-lab"}, kDirectiveNoFileComp, "lab"},
      {{"vms", "get", "--context=home", ""}, {"web-01", "in-home"}, kDirectiveNoFileComp, "home"},
      {{"vms", "get", "--context", ""}, {}, kDirectiveNoFileComp, ""},
  };
  for (const auto& c : cases) {
    // Without the reset, "lab" from one case would still be the context in a later case that
    // doesn't give one.
    t.root.ResetFlags();
    seen.clear();
    // No case expects -1, so the check also shows that Complete wrote a directive.
    int directive = -1;
    EXPECT_EQ(Complete(t.root, c.words, &directive), c.offered) << c.words.back();
    EXPECT_EQ(directive, c.directive) << c.words.size();
    EXPECT_EQ(seen, c.seen) << c.words.size();
  }
}

}  // namespace

// Help text as roff: nothing in it can act as a request or an escape.
TEST(ManPages, TextIsEscapedForRoff) {
  // A dot or quote is a roff request only at the start of a line, so \& is put before it there and
  // "mid.dle" stays as it is. A backslash becomes \e. Characters beyond ASCII are written by code
  // point, so é is \[u00E9], and a tab turns into a blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain words", "plain words"},
      {"a\\b", "a\\eb"},
      {".starts like a request", "\\&.starts like a request"},
      {"'so does this", "\\&'so does this"},
      {"line\n.next", "line\n\\&.next"},
      {"mid.dle", "mid.dle"},
      {"caf\xc3\xa9 \xe2\x80\xa6", "caf\\[u00E9] \\[u2026]"},
      {"tab\there", "tab here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vorn::cli::RoffEscape(in), want) << in;
}

// One page per visible command, each naming its command, its flags and
// where to go next; hidden commands get none.
TEST(ManPages, OnePagePerVisibleCommand) {
  vorn::cli::Command root("vorn", "Manage things");
  std::string out;
  root.String(&out, "output", "o", "table", "output format").persistent = true;
  auto* vms = root.Add("vms", "Manage VMs");
  auto* ls = vms->Add("ls [FILTER]", "List VMs");
  // The Examples part is cut out of the long text into a section of its own, kept unfilled so that
  // its line breaks survive.
  ls->Long = "Lists the VMs.\n\nExamples:\n  vorn vms ls web\n";
  ls->Run = [](vorn::cli::Command&, const std::vector<std::string>&) { return vorn::Error{}; };
  bool mine = false;
  ls->Bool(&mine, "mine", "", "only mine");
  root.Add("__secret", "hidden")->Hidden = true;
  // In an extra section a tab parts the term from its explanation: "0\tall went well" becomes a
  // .TP entry with 0 in bold.
  vorn::cli::ManInfo info{"vorn v1.2.3", "2026-01-02", {{"Exit status", "0\tall went well"}}};
  auto pages = vorn::cli::ManPages(root, info);
  std::vector<std::string> names;
  for (const auto& p : pages) names.push_back(p.file);
  // A parent's page comes before those of its commands, which is why pages[0] is the root and
  // pages[2] is ls below.
  EXPECT_EQ(names, (std::vector<std::string>{"vorn.1", "vorn-vms.1", "vorn-vms-ls.1"}));
  const std::string& page = pages[2].text;
  EXPECT_NE(page.find(".TH \"VORN-VMS-LS\" 1 \"2026-01-02\" \"vorn v1.2.3\""), std::string::npos) << page;
  // Hyphens are written as \- so that they stay plain minus signs that can be copied into a shell.
  EXPECT_NE(page.find("vorn\\-vms\\-ls \\- List VMs"), std::string::npos) << page;
  EXPECT_NE(page.find(".B vorn vms ls [FILTER] [flags]"), std::string::npos) << page;
  EXPECT_NE(page.find("\\fB\\-\\-mine\\fR\nonly mine"), std::string::npos) << page;
  EXPECT_NE(page.find(".SH GLOBAL OPTIONS\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".SH EXAMPLES\n.PP\n.RS 4\n.nf\nvorn vms ls web\n.fi\n.RE\n"), std::string::npos) << page;
  // Extra sections go on the root's page and aren't repeated on this one.
  EXPECT_EQ(page.find("Exit status"), std::string::npos);
  EXPECT_NE(pages[0].text.find(".SH EXIT STATUS\n.TP\n.B 0\nall went well\n"), std::string::npos) << pages[0].text;
}
