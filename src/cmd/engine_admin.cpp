// The engine's own settings, its link to the registry, whether it is well,
// how long sessions last and its setup: commands of the `engine` group.
#include <set>

#include "cmd/admin.hpp"
#include "cmd/commands.hpp"
#include "cmd/engine.hpp"
#include "cmd/trust.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/naming.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/details.hpp"
#include "ui/json_out.hpp"
#include "ui/prompt.hpp"
#include "ui/settings.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

using api::Str;

namespace {

const char* kLinkLong =
    "Links this engine to an account on the registry, which becomes its owner: the\n"
    "engine then shows up there, syncs its accounts with it and installs its stacks.\n"
    "The account's password is asked for, or read from VORN_REGISTRY_PASSWORD or a\n"
    "pipe. An account with two-factor sign-in is asked for its code as well, or give\n"
    "it with --code.";

const char* kSettingsLong =
    "Without flags, shows how long a session may sit idle and how long it may last\n"
    "whatever is done with it. --session-cap changes the second, in hours; 0 is no cap\n"
    "(administrators).";

// "a - b" with blanks and dashes trimmed from both ends.
std::string range(const Record& rec, const char* first, const char* last) {
  // A missing end leaves no stray dash: "a" and "b" give "a - b", "a" alone gives "a", and two
  // empty values give an empty string.
  std::string text = Str(rec, first) + " - " + Str(rec, last);
  size_t from = text.find_first_not_of(" -");
  if (from == std::string::npos) return "";
  // At least one other character was found above, so the search from the end finds one as well.
  return text.substr(from, text.find_last_not_of(" -") - from + 1);
}

// Only "1" counts as on; a missing key or any other value reads as off.
std::string flagOn(const Record& rec, const char* key, const char* on, const char* off) {
  return Str(rec, key) == "1" ? on : off;
}

// JSON output holds the engine's record alone, so the registry's state is asked for only when the
// table is to be shown.
Error showEngine(cli::Command& cmd) {
  const ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(Record eng, engineRecord(ctx, c));
  if (jsonOutput()) return printJSON(eng);
  const registryAnswer reg = registryState(ctx, c);
  Details d;
  d.Row("Name", Str(eng, "enginename"));
  d.Row("ID", Str(eng, "engineid"));
  d.Row("Linked to a registry", registryLinked(reg.state) ? "yes" : "no");
  d.Row("Fetches master images itself", flagOn(eng, "downloadmasters", "yes", "no"));
  d.Row("Fetches every master image", flagOn(eng, "downloadallmasters", "yes", "no"));
  d.Row("Public addresses", range(eng, "externaliprangestart", "externaliprangeend"));
  d.Row("Proxied addresses", range(eng, "proxyiprangestart", "proxyiprangeend"));
  d.Row("Proxy gateway", Str(eng, "proxygw"));
  // The setting is a negative one, so the words are swapped: "1" shows "no", and a missing value
  // shows "yes".
  d.Row("Masquerades outgoing traffic", flagOn(eng, "disablesnat", "no", "yes"));
  d.Row("Holds VMs to disk limits", flagOn(eng, "enforceiolimits", "yes", "no"));
  d.Row("A VM may read", perSecond(Str(eng, "vmreadlimit")));
  d.Row("A VM may write", perSecond(Str(eng, "vmwritelimit")));
  d.Row("Reads a second", Str(eng, "vmiopsreadlimit"));
  d.Row("Writes a second", Str(eng, "vmiopswritelimit"));
  d.Row("Images device", Str(eng, "imagesdevice"));
  d.Row("Backup device", Str(eng, "backupdevice"));
  return d.Flush();
}

// The arguments are handled one after another, each saved by its own request. There is no
// rollback: when the third fails, the first two stay saved and the rest are not tried.
Error setEngine(cli::Command& cmd, const std::vector<std::string>& args) {
  const ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  // Filled at the first known key and kept for the later ones, so the registry's state is asked
  // for at most once per command.
  std::optional<std::set<std::string>> managed;
  for (const std::string& arg : args) {
    // The split is at the first "=", so a value may contain more of them: "a=b=c" is key "a" with
    // value "b=c".
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) return Error::Format("{} is not KEY=VALUE", Quote(arg));
    const std::string key = ToLower(arg.substr(0, eq));
    const std::string value = arg.substr(eq + 1);
    const engineSetting* s = nullptr;
    for (const auto& row : engineSettings()) {
      // The typed key was put in lower case, so a row can match only if its own key is in lower
      // case.
      if (row.key == key) s = &row;
    }
    if (!s) return Error::Format("{} is not one of the engine's settings - see 'vorn engine set --help'", Quote(key));
    if (!managed) {
      managed.emplace();
      const registryAnswer reg = registryState(ctx, c);
      // If the state has no "managed" list, the set stays empty and no key is refused here.
      if (auto it = reg.state.find("managed"); it != reg.state.end() && it->is_array()) {
        for (const auto& name : *it) managed->insert(api::StrValue(name));
      }
    }
    // A setting with no registryName cannot be managed by the registry, so it skips the lookup.
    if (!s->registryName.empty() && managed->count(s->registryName)) {
      return Error::Format("{} is set by the registry for this engine - change it there", key);
    }
    // The name is saved at a path of its own with PATCH; the other settings share the POST below.
    if (key == "name") {
      if (value.empty()) return Error::New("an engine needs a name");
      const api::json body = {{"name", value}};
      VORN_ASSIGN(std::string answer, c.Do(ctx, "PATCH", "/registry/engine", &body));
      out(messageOr(answer, "Engine name saved") + "\n");
      continue;
    }
    std::string sent = value;
    if (key == "vmreadlimit" || key == "vmwritelimit") {
      // The engine keeps these in bytes a second; a number whose bytes do
      // not fit is refused rather than wrapped.
      std::optional<long long> bytes = scaled(value, 1048576);
      if (!bytes) return Error::Format("{} is a number of MB a second", key);
      sent = std::to_string(*bytes);
    }
    // The key is the variable's value, which makes an object with one entry, such as
    // {"vmreadlimit":"104857600"}. The value is sent as text.
    const api::json body = {{key, sent}};
    Result<std::string> answer = c.Post(ctx, "/systems/engineinfo", &body);
    // The key goes in front of the error, so that with several arguments the user can tell which
    // one failed.
    if (!answer.Ok()) return Error::Wrapf(answer.Err(), "{}: ", key);
    out(messageOr(*answer, "Saved " + key) + "\n");
  }
  return {};
}

