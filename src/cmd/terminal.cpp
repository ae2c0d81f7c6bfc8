/*
 * Runs an interactive session between the local console and a node, carried by the engine over a
 * WebSocket. After its checks, runTerminal dials, puts the console in raw mode and splits the
 * work: the calling thread copies the engine's output to the screen, while helper threads send the
 * keyboard, report size changes and wait for the leave sequence. They share one socket and one
 * context. The session is over when reading the socket ends; the result is decided then, the
 * console is put back, and the helpers are stopped and joined before the locals they refer to go
 * away.
 */
#include "cmd/terminal.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/websocket.hpp"
#include "cmd/commands.hpp"
#include "core/text.hpp"
#include "platform/wakeup.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"

namespace vorn::cmd {

// The state outlives the call, so a sequence split over two reads still counts: a "~" that ends
// one read is held until the first byte of the next decides. For "ls\r~.x" the result is "ls\r" to
// send with `leave` set, and the "x" is dropped.
escape::fed escape::feed(std::string_view in) {
  fed out;
  for (char c : in) {
    if (tilde) {
      tilde = false;
      if (c == '.') {
        out.leave = true;
        return out;
      }
      if (c == '~') {
        out.send += '~';
        // The line now has content, so a third "~" in a row goes as typed.
        atStart = false;
        continue;
      }
      // The held "~" began no sequence: it goes out ahead of this byte, which then takes the
      // ordinary path below, so "~a" arrives whole.
      out.send += '~';
    }
    if (atStart && c == '~') {
      tilde = true;
      continue;
    }
    out.send += c;
    atStart = c == '\r' || c == '\n';
  }
  return out;
}

void watchSize(const ContextPtr& ctx, int fd, platform::Size known,
               const std::function<void(int cols, int rows)>& changed) {
  platform::Size last = known;
  while (ctx->SleepFor(std::chrono::milliseconds(500))) {
    auto s = platform::WindowSize(fd);
    // A failed reading leaves `last` alone, so the change is still noticed at the next one that
    // works.
    if (!s.Ok()) continue;
    platform::Size now = s.Value();
    if (now.cols == last.cols && now.rows == last.rows) continue;
    last = now;
    changed(now.cols, now.rows);
  }
}

namespace {

struct sessionKind {
  const char* word;  // in the address
  const char* name;  // in the opening message
};
// Both kinds live at namespace scope because the commands' Run functions keep references to them
// long after addSession has returned.
const sessionKind kTerminal{"terminal", "a terminal"};
const sessionKind kSerial{"sol", "the serial console"};

// Null and "" both mean that there is no text to show; the caller tests for either and goes on to
// its other cases.
const char* closingMessage(int code) {
  switch (code) {
    case 4401: return nullptr;  // the not-signed-in error itself
    case 4403: return "only an administrator may open a terminal on a node";
    case 4404: return "that node is not in the register any more";
    case 4409: return "the node is not running";
    case 4422: return "this node has no management controller to reach its serial console through";
    case 4429: return "too many terminals are open on the engine - close one and try again";
    default: return "";
  }
}

// The engine's address with its first "http" made "ws".
std::string wsBase(std::string base) {
  // The "s" of "https" is left standing, so "http" becomes "ws" and "https" becomes "wss".
  if (auto at = base.find("http"); at != std::string::npos) base.replace(at, 4, "ws");
  return base;
}

// Puts the console back exactly once, whichever way out comes first.
class consoleGuard {
 public:
  explicit consoleGuard(platform::RawMode mode) : mode_(std::move(mode)) {}
  // runTerminal calls this before its closing messages; the destructor's later call then finds the
  // flag used and does nothing.
  void restore() {
    std::call_once(once_, [this] { (void)mode_.Restore(); });
  }
  ~consoleGuard() { restore(); }

