// Making accounts, changing passwords, the guard of `users set`, and the
// signed-in account's own settings.
#include "cmd/admin.hpp"
#include "cmd/commands.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/naming.hpp"
#include "resource/resource.hpp"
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

// Creates accounts, changes passwords and reads or writes the signed-in account's own settings.
// Each action checks what it can locally, asks for a secret or a confirmation if it needs one, and
// only then sends the change to the engine. New passwords come from newPassword() and privilege
// letters go through checkPrivileges(), which are shared with other administration code. The
// registration at the end hangs two commands under the existing users command, puts a guard on its
// row, and adds passwd and settings at the root.
const char* kCreateLong =
    "Makes an account. Unless --password asks for one here, the account has no\n"
    "password until 'vorn users resetpassword' mails its owner a link to choose one.\n"
    "\n"
    "--privileges is letters: a administrator, m account manager, n node access,\n"
    "r read-only, p keeps images when a VM is removed. None of them is an ordinary user.";

const char* kPasswdLong =
    "Asks for the new password twice. Where there is no one to ask, it is read from\n"
    "VORN_NEW_PASSWORD or a pipe.";

const char* kSettingsLong =
    "Your contact details, where your alerts go and where you may sign in from. They\n"
    "are also what your stacks and VMs use for contacts until given their own.";

// The key is both what is typed and the field name sent to the engine. It must be lower case,
// because setSettings lowers the typed key before comparing.
struct ownSetting {
  const char* key;
  const char* help;
};
// Serves as the list of accepted keys and as the source of the help text, so a new row here is
// settable and documented at once. showSettings names its rows itself and needs its own line for
// it.
const ownSetting kOwnSettings[] = {
    {"fullname", "your name"},
    {"email", "your email"},
    {"phone", "your phone"},
    {"opfullname", "your operations contact's name"},
    {"opemail", "your operations contact's email"},
    {"opphone", "your operations contact's phone"},
    {"alertemail", "where your alerts go: one or more addresses, with commas"},
    {"allowfrom", "where you may sign in from: addresses or networks, with commas"},
    {"allowinternalapi", "1 to let your VMs call the engine's API, empty not to"},
};

// Filled by the flags of the create command and read when it runs. Empty text means the flag was
// not given.
struct createOptions {
  std::string name, email, privileges;
  bool password = false;
};

Error createUser(cli::Command& cmd, const std::string& username, const createOptions& o) {
  // Comes before the password prompt, so a wrong letter is refused before anyone types a secret.
  VORN_TRY(checkPrivileges(o.privileges));
  api::json body = {{"username", username}};
  // Only fields that were given go into the body; the others are absent, not sent as empty text.
  if (!o.name.empty()) body["fullname"] = o.name;
  if (!o.email.empty()) body["email"] = o.email;
  if (!o.privileges.empty()) body["privileges"] = o.privileges;
  if (o.password) {
    VORN_ASSIGN(std::string pass, newPassword());
    body["password"] = pass;
  }
  api::Client c = client();
  VORN_ASSIGN(std::string answer, c.Post(cmd.Ctx(), "/users", &body));
  // An answer that is not a JSON object falls through to the plain lines below, even when JSON was
  // asked for.
  if (jsonOutput()) {
    api::json rec = ParseOrDiscard(answer);
    if (!rec.is_discarded() && rec.is_object()) {
      // Keeps a password that the engine might echo out of the printed record.
      rec.erase("password");
      return printJSON(rec);
    }
  }
  out(fmt::format("Created the account {}\n", username));
  if (!o.password) {
    errOut(
        fmt::format("It has no password yet: 'vorn users resetpassword {}' mails a link to choose one.\n", username));
  }
  return {};
}

// With no argument the account is one's own, which is how the root passwd command calls it.
Error changePassword(cli::Command& cmd, const std::vector<std::string>& args) {
  const ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  std::string account;
  if (!args.empty()) {
    account = args[0];
  } else {
    // The id is looked up before the prompt, so a failed lookup ends the command before a password
    // is typed.
    VORN_ASSIGN(Record self, me(ctx, c));
    account = Str(self, "id");
  }
  VORN_ASSIGN(std::string pass, newPassword());
  const api::json body = {{"password", pass}};
  // The name becomes part of the path, so it is escaped first; the message below shows it through
  // Visible instead.
  VORN_TRY(c.Post(ctx, "/users/" + esc(account) + "/changepassword", &body).Err());
  out(fmt::format("Changed the password of {}\n", Visible(account)));
  return {};
}

Error showSettings(cli::Command& cmd) {
  VORN_ASSIGN(Record rec, me(cmd));
  if (jsonOutput()) return printJSON(rec);
  Details d;
  d.Row("Account", Str(rec, "id"));
  d.Row("Name", Str(rec, "fullname"));
  d.Row("Email", Str(rec, "email"));
  d.Row("Phone", Str(rec, "phone"));
  d.Row("Operations contact", Str(rec, "opfullname"));
  d.Row("Operations email", Str(rec, "opemail"));
  d.Row("Operations phone", Str(rec, "opphone"));
  d.Row("Alerts to", Str(rec, "alertemail"));
  d.Row("Sign-in allowed from", Str(rec, "allowfrom"));
  d.Row("VMs may call the API", yesNo(Str(rec, "allowinternalapi")));
  d.Row("Last signed in", when(Str(rec, "lastlogin")));
  d.Row("From", Str(rec, "lastloginfrom"));
  return d.Flush();
}

