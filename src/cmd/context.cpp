// The `context` group: the engines this CLI knows and which one is current.
// The commands work on the contexts file; `add` and `trust` also reach the
// engine, to see the certificate it presents.
#include "cmd/context.hpp"

#include <algorithm>
#include <memory>

#include "api/certificate.hpp"
#include "cmd/commands.hpp"
#include "cmd/trust.hpp"
#include "core/text.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/json_out.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/table.hpp"

namespace vorn::cmd {

using config::Config;
using config::File;

namespace {

const char* kContextLong =
    "A context is an engine's address together with the session signed in to it.\n"
    "Keep one per engine and switch between them without signing in again;\n"
    "--context NAME (or VORN_CONTEXT) uses another one for a single command.";

const char* kAddLong =
    "Adds a context for another engine and makes it the current one.\n"
    "Sign in to it with 'vorn login'.\n"
    "\n"
    "The engine is reached to see its certificate. One this machine does not trust\n"
    "(an engine's own, self-made one) is shown at a terminal and pinned in the new\n"
    "context if you say so; elsewhere --accept-certificate with its SHA-256\n"
    "fingerprint pins it. An engine that cannot be reached is added all the same.\n"
    "\n"
    "Examples:\n"
    "  vorn context add lab https://vorn.lab.example:8000\n"
    "  vorn context add office https://10.0.0.5 --accept-certificate SHA256:<fingerprint>\n"
    "  vorn login";

const char* kTrustLong =
    "Shows the certificate the engine of a context (the current one unless NAME is\n"
    "given) presents, beside the one pinned for it, and asks before it pins the new\n"
    "one; --accept-certificate with its SHA-256 fingerprint pins it without asking.\n"
    "Use it when an engine has made itself a new certificate. --remove unpins, so\n"
    "that the engine's certificate is checked the ordinary way again.";

// Filled by the flag parser through a pointer and read when the command runs, so it must live as
// long as the command does.
struct addOptions {
  std::string acceptCertificate;
};

struct trustOptions {
  std::string acceptCertificate;
  bool remove = false;
};

// Returned by a change that decides to leave the file alone.
const Error kUnchanged = Error::New("unchanged");

// Writes rows whose keys keep their order, in the layout of printJSON.
Error printOrdered(const nlohmann::ordered_json& value) {
  std::string text = value.dump(2);
  std::string escaped;
  escaped.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '<': escaped += "\\u003c"; break;
      case '>': escaped += "\\u003e"; break;
      case '&': escaped += "\\u0026"; break;
      default: escaped.push_back(ch);
    }
  }
  escaped.push_back('\n');
  out(escaped);
  return {};
}

cli::Candidates completeNames(cli::Command&, const std::vector<std::string>& args, const std::string& toComplete) {
  // Only the first argument is a context name; nothing is offered after it.
  if (!args.empty()) return {};
  return contextNames(toComplete);
}

// Works from the contexts file alone, so the session and certificate columns tell what is saved,
// not what an engine would answer now.
Error listContexts(cli::Command&, const std::vector<std::string>&) {
  File f = config::LoadFile();
  if (jsonOutput()) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& [name, c] : f.Contexts) rows.push_back(contextRow(c, name == f.CurrentContext));
    return printOrdered(rows);
  }
  Table t({"", "NAME", "ENGINE", "USER", "ACTING FOR", "SESSION", "CERTIFICATE"});
  for (const auto& [name, c] : f.Contexts) {
    t.Row({name == f.CurrentContext ? "*" : "", name, dash(c.URL), dash(c.Username), dash(c.Account), sessionWord(c),
           pinWord(c)});
  }
  return t.Flush();
}

Error useContext(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  // Filled inside the update, so the message shows the address from the same reading of the file
  // in which the name was found.
  std::string url;
  VORN_TRY(config::Update(
      [&](File& f) -> Error {
        auto it = f.Contexts.find(name);
        if (it == f.Contexts.end()) return Error::Format("no context named {} - see 'vorn context ls'", Quote(name));
        f.CurrentContext = name;
        url = it->second.URL;
        return {};
      },
      cmd.Ctx()));
  errOut(fmt::format("Now using {} ({}).\n", name, dash(url)));
  return {};
}

