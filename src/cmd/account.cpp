// The `account` group: acting for another account one has been given.
#include <chrono>

#include "cmd/account.hpp"
#include "cmd/commands.hpp"
#include "core/text.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/json_out.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/table.hpp"

namespace vorn::cmd {

using api::Record;
using api::Str;

namespace {

// Fetches the accounts the signed-in user may act for and switches the saved choice between them.
// The table, the switch and the shell completion all draw their rows from accounts(), so they
// agree on which ids exist. The choice is the Account field of the current configuration, where
// empty means acting as oneself. A switch is saved through a changed copy first, and the
// configuration in memory follows only once that has worked.
const char* kAccountLong =
    "An account can be given other accounts to act for (a colleague's, a customer's).\n"
    "While you act for one, what you list and what you make is theirs.\n"
    "--as ACCOUNT does the same for a single command.";

// The accounts the signed-in user may act for, asked as oneself.
Result<Records> accounts(const ContextPtr& ctx) {
  api::Client c = client();
  // The client may carry the account acted for. Left in, the question would go out as that account
  // and not as the signed-in user.
  c.Account.clear();
  VORN_ASSIGN(Records all, c.List(ctx, "/users/listaccounts"));
  Records kept;
  for (auto& rec : all) {
    const std::string id = Str(rec, "id");
    // A row with no id, or with a space or angle bracket in it, is dropped here, so it is neither
    // shown, accepted by useAccount nor completed.
    if (id.empty() || id.find_first_of("<> ") != std::string::npos) continue;
    kept.push_back(std::move(rec));
  }
  return kept;
}

Error listAccounts(cli::Command& cmd) {
  VORN_ASSIGN(Records recs, accounts(cmd.Ctx()));
  if (jsonOutput()) return printJSON(nlohmann::json(recs));
  const config::Config& cur = current();
  // With Username ann and Account empty the star falls on ann; with Account bob it falls on bob.
  const std::string mine = cur.Account.empty() ? cur.Username : cur.Account;
  Table t({"", "ACCOUNT", "NAME", "ROLE"});
  for (const Record& rec : recs) {
    const std::string id = Str(rec, "id");
    t.Row({id == mine ? "*" : "", id, dash(orElse(Str(rec, "fullname"), Str(rec, "name"))),
           role(Str(rec, "privileges"))});
  }
  return t.Flush();
}

Error useAccount(cli::Command& cmd, const std::string& account) {
  VORN_ASSIGN(Records recs, accounts(cmd.Ctx()));
  config::Config& cur = current();
  std::string next;
  // One's own username needs no row in the list and leaves next empty, the same state that
  // resetAccount makes.
  if (account != cur.Username) {
    bool offered = false;
    for (const Record& rec : recs) offered = offered || Str(rec, "id") == account;
    if (!offered) return Error::Format("{} is not an account you may act for - see 'vorn account ls'", account);
    next = account;
  }
  // Saving a copy keeps cur as it was when Save fails, because VORN_TRY returns before cur is
  // touched.
  config::Config changed = cur;
  changed.Account = next;
  VORN_TRY(changed.Save(cmd.Ctx()));
  cur.Account = next;
  if (next.empty()) {
    errOut("Acting as yourself.\n");
  } else {
    errOut(fmt::format("Acting for {}. 'vorn account reset' goes back to yourself.\n", next));
  }
  return {};
}

// Asks the engine for no list, since clearing Account is right whatever the list holds. It saves
// before it changes memory, as useAccount does.
Error resetAccount() {
  config::Config& cur = current();
  config::Config changed = cur;
  changed.Account.clear();
  VORN_TRY(changed.Save());
  cur.Account.clear();
  errOut("Acting as yourself.\n");
  return {};
}

// The accounts one may act for, as completion values: none without a
// session, or when the engine does not answer in time.
cli::Candidates accountCandidates(cli::Command& cmd) {
  if (!current().SessionValid()) return {};
  // The shell waits while this runs, so the request gets three seconds at most, and a failure
  // yields no candidates instead of an error.
  Result<Records> recs = accounts(cmd.Ctx()->WithTimeout(std::chrono::seconds(3)));
  if (!recs.Ok()) return {};
  cli::Candidates out;
  for (const Record& rec : *recs) {
    std::string value = Visible(Str(rec, "id"));
    std::string name = Visible(orElse(Str(rec, "fullname"), Str(rec, "name")));
    // A tab sets the value apart from its description, as in c42, tab, Ann Lee. A name that is
    // empty or equal to the id adds nothing and is left out.
    out.push_back(name.empty() || name == value ? value : value + "\t" + name);
  }
  return out;
}

}  // namespace

void completeAsFlag(cli::Command& root) {
  if (cli::Flag* as = root.LookupFlag("as")) {
    as->complete = [](cli::Command& cmd, const std::string&) { return accountCandidates(cmd); };
  }
}

void addAccountCommands(cli::Command& root) {
  cli::Command* g = root.Add("account", "Act for another account you have been given");
  g->Aliases = {"accounts"};
  g->Long = kAccountLong;

  cli::Command* ls = g->Add("ls", "List the accounts you may act for");
  ls->Aliases = {"list"};
  ls->Args = cli::NoArgs();
  ls->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return listAccounts(cmd); };

  cli::Command* use = g->Add("use ACCOUNT", "Act for an account from now on");
  use->Args = cli::ExactArgs(1);
  use->Run = [](cli::Command& cmd, const std::vector<std::string>& args) { return useAccount(cmd, args[0]); };
  use->ValidArgs = [](cli::Command& cmd, const std::vector<std::string>&, const std::string&) {
    return accountCandidates(cmd);
  };

  cli::Command* reset = g->Add("reset", "Go back to acting as yourself");
  reset->Args = cli::NoArgs();
  reset->Run = [](cli::Command&, const std::vector<std::string>&) { return resetAccount(); };
}

}  // namespace vorn::cmd