// Sends one request for each pair, in the order typed, and stops at the first error. Pairs before
// it stay saved: with email=x and then a bare phone, the email is already set when phone is
// refused.
Error setSettings(cli::Command& cmd, const std::vector<std::string>& args) {
  const ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  for (const std::string& arg : args) {
    // Only the first equals sign splits, so a value may hold more of them: allowfrom=a=b gives the
    // key allowfrom and the value a=b.
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) return Error::Format("{} is not KEY=VALUE", Quote(arg));
    const std::string typed = arg.substr(0, eq);
    // The lowered key is compared and sent, while the typed form is kept for messages, so an error
    // shows what the user wrote.
    const std::string key = ToLower(typed);
    bool known = false;
    for (const auto& s : kOwnSettings) known = known || key == s.key;
    if (!known) return Error::Format("{} is not one of your settings - see 'vorn settings set --help'", Quote(typed));
    const std::string value = arg.substr(eq + 1);
    // Two dashes are the mark for clearing a field, so KEY= is sent as that mark and not as empty
    // text.
    const api::json body = {{key, value.empty() ? "--" : value}};
    if (Error err = c.Post(ctx, "/systems/accountinfo", &body).Err()) return Error::Wrapf(err, "{}: ", typed);
  }
  out("Saved\n");
  return {};
}

Error resetContacts(cli::Command& cmd) {
  // Contacts given to single stacks and VMs are overwritten, so nothing is sent until the question
  // has been passed.
  VORN_TRY(confirm("Put your own contacts back on every stack and VM of yours, over any they were given?"));
  api::Client c = client();
  VORN_ASSIGN(std::string answer, c.Post(cmd.Ctx(), "/systems/resettoaccountinfo"));
  out(messageOr(answer, "Done") + "\n");
  return {};
}

}  // namespace

// The users command must already be in the tree, since it is looked up here and gets new
// subcommands.
void addAccountAdminCommands(cli::Command& root) {
  cli::Command& users = findCommand(root, usersRow->use);

  // The flags write through raw pointers into this object. The copy of the shared pointer held by
  // Run keeps it alive after this function returns.
  auto co = std::make_shared<createOptions>();
  cli::Command* create = users.Add("create USERNAME", "Make an account (administrators)");
  create->Long = kCreateLong;
  create->Args = cli::ExactArgs(1);
  create->String(&co->name, "name", "", "", "their name");
  create->String(&co->email, "email", "", "", "their email");
  create->String(&co->privileges, "privileges", "", "", "privilege letters (see above)");
  create->Bool(&co->password, "password", "", "ask for a password to give it now (or VORN_NEW_PASSWORD)");
  create->Run = [co](cli::Command& cmd, const std::vector<std::string>& args) { return createUser(cmd, args[0], *co); };

  // The inner function is passed on uncalled, so the registry is asked only if usersGuard finds a
  // quota among the changes. Holding cmd by reference is fine because it is used only during that
  // call.
  usersRow->guard = [](cli::Command& cmd, const Changes& changes) {
    return usersGuard(changes, [&cmd] {
      api::Client c = client();
      return registryState(cmd.Ctx(), c);
    });
  };
  rebuildSet(root, usersRow);

  cli::Command* passwd =
      users.Add("passwd [USERNAME]", "Change a password - your own, or as an administrator another's");
  passwd->Long = kPasswdLong;
  passwd->Args = cli::MaximumArgs(1);
  passwd->ValidArgs = [](cli::Command& cmd, const std::vector<std::string>& args, const std::string& word) {
    // Only the first argument is a username; after it there is nothing to offer.
    if (!args.empty()) return cli::Candidates{};
    return usersRow->complete(cmd, args, word);
  };
  passwd->Run = [](cli::Command& cmd, const std::vector<std::string>& args) { return changePassword(cmd, args); };

  cli::Command* own = root.Add("passwd", "Change your password");
  own->Long = kPasswdLong;
  own->Args = cli::NoArgs();
  own->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return changePassword(cmd, {}); };

  cli::Command* g = root.Add("settings", "Your own account's settings");
  g->Long = kSettingsLong;

  cli::Command* show = g->Add("show", "Show your settings");
  show->Aliases = {"get"};
  show->Args = cli::NoArgs();
  show->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return showSettings(cmd); };

  cli::Command* set = g->Add("set KEY=VALUE...", "Change your settings");
  std::vector<std::string> lines;
  // Keys are padded to 17 columns so that the help texts line up; the longest, allowinternalapi,
  // has 16 letters.
  for (const auto& s : kOwnSettings) lines.push_back(fmt::format("  {:<17} {}", s.key, s.help));
  set->Long = "Changes one or more of your settings. KEY= with nothing after it clears one.\n\nWhat can be set:\n" +
              Join(lines, "\n");
  set->Args = cli::MinimumArgs(1);
  set->Run = [](cli::Command& cmd, const std::vector<std::string>& args) { return setSettings(cmd, args); };

  cli::Command* reset = g->Add("reset-contacts", "Give every stack and VM of yours your own contacts again");
  reset->Args = cli::NoArgs();
  reset->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return resetContacts(cmd); };
}

}  // namespace vorn::cmd
