// `engine update`: which release the engine runs, which is the latest, and
// having the engine update itself while this follows it.
#include <chrono>

#include "cmd/admin.hpp"
#include "cmd/commands.hpp"
#include "cmd/engine.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/naming.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/json_out.hpp"
#include "ui/prompt.hpp"
#include "ui/settings.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

using api::Str;

namespace {

const char* kUpdateLong =
    "Says which Vorn the engine runs and which release is the latest, and - if there\n"
    "is a newer one - updates the engine to it, as the Update button in the web UI's\n"
    "About dialog does. The engine fetches the release, checks its signature, and\n"
    "installs it over itself, keeping its configuration and data; it restarts as it\n"
    "does, and this waits until it is back.\n"
    "\n"
    "This needs the engine to reach the published releases. An engine that runs from\n"
    "a git checkout is updated with git instead.";

// Five seconds pass between questions and each question may take ten, so one round against an
// engine that does not answer lasts up to about fifteen seconds.
constexpr auto kPollEvery = std::chrono::seconds(5);
constexpr auto kPollLimit = std::chrono::seconds(10);

// The engine's answer about its version.
struct engineVersion {
  std::string installed, latest, checkError;
  bool updateAvailable = false, checkout = false;
  std::string state, version, message;  // of the update under way or last made

  // "updating" is written even when no update is known, with three empty strings, so a reader of
  // the JSON can count on the object being there.
  api::json toJSON() const {
    return {{"installed", installed},
            {"latest", latest},
            {"update_available", updateAvailable},
            {"check_error", checkError},
            {"checkout", checkout},
            {"updating", {{"state", state}, {"version", version}, {"message", message}}}};
  }
};

// Goes through yesNo, so whatever that reads as "yes" counts as true and anything else, a missing
// field included, as false.
bool flag(const api::json& rec, const char* key) {
  return yesNo(Str(rec, key)) == "yes";
}

// With `refresh` the address carries refresh=true. The command's first question uses it; the polls
// of waitForUpdate do not.
Result<engineVersion> getEngineVersion(const ContextPtr& ctx, api::Client& c, bool refresh) {
  VORN_ASSIGN(std::string body, c.Get(ctx, refresh ? "/engine/version?refresh=true" : "/engine/version"));
  api::json rec = ParseOrDiscard(body);
  // "updating" may be missing or null, which leaves the update's fields empty. Any other value
  // that is not an object fails the whole answer, so the reads below can rely on its shape.
  if (rec.is_discarded() || !rec.is_object() ||
      (rec.contains("updating") && !rec["updating"].is_null() && !rec["updating"].is_object())) {
    return Error::Wrapf(Error::New(rec.is_discarded() ? "not JSON" : "not an object of the expected shape"),
                        "the engine's answer about its version does not read: ");
  }
  engineVersion v;
  v.installed = Str(rec, "installed");
  v.latest = Str(rec, "latest");
  v.checkError = Str(rec, "check_error");
  v.updateAvailable = flag(rec, "update_available");
  v.checkout = flag(rec, "checkout");
  if (rec.contains("updating") && rec["updating"].is_object()) {
    const api::json& u = rec["updating"];
    v.state = Str(u, "state");
    v.version = Str(u, "version");
    v.message = Str(u, "message");
  }
  return v;
}

// Follows an update to `target` until it is done, has failed, or `wait`
// has passed.
Error waitForUpdate(const ContextPtr& ctx, api::Client& c, const std::string& target, cli::Duration wait) {
  // A wait of zero or less is a choice, not a failure: the update goes on in the engine and the
  // command succeeds at once.
  if (wait <= cli::Duration::zero()) {
    errOut("Not waiting: 'vorn engine update --check' says how it went.\n");
    return {};
  }
  // The steady clock keeps the deadline in place when the machine's own time is set during the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool saidRestarting = false;
  // A copy, so that the short timeout and the missing retries apply to the polls only and the
  // caller's client keeps its settings.
  api::Client poller = c;
  poller.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPollLimit);
  poller.Retry = false;  // it asks again anyway, at its own pace
  // The deadline is looked at between rounds only. A wait of 1 second still sleeps 5 and asks
  // once, and a long one can run over by one round.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ctx->SleepFor(kPollEvery)) return ctx->Err();
    Result<engineVersion> v = getEngineVersion(ctx->WithTimeout(kPollLimit), poller, false);
    // A failed poll is expected, since the engine restarts during the update. It is therefore
    // announced once and then ignored until the deadline, whatever the reason for it.
    if (!v.Ok()) {
      // Cancelling also shows up as a failed poll, so this is tested first; otherwise Ctrl-C would
      // be reported as a restart.
      if (ctx->Done()) return ctx->Err();
      if (!saidRestarting) errOut("The engine is restarting...\n");
      saidRestarting = true;
      continue;
    }
    // "done" alone is not enough, as it may belong to an earlier update. With target 1.5, an
    // answer of done with 1.4 both installed and as the update's version keeps the wait going; 1.5
    // in either place ends it.
    if (v->state == "done" && (v->installed == target || v->version == target)) {
      errOut(fmt::format("Updated: the engine runs Vorn {}.\n", Visible(v->installed)));
      return {};
    }
    if (v->state == "failed") return Error::New(v->message.empty() ? "the update did not finish" : v->message);
  }
  return Error::Format("the update to {} has not finished after {} - 'vorn engine update --check' says how it goes",
                       target, cli::FormatDuration(wait));
}