// Runs in three steps: refuse what can be refused locally, settle the certificate with the engine,
// then write the file. Nothing is saved if the middle step returns an error, while an engine that
// could not be reached is reported in the outcome and does not stop the command.
Error addContext(cli::Command& cmd, const std::vector<std::string>& args, const addOptions& o) {
  const std::string& name = args[0];
  VORN_TRY(CheckAddress(args[1]));
  const ContextPtr ctx = cmd.Ctx();
  // What can be refused without the engine is refused before it is reached.
  if (config::LoadFile().Contexts.count(name)) return Error::Format("there is already a context named {}", Quote(name));
  std::string url = config::NormalizeURL(args[1]);
  if (url.empty()) return Error::New("an engine address is needed");

  // Done before the update and not within it, since reaching the engine and asking at the terminal
  // can take long.
  VORN_ASSIGN(TrustOutcome trust, trustEngine(ctx, {name, url, "", true, o.acceptCertificate}));

  VORN_TRY(config::Update(
      [&](File& f) -> Error {
        // Asked again because another vorn may have added the same name while the certificate was
        // being settled; without this its context would be overwritten.
        if (f.Contexts.count(name)) return Error::Format("there is already a context named {}", Quote(name));
        url = config::NormalizeURL(args[1]);
        if (url.empty()) return Error::New("an engine address is needed");
        // The empty placeholder of a fresh machine gives way to the first real context.
        if (f.Contexts.size() == 1) {
          auto it = f.Contexts.find("default");
          // All conditions must hold: it is the sole context, is named "default" and has neither
          // address nor token. A "default" that has been given an address is kept.
          if (it != f.Contexts.end() && it->second.URL.empty() && it->second.Token.empty()) f.Contexts.erase(it);
        }
        // Carries the address and the pin but no token or user, which is why the closing message
        // asks for a login.
        Config c;
        c.URL = url;
        c.Certificate = trust.pem;
        c.name = name;
        c.origURL = url;
        f.Contexts[name] = c;
        f.CurrentContext = name;
        return {};
      },
      ctx));
  errOut(fmt::format("Added {} ({}) and made it current. Sign in with 'vorn login'.\n", name, url));
  // By now the context is saved, so the failed contact is only a note and the command still
  // succeeds.
  if (trust.unreached) {
    // A context may be made for an engine that is not up yet.
    errOut(fmt::format("Note: {} - its certificate is checked when you sign in.\n", trust.unreached.Text()));
  }
  return {};
}

Error trustCommand(cli::Command& cmd, const std::vector<std::string>& args, const trustOptions& o) {
  // Without an argument the current context is meant, under the name it is saved by.
  const std::string name = args.empty() ? savedName(current()) : args[0];
  return trustContext(cmd.Ctx(), name, o.acceptCertificate, o.remove);
}

Error removeContext(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  std::string now;
  VORN_TRY(config::Update(
      [&](File& f) -> Error {
        auto it = f.Contexts.find(name);
        if (it == f.Contexts.end()) return Error::Format("no context named {}", Quote(name));
        // Refusing to remove the last context keeps the file from becoming empty, and lets the
        // code below take the front of Names(). The name is looked up first, so an unknown one
        // gets its own message even when a single context is left.
        if (f.Contexts.size() == 1) {
          return Error::New("that is the only context - sign out of it with 'vorn logout' instead");
        }
        f.Contexts.erase(it);
        // Must follow the erase, or the removed name could be chosen again. With lab and office
        // saved and lab current, removing lab makes office current; removing office leaves lab as
        // it is.
        if (f.CurrentContext == name) f.CurrentContext = f.Names().front();
        now = f.CurrentContext;
        return {};
      },
      cmd.Ctx()));
  errOut(fmt::format("Forgot {}. Current context is {}.\n", name, now));
  return {};
}

// Sets an address only where the current context has none, so running it again is harmless: the
// same address, or a different one already in place, leaves the file alone and just prints a
// message.
Error initContext(cli::Command& cmd, const std::vector<std::string>& args) {
  VORN_TRY(CheckAddress(args[0]));
  const std::string url = config::NormalizeURL(args[0]);
  if (url.empty()) return Error::New("an engine address is needed");
  std::string message;
  Error err = config::Update(
      [&](File& f) -> Error {
        // Creates the entry if the current name has none. A new entry has an empty address, so it
        // passes both tests below and is filled in.
        Config& c = f.Contexts[f.CurrentContext];
        if (c.URL == url) {
          message = fmt::format("vorn already talks to {}.\n", url);
          return kUnchanged;
        }
        if (!c.URL.empty()) {
          message =
              fmt::format("vorn already talks to {} (context {}). For this one as well: vorn context add NAME {}\n",
                          c.URL, f.CurrentContext, url);
          return kUnchanged;
        }
        c.URL = url;
        message = fmt::format("vorn will talk to {}.\n", url);
        return {};
      },
      cmd.Ctx());
  // kUnchanged only stops the update from writing; it is not a failure, so the message is printed
  // and the command succeeds. Other errors are returned.
  if (err && !err.Is(kUnchanged)) return err;
  errOut(message);
  return {};
}

}  // namespace

