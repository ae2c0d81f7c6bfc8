// Tracing of what a run sends and receives, and the notice of a slow engine.
//
// Every layer that talks to something outside (the engine client, the
// terminal WebSocket, release downloads, remote commands) reports its
// exchanges here; the options of the run only switch it on. Everything goes
// to standard error, never to standard output, and every secret is masked
// before it is written: tokens, cookies, passwords and the like, in headers,
// JSON bodies, form bodies and query strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::trace {

enum class Level {
  Off = 0,
  Requests = 1,  // one line per exchange
  API = 2,       // and its headers and bodies
};

// The level asked for by the run (--debug, VORN_DEBUG).
void SetLevel(Level level);
// The level in force: Off while hushed.
Level Current();
inline bool On() {
  return Current() != Level::Off;
}
inline bool Detailed() {
  return Current() == Level::API;
}
// The level VORN_DEBUG asks for: off for nothing or "0", API for "api",
// one line per exchange for anything else.
Level FromEnvironment(std::string_view value);

// While one lives, nothing is traced and no notice is shown (shell
// completion answers through standard output alone).
class Hush {
 public:
  Hush();
  ~Hush();
  Hush(const Hush&) = delete;
  Hush& operator=(const Hush&) = delete;
};

// Writes each line of `text` to standard error after "debug: " (a final
// line feed is not a line of its own).
void Write(std::string_view text);
// Writes each line of `text` after "debug: " and `mark` ("> " for what was
// sent, "< " for what came back).
void WriteBlock(std::string_view mark, std::string_view text);

// ---- the notice of a slow engine ----

// Whether notices may be shown at all (standard error is a terminal).
void SetNotices(bool on);
// True when a notice may be shown now.
bool NoticesOn();
// Shows "Waiting for <what>..." on standard error until as many EndWaiting
// calls have come as BeginWaiting calls (several requests may wait at once).
void BeginWaiting(std::string_view what);
void EndWaiting();

// How long a request may go without an answer before the notice shows.
inline constexpr std::chrono::milliseconds kWaitNotice{2000};

// ---- masking ----

// True for a member or field name that holds a secret.
bool SecretName(std::string_view name);
// A header's value as a trace shows it.
std::string MaskHeader(std::string_view name, std::string_view value);
// Each "Name: value" line of a header block masked; the request or status
// line kept.
std::string MaskHeaderBlock(std::string_view block);
// JSON text (possibly cut short, possibly not valid) with the value of every
// secret member, at any depth, replaced by "***".
std::string MaskJSON(std::string_view text);
// A form body or query string ("a=1&password=x") with secret fields masked.
std::string MaskForm(std::string_view text);
// An address with the secret fields of its query masked.
std::string MaskURL(std::string_view url);

// How much of a body a detailed trace shows.
inline constexpr size_t kBodyShown = 4096;
// A body as a detailed trace shows it: `head` is its start (at least
// kBodyShown bytes when it is longer), `total` its whole size. Masked, cut
// at kBodyShown bytes, and a binary body only by its size. Empty for an
// empty body.
std::string ShowBody(std::string_view head, uint64_t total, std::string_view contentType);

// ---- one exchange ----

// "0 B", "512 B", "1.5 KiB", "3.2 MiB".
std::string Size(uint64_t bytes);
// "12 ms", "1.25 s".
std::string Span(std::chrono::steady_clock::duration d);

// What the one-line trace of an exchange says.
struct Exchange {
  using Clock = std::chrono::steady_clock;
  std::string method;  // GET, POST, ..., or "ssh" for a remote command
  std::string target;  // the address (masked when written)
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> firstByte;
  uint64_t sent = 0;
  uint64_t received = 0;
  std::string outcome;     // "200 OK", "exit 0", or why there was no answer
  bool sizesKnown = true;  // else the line says nothing of them
  // The line: "GET <target> -> 200 OK, first byte 3 ms, total 4 ms, sent 0 B,
  // received 1.2 KiB".
  std::string Line(Clock::time_point end = Clock::now()) const;
};

}  // namespace vorn::trace
