/*
 * Reads command lines in a loop and runs each through the one command tree of the program.
 * runInteractive records the options the session started with, opens the editor and hands each
 * split line to dispatch, which runs it with executeInterruptible under a context of its own. The
 * tree, the global options and VORN_INSECURE are shared by all lines, so restoreSession has to run
 * before each line and each completion; without it a flag given on one line would still hold on
 * the next.
 */
#include "shell/interactive.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "cmd/backups.hpp"
#include "cmd/build_info.hpp"
#include "cmd/commands.hpp"
#include "core/text.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/line_editor.hpp"
#include "platform/signals.hpp"
#include "resource/session.hpp"
#include "shell/complete.hpp"
#include "shell/root.hpp"
#include "ui/console.hpp"
#include "ui/prompt.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"

namespace vorn::cmd {

namespace {

const char* kInteractiveLong =
    "Start an interactive session: vorn reads commands in a loop instead of one\n"
    "per invocation. Type them without 'vorn' in front, as in 'vms ls' or\n"
    "'stacks get shop'.\n"
    "\n"
    "Tab completes commands, flags and names without any shell set-up, the\n"
    "history carries over from one session to the next (Ctrl-R searches it), and\n"
    "Ctrl-C stops what is running and comes back to the prompt. 'exit', 'quit'\n"
    "or Ctrl-D leaves.";

const char* kAlready = "this is the interactive session already";

// The path of the command the words lead to, followed by its arguments:
// "nodes ssh x" for both "--plain nodes ssh x" and "nodes --plain ssh x".
std::vector<std::string> ledTo(cli::Command& root, const std::vector<std::string>& words) {
  cli::Found found = cli::Traverse(root, words);
  std::vector<std::string> path;
  // Climbs from the command found and stops before the root, which has no parent. Inserting at the
  // front puts the names in top-down order.
  for (cli::Command* c = found.cmd; c && c->Parent(); c = c->Parent()) path.insert(path.begin(), c->Name());
  for (auto& w : positionalOnly(*found.cmd, found.rest)) path.push_back(std::move(w));
  return path;
}

// The size test guards both indexes, so a bare "nodes" is let through.
bool nodeTerminal(const std::vector<std::string>& path) {
  static const std::set<std::string> terminals = {"terminal", "ssh", "shell", "console", "serial", "sol"};
  return path.size() >= 2 && (path[0] == "nodes" || path[0] == "node") && terminals.count(path[1]);
}

// Lets dispatch drop the session's own --context when a line chooses another one.
bool contextUse(const std::vector<std::string>& path) {
  return path.size() >= 2 && (path[0] == "context" || path[0] == "ctx") && path[1] == "use";
}

// The values are matched to the fields of sessionFlags by position; two strings swapped here would
// still compile.
sessionFlags currentFlags() {
  const GlobalOptions& g = globals();
  const TerminalOptions& t = terminalOptions();
  return sessionFlags{g.url, g.context, t.output, g.as, t.plain, t.wide, t.noHeaders, g.debug};
}

// An empty result means there is no settings directory. The directory is made for its owner alone
// (0700), and a failure to make it is not reported here.
std::string historyFile() {
  std::string dir = config::Dir();
  if (dir.empty()) return "";
  (void)platform::MakeDirs(dir, 0700);
  return dir + "/history";
}

// The line that says where the session points.
void statusLine(cli::Command& cmd) {
  const config::Config& c = current();
  if (c.URL.empty()) {
    out("No engine yet: login --url https://your-engine\n");
    return;
  }
  // The engine is asked for notices only with a valid session; the other cases print from the
  // loaded context.
  if (c.SessionValid()) {
    out(c.URL + " as " + orElse(Visible(Trim(c.Username)), "-") + " (context " + c.Name() + ")\n");
    api::Client api = client();
    sayNotices(cmd.Ctx(), api);
    return;
  }
  out(c.URL + " (context " + c.Name() + ") - not signed in: login\n");
}

// Between lines Tab sees what the next line starts from: flags reset, the
// session's options back and the session's context loaded.
void prepareCompletion(const session& s) {
  // Comes before the pre-run, which loads the context that the options name.
  restoreSession(s);
  cli::Command& root = *s.root;
  // The last line's context was cancelled when its run ended, so the pre-run gets a fresh one.
  root.SetCtx(Context::Background());
  if (root.PersistentPreRun) (void)root.PersistentPreRun(root, {});
}

}  // namespace

// Adjoining pieces form one word, and quotes can make an empty one: `a "b c"d ''` gives `a`, `b
// cd` and an empty word. Keep the rules in step with lastToken.
Result<std::vector<std::string>> splitArgs(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool present = false;  // a word has begun (possibly empty, from quotes)
  bool escaped = false;
  char quote = 0;
  for (char c : line) {
    if (escaped) {
      word.push_back(c);
      present = true;
      escaped = false;
      continue;
    }
    // Between single quotes a backslash is an ordinary character.
    if (c == '\\' && quote != '\'') {
      escaped = true;  // the word begins with what it escapes: a last backslash makes none
      continue;
    }
    if (quote == 0) {
      if (c == ' ' || c == '\t') {
        // Tests present and not the text, so `''` counts as a word while a run of blanks adds
        // none.
        if (present) words.push_back(std::move(word));
        word.clear();
        present = false;
      } else if (c == '"' || c == '\'') {
        quote = c;
        present = true;
      } else {
        word.push_back(c);
        present = true;
      }
      continue;
    }
    if (c == quote) {
      quote = 0;
    } else {
      word.push_back(c);
    }
  }
  if (quote != 0) return Error::New("a quote is not closed");
  // The last word has no blank after it to push it.
  if (present) words.push_back(std::move(word));
  return words;
}

// The name "default" is not shown: context "prod" with account "acme" gives "vorn[prod](acme)> ",
// and "default" with the same account gives "vorn(acme)> ".
std::string sessionPrompt(const config::Config& loaded) {
  std::string p = "vorn";
  if (!loaded.Name().empty() && loaded.Name() != "default") p += "[" + loaded.Name() + "]";
  if (!loaded.Name().empty() && !loaded.Account.empty()) p += "(" + loaded.Account + ")";
  return p + "> ";
}

void resetFlags(cli::Command& cmd) {
  cmd.ResetFlags();
}

void setContext(cli::Command& cmd, const ContextPtr& ctx) {
  cmd.SetCtx(ctx);
  for (const auto& c : cmd.Commands()) setContext(*c, ctx);
}

void restoreSession(const session& s) {
  // Must come first: setting the flags to their defaults afterwards would overwrite the values put
  // back below.
  resetFlags(*s.root);
  GlobalOptions& g = globals();
  g.url = s.flags.url;
  g.context = s.flags.context;
  g.as = s.flags.as;
  g.debug = s.flags.debug;
  TerminalOptions& t = terminalOptions();
  t.output = s.flags.output;
  t.plain = s.flags.plain;
  t.wide = s.flags.wide;
  t.noHeaders = s.flags.noHeaders;
  // The --insecure flag works through this variable, so one line's use of it would otherwise last
  // for the rest of the session.
  if (s.insecure) {
    ::setenv("VORN_INSECURE", s.insecureValue.c_str(), 1);
  } else {
    ::unsetenv("VORN_INSECURE");
  }
}

runOutcome executeInterruptible(cli::Command& root, const std::vector<std::string>& words) {
  ContextPtr ctx = Context::Background()->WithCancel();
  std::atomic<bool> interrupted{false};
  std::atomic<bool> finished{false};
  runOutcome outcome;
  {
    // The watcher lives in this block alone, so it is gone before the outcome is read.
    platform::InterruptWatcher watcher([&] {
      // An interrupt that arrives once the command has finished has nothing left to stop.
      if (finished.load()) return;
      // exchange returns the old value, so the first interrupt cancels and a second one falls
      // through to the exit below.
      if (!interrupted.exchange(true)) {
        ctx->Cancel();
        return;
      }
      // _Exit flushes no streams and runs no destructors, so output is flushed and the console
      // restored by hand.
      std::fflush(stdout);
      errOut("^C\n");
      platform::RestoreConsoleNow();
      std::_Exit(130);
    });
    // Every command in the tree is given the new context, replacing the cancelled one of the run
    // before.
    setContext(root, ctx);
    outcome.err = cli::Execute(root, words, ctx);
    finished.store(true);
  }
  // Cancelled after a normal end too, so that work still holding the context stops.
  ctx->Cancel();
  // Ctrl-C typed at a masked question arrives as a key, not as a signal.
  outcome.interrupted = interrupted.load() || outcome.err.Is(ErrInterrupted);
  return outcome;
}

bool dispatch(session& s, const std::vector<std::string>& words) {
  if (words.empty()) return true;
  const std::string& first = words.front();
  // Looks at the first word alone; a session asked for further along the line is refused by
  // runInteractive.
  if (first == "-i" || first == "--interactive" || first == "interactive" || first == "shell") {
    errOut(std::string(kAlready) + "\n");
    return true;
  }
  std::vector<std::string> path = ledTo(*s.root, words);
  if (nodeTerminal(path)) {
    errOut("a terminal on a node needs the command line to itself - leave this session and run 'vorn " +
           Join(words, " ") + "'\n");
    return true;
  }
  restoreSession(s);
  if (contextUse(path)) {
    // The session's --context would outweigh the context being chosen, so it is dropped for this
    // run and for later lines, even if the command then fails.
    globals().context.clear();
    s.flags.context.clear();
  }
  runOutcome run = executeInterruptible(*s.root, words);
  // Checked first, because a request to end the program may also show up as an interrupted run.
  if (platform::TerminationSignal()) return false;
  if (run.interrupted) {
    errOut("\n");
    return true;
  }
  if (run.err.Is(errSessionEnded)) return false;
  if (run.err) {
    // A failed command is reported and the session goes on.
    errOut("error: " + Visible(run.err.Text()) + "\n");
    if (std::string usage = cli::UsageOf(run.err); !usage.empty()) errOut(usage + "\n");
  }
  return true;
}

Error runInteractive(cli::Command& cmd) {
  if (inSession()) return Error::New(kAlready);
  if (!stdinIsTTY()) return Error::New("interactive mode needs a terminal");
  cli::Command& root = cmd.Root();

  session s;
  s.root = &root;
  // Recorded before the first line runs, since lines change the global options.
  s.flags = currentFlags();
  // Being set is kept apart from the value, so a variable set to nothing is put back as such and
  // not removed.
  if (const char* v = std::getenv("VORN_INSECURE")) {
    s.insecure = true;
    s.insecureValue = v;
  }

  platform::LineEditorOptions options;
  options.historyFile = historyFile();
  // The callback refers to s, so s has to outlive the editor; it does, being declared first.
  treeCompleter completer{&root, [&s] { prepareCompletion(s); }};
  options.complete = [completer](const std::u32string& line, size_t cursor) { return completer.Do(line, cursor); };
  VORN_ASSIGN(auto editor, platform::LineEditor::Open(std::move(options)));
  if (Error e = editor->HistoryProblem()) errOut("note: this session keeps no history - " + Visible(e.Text()) + "\n");
  // Runs on every return from here on, closing the editor before the session is marked as over.
  struct Leave {
    std::unique_ptr<platform::LineEditor>& editor;
    ~Leave() {
      editor.reset();
      inSession() = false;
    }
  } leave{editor};

  inSession() = true;

  out(fmt::format("vorn {}. 'help' lists the commands, 'exit' leaves.\n", buildVersion));
  statusLine(cmd);

  // The prompt names the context of the line just run: the one it named with
  // --context, else the one it left current (so after 'context use' or
  // 'account use', the new one at once).
  auto nextPrompt = [&root, &s] {
    const cli::Flag* contextFlag = root.LookupFlag("context");
    const bool ownContext = contextFlag && contextFlag->Changed();
    // Copied, and Changed read, before prepareCompletion, which resets the flags and loads the
    // session's context again.
    const config::Config ran = current();
    prepareCompletion(s);
    return sessionPrompt(ownContext ? ran : current());
  };
  std::string prompt = nextPrompt();
  for (;;) {
    std::string line;
    VORN_ASSIGN(platform::ReadStatus status, editor->ReadLine(prompt, line));
    // A request to end (SIGTERM, SIGHUP) ends the session; Ctrl-C only the line.
    if (status == platform::ReadStatus::Interrupted && platform::TerminationSignal()) return {};
    // Ctrl-C at the prompt drops the typed line and asks again with the same prompt.
    if (status == platform::ReadStatus::Interrupted) continue;
    if (status == platform::ReadStatus::End) return {};
    auto split = splitArgs(Trim(line));
    if (!split.Ok()) {
      errOut("error: " + Visible(split.Err().Text()) + "\n");
      continue;
    }
    std::vector<std::string> words = split.Take();
    if (words.empty()) continue;
    if (words.front() == "exit" || words.front() == "quit") return {};
    if (words.front() == "vorn") words.erase(words.begin());
    // A lone "vorn" leaves no words and is ignored.
    if (words.empty()) continue;
    if (!dispatch(s, words)) return {};
    prompt = nextPrompt();
  }
}

void addInteractiveCommand(cli::Command& root) {
  // Persistent, so that commands below the root inherit -i as well.
  root.Bool(&globals().interactive, "interactive", "i", "start an interactive session instead of running one command")
      .persistent = true;
  cli::Command* c = root.Add("interactive", "Start an interactive session (also: vorn -i)");
  c->Aliases = {"shell"};
  c->Long = kInteractiveLong;
  c->Args = cli::NoArgs();
  c->Run = [](cli::Command& self, const std::vector<std::string>&) { return runInteractive(self); };
  // Both ways in, the flag's hook and the command, lead to runInteractive and share its refusals.
  startInteractive = [](cli::Command& self) { return runInteractive(self); };
}

}  // namespace vorn::cmd
