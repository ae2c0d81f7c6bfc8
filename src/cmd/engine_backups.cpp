// `engine backups`: the engine's own backups, kept at the registry.
#include "api/query.hpp"
#include "cmd/admin.hpp"
#include "cmd/commands.hpp"
#include "cmd/engine.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/naming.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/details.hpp"
#include "ui/json_out.hpp"
#include "ui/prompt.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/table.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

using api::Str;

namespace {

const char* kBackupsLong =
    "A linked engine backs its own state up once a day - its database, its\n"
    "configuration and the sign-in secret, not the VMs' disks - encrypted on the\n"
    "engine and kept at the registry. Lists them, or with --engine those of another\n"
    "of your engines, the one this replaces.";

const char* kKeyLong =
    "The engine encrypts its backups with a key of its own. By default the key is\n"
    "locked with a passphrase you choose, which is kept nowhere: every restore asks\n"
    "for it, and without it no backup can be restored. With --no-passphrase the\n"
    "registry keeps the key itself - nothing to forget, but whoever runs the registry\n"
    "could open the backups. Run again to change the choice or the passphrase; the\n"
    "key stays the same, so older backups still open. The passphrase is asked for,\n"
    "or read from VORN_BACKUP_PASSPHRASE or a pipe.";

const char* kRestoreLong =
    "Replaces the engine's database and configuration with a backup's: accounts, VMs,\n"
    "images and networks as the engine knew them then, and its sign-in secret, so\n"
    "everyone signs in again. The disks are not touched, and the engine keeps its own\n"
    "identity, database credentials, interfaces and storage settings. What it has now\n"
    "is saved first, in /var/lib/vorn/backups. --check opens the backup and changes\n"
    "nothing. --engine restores one of another of your engines, the one this replaces.\n"
    "A passphrase is asked for when the backups were made with one, or read from\n"
    "VORN_BACKUP_PASSPHRASE.";

const char* kRestoreExamples =
    "  vorn engine backups restore 2026-10-20.tar.gz.enc --check\n"
    "  vorn engine backups restore 2026-10-18.tar.gz.enc --engine 3f2a9c1e-5b7d";

// Asks for the engine's own backups, or for another engine's when an ID is given, which goes into
// the query escaped. Only the first case prints the block about state, key and last backup; with
// an ID the output is the table alone.
Error listBackups(cli::Command& cmd, const std::string& engine) {
  api::Client c = client();
  const std::string path =
      engine.empty() ? "/registry/backups" : "/registry/backups?engine=" + api::QueryEscape(engine);
  VORN_ASSIGN(std::string body, c.Get(cmd.Ctx(), path));
  // JSON output passes the body on unparsed, so the shape check below applies to the table form
  // only.
  if (jsonOutput()) return printRawJSON(body);
  Record rec = ParseOrDiscard(body);
  if (rec.is_discarded() || !rec.is_object()) return Error::New("the engine's answer about its backups does not read");
  if (engine.empty()) {
    // The flags are compared as text, so a field that is missing or holds anything but true counts
    // as off.
    const bool stored = Str(rec, "key_stored") == "true";
    Details d;
    // Without a stored key the row points to the key command, whatever "enabled" says. With one,
    // "enabled" alone decides between "on, once a day" and "off".
    d.Row("Backups", stored ? (Str(rec, "enabled") == "true" ? "on, once a day" : "off")
                            : "off - choose how the key is kept: vorn engine backups key");
    // An engine with no key yet matches neither branch and gets no Key row at all.
    if (Str(rec, "protection") == "registry") {
      d.Row("Key", "kept by the registry, no passphrase");
    } else if (stored) {
      d.Row("Key", "locked with your passphrase");
    }
    // "last" may be absent or null, so an empty object takes its place and the row below still has
    // a record to read from.
    const Record last = rec.contains("last") && rec["last"].is_object() ? rec["last"] : Record::object();
    d.Row("Last made", when(Str(last, "at")));
    // Flushed before the table is built, so the two blocks come out in this order with the blank
    // line between them.
    VORN_TRY(d.Flush());
    out("\n");
  }
  Table t({"NAME", "MADE", "SIZE"});
  // A missing "items", or one that is not an array, leaves the table empty and ends at the same
  // message as an empty list.
  if (auto it = rec.find("items"); it != rec.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_object()) {
        t.Row({dash(Str(item, "name")), dash(when(Str(item, "created"))), dash(humanBytes(Str(item, "size")))});
      }
    }
  }
  if (t.Size() == 0) {
    out("No backups at the registry.\n");
    return {};
  }
  return t.Flush();
}