Error linkStatus(cli::Command& cmd) {
  api::Client c = client();
  VORN_ASSIGN(std::string body, c.Get(cmd.Ctx(), "/registry"));
  if (jsonOutput()) return printRawJSON(body);
  Record rec = ParseOrDiscard(body);
  // An answer that is not an object is shown as an empty record rather than as an error, and the
  // nested engine record gets the same treatment on the next line.
  if (rec.is_discarded() || !rec.is_object()) rec = Record::object();
  Record eng = rec.contains("engine") && rec["engine"].is_object() ? rec["engine"] : Record::object();
  Details d;
  d.Row("Registry", Str(rec, "url"));
  d.Row("Linked", yesNo(Str(rec, "linked")));
  d.Row("The registry knows it", yesNo(Str(rec, "verified")));
  d.Row("Engine", Str(eng, "name"));
  d.Row("Owner", Str(eng, "owner"));
  d.Row("Note", Str(rec, "message"));
  return d.Flush();
}

struct linkOptions {
  std::string account;
  // Empty means not given; link then asks for a code only if the first try shows that one is
  // needed.
  std::string code;
};

// The password is settled first, then the link is tried once, and a second time only when a
// two-factor code turns out to be missing.
Error link(cli::Command& cmd, const linkOptions& o) {
  if (o.account.empty()) return Error::New("which registry account? --account");
  const ContextPtr ctx = cmd.Ctx();
  std::string password = envText("VORN_REGISTRY_PASSWORD");
  if (password.empty()) {
    // This check comes before the prompt, so a failure ends the command before the user has typed
    // a password. With the password in the environment it is skipped.
    VORN_TRY(reachBeforeAsking(ctx));
    VORN_ASSIGN(password, promptSecret("Registry password: "));
  }
  api::Client c = client();
  // The URL sent is the one this client uses for the engine.
  api::json body = {{"username", o.account}, {"password", password}, {"url", current().URL}};
  if (!o.code.empty()) body["code"] = o.code;
  Result<std::string> answer = c.Post(ctx, "/registry/link", &body);
  // A code given with --code is not asked for again: if the link fails with it, that error is
  // final.
  if (!answer.Ok() && o.code.empty()) {
    const auto* httpErr = answer.Err().As<api::HTTPError>();
    if (httpErr && totpRequired(httpErr->Body)) {
      // Without a terminal nobody can answer the prompt, so the user is pointed to the flag.
      if (!stdinIsTTY()) return Error::New("the account has two-factor sign-in - give its code with --code");
      body["code"] = prompt("Two-factor code: ");
      // The second try sends the same body with the code added. Its result replaces the first, so
      // the check below covers both.
      answer = c.Post(ctx, "/registry/link", &body);
    }
  }
  if (!answer.Ok()) return answer.Err();
  out(messageOr(*answer, "Linked") + "\n");
  return {};
}

