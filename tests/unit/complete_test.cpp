/*
 * Checks completion in the interactive shell, from the text before the cursor to the characters to
 * add. lastToken() finds the unfinished word and its quoting, and completeToken() or trimMatches()
 * turns candidates into the missing rest of each match. treeCompleter puts this together: it walks
 * the command tree, decides whether a command, a flag, a flag's value or an argument is due, and
 * asks that command's callbacks. Items hold just what follows the typed text, and lengths count
 * characters, not bytes.
 */
#include "shell/complete.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace vorn::cmd {
namespace {

using Strings = std::vector<std::string>;

// Items are UTF-32 inside the completer; as UTF-8 they can be compared with plain literals.
Strings texts(const platform::Completions& c) {
  Strings out;
  for (const auto& i : c.items) out.push_back(platform::EncodeUtf8(i));
  return out;
}

// `raw` is the word as typed, `value` is what it means without quotes and backslashes, and `quote`
// is the quote still open at the end, or 0. So a"b c"d is one word with the value "ab cd". A
// backslash at the very end has nothing to escape yet and is left out of the value.
TEST(CompleteLastToken, Table) {
  struct Case {
    std::string before, raw, value;
    char quote;
  };
  const Case cases[] = {
      {"", "", "", 0},
      {"vms st", "st", "st", 0},
      {"vms start ", "", "", 0},
      {"vms start\tweb", "web", "web", 0},
      {"vms start \"my v", "\"my v", "my v", '"'},
      {"vms start 'my v", "'my v", "my v", '\''},
      {"vms start \"my vm\"", "\"my vm\"", "my vm", 0},
      {"vms start my\\ v", "my\\ v", "my v", 0},
      {"x 'a\\", "'a\\", "a\\", '\''},  // a backslash is plain inside single quotes
      {"x \"a\\\"b", "\"a\\\"b", "a\"b", '"'},
      {"x a\"b c\"d", "a\"b c\"d", "ab cd", 0},
      {"x --output=js", "--output=js", "--output=js", 0},
      {"x my\\", "my\\", "my", 0},
  };
  for (const auto& c : cases) {
    token t = lastToken(c.before);
    EXPECT_EQ(t.raw, c.raw) << c.before;
    EXPECT_EQ(t.value, c.value) << c.before;
    EXPECT_EQ(t.quote, c.quote) << c.before;
  }
}

TEST(CompleteToken, Table) {
  struct Case {
    const char* name;
    Strings candidates;
    token word;
    Strings items;
    size_t length;
  };
  const Case cases[] = {
      {"rest of a match", {"start", "stop", "ls"}, {"sta", "sta", 0}, {"rt"}, 3},
      {"every candidate for nothing typed", {"start", "ls"}, {"", "", 0}, {"start", "ls"}, 0},
      {"case ignored, candidate's case kept", {"Web-01", "db"}, {"WE", "WE", 0}, {"b-01"}, 2},
      {"shorter candidates dropped", {"we", "web"}, {"web", "web", 0}, {""}, 3},
      {"duplicates kept", {"a1", "a1"}, {"a", "a", 0}, {"1", "1"}, 1},
      {"blank, whole word in quotes", {"my vm", "web"}, {"", "", 0}, {"\"my vm\"", "web"}, 0},
      {"quote and backslash in quotes", {"a\"b\\c"}, {"", "", 0}, {"\"a\\\"b\\\\c\""}, 0},
      {"blank escaped after a prefix", {"my vm"}, {"my", "my", 0}, {"\\ vm"}, 2},
      {"open double quote closed", {"my vm"}, {"\"my", "my", '"'}, {" vm\""}, 3},
      {"open single quote closed", {"my vm"}, {"'my", "my", '\''}, {" vm'"}, 3},
      {"escaped blank typed", {"my vm x"}, {"my\\ v", "my v", 0}, {"m\\ x"}, 5},
      {"characters, not bytes", {"café-01"}, {"caf", "caf", 0}, {"é-01"}, 3},
      {"length in characters", {"café-01"}, {"café", "café", 0}, {"-01"}, 4},
      {"case beyond ASCII ignored too", {"CAFÉ"}, {"café", "café", 0}, {""}, 4},
      // After "my\" the typed backslash escapes the blank that comes next.
      {"after a typed backslash", {"my vm"}, {"my\\", "my", 0, true}, {" vm"}, 3},
      {"after a typed backslash in quotes", {"a\"b"}, {"\"a\\", "a", '"', true}, {"\"b\""}, 3},
      {"nothing left after a typed backslash", {"my"}, {"my\\", "my", 0, true}, {""}, 3},
  };
  for (const auto& c : cases) {
    platform::Completions got = completeToken(c.candidates, c.word);
    EXPECT_EQ(texts(got), c.items) << c.name;
    EXPECT_EQ(got.length, c.length) << c.name;
  }
}

// Here the typed part is plain text without quoting, though blanks in the added rest are still
// escaped. Case is ignored but accents are not, so é finds Éclair and not eclair. The length is
// that of the typed part even when nothing matches.
TEST(CompleteTrimMatches, Table) {
  struct Case {
    Strings candidates;
    std::string partial;
    Strings items;
    size_t length;
  };
  // The Kelvin sign is three bytes but one character, so cutting one byte for the typed k would
  // break it. Its literal is in two pieces because the e of "ey" is a hex digit and would
  // otherwise be read as part of \xaa.
  const Case cases[] = {
      {{"table", "json"}, "", {"table", "json"}, 0},
      {{"table", "json"}, "J", {"son"}, 1},
      {{"my stack", "shop"}, "my", {"\\ stack"}, 2},
      {{"ünï", "u"}, "ün", {"ï"}, 2},
      {{"Éclair", "eclair"}, "é", {"clair"}, 1},
      {{"\xe2\x84\xaa"
        "ey"},
       "k",
       {"ey"},
       1},  // the Kelvin sign is a k
      {{"x"}, "xy", {}, 2},
  };
  for (const auto& c : cases) {
    platform::Completions got = trimMatches(c.candidates, c.partial);
    EXPECT_EQ(texts(got), c.items) << c.partial;
    EXPECT_EQ(got.length, c.length) << c.partial;
  }
}

TEST(CompleteValues, DescriptionsCutEmptyDropped) {
  // The value ends at the first tab, so an entry with only a description has an empty value and is
  // dropped like an empty one.
  EXPECT_EQ(completionValues({"web\trunning", "db", "\tonly a description", ""}), (Strings{"web", "db"}));
  // Blanks, tabs, both kinds of quotes and backslashes each get a backslash in front.
  EXPECT_EQ(shellEscape("a b\t\"c'\\"), "a\\ b\\\t\\\"c\\'\\\\");
}

// A small tree: vorn [--output/-o, --plain, --secret(hidden)] with vms
// (start, stop, ls alias list, hidden status) and an empty group.
struct Tree {
  std::unique_ptr<cli::Command> root = std::make_unique<cli::Command>("vorn", "root");
  std::string output, secret, stack, stackSeen;
  bool plain = false, force = false;
  long long count = 0;
  std::optional<Context::Clock::time_point> deadline;
  bool noSpace = false;