struct updateOptions {
  bool check = false;
  std::string version;
  cli::Duration wait = std::chrono::minutes(20);
};

// Reads the version, says it, then takes the first case that fits: an update already running,
// nothing newer, a git checkout, --check, and last the update itself. The order matters, as each
// case returns before the next is looked at.
Error update(cli::Command& cmd, const updateOptions& o) {
  const ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(engineVersion v, getEngineVersion(ctx, c, true));
  // JSON is printed for --check only. Without it the run goes on and reports on standard error
  // like any other.
  if (jsonOutput() && o.check) return printJSON(v.toJSON());

  // The engine's texts are joined as they came, and Visible is applied once to the finished line.
  std::string line = fmt::format("The engine runs Vorn {}.", v.installed);
  if (!v.latest.empty()) {
    line += fmt::format(" The latest release is {}.", v.latest);
  } else if (!v.checkError.empty()) {
    line += fmt::format(" Which release is the latest is not known: {}.", v.checkError);
  }
  errOut(Visible(line) + "\n");

  // An update under way is followed to its end, and its outcome is the
  // command's: what was read before the wait is out of date by then.
  if (v.state == "running") {
    // Follows the version the engine is already moving to. This comes before --version is read, so
    // a version asked for on the command line plays no part here.
    errOut(fmt::format("It is being updated to {} now.\n", Visible(v.version)));
    return waitForUpdate(ctx, c, v.version, o.wait);
  }

  // A version named by the user skips the test for a newer release, so the same or an older one is
  // passed on for the engine to judge.
  std::string target = o.version;
  if (target.empty()) {
    if (!v.updateAvailable) {
      // Said only when the latest release is known. If looking it up failed, the line printed
      // above has already said so.
      if (!v.latest.empty()) errOut("Up to date.\n");
      return {};
    }
    target = v.latest;
  }
  // Tested after the search for a newer release, so a checkout with nothing newer ends quietly
  // above and this error appears only when there is something to install.
  if (v.checkout) return Error::New("the engine runs from a git checkout - update it with git");
  if (o.check) {
    errOut(fmt::format("'vorn engine update' updates it to {}.\n", Visible(target)));
    return {};
  }
  VORN_TRY(confirm(fmt::format("Update the engine to {}? It restarts as it does", target)));
  const api::json body = {{"version", target}};
  VORN_ASSIGN(std::string answer, c.Post(ctx, "/engine/update", &body));
  errOut(messageOr(answer, "Updating to " + Visible(target)) + "\n");
  return waitForUpdate(ctx, c, target, o.wait);
}

}  // namespace

// The flags write into the members of `opts`, and the copy captured by Run keeps them alive once
// this function has returned.
void addEngineUpdateCommand(cli::Command& root) {
  auto opts = std::make_shared<updateOptions>();
  cli::Command* up =
      engineGroup(root).Add("update", "Update the engine to the latest release of Vorn (administrators)");
  up->Long = kUpdateLong;
  up->Args = cli::NoArgs();
  up->Bool(&opts->check, "check", "", "only say whether there is a newer release");
  up->String(&opts->version, "version", "", "", "the release to update to (default: the latest)");
  // The 20 minutes stand here and in updateOptions, so a change belongs in both places.
  up->DurationFlag(&opts->wait, "wait", "", std::chrono::minutes(20),
                   "how long to wait for it to finish (0: not at all)");
  up->Run = [opts](cli::Command& cmd, const std::vector<std::string>&) { return update(cmd, *opts); };
}

}  // namespace vorn::cmd
