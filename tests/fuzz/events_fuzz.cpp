// The event stream as the engine could send it: read line by line through
// the framing, each event's data decoded as the events command does, and
// every printed line checked. An event gives one line that no byte of the
// engine's can turn into a terminal control; names and data come trimmed;
// the picked messages of a follow are never empty or repeated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "cmd/events.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "resource/follow.hpp"

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool trimmed(std::string_view s) {
  return s.empty() || (!isBlank(s.front()) && !isBlank(s.back()));
}

void checkLine(const std::string& line, bool styled) {
  std::string_view rest = line;
  if (styled) {
    constexpr std::string_view dim = "\x1b[2m", reset = "\x1b[0m";
    FUZZ_CHECK(rest.starts_with(dim), "a styled line does not begin dim");
    rest.remove_prefix(dim.size());
    size_t end = rest.find(reset);
    FUZZ_CHECK(end != std::string_view::npos, "a styled head is not ended");
    FUZZ_CHECK(fuzz::inert(rest.substr(0, end)), "the head holds a control character");
    rest.remove_prefix(end + reset.size());
  } else {
    FUZZ_CHECK(rest.size() >= 8 && rest[2] == ':' && rest[5] == ':', "a line does not begin with the time");
  }
  FUZZ_CHECK(fuzz::inert(rest), "an event line holds a control character");
  FUZZ_CHECK(fuzz::wellFormedUTF8(line), "an event line is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  try {
    vorn::cmd::eventReader reader;
    vorn::cmd::messagePicker picker({"start", "stop"});
    std::string lastPicked;
    bool styled = size % 2 == 1;
    for (std::string_view line : vorn::Lines(stream)) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto ev = reader.feed(line);
      if (!ev) continue;
      FUZZ_CHECK(line.starts_with("data:"), "an event from a line that is no data line");
      FUZZ_CHECK(trimmed(ev->name) && trimmed(ev->data), "an event's name or data is not trimmed");
      FUZZ_CHECK(ev->data.size() < line.size(), "an event's data is longer than its line");
      if (auto msg = picker.take(*ev)) {
        FUZZ_CHECK(!msg->empty(), "an empty message was picked");
        FUZZ_CHECK(*msg != lastPicked, "a message was picked twice in a row");
        lastPicked = *msg;
      }
      vorn::api::json rec = vorn::ParseOrDiscard(ev->data);
      if (rec.is_discarded() || !rec.is_object()) continue;
      std::time_t at = static_cast<std::time_t>(size) * 7919;
      checkLine(vorn::cmd::eventLine(ev->name, rec, at, styled), styled);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    FUZZ_CHECK(false, "reading the event stream threw");
  }
  return 0;
}