std::string pinWord(const Config& c) {
  if (c.Certificate.empty()) return "-";
  // A pin that is saved but yields no certificate is shown as "unreadable", to tell it from having
  // no pin at all.
  return api::CertificateDER(c.Certificate).empty() ? "unreadable" : "pinned";
}

std::string sessionWord(const Config& c) {
  if (c.SessionValid()) return "signed in";
  // Reached only when the session is not valid, so a token that is still saved means one that has
  // run out.
  if (!c.Token.empty()) return "expired";
  return "signed out";
}

// Keys appear in the order they are set here. The account is left out when empty, whereas username
// is written even then.
nlohmann::ordered_json contextRow(const Config& c, bool current) {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  row["name"] = c.Name();
  row["current"] = current;
  row["url"] = c.URL;
  row["username"] = c.Username;
  if (!c.Account.empty()) row["account"] = c.Account;
  row["signed_in"] = c.SessionValid();
  // An absent pin and an unreadable one both leave this key out; only the table, through
  // pinWord(), tells them apart.
  if (std::string der = api::CertificateDER(c.Certificate); !der.empty()) {
    row["pinned_certificate"] = "SHA256:" + api::Fingerprint(der);
  }
  return row;
}

// An empty prefix gives every saved name. The file is read on each call, so contexts just added
// are offered.
std::vector<std::string> contextNames(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& n : config::LoadFile().Names()) {
    if (StartsWith(n, prefix)) out.push_back(n);
  }
  return out;
}

void completeContextFlag(cli::Command& root) {
  // --context: the saved contexts, read off the file, never asked of an engine.
  if (cli::Flag* context = root.LookupFlag("context")) {
    // The text typed so far is not used: all contexts are returned. A tab parts each name from its
    // address, which serves as the description.
    context->complete = [](cli::Command&, const std::string&) {
      cli::Candidates out;
      const File file = config::LoadFile();
      for (const auto& [name, c] : file.Contexts) {
        out.push_back(c.URL.empty() ? name : name + "\t" + Visible(c.URL));
      }
      return out;
    };
  }
}

void addContextCommands(cli::Command& root) {
  cli::Command* g = root.Add("context", "The engines this CLI knows, and which one is current");
  g->Aliases = {"contexts", "ctx"};
  g->Long = kContextLong;

  cli::Command* ls = g->Add("ls", "List the contexts");
  ls->Aliases = {"list"};
  ls->Args = cli::NoArgs();
  ls->Run = listContexts;

  cli::Command* use = g->Add("use NAME", "Make a context the current one");
  use->Args = cli::ExactArgs(1);
  use->ValidArgs = completeNames;
  use->Run = useContext;

  // Shared ownership keeps the options alive after this function returns: the flag writes through
  // the raw pointer, and the copy held by Run keeps that pointer valid. The trust command below
  // does the same.
  auto ao = std::make_shared<addOptions>();
  cli::Command* add = g->Add("add NAME URL", "Add a context for another engine");
  add->Long = kAddLong;
  add->Args = cli::ExactArgs(2);
  add->String(&ao->acceptCertificate, "accept-certificate", "", "", kAcceptCertificateHelp);
  add->Run = [ao](cli::Command& cmd, const std::vector<std::string>& args) { return addContext(cmd, args, *ao); };

  cli::Command* rm = g->Add("rm NAME", "Forget a context and its session");
  rm->Aliases = {"remove"};
  rm->Args = cli::ExactArgs(1);
  rm->ValidArgs = completeNames;
  rm->Run = removeContext;

  auto to = std::make_shared<trustOptions>();
  cli::Command* trust = g->Add("trust [NAME]", "Trust the certificate a context's engine presents now");
  trust->Long = kTrustLong;
  // The name may be left out, in which case trustCommand() falls back to the current context.
  trust->Args = cli::RangeArgs(0, 1);
  trust->ValidArgs = completeNames;
  trust->String(&to->acceptCertificate, "accept-certificate", "", "", kAcceptCertificateHelp);
  trust->Bool(&to->remove, "remove", "", "unpin the context's certificate instead");
  trust->Run = [to](cli::Command& cmd, const std::vector<std::string>& args) { return trustCommand(cmd, args, *to); };

  cli::Command* init = g->Add("init URL", "Remember the engine vorn was installed from, if it knows none yet");
  // Left out of the help but still runnable by name.
  init->Hidden = true;
  init->Args = cli::ExactArgs(1);
  init->Run = initContext;
}

}  // namespace vorn::cmd
