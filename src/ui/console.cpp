/*
 * Decides where a command's results go and whether they carry colour. Text for standard output
 * passes through writeOut, which hands it to the terminal or file, or appends it to a string set
 * by keepOut. Colour helpers go through paint, which asks styled() on each call, while wrap adds
 * the sequences unconditionally.
 */
#include "ui/console.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "ui/settings.hpp"

namespace vorn::cmd {

// Wraps text in a style sequence regardless of the output (the layouts decide
// for themselves whether they are styled).
std::string wrap(std::string_view seq, std::string_view text) {
  if (text.empty()) return std::string(text);
  std::string r;
  r.reserve(seq.size() + text.size() + sgr::reset.size());
  r.append(seq).append(text).append(sgr::reset);
  return r;
}

namespace {
// Borrowed, not owned: the string must outlive its use here, until keepOut is called with nullptr
// or another string.
std::string* gKept = nullptr;
}  // namespace

Error writeOut(std::string_view text) {
  if (gKept) {
    gKept->append(text);
    return {};
  }
  return platform::WriteAll(1, text);
}

void keepOut(std::string* into) {
  gKept = into;
}

bool stdoutIsTTY() {
  return platform::IsTerminal(1);
}
bool stdinIsTTY() {
  return platform::IsTerminal(0);
}
bool stderrIsTTY() {
  return platform::IsTerminal(2);
}

bool styled() {
  if (terminalOptions().plain) return false;
  const char* nc = std::getenv("NO_COLOR");
  if (nc && *nc) return false;
  return stdoutIsTTY();
}

std::string paint(std::string_view seq, std::string_view text) {
  if (text.empty() || !styled()) return std::string(text);
  return wrap(seq, text);
}

std::string bold(std::string_view text) {
  return paint(sgr::bold, text);
}
std::string dimmed(std::string_view text) {
  return paint(sgr::dim, text);
}

std::string_view statusColour(std::string_view word) {
  if (word.empty()) return {};
  // Whole words are compared without regard to case: "Running" becomes "running" and gets green,
  // while "running now" matches nothing and falls through to yellow.
  const std::string w = ToLower(word);
  for (const char* g : {"ok", "up", "nat", "used", "active", "enabled", "running"}) {
    if (w == g) return sgr::green;
  }
  for (const char* r : {"error", "failed", "blocked", "crashed"}) {
    if (w == r) return sgr::red;
  }
  for (const char* d : {"down", "asleep", "unused", "shutoff", "disabled", "inactive", "maintenance"}) {
    if (w == d) return sgr::dim;
  }
  return sgr::yellow;
}

std::string statusPaint(std::string_view word) {
  // Escaping comes before painting, so the style sequences added around the word stay intact.
  return paint(statusColour(word), Visible(word));
}

// Drops the write error; callers that must notice a failed write use writeOut.
void out(std::string_view text) {
  (void)writeOut(text);
}
void errOut(std::string_view text) {
  (void)platform::WriteAll(2, text);
}

}  // namespace vorn::cmd
