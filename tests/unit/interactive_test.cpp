/*
 * Checks the parts of the interactive session from a typed line to its outcome: splitting into
 * words, the prompt, the history and its file, running a command, and waiting for input that may
 * be cancelled. The dispatch tests share a fixture whose small command tree records the options in
 * force when a command runs, so the effect of one line on the next can be compared. Those options
 * and VORN_INSECURE belong to the whole process, so the fixture resets them at both ends of its
 * life. Interrupts are raised by the process itself, and a pipe stands in for the keyboard.
 */
#include "shell/interactive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fd_redirect.hpp"
#include "platform/line_editor.hpp"
#include "platform/signals.hpp"
#include "resource/session.hpp"
#include "ui/prompt.hpp"
#include "ui/settings.hpp"

namespace vorn::cmd {
namespace {

using Strings = std::vector<std::string>;
using vorn::testing::Capture;

TEST(InteractiveSplitArgs, Table) {
  struct Case {
    std::string line;
    Strings words;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"vms ls", {"vms", "ls"}},
      {"  vms \t  ls  ", {"vms", "ls"}},
      {"get \"my vm\"", {"get", "my vm"}},
      {"get 'my vm'", {"get", "my vm"}},
      {"get my\\ vm", {"get", "my vm"}},
      {"a \"x\\\"y\"", {"a", "x\"y"}},  // an escaped double quote inside double quotes
      {"a 'x\\y'", {"a", "x\\y"}},      // a backslash inside single quotes stays
      {"a \"it's\" 'say \"hi\"'", {"a", "it's", "say \"hi\""}},
      {"a \"\" b", {"a", "", "b"}},  // a pair of quotes makes an empty word
      {"a ''", {"a", ""}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
      {"a\\", {"a"}},   // a last backslash escapes nothing
      {"a \\", {"a"}},  // nor makes a word of its own
      {"\\", {}},
      {"a \\\\ b", {"a", "\\", "b"}},
      {"a\\ \\ b", {"a  b"}},
      {"café \"ü x\"", {"café", "ü x"}},
  };
  for (const auto& c : cases) {
    auto got = splitArgs(c.line);
    // The check must stop the test here, since the next line reads the result's value.
    ASSERT_TRUE(got.Ok()) << c.line;
    EXPECT_EQ(*got, c.words) << c.line;
  }
  // In the fourth line the backslash is plain text inside single quotes, so the quote after it
  // closes the word and the last one opens another that never ends. In the fifth the backslash
  // does escape the double quote, which leaves the first one open.
  for (const char* open : {"a \"b", "a 'b", "\"", "'it\\'s'", "x \"y\\\""}) {
    auto got = splitArgs(open);
    ASSERT_FALSE(got.Ok()) << open;
    EXPECT_EQ(got.Err().Text(), "a quote is not closed");
  }
}

TEST(InteractiveSessionPrompt, Table) {
  auto ctx = [](std::string name, std::string account) {
    config::Config c;
    c.name = std::move(name);
    c.Account = std::move(account);
    return c;
  };
  // The name "default" adds no brackets, and an account is added in round ones whether or not a
  // name is shown.
  EXPECT_EQ(sessionPrompt(ctx("default", "")), "vorn> ");
  EXPECT_EQ(sessionPrompt(ctx("lab", "")), "vorn[lab]> ");
  EXPECT_EQ(sessionPrompt(ctx("lab", "bob")), "vorn[lab](bob)> ");
  EXPECT_EQ(sessionPrompt(ctx("default", "bob")), "vorn(bob)> ");
  EXPECT_EQ(sessionPrompt(config::Config{}), "vorn> ");  // none loaded
}

TEST(InteractiveHistory, SearchIgnoresCaseAndGoesBack) {
  const Strings h = {"vms ls", "Stacks get Shop", "vms start web", "stacks ls"};
  // The last argument is the place to search back from and is itself left out: from 4 "vms" is
  // found at 2, from 2 only at 0, and from 0 nothing is left, which gives -1. Empty text matches
  // the nearest earlier entry.
  EXPECT_EQ(platform::FindInHistory(h, "SHOP", 4), 1);
  EXPECT_EQ(platform::FindInHistory(h, "vms", 4), 2);
  EXPECT_EQ(platform::FindInHistory(h, "vms", 2), 0);
  EXPECT_EQ(platform::FindInHistory(h, "vms", 0), -1);
  EXPECT_EQ(platform::FindInHistory(h, "", 4), 3);
  EXPECT_EQ(platform::FindInHistory(h, "nothing", 4), -1);

  EXPECT_EQ(platform::AppendHistory("", "a", 3), "a\n");
  // With room for 3 lines, adding d pushes out a, the oldest. The next case shows that blank lines
  // are dropped and a missing last newline is supplied.
  EXPECT_EQ(platform::AppendHistory("a\nb\nc\n", "d", 3), "b\nc\nd\n");
  EXPECT_EQ(platform::AppendHistory("a\n\nb", "c", 500), "a\nb\nc\n");
}

TEST(InteractiveHistory, FileIsPrivate) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("vorn-history-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string fresh = (dir / "fresh").string(), old = (dir / "old").string();
  { std::ofstream(old) << "vms ls\nstacks ls\n"; }
  ::chmod(old.c_str(), 0644);
  // Opening must create a missing file as 0600 and also narrow one that stands at 0644, without
  // losing the lines in it.
  for (const auto& path : {fresh, old}) {
    platform::LineEditorOptions o;
    o.historyFile = path;
    auto editor = platform::LineEditor::Open(o);
    ASSERT_TRUE(editor.Ok()) << editor.Err().Text();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    if (path == old) {
      EXPECT_EQ((*editor)->History(), (Strings{"vms ls", "stacks ls"}));
    }
  }
  std::filesystem::remove_all(dir);
}

// A tree whose root holds the global options, as the real one does.
struct Session {
  // Owns the tree, while the session holds a plain pointer to it. Being declared first, it is
  // destroyed after the session.
  std::unique_ptr<cli::Command> root = std::make_unique<cli::Command>("vorn", "root");
  session s;
  // The options each command saw: the engine's and the terminal's.
  struct Options : GlobalOptions, TerminalOptions {};
  std::vector<Options> seen;
  std::vector<std::string> insecureSeen;
  // Stays in force for later lines until a test sets another; the default value means success.
  Error next;  // what "run" returns

