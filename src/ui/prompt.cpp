#include "ui/prompt.hpp"

#include <vector>

#include "core/text.hpp"
#include "platform/console.hpp"
#include "platform/signals.hpp"
#include "ui/console.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"

namespace vorn::cmd {

const Error ErrLeftAlone = Error::New("left alone");
const Error ErrInterrupted = Error::New("interrupted");

namespace {

constexpr int kStdin = 0;
constexpr int kStderr = 2;

// Reads up to and including the next line feed, one byte at a time, so that
// nothing beyond the line is taken from the descriptor (the next question
// reads the next line). `line` gets what was read, the line feed included.
// Returns ErrEOF when the input ends before a line feed, or the read error.
// Ctrl-C (the running command's context ending) stops the wait with the
// context's error.
Error readLine(int fd, std::string& line) {
  line.clear();
  ContextPtr ctx = runningContext();
  for (;;) {
    VORN_TRY(platform::WaitReadable(fd, ctx));
    char c;
    auto n = platform::Read(fd, &c, 1);
    if (!n.Ok()) return n.Err();
    if (*n == 0) return ErrEOF;
    line.push_back(c);
    if (c == '\n') return {};
  }
}

// True when the bytes are exactly one well-formed UTF-8 character.
bool oneCharacter(std::string_view p) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(i) >= lo && b(i) <= hi; };
  const unsigned c = b(0);
  switch (p.size()) {
    case 1: return c < 0x80;
    case 2: return c >= 0xC2 && c <= 0xDF && cont(1);
    case 3:
      if (c < 0xE0 || c > 0xEF) return false;
      return cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2);
    case 4:
      if (c < 0xF0 || c > 0xF4) return false;
      return cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3);
    default: return false;
  }
}

void echo(int fd, std::string_view s) {
  (void)platform::WriteAll(fd, s);
}

}  // namespace

bool answeredYes(std::string_view answer) {
  const std::string a = ToLower(trimSpace(answer));
  return a == "y" || a == "yes";
}

Error confirm(const std::string& question) {
  if (terminalOptions().yes) return {};
  if (!stdinIsTTY()) return Error::Format("{} - not asking without a terminal; pass -y to go ahead", question);
  errOut(Visible(question) + " [y/N] ");
  std::string line;
  (void)readLine(kStdin, line);  // the end of input or a failure reads as no
  if (answeredYes(line)) return {};
  return ErrLeftAlone;
}

bool askTrust(const std::string& question) {
  if (!stdinIsTTY()) return false;
  errOut(Visible(question) + " [y/N] ");
  std::string line;
  (void)readLine(kStdin, line);  // the end of input or a failure reads as no
  return answeredYes(line);
}

std::string prompt(const std::string& question) {
  errOut(Visible(question));
  std::string line;
  (void)readLine(kStdin, line);
  return std::string(trimSpace(line));
}

Result<std::string> promptSecret(const std::string& question) {
  // A command stopped with Ctrl-C at an earlier question asks no more.
  if (ContextPtr ctx = runningContext(); ctx && ctx->Done()) return ctx->Err();
  if (!stdinIsTTY()) {
    std::string line;
    Error err = readLine(kStdin, line);
    if (err && line.empty()) return Error::Wrapf(err, "reading from stdin: ");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  errOut(question);
  auto raw = platform::RawMode::Enter(kStdin);
  if (!raw.Ok()) {
    std::string line;
    Error err = platform::ReadNoEcho(kStdin, line);
    errOut("\n");
    if (err) return err;
    return line;
  }
  platform::RawMode mode = raw.Take();  // puts the console back on every way out
  std::string text;
  Error err = readMasked(kStdin, kStderr, text);
  errOut("\r\n");
  mode.Restore();
  if (err) return err;
  return text;
}

Error readMasked(int inFd, int echoFd, std::string& text) {
  text.clear();
  std::vector<size_t> starts;  // where each character typed begins in `text`
  std::string pending;         // bytes of a character not yet complete
  // Ctrl-C sent as a signal, or a request to end (SIGTERM, SIGHUP), ends
  // the command's context: the question ends as if the key had been typed.
  ContextPtr ctx = runningContext();
  auto next = [&](unsigned char& c) -> Error {
    if (platform::WaitReadable(inFd, ctx)) {
      text.clear();
      return ErrInterrupted;
    }
    char ch;
    auto n = platform::Read(inFd, &ch, 1);
    if (!n.Ok()) return n.Err();
    if (*n == 0) return ErrEOF;
    c = static_cast<unsigned char>(ch);
    return {};
  };

  for (;;) {
    unsigned char c = 0;
    VORN_TRY(next(c));
    switch (c) {
      case '\r':
      case '\n': return {};
      case 3: text.clear(); return ErrInterrupted;
      case 4:
        if (starts.empty() && pending.empty()) return ErrEOF;
        continue;
      case 8:
      case 127:
        if (!starts.empty()) {
          text.resize(starts.back());
          starts.pop_back();
          echo(echoFd, "\b \b");
        }
        continue;
      case 21: {
        std::string erase;
        for (size_t i = 0; i < starts.size(); ++i) erase += "\b \b";
        if (!erase.empty()) echo(echoFd, erase);
        text.clear();
        starts.clear();
        continue;
      }
      case 27: {
        // An escape sequence: ESC [ or ESC O, then anything up to a final
        // byte from '@' to '~'. Arrow and function keys do nothing.
        VORN_TRY(next(c));
        if (c != '[' && c != 'O') continue;
        do {
          VORN_TRY(next(c));
        } while (c < 64 || c > 126);
        continue;
      }
      default: break;
    }
    if (c < 32) continue;  // other control bytes
    pending.push_back(static_cast<char>(c));
    const bool whole = oneCharacter(pending);
    if (!whole && pending.size() < 4) continue;
    starts.push_back(text.size());
    text += whole ? pending : std::string("\xEF\xBF\xBD");
    pending.clear();
    echo(echoFd, "*");
  }
}

}  // namespace vorn::cmd