Error unlink(cli::Command& cmd) {
  VORN_TRY(confirm(
      "Unlink this engine from the registry? It keeps what it has, and stops using the registry's stacks, accounts "
      "and DNS."));
  const ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  Result<std::string> answer = c.Delete(ctx, "/registry/link");
  if (!answer.Ok()) {
    const auto* httpErr = answer.Err().As<api::HTTPError>();
    // Only a 502 leads to the offer to forget the link on the engine's side alone. It needs a
    // second confirmation, since the registry's own listing stays. Any other failure is returned
    // as it is.
    if (httpErr && httpErr->Status == 502) {
      VORN_TRY(confirm(answer.Err().Text() +
                       ". Forget the link on this engine anyway? The registry goes on listing it until it is removed "
                       "there."));
      answer = c.Delete(ctx, "/registry/link?force=true");
    }
  }
  if (!answer.Ok()) return answer.Err();
  out(messageOr(*answer, "Unlinked") + "\n");
  return {};
}

// How a job of the engine's own is doing.
void jobLine(Details& d, const char* label, const Record& health, const char* key) {
  // A missing job, or one that is not an object, reads as empty and ends up as "has not run yet".
  // An error outranks the time of the last run, so a job that ran and failed shows as failing.
  Record job = health.contains(key) && health[key].is_object() ? health[key] : Record::object();
  if (std::string err = Str(job, "last_error"); !err.empty()) return d.Painted(label, sgr::red, "failing: " + err);
  if (std::string ran = when(Str(job, "last_run")); !ran.empty()) return d.Row(label, "last ran " + ran);
  d.Row(label, "has not run yet");
}

Error engineStatus(cli::Command& cmd) {
  api::Client c = client();
  VORN_ASSIGN(std::string body, c.Get(cmd.Ctx(), "/health"));
  if (jsonOutput()) return printRawJSON(body);
  Record health = ParseOrDiscard(body);
  // An unreadable answer is an error here, unlike in linkStatus, as an empty record would make
  // both jobs look as if they had not run yet.
  if (health.is_discarded() || !health.is_object()) return Error::New("the engine's health answer does not read");
  Details d;
  d.Row("Engine", current().URL);
  d.Status("Status", Str(health, "status"));
  jobLine(d, "Housekeeping", health, "heartbeat");
  jobLine(d, "Monitoring", health, "monitoring");
  return d.Flush();
}

Error sessionSettings(cli::Command& cmd, long long capHours) {
  const ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  // The test is whether the flag was given, not its value, because 0 is a valid setting that means
  // no cap.
  if (cmd.Changed("session-cap")) {
    // Hours become seconds, so 12 is sent as 43200.
    std::optional<long long> seconds = scaled(std::to_string(capHours), 3600);
    if (!seconds) return Error::New("--session-cap is a number of hours, 0 for none");
    const api::json body = {{"session_cap", *seconds}};
    VORN_TRY(c.Post(ctx, "/engine/settings", &body).Err());
  }
  // The settings are read back after a change, so what is shown is what the engine now holds.
  VORN_ASSIGN(std::string body, c.Get(ctx, "/engine/settings"));
  if (jsonOutput()) return printRawJSON(body);
  // The answer is one object, while api::Records reads a list, so brackets are put around it.
  VORN_ASSIGN(Records recs, api::Records("[" + body + "]"));
  if (recs.empty()) return Error::New("the engine did not say");
  const Record& rec = recs.front();
  const std::string cap = Str(rec, "session_cap");
  Details d;
  d.Row("A session may sit idle for", span(Str(rec, "idle_timeout")));
  d.Row("A session lasts at most", cap.empty() || cap == "0" ? "no cap" : span(cap));
  return d.Flush();
}