  // The flags point at members and some callbacks capture `this`, so a Tree can't be copied or
  // moved once built.
  Tree() {
    auto run = [](cli::Command&, const std::vector<std::string>&) { return Error(); };
    root->Run = run;
    cli::Flag& o = root->String(&output, "output", "o", "table", "format");
    o.persistent = true;
    o.complete = [](cli::Command&, const std::string&) { return cli::Candidates{"table\tcolumns", "json"}; };
    root->Bool(&plain, "plain", "", "plain").persistent = true;
    cli::Flag& hidden = root->String(&secret, "secret", "", "", "hidden");
    hidden.persistent = true;
    hidden.hidden = true;
    root->Add("version", "v")->Run = run;
    // With no Run and no commands below it, this one leads nowhere and must not be offered.
    root->Add("group", "nothing runnable below");
    root->Add("help [command]", "help")->Run = run;
    cli::Command* vms = root->Add("vms", "VMs");
    cli::Command* start = vms->Add("start NAME...", "start");
    start->Run = run;
    start->Bool(&force, "force", "f", "force");
    start->Int(&count, "count", "", 0, "no completion");
    cli::Flag& st = start->String(&stack, "stack", "", "", "stack");
    // Returns its candidates whatever was typed; narrowing them to the partial text is left to the
    // completer. The partial text is kept so that a test can see what the callback was given.
    st.complete = [this](cli::Command&, const std::string& partial) {
      stackSeen = partial;
      return cli::Candidates{"shop\tstack", "my stack"};
    };
    start->ValidArgs = [this](cli::Command& cmd, const std::vector<std::string>& args, const std::string&) {
      // A command may have no context, which leaves the deadline unset.
      deadline = cmd.Ctx() ? cmd.Ctx()->Deadline() : std::nullopt;
      if (noSpace) cli::CompleteNoSpace();
      cli::Candidates all{"web-01\trunning", "my vm", "café"};
      cli::Candidates out;
      for (auto& a : all) {
        // Names already on the line are left out. Only the part before the tab is compared;
        // without a tab find gives npos and substr takes it all.
        if (std::find(args.begin(), args.end(), a.substr(0, a.find('\t'))) == args.end()) out.push_back(a);
      }
      return out;
    };
    vms->Add("stop NAME", "stop")->Run = run;
    cli::Command* ls = vms->Add("ls", "list");
    ls->Aliases = {"list"};
    ls->Run = run;
    vms->Add("status", "hidden")->Hidden = true;
  }

