/*
 * Keeps a command waiting on work the engine carries out, and shows its progress from two sources.
 * A narrator prints messages from the event stream on a second thread, while resource::watch polls
 * the records on the caller's thread until each has settled or vanished. The narrator and its
 * thread share one State by shared_ptr, so the thread may outlive the narrator. Both sources print
 * through followLine, which leaves standard output to JSON when that was asked for.
 */
#include "resource/follow.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/resource.hpp"
#include "ui/console.hpp"
#include "ui/settings.hpp"

namespace vorn::cmd {

using api::Str;

FollowOptions& followOptions() {
  // Static because addFollowFlags hands out pointers to its fields, which must still be valid when
  // the flags are parsed and watch reads the timeout.
  static FollowOptions opts;
  return opts;
}

void addFollowFlags(cli::Command& cmd) {
  FollowOptions& o = followOptions();
  cmd.Bool(&o.follow, "follow", "f", "stay until it is done, showing what happens on the way");
  cmd.DurationFlag(&o.timeout, "timeout", "", std::chrono::minutes(30), "with --follow: how long to stay at most")
      .positive = true;
}

namespace {

// A line of a follow: on standard output, or on standard error when standard
// output is kept for JSON alone.
void followLine(std::string_view text) {
  if (jsonOutput()) {
    errOut(text);
  } else {
    out(text);
  }
}

}  // namespace

// ---- the stream's framing ----

std::optional<streamEvent> eventReader::feed(std::string_view line) {
  if (line.empty()) {
    // A blank line ends an event, so its name must not carry over to the next.
    name_.clear();
    return std::nullopt;
  }
  if (StartsWith(line, "event:")) {
    name_ = Trim(line.substr(6));
    return std::nullopt;
  }
  // Each data line gives an event at once under the name seen last: "event: vm.start" and then
  // "data: {}" give the name vm.start with the text {}.
  if (StartsWith(line, "data:")) return streamEvent{name_, Trim(line.substr(5))};
  return std::nullopt;
}

bool wanted(std::string_view eventName, const std::vector<std::string>& topics) {
  if (topics.empty()) return true;
  // Topic "vm" matches "engine.vm.start" but not "vm.start", whose short name is "start". A name
  // without a dot is compared whole.
  size_t dot = eventName.find('.');
  std::string_view shortName = dot == std::string_view::npos ? eventName : eventName.substr(dot + 1);
  for (const auto& t : topics) {
    if (StartsWith(shortName, t)) return true;
  }
  return false;
}

// A word missing from this list counts as settled, and watch may then stop waiting for its record.
bool transitional(std::string_view status) {
  static const char* const words[] = {
      "starting",    "shuttingdown", "suspending",   "resuming",     "destroying", "aborting",  "upgrading",
      "moving",      "backingup",    "cloning",      "snapshotting", "unsnapping", "reverting", "mastering",
      "unmastering", "rebasing",     "restoring",    "injecting",    "converting", "removing",  "uploading",
      "downloading", "activating",   "deactivating", "stopping",     "rebooting",  "halting",   "resetting",
      "joining",     "unjoining",    "unjoin",       "reload",       "reloading",  "sleeping",  "waking",
      "carryingon",  "evacuating",   "wiping",       "deleting"};
  std::string s = ToLower(status);
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

std::optional<std::string> messagePicker::take(const streamEvent& ev) {
  Result<api::json> v = ParseJSON(ev.data, "an event");
  if (!v.Ok() || !v->is_object()) return std::nullopt;
  std::string msg = Str(*v, "message");
  if (msg.empty() || msg == last_ || !wanted(ev.name, topics_)) return std::nullopt;
  // Only a message that is shown is remembered: A, an unwanted B, then A again shows A once.
  last_ = msg;
  return msg;
}

// ---- the narrator ----

struct narrator::State {
  ContextPtr ctx;
  std::mutex mu;  // guards quiet and each printed line
  bool quiet = false;
  std::mutex flagMu;
  std::condition_variable cv;
  bool ready = false;
  bool done = false;
  std::thread task;
  // Used by narrator::stop alone, hence under neither lock.
  bool stopped = false;

  // Changing the flag under flagMu keeps a waiter from missing it between its test and its sleep.
  void say(bool State::*flag) {
    std::lock_guard lk(flagMu);
    this->*flag = true;
    cv.notify_all();
  }
};

namespace {

void tellEvents(narrator::State& st, api::Client& c, std::vector<std::string> topics) {
  using State = narrator::State;
  api::Headers headers{{"Accept", {"text/event-stream"}}};
  auto res = c.Raw(st.ctx, "GET", "/events/stream", api::BodySource{}, headers);
  if (res.Ok()) {
    std::unique_ptr<api::Response> resp = res.Take();
    eventReader reader;
    messagePicker picker(std::move(topics));
    for (;;) {
      Result<std::string> line = resp->ReadLine(kMaxEventLine);
      // A failed read is the loop's only way out, short of an exception.
      if (!line.Ok()) break;
      std::optional<streamEvent> ev = reader.feed(*line);
      if (!ev) continue;
      if (ev->name == "ready") {
        st.say(&State::ready);
        continue;
      }
      std::optional<std::string> msg = picker.take(*ev);
      if (!msg) continue;
      std::lock_guard lk(st.mu);
      // quiet is tested under the lock that covers the print, so no line can follow once stop has
      // set it.
      if (!st.quiet) followLine(dimmed("  " + Visible(*msg)) + "\n");
    }
    resp->Close();
  }
}

// The narration is a courtesy: whatever ends it, even an exception, only
// ends it, and whoever waits for it is told.
void runNarrator(const std::shared_ptr<narrator::State>& st, api::Client c, std::vector<std::string> topics) {
  try {
    tellEvents(*st, c, std::move(topics));
  } catch (...) {
  }
  // Also reached when the request failed, so that narrate need not sit out its three seconds.
  st->say(&narrator::State::ready);
  st->say(&narrator::State::done);
}

}  // namespace

std::unique_ptr<narrator> narrate(const ContextPtr& ctx, const api::Client& c, std::vector<std::string> topics) {
  auto n = std::unique_ptr<narrator>(new narrator());
  auto st = std::make_shared<narrator::State>();
  // A context of its own lets stop end the stream without cancelling the command.
  st->ctx = ctx->WithCancel();
  n->st_ = st;
  try {
    st->task = std::thread(runNarrator, st, c, std::move(topics));
  } catch (const std::system_error&) {
    // No thread for it: the command goes on without the narration.
    st->say(&narrator::State::ready);
    st->say(&narrator::State::done);
    return n;
  }
  std::unique_lock lk(st->flagMu);
  // The result is ignored: a stream that is late still gets its narrator, which prints whatever
  // comes afterwards.
  st->cv.wait_for(lk, std::chrono::seconds(3), [&] { return st->ready; });
  return n;
}

void narrator::stop() {
  // The destructor calls this again after an explicit stop; the second call ends here.
  if (!st_ || st_->stopped) return;
  st_->stopped = true;
  {
    std::lock_guard lk(st_->mu);
    // Silence comes before the cancel, and taking mu first waits out a line being printed.
    st_->quiet = true;
  }
  st_->ctx->Cancel();
  bool finished = false;
  {
    std::unique_lock lk(st_->flagMu);
    finished = st_->cv.wait_for(lk, std::chrono::seconds(1), [&] { return st_->done; });
  }
  // When narrate could not start a thread, done is set but there is nothing to join, and join
  // would throw.
  if (!st_->task.joinable()) return;
  if (finished) {
    st_->task.join();
  } else {
    st_->task.detach();  // it holds its own share of the state and prints nothing more
  }
}

narrator::~narrator() {
  stop();
}

void stop(narrator* n) {
  if (n) n->stop();
}

// ---- the watch ----

namespace {

struct state {
  std::string id;
  std::string name;  // as shown
  std::string first;
  std::string last;
  // Set at the first change of status and never cleared; it ends the grace period for this record.
  bool moved = false;
  bool done = false;
};

std::string statusLine(const std::string& name, const std::string& status) {
  std::string painted = status.empty() ? "-" : statusPaint(status);
  return name + ": " + painted + "\n";
}

}  // namespace

Error resource::watch(cli::Command& cmd, api::Client& c, const Records& records, bool removal) const {
  ContextPtr base = cmd.Ctx();
  const cli::Duration limit = followOptions().timeout;
  // Kept apart from base so that, after the loop, an interrupted command can be told from a limit
  // that ran out.
  ContextPtr limited = base->WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(limit));
  std::vector<state> states;
  for (const auto& r : records) {
    std::string s = Str(r, "status");
    states.push_back(state{id(r), Visible(label(r)), s, s});
  }
  const auto start = Context::Clock::now();
  // A job just asked for may not show in the status yet. A machine still shutoff two seconds after
  // a start is polled again; still shutoff after six, it is taken as settled.
  const auto grace = std::chrono::seconds(6);
  for (;;) {
    Result<Records> fetched = fetch(limited, c);
    if (!fetched.Ok()) {
      // A fetch cut short by the limit or an interruption is no failure of the engine; what
      // follows the loop sorts out which it was.
      if (limited->Done()) break;
      return fetched.Err();
    }
    std::unordered_map<std::string, const Record*> byId;
    byId.reserve(fetched->size());
    // The pointers lead into fetched, which outlives the map within this round. Of records sharing
    // an id, the first is kept.
    for (const auto& r : *fetched) byId.emplace(id(r), &r);
    bool pending = false;
    for (auto& s : states) {
      if (s.done) continue;
      auto it = byId.find(s.id);
      if (it == byId.end()) {
        s.done = true;
        followLine(s.name + (removal ? " is gone\n" : " is no longer there\n"));
        continue;
      }
      std::string now = Str(*it->second, "status");
      if (now != s.last) {
        s.last = now;
        s.moved = true;
        followLine(statusLine(s.name, now));
      }
      bool waiting;
      if (removal) {
        // For a removal no status counts as the end; only the record's absence does.
        waiting = true;
      } else {
        waiting = transitional(now) || (!s.moved && now == s.first && Context::Clock::now() - start < grace);
      }
      if (waiting) {
        pending = true;
      } else {
        s.done = true;
        // A status that changed was printed above, so only a record that never moved still needs
        // its line.
        if (!s.moved) followLine(statusLine(s.name, now));
      }
    }
    if (!pending) return {};
    if (!limited->SleepFor(std::chrono::seconds(2))) break;
  }
  if (base->Done()) {
    errOut("\nNo longer following - what was started carries on.\n");
    return {};
  }
  return Error::Format("still not done after {} - it carries on; see 'vorn {} ls'", cli::FormatDuration(limit), use);
}

}  // namespace vorn::cmd
