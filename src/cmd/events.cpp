/*
 * Opens the engine's event stream and prints a line for each event until the user stops it or the
 * stream ends. watchEvents feeds the stream line by line to an eventReader, which hands back an
 * event once it has one; its data then goes out as it came for JSON output, or through eventLine
 * for people. The longer eventLine takes the time and the styling as arguments, and the shorter
 * one fills them in from the clock and the console.
 */
#include "cmd/events.hpp"

#include "cmd/commands.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/follow.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"

namespace vorn::cmd {

using api::Str;

namespace {

const char* kEventsLong =
    "Follows the engine's activity - VMs starting and stopping, images being cloned,\n"
    "what a long job reports as it goes - until you press Ctrl-C. It is what the web\n"
    "UI's notifications are made from, and shows only what happens while it runs.";

// The order of the keys is the order of preference, and a key with an empty value is passed over
// like a missing one.
std::string firstOf(const api::Record& rec, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (std::string v = Str(rec, k); !v.empty()) return v;
  }
  return "";
}

Error watchEvents(cli::Command& cmd) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  api::Headers headers{{"Accept", {"text/event-stream"}}};
  VORN_ASSIGN(std::unique_ptr<api::Response> resp, c.Raw(ctx, "GET", "/events/stream", api::BodySource{}, headers));
  // Closes the response on every way out of the function, the early returns included.
  struct Closer {
    api::Response& r;
    ~Closer() { r.Close(); }
  } closer{*resp};

  const bool json = jsonOutput();
  eventReader reader;
  Error ended;
  for (;;) {
    Result<std::string> line = resp->ReadLine(kMaxEventLine);
    if (!line.Ok()) {
      ended = line.Err();
      break;
    }
    std::optional<streamEvent> ev = reader.feed(*line);
    if (!ev) continue;
    // Goes to standard error, and in JSON mode too, so this notice never mixes with the data in a
    // pipe.
    if (ev->name == "ready") {
      errOut("Watching. Ctrl-C to stop.\n");
    } else if (json) {
      // Byte for byte into a file or pipe; at a terminal the engine's bytes
      // never act on the screen.
      out((stdoutIsTTY() ? visibleLines(ev->data) : ev->data) + "\n");
    } else {
      api::json rec = ParseOrDiscard(ev->data);
      // An event that cannot be read is dropped and the watching goes on.
      if (rec.is_discarded() || !rec.is_object()) continue;
      out(eventLine(ev->name, rec) + "\n");
    }
  }
  // Tested before the read error, because Ctrl-C also ends the read with one. Stopping by hand is
  // the normal end and counts as success, while an end from the engine's side is an error.
  if (ctx->Done()) return {};
  if (!ended.Is(ErrEOF)) return Error::Wrapf(ended, "the stream ended: ");
  return Error::New("the engine closed the stream");
}

}  // namespace

std::string eventLine(std::string_view name, const api::Record& rec, std::time_t at, bool styledLayout) {
  // Cuts up to the first dot only: "vm.started" becomes "started", and "a.b.c" becomes "b.c".
  size_t dot = name.find('.');
  std::string_view shortName = dot == std::string_view::npos ? name : name.substr(dot + 1);
  std::string text = firstOf(rec, {"message", "status", "detail", "title", "type"});
  std::string subject = firstOf(rec, {"name", "displayname", "uuid", "id", "mac", "username"});
  // With none of the usual texts present, the record itself is shown as compact JSON, less "topic"
  // and "seq". The erasing is done on a copy, as the caller's record is const.
  if (text.empty()) {
    api::json rest = rec;
    if (rest.is_object()) {
      rest.erase("topic");
      rest.erase("seq");
    }
    // The replace handler matters: by default dump throws on text that is not valid UTF-8.
    text = rest.dump(-1, ' ', false, api::json::error_handler_t::replace);
  }
  std::tm tm{};
  char clock[16] = "00:00:00";
  if (localtime_r(&at, &tm)) std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The engine's names and texts are shown, never let act on the terminal:
  // a line feed or an escape in them stays on this one line as \x0a or \x1b.
  std::string head = std::string(clock) + "  " + Visible(shortName);
  if (!subject.empty()) head += "  " + Visible(subject);
  // The colour codes go on after Visible has run, since it would turn them into printed text.
  if (styledLayout) head = std::string(sgr::dim) + head + std::string(sgr::reset);
  return head + "  " + Visible(text);
}

std::string eventLine(std::string_view name, const api::Record& rec) {
  return eventLine(name, rec, std::time(nullptr), styled());
}

void addEventsCommand(cli::Command& root) {
  cli::Command* c = root.Add("events", "Watch what is happening on the engine, as it happens");
  c->Long = kEventsLong;
  c->Args = cli::NoArgs();
  c->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return watchEvents(cmd); };
}

}  // namespace vorn::cmd
