// Following long jobs: the engine's event stream, the narrator that prints
// the job's messages while it runs, and the options of a follow.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "cli/command.hpp"
#include "core/context.hpp"

namespace vorn::cmd {

// The process-wide values of --follow and --timeout.
struct FollowOptions {
  bool follow = false;
  cli::Duration timeout = std::chrono::minutes(30);
};
FollowOptions& followOptions();
void addFollowFlags(cli::Command& cmd);

// Longest line of the event stream read; longer ones end the reading.
inline constexpr size_t kMaxEventLine = 1 << 20;

// One event of the stream: its name and the data line's text.
struct streamEvent {
  std::string name;
  std::string data;
};

// Reads the stream's framing one line at a time (without its line end).
class eventReader {
 public:
  // The event a line carries, if it carries one.
  std::optional<streamEvent> feed(std::string_view line);

 private:
  std::string name_;
};

// True when there are no topics or the event's short name (after its first
// ".") begins with one of them.
bool wanted(std::string_view eventName, const std::vector<std::string>& topics);
// Whether a status word means the engine is still working on a thing.
bool transitional(std::string_view status);

// Picks the messages a follow shows from the stream's events: wanted ones,
// with a message, not the same as the one before.
class messagePicker {
 public:
  explicit messagePicker(std::vector<std::string> topics) : topics_(std::move(topics)) {}
  std::optional<std::string> take(const streamEvent& ev);

 private:
  std::vector<std::string> topics_;
  std::string last_;
};

// The follower of the event stream. Made by narrate, ended by stop.
class narrator {
 public:
  ~narrator();
  void stop();
  struct State;

 private:
  friend std::unique_ptr<narrator> narrate(const ContextPtr&, const api::Client&, std::vector<std::string>);
  std::shared_ptr<State> st_;
};
// Starts listening and returns once the stream stands (3 seconds at most).
std::unique_ptr<narrator> narrate(const ContextPtr& ctx, const api::Client& c, std::vector<std::string> topics);
// Ends a narrator; nothing when it is absent.
void stop(narrator* n);

}  // namespace vorn::cmd