Error engineSetup(cli::Command& cmd) {
  api::Client c = client();
  VORN_ASSIGN(std::string answer, c.Post(cmd.Ctx(), "/engine/setup"));
  // An engine's message is printed as plain text; an answer without one is printed whole, so that
  // nothing it says is lost.
  if (std::string m = message(answer); !m.empty()) {
    out(m + "\n");
    return {};
  }
  return printRawJSON(answer);
}

}  // namespace

void addEngineAdminCommands(cli::Command& root) {
  cli::Command& g = engineGroup(root);

  cli::Command* status = g.Add("status", "Say whether the engine is up and its own work is running");
  status->Aliases = {"health"};
  status->Args = cli::NoArgs();
  status->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return engineStatus(cmd); };

  // The flag writes to this number through a plain pointer, and the Run function's captured copy
  // keeps it alive after this function returns.
  auto capHours = std::make_shared<long long>(0);
  cli::Command* settings = g.Add("settings", "Show or change how long a session lasts");
  settings->Long = kSettingsLong;
  settings->Args = cli::NoArgs();
  settings->Int(capHours.get(), "session-cap", "", 0, "the longest a session may last, in hours (0 for no cap)");
  settings->Run = [capHours](cli::Command& cmd, const std::vector<std::string>&) {
    return sessionSettings(cmd, *capHours);
  };

  cli::Command* setup =
      g.Add("setup", "Run the engine's own setup again: firewall rules, storage mounts, limits (administrators)");
  setup->Args = cli::NoArgs();
  setup->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return engineSetup(cmd); };

  cli::Command* show = g.Add("show", "Show the engine's own settings (administrators)");
  show->Aliases = {"get"};
  show->Args = cli::NoArgs();
  show->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return showEngine(cmd); };

  cli::Command* set = g.Add("set KEY=VALUE...", "Change the engine's own settings (administrators)");
  std::vector<std::string> lines;
  // The help is built from the same table setEngine checks against, so a new row is accepted and
  // described at once. Keys are padded to 21 columns to line up the descriptions.
  for (const auto& s : engineSettings()) lines.push_back(fmt::format("  {:<21} {}", s.key, s.help));
  set->Long = "Changes one or more of the engine's settings.\n\nWhat can be set:\n" + Join(lines, "\n");
  set->Args = cli::MinimumArgs(1);
  set->Run = [](cli::Command& cmd, const std::vector<std::string>& args) { return setEngine(cmd, args); };

  cli::Command* status2 = g.Add("link-status", "Say whether the engine is linked to the registry");
  status2->Args = cli::NoArgs();
  status2->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return linkStatus(cmd); };

  // Shared with the Run function for the same reason as capHours above.
  auto opts = std::make_shared<linkOptions>();
  cli::Command* linkCmd = g.Add("link", "Link the engine to the registry (administrators)");
  linkCmd->Long = kLinkLong;
  linkCmd->Args = cli::NoArgs();
  linkCmd->String(&opts->account, "account", "", "", "the registry account that will own the engine");
  linkCmd->String(&opts->code, "code", "", "", "the account's two-factor code, if it has two-factor sign-in");
  linkCmd->Run = [opts](cli::Command& cmd, const std::vector<std::string>&) { return link(cmd, *opts); };

  cli::Command* unlinkCmd = g.Add("unlink", "Take the engine off the registry (administrators)");
  unlinkCmd->Args = cli::NoArgs();
  unlinkCmd->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return unlink(cmd); };
}

}  // namespace vorn::cmd