  Session() {
    // The options below are bound to addresses inside these two process-wide structs, so a reset
    // assigns into them and never replaces them.
    GlobalOptions& g = globals();
    g = GlobalOptions{};
    TerminalOptions& t = terminalOptions();
    t = TerminalOptions{};
    root->String(&g.url, "url", "", "", "").persistent = true;
    root->String(&g.context, "context", "", "", "").persistent = true;
    root->String(&t.output, "output", "o", "table", "").persistent = true;
    root->Bool(&g.insecure, "insecure", "", "").persistent = true;
    root->Bool(&t.plain, "plain", "", "").persistent = true;
    root->String(&g.as, "as", "", "", "").persistent = true;
    root->Bool(&t.yes, "yes", "y", "").persistent = true;
    // Only ever sets the variable. Clearing it again before the next line is left to dispatch,
    // which is what the tests on --insecure rely on.
    root->PersistentPreRun = [](cli::Command&, const std::vector<std::string>&) {
      if (globals().insecure) ::setenv("VORN_INSECURE", "1", 1);
      return Error();
    };
    auto record = [this](cli::Command&, const std::vector<std::string>&) {
      // Copied by value, because the next line changes the same global structs.
      seen.push_back(Options{globals(), terminalOptions()});
      const char* v = std::getenv("VORN_INSECURE");
      // An unset variable and an empty one are both recorded as "".
      insecureSeen.push_back(v ? v : "");
      return next;
    };
    root->Add("run", "records")->Run = record;
    cli::Command* ctx = root->Add("context", "contexts");
    ctx->Aliases = {"contexts", "ctx"};
    ctx->Add("use NAME", "use")->Run = record;
    root->Add("nodes", "nodes")->Add("ls", "ls")->Run = record;

    ::unsetenv("VORN_INSECURE");
    s.root = root.get();
    // A line that gives no options of its own runs with context "lab" and output "json".
    s.flags = sessionFlags{"", "lab", "json", "", false};
  }
  ~Session() {
    globals() = GlobalOptions{};
    terminalOptions() = TerminalOptions{};
    ::unsetenv("VORN_INSECURE");
  }

