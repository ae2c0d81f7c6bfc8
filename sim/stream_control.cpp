// A control to put any event on the event stream, as the engine's own jobs
// never would: POST /_sim/events with {"event": NAME, "data": DATA}. DATA is
// written as JSON, or as it is when it is text; without "event" the frame
// has no event line. {"close": true} ends every open stream cleanly.
#include <optional>
#include <string>

#include "impl.hpp"

namespace sim {

namespace {

std::optional<Reply> streamControl(Engine::Impl& e, Request& req, const std::string& sub) {
  if (sub != "events" || req.method != "POST") return std::nullopt;
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return detail(400, "an event is a JSON object");
  const bool close = body.value("close", false);
  std::string frame;
  if (body.contains("data")) {
    if (body.contains("event") && body["event"].is_string())
      frame += "event: " + body["event"].get<std::string>() + "\n";
    const json& data = body["data"];
    frame += "data: " + (data.is_string() ? data.get<std::string>() : dumpSafe(data)) + "\n\n";
  }
  std::size_t sent = 0;
  for (auto& s : e.subs) {
    std::function<void()> notify;
    {
      std::lock_guard lk(s->mu);
      if (s->closed) continue;
      if (!frame.empty()) s->frames.push_back(frame);
      if (close) s->closed = true;
      notify = s->notify;
      ++sent;
    }
    if (notify) notify();
  }
  return jsonReply(200, json{{"status", "ok"}, {"streams", sent}});
}

const bool registered = [] {
  Area a;
  a.name = "stream";
  a.control = streamControl;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