 private:
  platform::RawMode mode_;
  std::once_flag once_;
};

Error runTerminal(cli::Command& cmd, const api::Record& node, const sessionKind& kind, const std::string& word) {
  if (inSession())
    return Error::Format(
        "a terminal on a node needs the command line to itself - leave this session and run 'vorn nodes {} {}'",
        cmd.Name(), word);
  if (!platform::IsTerminal(STDIN_FILENO) || !platform::IsTerminal(STDOUT_FILENO))
    return Error::New("a terminal needs a terminal - this cannot be piped or redirected");
  api::Client c = client();
  std::string token = c.Token();
  if (c.BaseURL.empty() || token.empty()) return api::ErrNotSignedIn;

  // 80 by 24 stands when the size cannot be read or either side is zero.
  platform::Size size{80, 24};
  if (auto s = platform::WindowSize(STDOUT_FILENO); s.Ok() && s.Value().cols > 0 && s.Value().rows > 0)
    size = s.Value();
  std::string name = Visible(api::Str(node, "name"));  // only ever shown
  std::string url = fmt::format("{}{}/nodes/{}/{}/ws?cols={}&rows={}", wsBase(c.BaseURL), "/api/v1",
                                esc(api::Str(node, "mac")), kind.word, size.cols, size.rows);
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token}};
  if (!c.Account.empty()) headers.emplace_back("X-Vorn-Account", c.Account);

  ContextPtr outer = cmd.Ctx();
  // A child context lets the session stop its own threads without cancelling the command's
  // context.
  ContextPtr ctx = outer->WithCancel();
  // A session that has the console in raw mode ends cleanly on SIGTERM and
  // SIGHUP too, so that the console is put back.
  platform::TerminationWatcher terminate([ctx] { ctx->Cancel(); });

  auto dialed = api::WebSocket::Dial(ctx, url, headers, std::chrono::seconds(20));
  if (!dialed.Ok()) return Error::Wrapf(dialed.Err(), "could not open a terminal on {}: ", name);
  std::unique_ptr<api::WebSocket> ws = dialed.Take();
  // Declared after `ws`, so it runs before the socket is destroyed, also on the early return when
  // raw mode cannot be entered.
  struct abortOnExit {
    api::WebSocket& ws;
    ~abortOnExit() { ws.Abort(); }
  } abortGuard{*ws};

  errOut(fmt::format("Opening {} on {}. To leave: ~. at the start of a line.\r\n", kind.name, name));
  auto raw = platform::RawMode::Enter(STDIN_FILENO);
  if (!raw.Ok()) return raw.Err();
  consoleGuard console(raw.Take());

  // Set by the leaver thread before it closes the socket, so that when ReadAll returns because of
  // that close, the result below already counts as a wanted exit.
  std::atomic<bool> left{false};
  platform::Waker stopKeyboard;
  std::mutex leaveMu;
  std::condition_variable leaveCv;
  bool leaveSignal = false;

  std::thread sizes([&] {
    // Compared with the size the address carried, so that a change while
    // the session opened is not lost.
    watchSize(ctx, STDOUT_FILENO, size, [&](int cols, int rows) {
      (void)ws->Send(nlohmann::json{{"type", "resize"}, {"cols", cols}, {"rows", rows}}.dump(), false);
    });
  });
  std::thread keyboard([&] {
    escape esc;
    char buf[4096];
    for (;;) {
      bool woken = false;
      auto got = platform::ReadUnlessWoken(STDIN_FILENO, buf, sizeof buf, stopKeyboard, woken);
      // A wake, a read error or end of input ends this thread alone; the session goes on until the
      // socket's reading ends.
      if (!got.Ok() || woken || got.Value() == 0) break;
      escape::fed f = esc.feed(std::string_view(buf, got.Value()));
      // Sent before `leave` is looked at, so what was typed ahead of "~." in the same read still
      // reaches the node.
      if (!f.send.empty() && ws->Send(f.send, true)) break;
      if (f.leave) {
        std::lock_guard lk(leaveMu);
        leaveSignal = true;
        leaveCv.notify_all();
        break;
      }
    }
  });
  std::thread leaver([&] {
    // The hook takes the mutex so that its notify cannot fall between the waiter's test and its
    // sleep, which would leave this thread waiting for good.
    int hook = ctx->OnDone([&] {
      std::lock_guard l(leaveMu);
      leaveCv.notify_all();
    });
    std::unique_lock lk(leaveMu);
    leaveCv.wait(lk, [&] { return leaveSignal || ctx->Done(); });
    bool leaving = leaveSignal;
    lk.unlock();
    ctx->RemoveOnDone(hook);
    if (leaving) {
      left = true;
      ws->Close();
      ctx->Cancel();
    }
  });

