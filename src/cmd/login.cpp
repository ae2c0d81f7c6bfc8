// Signing in and out, and who one is signed in as.
#include <cstdlib>
#include <ctime>
#include <memory>

#include "cmd/backups.hpp"
#include "cmd/commands.hpp"
#include "cmd/trust.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/details.hpp"
#include "ui/json_out.hpp"
#include "ui/prompt.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

using api::Record;
using api::Str;

namespace {

const char* kLoginLong =
    "Signs in to an engine and keeps the session in the current context\n"
    "(--context picks another one; 'vorn about' says where contexts are stored).\n"
    "\n"
    "The first time, --url says which engine, unless the installer has already\n"
    "recorded one; after that the context remembers it. The password is asked for,\n"
    "or read from VORN_PASSWORD or a pipe. An account with two-factor sign-in is\n"
    "asked for its code as well (VORN_TOTP where there is no one to ask).\n"
    "\n"
    "The session lasts as long as one in a browser, and is renewed as you work.\n"
    "\n"
    "The engine is reached before anything is asked. An engine with a certificate\n"
    "of its own making is shown at a terminal, with its SHA-256 fingerprint, and\n"
    "trusted for this context if you say so; elsewhere --accept-certificate with\n"
    "that fingerprint trusts it. -y never does.\n"
    "\n"
    "Examples:\n"
    "  vorn login --url https://vorn.example.org\n"
    "  vorn login -u alice\n"
    "  VORN_USER=ci VORN_PASSWORD=\"$SECRET\" vorn login --context lab";

struct loginOptions {
  std::string user;
  std::string acceptCertificate;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string contextName(const config::Config& c) {
  return c.Name().empty() ? "default" : c.Name();
}

// The user name to sign in as: the flag, VORN_USER, the saved one without a
// terminal, or the answer to a question.
std::string userName(const std::string& flag, const config::Config& c) {
  if (!flag.empty()) return flag;
  if (std::string u = env("VORN_USER"); !u.empty()) return u;
  if (!stdinIsTTY() && !c.Username.empty()) return c.Username;
  if (c.Username.empty()) return prompt("Username: ");
  std::string answer = prompt(fmt::format("Username [{}]: ", c.Username));
  return answer.empty() ? c.Username : answer;
}

Error login(cli::Command& cmd, const loginOptions& o) {
  config::Config& cur = current();
  if (cur.URL.empty()) return Error::New("which engine? - vorn login --url https://your-engine");
  const ContextPtr ctx = cmd.Ctx();

  // The engine first: a certificate problem is told before anything is asked.
  // A pin belongs to the address it was made for; an address given for this
  // sign-in (which it keeps if it succeeds) is another engine.
  const std::string name = savedName(cur);
  const bool ownAddress = cur.URL == cur.origURL;
  VORN_ASSIGN(TrustOutcome trust, trustEngine(ctx, {name, cur.URL, cur.Certificate, ownAddress, o.acceptCertificate}));
  VORN_TRY(trust.unreached);
  std::string certificate = cur.Certificate;
  if (!trust.pem.empty()) {
    certificate = trust.pem;
    api::TrustCertificate(certificate, name);
    // Kept at once when the context is at this address already, so that a
    // mistyped password does not undo the answer; else with the session.
    if (ownAddress) {
      VORN_ASSIGN(bool saved, savePin(ctx, name, cur.URL, cur.Certificate, certificate));
      if (saved) cur.Certificate = certificate;
    }
  } else if (!ownAddress && !trust.byPin) {
    certificate.clear();
  }

  const std::string user = userName(o.user, cur);
  if (user.empty()) return Error::New("a username is needed");

  std::string password = env("VORN_PASSWORD");
  if (password.empty()) {
    VORN_ASSIGN(password, promptSecret("Password: "));
  }

  api::Client fresh = api::Client::New(cur.URL, "");
  Result<api::TokenAnswer> answer = fresh.Login(ctx, user, password, env("VORN_TOTP"));
  if (!answer.Ok() && answer.Err().Is(api::ErrTwoFactor)) {
    if (!stdinIsTTY()) return Error::New("this account wants a two-factor code - set VORN_TOTP");
    const std::string code = prompt("Two-factor code: ");
    answer = fresh.Login(ctx, user, password, code);
    if (!answer.Ok() && answer.Err().Is(api::ErrTwoFactor)) return Error::New("that code was not accepted");
  }
  if (!answer.Ok()) return answer.Err();

  // Nothing is kept until the file has taken it, so a failed save leaves
  // the running program as it was.
  config::Config next = cur;
  next.Token = answer->AccessToken;
  next.Username = answer->Username.empty() ? user : answer->Username;
  next.Account.clear();
  next.Certificate = certificate;
  if (answer->ExpiresIn > 0) {
    sessionLength() = answer->ExpiresIn;
    next.TokenExpires = static_cast<long long>(std::time(nullptr)) + answer->ExpiresIn;
  } else {
    // The new token's end is not known; an expiry left by an earlier session
    // must not make it look run out.
    next.TokenExpires = 0;
  }
  if (next.name.empty()) next.name = "default";
  next.PersistURL();
  if (Error err = next.Save(ctx)) return Error::Wrapf(err, "saving the session: ");
  next.origURL = next.URL;
  cur = next;

  // The name is the one the engine answered with.
  errOut(fmt::format("Signed in to {} as {} (context {}).\n", cur.URL, Visible(cur.Username), contextName(cur)));
  api::Client c = client();
  sayNotices(ctx, c);
  return {};
}

Error logout(cli::Command& cmd) {
  config::Config& cur = current();
  cur.Token.clear();
  cur.TokenExpires = 0;
  cur.Account.clear();
  VORN_TRY(cur.Save(cmd.Ctx()));
  errOut(fmt::format("Signed out of {} (context {}).\n", dash(cur.URL), contextName(cur)));
  return {};
}

// The engine's record of the session in use.
Result<Record> sessionInfo(cli::Command& cmd) {
  api::Client c = client();
  VORN_ASSIGN(std::string body, c.Get(cmd.Ctx(), "/auth/session"));
  Result<Record> rec = ParseJSON(body, "the engine's answer");
  if (!rec.Ok() || !rec->is_object()) return Error::New("the engine's session answer is not a record");
  return rec.Take();
}

Error whoami(cli::Command& cmd) {
  VORN_ASSIGN(Record rec, me(cmd));
  if (jsonOutput()) return printJSON(rec);

  const config::Config& cur = current();
  const std::string user = Str(rec, "tktuser");
  const std::string id = Str(rec, "id");
  const std::string letters = Str(rec, "privileges");
  Details d;
  d.Row("Engine", cur.URL);
  d.Row("Context", cur.Name());
  d.Row("Signed in as", user);
  if (id != user) d.Row("Acting for", id);
  d.Row("Name", Str(rec, "fullname"));
  d.Row("Role", role(letters));
  d.Row("Privileges", privileges(letters));

  Result<Record> session = sessionInfo(cmd);
  const std::string started = session.Ok() ? Str(*session, "started") : "";
  if (!started.empty()) {
    const long long since = static_cast<long long>(figure(*session, "started"));
    const long long ago = static_cast<long long>(std::time(nullptr)) - since;
    d.Row("Signed in", fmt::format("{}, {} ago", when(started), span(std::to_string(ago))));
    if (const std::string ends = Str(*session, "ends"); !ends.empty() && !when(ends).empty()) {
      d.Row("Session until", when(ends) + " unless it is used");
    }
  } else if (cur.TokenExpires > 0) {
    d.Row("Session until", when(std::to_string(cur.TokenExpires)));
  }
  return d.Flush();
}

}  // namespace

void addLoginCommands(cli::Command& root) {
  auto o = std::make_shared<loginOptions>();
  cli::Command* in = root.Add("login", "Sign in to an engine and keep the session");
  in->Long = kLoginLong;
  in->Args = cli::NoArgs();
  in->String(&o->user, "user", "u", "", "username (asked for if left out; VORN_USER)");
  in->String(&o->acceptCertificate, "accept-certificate", "", "", kAcceptCertificateHelp);
  in->Run = [o](cli::Command& cmd, const std::vector<std::string>&) { return login(cmd, *o); };

  cli::Command* outCmd = root.Add("logout", "Forget the saved session");
  outCmd->Args = cli::NoArgs();
  outCmd->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return logout(cmd); };

  cli::Command* who = root.Add("whoami", "Show who you are signed in as, and where");
  who->Args = cli::NoArgs();
  who->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return whoami(cmd); };
}

}  // namespace vorn::cmd