// Both choices end in the same PUT and differ only in the body: "protection" is "registry" with no
// passphrase, or "passphrase" with one. The question or the prompt comes before the client is
// made, so giving up there sends nothing.
Error setKey(cli::Command& cmd, bool noPassphrase) {
  api::json body;
  if (noPassphrase) {
    VORN_TRY(confirm(
        "Back up without a passphrase? The registry keeps the key, so whoever runs it could open the backups."));
    body = {{"protection", "registry"}};
  } else {
    VORN_ASSIGN(std::string pass, backupPassphrase("Passphrase (at least 12 characters): ", true));
    body = {{"protection", "passphrase"}, {"passphrase", pass}};
  }
  api::Client c = client();
  VORN_ASSIGN(std::string answer, c.Put(cmd.Ctx(), "/registry/backups/key", &body));
  out(messageOr(answer, "Backups are on") + "\n");
  return {};
}

// Serves both `on` and `off`. The body holds "enabled" alone, so the request says nothing about
// the key that setKey arranged.
Error switchBackups(cli::Command& cmd, bool on) {
  api::Client c = client();
  const api::json body = {{"enabled", on}};
  VORN_ASSIGN(std::string answer, c.Do(cmd.Ctx(), "PATCH", "/registry/backups", &body));
  out(message(answer) + "\n");
  return {};
}

Error backUpNow(cli::Command& cmd) {
  api::Client c = client();
  VORN_ASSIGN(std::string answer, c.Post(cmd.Ctx(), "/registry/backups"));
  out(messageOr(answer, "Backed up") + "\n");
  return {};
}

// Asks first because the deletion is final. The name is escaped since it becomes part of the
// request path.
Error deleteBackup(cli::Command& cmd, const std::string& name) {
  VORN_TRY(confirm("Delete the backup " + name + " at the registry? It cannot be got back."));
  api::Client c = client();
  VORN_ASSIGN(std::string answer, c.Delete(cmd.Ctx(), "/registry/backups/" + esc(name)));
  out(messageOr(answer, "Deleted") + "\n");
  return {};
}

// Filled by the flags of `restore`. An empty engine means this engine's own backups, and the field
// is then left out of the request.
struct restoreOptions {
  bool check = false;
  std::string engine;
};

// Posts the restore, and posts it a second time only when the engine answers that a passphrase is
// missing. That way the prompt appears just for backups that need one, without asking beforehand
// how the key is kept.
Error restore(cli::Command& cmd, const std::string& name, const restoreOptions& o) {
  // With --check nothing is replaced, so there is nothing to confirm.
  if (!o.check) {
    VORN_TRY(confirm("Restore " + name + "? The engine's database and configuration are replaced by it."));
  }
  // "check" is sent both ways, true or false: the same address serves the trial and the real
  // restore, and this field tells them apart.
  api::json body = {{"check", o.check}};
  if (!o.engine.empty()) body["engine"] = o.engine;
  // A passphrase from the environment goes along with the first request. A script that sets it is
  // therefore never stopped by the prompt below.
  if (std::string pass = envText("VORN_BACKUP_PASSPHRASE"); !pass.empty()) body["passphrase"] = pass;
  const ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  const std::string path = "/registry/backups/" + esc(name) + "/restore";
  Result<std::string> answer = c.Post(ctx, path, &body);
  // The missing passphrase is recognised by the words "needs it" in the engine's error, so this
  // depends on that wording: if it changes, the error is returned and no prompt appears. The test
  // on the body keeps a run that already sent a passphrase from being asked for another.
  if (!answer.Ok() && !body.contains("passphrase") && answer.Err().Text().find("needs it") != std::string::npos) {
    VORN_ASSIGN(std::string pass, backupPassphrase("Passphrase: ", false));
    body["passphrase"] = pass;
    // The same body goes out again with the passphrase added, so "check" and "engine" stay as they
    // were. There is no third try: if this one fails too, its error is the command's.
    answer = c.Post(ctx, path, &body);
  }
  if (!answer.Ok()) return answer.Err();
  if (jsonOutput()) return printRawJSON(*answer);
  out(message(*answer) + "\n");
  Record rec = ParseOrDiscard(*answer);
  // The message is already printed by now, so an answer that cannot be read only loses the details
  // below and does not turn a finished restore into an error.
  if (rec.is_discarded() || !rec.is_object()) rec = Record::object();
  if (auto it = rec.find("manifest"); it != rec.end() && it->is_object()) {
    Details d;
    d.Row("Made", Str(*it, "created"));
    // Trim drops the joining space when one half is empty: a name "alpha" with no ID gives
    // "alpha", not "alpha ".
    d.Row("On engine", Trim(Str(*it, "name") + " " + Str(*it, "engineid")));
    d.Row("Version", Str(*it, "version"));
    VORN_TRY(d.Flush());
  }
  // The advice to sign in again hangs on this array being in the answer, not on the --check
  // option.
  if (auto it = rec.find("restored"); it != rec.end() && it->is_array()) {
    // Entries may be any JSON value, hence StrValue. Visible keeps control characters in them from
    // acting on the terminal.
    for (const auto& what : *it) out("  " + Visible(api::StrValue(what)) + "\n");
    out("Sign in again: the engine's sign-in secret came back with it.\n");
  }
  return {};
}

}  // namespace