  // Dispatches a line; returns what went to stderr and whether to go on.
  std::pair<std::string, bool> line(const std::string& text) {
    // The capture has to start before dispatch, or the messages would go to the real stderr.
    Capture err(2);
    // The split result is used unchecked, so a test must pass text whose quotes are all closed.
    bool more = dispatch(s, *splitArgs(text));
    return {err.Take(), more};
  }
};

TEST(InteractiveDispatch, SessionOptionsCarryOverAndOneLinesDoNot) {
  Session t;
  EXPECT_EQ(t.line("run --context other -o table -y --as bob --insecure --plain"), std::make_pair(std::string(), true));
  EXPECT_EQ(t.line("run"), std::make_pair(std::string(), true));
  ASSERT_EQ(t.seen.size(), 2u);
  EXPECT_EQ(t.seen[0].context, "other");
  EXPECT_TRUE(t.seen[0].yes && t.seen[0].plain && t.seen[0].insecure);
  EXPECT_EQ(t.insecureSeen[0], "1");
  // The first line's "other" and "table" are gone, and the session's "lab" and "json" are back.
  EXPECT_EQ(t.seen[1].context, "lab");
  EXPECT_EQ(t.seen[1].output, "json");
  EXPECT_EQ(t.seen[1].as, "");
  EXPECT_FALSE(t.seen[1].yes || t.seen[1].plain || t.seen[1].insecure);
  EXPECT_EQ(t.insecureSeen[1], "");  // --insecure held for its own line only
}

TEST(InteractiveDispatch, InsecureFromTheStartStays) {
  Session t;
  t.s.insecure = true;
  t.s.insecureValue = "1";
  ::setenv("VORN_INSECURE", "0", 1);  // changed by some line
  (void)t.line("run");
  EXPECT_EQ(t.insecureSeen.back(), "1");
}

TEST(InteractiveDispatch, ContextUseFollowsTheCurrentContext) {
  // The aliases and the leading option show that the command is recognised however it is spelled.
  // Each spelling needs a new session, because the first use already drops "lab".
  for (const char* use : {"context use x", "contexts use x", "ctx use x", "--plain context use x"}) {
    Session t;
    (void)t.line(use);
    (void)t.line("run");
    ASSERT_EQ(t.seen.size(), 2u) << use;
    EXPECT_EQ(t.seen[0].context, "") << use;
    EXPECT_EQ(t.seen[1].context, "") << use;
  }
  Session t;
  (void)t.line("context use --context y x");  // the line's own --context still counts for it
  EXPECT_EQ(t.seen[0].context, "y");
}

// A refused line prints its reason, runs nothing and keeps the session going. The tree has no ssh,
// terminal or sol under nodes, so the refusal has to come before the lookup that would report an
// unknown command. The advice repeats the words as typed, options in their places.
TEST(InteractiveDispatch, Refusals) {
  const std::string already = "this is the interactive session already\n";
  struct Case {
    std::string line, err;
  };
  const Case cases[] = {
      {"-i", already},
      {"--interactive", already},
      {"interactive", already},
      {"shell", already},
      {"nodes ssh n1",
       "a terminal on a node needs the command line to itself - leave this session and run 'vorn nodes ssh n1'\n"},
      {"--plain nodes terminal n1",
       "a terminal on a node needs the command line to itself - leave this session and run 'vorn --plain nodes "
       "terminal n1'\n"},
      {"nodes --plain sol n1",
       "a terminal on a node needs the command line to itself - leave this session and run 'vorn nodes --plain "
       "sol n1'\n"},
  };
  for (const auto& c : cases) {
    Session t;
    EXPECT_EQ(t.line(c.line), std::make_pair(c.err, true)) << c.line;
    EXPECT_TRUE(t.seen.empty()) << c.line;
  }
  Session t;
  EXPECT_EQ(t.line("nodes ls"), std::make_pair(std::string(), true));
  EXPECT_EQ(t.seen.size(), 1u);
}

TEST(InteractiveDispatch, ErrorsInterruptionsAndTheEnd) {
  Session t;
  t.next = Error::New("boom");
  EXPECT_EQ(t.line("run"), std::make_pair(std::string("error: boom\n"), true));
  // The error set above plays no part here, as no recording command is reached.
  EXPECT_EQ(t.line("nosuch"), std::make_pair(std::string("error: unknown command \"nosuch\" for \"vorn\"\n"), true));
  t.next = ErrInterrupted;  // Ctrl-C at a masked question
  EXPECT_EQ(t.line("run"), std::make_pair(std::string("\n"), true));
  // The end is recognised through the added text, prints nothing, and is the one case here that
  // returns false.
  t.next = Error::Wrapf(errSessionEnded, "updated - ");
  EXPECT_EQ(t.line("run"), std::make_pair(std::string(), false));
}

TEST(InteractiveExecute, CtrlCCancelsOnlyTheCommand) {
  // Atomic because the watcher may call back on another thread while the test polls the count.
  std::atomic<int> outer{0};
  platform::InterruptWatcher session([&] { ++outer; });
  cli::Command root("vorn", "root");
  cli::Command* wait = root.Add("wait", "waits for Ctrl-C");
  wait->Run = [](cli::Command& self, const std::vector<std::string>&) -> Error {
    platform::RaiseInterrupt();
    // A true result means the full 20 seconds passed, so the interrupt never reached this
    // command's context.
    if (self.Ctx()->SleepFor(std::chrono::seconds(20))) return Error::New("not interrupted");
    return self.Ctx()->Err();
  };
  runOutcome run = executeInterruptible(root, {"wait"});
  EXPECT_TRUE(run.interrupted);
  EXPECT_TRUE(run.err.Is(ErrCancelled));
  EXPECT_EQ(outer.load(), 0);

  // Afterwards the session's own watcher gets the interrupts again.
  platform::RaiseInterrupt();
  // Delivery may lag behind the raise, so this polls for up to 500 times 10 ms, 5 seconds, before
  // the count is checked.
  for (int i = 0; i < 500 && outer.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(outer.load(), 1);
}

TEST(InteractiveQuestions, WaitGivesUpWhenTheCommandIsCancelled) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ContextPtr ctx = Context::Background()->WithCancel();
  std::thread cancel([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  // Nothing has been written and the write end is still open, so only the cancel after 50 ms can
  // end this wait. With no writer left, the pipe would report its end instead.
  EXPECT_TRUE(platform::WaitReadable(p[0], ctx).Is(ErrCancelled));
  cancel.join();

  EXPECT_TRUE(platform::WaitReadable(p[0], Context::Background()->WithTimeout(std::chrono::milliseconds(20)))
                  .Is(ErrDeadlineExceeded));
  ASSERT_EQ(::write(p[1], "y\n", 2), 2);
  EXPECT_TRUE(platform::WaitReadable(p[0], Context::Background()->WithCancel()).Ok());
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace vorn::cmd