  platform::Completions at(const std::string& line, size_t cursor = std::string::npos) {
    // The cursor counts characters, so the line is decoded first; a byte position would be wrong
    // after an é.
    std::u32string chars = platform::DecodeUtf8(line);
    treeCompleter c{root.get(), nullptr};
    return c.Do(chars, cursor == std::string::npos ? chars.size() : cursor);
  }
};

// Commands come in the order they were added, followed by the shell's own exit. A leading program
// name is skipped, so "vorn vms st" completes like "vms st". Items continue what is typed: after a
// single dash the flag --output is offered as "-output".
TEST(CompleteTree, Table) {
  struct Case {
    std::string line;
    Strings items;
  };
  const Case cases[] = {
      {"", {"version", "vms", "help", "exit"}},
      {"v", {"ersion", "ms"}},
      {"vorn vms st", {"art", "op"}},
      {"vms l", {"s"}},  // aliases are never offered
      {"vms sta", {"rt"}},
      {"vms status", {}},  // hidden
      {"vms ls --o", {"utput"}},
      {"vms ls -", {"-output", "-plain"}},
      {"vms start -", {"-count", "-force", "-stack", "-output", "-plain"}},  // own flags first
      {"vms ls -o", {}},                                                     // shorthands are never offered
      {"vms ls --s", {}},                                                    // hidden flags neither
      {"vms ls -o j", {"son"}},
      {"vms ls --output ", {"table", "json"}},
      {"vms ls --output=J", {"son"}},
      {"vms start --stack m", {"y\\ stack"}},
      {"vms start --stack=", {"shop", "my\\ stack"}},
      {"vms start --count ", {}},
      {"vms start ", {"web-01", "\"my vm\"", "café"}},
      {"vms start -f w", {"eb-01"}},  // a switch takes no value
      {"vms start --plain W", {"eb-01"}},
      {"vms start web-01 ", {"\"my vm\"", "café"}},
      {"vms start --stack shop w", {"eb-01"}},
      {"vms start \"my", {" vm\""}},
      {"vms start my\\ ", {"vm"}},
      {"vms start CA", {"fé"}},
      {"vms \"start w", {}},  // an open quote earlier in the line
  };
  for (const auto& c : cases) {
    // A new tree for each line, as flag values and the callbacks' records stay in it.
    Tree t;
    EXPECT_EQ(texts(t.at(c.line)), c.items) << c.line;
  }
}

TEST(CompleteTree, OneNameFilesAndTheLinesOwnOptions) {
  Tree t;
  cli::Command* vms = t.root->Find("vms");
  cli::Command* get = vms->Add("get NAME", "get");
  get->Args = cli::ExactArgs(1);
  get->Run = vms->Find("ls")->Run;
  std::string to, context;
  get->String(&to, "to", "", "", "a file").files = true;
  t.root->String(&context, "context", "", "", "context").persistent = true;
  t.root->LookupFlag("context")->lineOption = true;
  get->ValidArgs = [&context](cli::Command&, const std::vector<std::string>&, const std::string&) {
    return cli::Candidates{"web-01", "db-" + context};
  };
  int prepared = 0;
  char dirTemplate[] = "/tmp/vorn-complete-XXXXXX";
  // mkdtemp writes the name it made over the X's, so it needs an array that can be changed, not a
  // literal.
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  ASSERT_TRUE(platform::WriteFileAtomic(dir + "/disk.qcow2", "x", 0600).Ok());
  ASSERT_TRUE(platform::MakeDirs(dir + "/images", 0700).Ok());

  // The second member is run before each completion. It must come before the line's own options
  // are read, or the reset would wipe out the "lab" that "--context lab" has just set.
  treeCompleter c{t.root.get(), [&] {
                    ++prepared;
                    t.root->ResetFlags();
                  }};
  auto at = [&c](const std::string& line) {
    std::u32string chars = platform::DecodeUtf8(line);
    return c.Do(chars, chars.size());
  };
  EXPECT_EQ(texts(at("vms get ")), (Strings{"web-01", "db-"}));
  EXPECT_EQ(texts(at("vms get db ")), Strings{});  // it takes one name
  EXPECT_EQ(texts(at("--context lab vms get d")), (Strings{"b-lab"}));
  EXPECT_EQ(texts(at("vms get d")), (Strings{"b-"}));  // put back before each Tab
  // One preparation for each of the four completions so far, even for the one that offered
  // nothing.
  EXPECT_EQ(prepared, 4);
  // Just the names inside the directory are offered, without the path already typed, and a
  // directory ends in a slash.
  EXPECT_EQ(texts(at("vms get db --to " + dir + "/")), (Strings{"disk.qcow2", "images/"}));
  platform::Completions one = at("vms get db --to " + dir + "/im");
  EXPECT_EQ(texts(one), (Strings{"ages/"}));
  EXPECT_TRUE(one.noSpace);  // a directory: the name goes on
  std::filesystem::remove_all(dir);
}

TEST(CompleteTree, LengthsCursorAndDirectives) {
  Tree t;
  // "vms start --stack=" is 4 + 6 + 8 = 18 characters, so the cursor stands right after the equals
  // sign and the value typed so far is empty.
  platform::Completions got = t.at("vms start --stack=my", 18);
  EXPECT_EQ(texts(got), (Strings{"shop", "my\\ stack"}));  // text after the cursor plays no part
  EXPECT_EQ(got.length, 0u);
  EXPECT_EQ(t.stackSeen, "");

  got = t.at("vms start caf");
  EXPECT_EQ(got.length, 3u);
  EXPECT_FALSE(got.noSpace);
  t.noSpace = true;
  EXPECT_TRUE(t.at("vms start w").noSpace);
  // The wish for no blank holds for one completion only and must not carry over to the next.
  t.noSpace = false;
  EXPECT_FALSE(t.at("vms start w").noSpace);
}

TEST(CompleteTree, EngineLookupsHaveATimeLimit) {
  Tree t;
  auto before = Context::Clock::now();
  (void)t.at("vms start ");
  // Stops here if the callback saw no deadline, since the lines below read it.
  ASSERT_TRUE(t.deadline.has_value());
  // `before` is taken ahead of the call, so the difference includes the time the completer needed
  // to reach the callback; the extra 100 ms allow for that.
  EXPECT_LE(*t.deadline - before, std::chrono::seconds(3) + std::chrono::milliseconds(100));
  EXPECT_GT(*t.deadline - before, std::chrono::seconds(2));
}

TEST(CompleteFlags, LookupAwaitingAndPositional) {
  Tree t;
  cli::Command& start = *t.root->Find("vms")->Find("start");
  // The word is looked up with its dashes, as typed. A bare name isn't a flag, and -fo finds
  // nothing because just a single letter is looked up after one dash.
  EXPECT_EQ(lookupFlag(start, "--stack")->name, "stack");
  EXPECT_EQ(lookupFlag(start, "-o")->name, "output");  // inherited
  EXPECT_EQ(lookupFlag(start, "-f")->name, "force");
  EXPECT_EQ(lookupFlag(start, "-fo"), nullptr);
  EXPECT_EQ(lookupFlag(start, "stack"), nullptr);

  // Takes the finished words and the one being typed. The value is due either after a flag that
  // needs one or behind an equals sign in the same word; `partial` is the value typed so far.
  auto a = flagAwaitingValue(start, {"vms", "start", "-o"}, "js");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->flag->name, "output");
  EXPECT_EQ(a->partial, "js");
  a = flagAwaitingValue(start, {"vms"}, "--stack=sh");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->partial, "sh");
  // A switch takes no value, so what follows it is an argument. After --stack, a word that begins
  // with a dash is taken as a flag, not as the value.
  EXPECT_FALSE(flagAwaitingValue(start, {"--force"}, "x"));
  EXPECT_FALSE(flagAwaitingValue(start, {"--stack"}, "-x"));
  EXPECT_FALSE(flagAwaitingValue(start, {"vms"}, "--force=t"));
  EXPECT_FALSE(flagAwaitingValue(start, {}, "x"));

  // Dropping flags means dropping their values too: s goes with --stack and json with -o, while b
  // stays because -f is a switch. Otherwise s would count as a name already given.
  EXPECT_EQ(positionalOnly(start, {"a", "--stack", "s", "-f", "b", "--output=json", "-o", "json", "c"}),
            (Strings{"a", "b", "c"}));
}

}  // namespace
}  // namespace vorn::cmd