// Hangs the backup commands under `engine`. The option values live in shared pointers because the
// flags keep raw pointers to them after this function returns; the copy captured by each Run is
// what keeps that storage alive, so a Run that stops capturing it would leave its flag writing to
// freed memory.
void addEngineBackupCommands(cli::Command& root) {
  cli::Command& g = engineGroup(root);
  auto engine = std::make_shared<std::string>();
  cli::Command* b = g.Add("backups", "The engine's own backups, kept at the registry (administrators)");
  b->Long = kBackupsLong;
  b->Args = cli::NoArgs();
  b->String(engine.get(), "engine", "", "", "another of your engines, by its ID");
  b->Run = [engine](cli::Command& cmd, const std::vector<std::string>&) { return listBackups(cmd, *engine); };

  auto noPass = std::make_shared<bool>(false);
  cli::Command* key = b->Add("key", "Choose how the backup key is kept, and turn backups on");
  key->Long = kKeyLong;
  key->Args = cli::NoArgs();
  key->Bool(noPass.get(), "no-passphrase", "", "let the registry keep the key, with no passphrase");
  key->Run = [noPass](cli::Command& cmd, const std::vector<std::string>&) { return setKey(cmd, *noPass); };

  cli::Command* on = b->Add("on", "Back the engine up once a day again");
  on->Args = cli::NoArgs();
  on->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return switchBackups(cmd, true); };

  cli::Command* off = b->Add("off", "Stop the daily backups, keeping the ones made");
  off->Args = cli::NoArgs();
  off->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return switchBackups(cmd, false); };

  cli::Command* now = b->Add("now", "Back the engine up now");
  now->Args = cli::NoArgs();
  now->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return backUpNow(cmd); };

  cli::Command* del = b->Add("delete NAME", "Delete a backup at the registry");
  del->Aliases = {"rm"};
  del->Args = cli::ExactArgs(1);
  del->Run = [](cli::Command& cmd, const std::vector<std::string>& args) { return deleteBackup(cmd, args[0]); };

  // Separate from the --engine value of the listing above: the two flags share a name but not
  // their storage.
  auto ro = std::make_shared<restoreOptions>();
  cli::Command* res = b->Add("restore NAME", "Put a backup back, or with --check only open it");
  res->Long = std::string(kRestoreLong) + "\n\nExamples:\n" + kRestoreExamples;
  res->Args = cli::ExactArgs(1);
  res->Bool(&ro->check, "check", "", "only open the backup, changing nothing");
  res->String(&ro->engine, "engine", "", "", "a backup of another of your engines, by its ID");
  res->Run = [ro](cli::Command& cmd, const std::vector<std::string>& args) { return restore(cmd, args[0], *ro); };
}

}  // namespace vorn::cmd