  // The engine's output goes to the screen as it comes, piece by piece.
  api::WebSocket::Ending end =
      ws->ReadAll(ctx, [](std::string_view data) { (void)platform::WriteAll(STDOUT_FILENO, data); });

  Error result;
  bool cancelledFromOutside = outer->Done();
  // The order matters: leaving on purpose wins over whatever code the close brought, and a known
  // code wins over a cancel. This has to be settled before ctx->Cancel() below, after which a lost
  // connection would pass for a cancelled one.
  if (left) {
    result = {};
  } else if (end.closeCode == 4401) {
    result = api::ErrNotSignedIn;
  } else if (const char* msg = closingMessage(end.closeCode); msg && *msg) {
    result = Error::New(msg);
  } else if (end.closeCode == 1000) {
    result = {};
  } else if (ctx->Done() || cancelledFromOutside) {
    result = {};
  } else {
    // An unlisted code such as 4999 has "" for its message, so it ends up here unless the context
    // was cancelled.
    result = Error::New("the connection was lost");
  }

  // The messages below use a bare "\n", which needs the console out of raw mode to return to the
  // first column.
  console.restore();
  errOut("\n");
  if (!result) errOut(fmt::format("Left {}.\n", name));
  // The cancel ends the size watcher's sleep and the leaver's wait, while the keyboard thread,
  // blocked in a read, needs the waker. All three must be joined before returning: they use locals
  // by reference, and destroying a joinable std::thread ends the program.
  ctx->Cancel();
  stopKeyboard.Wake();
  ws->Abort();
  sizes.join();
  keyboard.join();
  leaver.join();
  return result;
}

void addSession(cli::Command& nodes, const char* use, const char* shortHelp, const char* longHelp,
                std::vector<std::string> aliases, const sessionKind& kind) {
  auto* c = nodes.Add(use, shortHelp);
  c->Long = longHelp;
  c->Aliases = std::move(aliases);
  c->Args = cli::ExactArgs(1);
  c->ValidArgs = [](cli::Command& cmd, const std::vector<std::string>& args, const std::string& toComplete) {
    return nodesRow->complete(cmd, args, toComplete);
  };
  // ExactArgs(1) above is what makes args[0] valid here.
  c->Run = [&kind](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    if (inSession())  // refused before anything is looked up
      return Error::Format(
          "a terminal on a node needs the command line to itself - leave this session and run 'vorn nodes {} {}'",
          cmd.Name(), args[0]);
    ContextPtr ctx = cmd.Ctx();
    api::Client c = client();
    VORN_ASSIGN(Records found, nodesRow->findAll(ctx, c, {args[0]}));
    return runTerminal(cmd, found.front(), kind, args[0]);
  };
}

}  // namespace

// The nodes group must already be on `root`, since it is looked up here and not created.
void addTerminalCommands(cli::Command& root) {
  cli::Command& nodes = findCommand(root, "nodes");
  addSession(nodes, "ssh NAME", "Open a terminal on a node",
             "Opens a shell on a node, through the engine: you are logged in as the account the\n"
             "engine itself reaches its nodes with, over its own connection to them, so nothing\n"
             "has to be reachable from where you are but the engine. Administrators only.\n"
             "\n"
             "Leave with 'exit', or with ~. at the start of a line if the shell has stopped\n"
             "listening (~~ sends a ~). Closing it ends whatever was running in it - for work\n"
             "that has to outlive it, use tmux or screen on the node.",
             {"terminal", "shell"}, kTerminal);
  addSession(nodes, "console NAME", "Open a node's serial console, through its management controller",
             "Opens a node's serial console over its management controller - Intel AMT or IPMI.\n"
             "It works whatever the node itself is doing, so it is the way in when a node does\n"
             "not answer, and the way to watch one boot. Only a node that has reported a\n"
             "controller address has one. Administrators only.\n"
             "\n"
             "A controller carries one serial session: opening it takes it from whoever had it.\n"
             "There may be nothing to see until you press Enter. Leave with ~. at the start of\n"
             "a line.",
             {"serial", "sol"}, kSerial);
}

}  // namespace vorn::cmd
