// The generic commands of every resource group: ls, get, one command per
// verb, set and rm.
#include <algorithm>

#include "core/text.hpp"
#include "resource/follow.hpp"
#include "resource/listing.hpp"
#include "resource/naming.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/details.hpp"
#include "ui/json_out.hpp"
#include "ui/prompt.hpp"
#include "ui/settings.hpp"

namespace vorn::cmd {

using api::Str;

// Works byte by byte, so multi-byte UTF-8 becomes one escape per byte. A slash is escaped too,
// which keeps an id inside its own path segment: "a/b c" gives "a%2Fb%20c".
std::string esc(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: std::isalnum is undefined for negative values, and c >> 4 has to
  // stay within 0 to 15 to index hex.
  for (unsigned char c : text) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ':' || c == '=' || c == '@';
    // isalnum depends on the locale and may accept bytes above ASCII; the range test forces those
    // to be escaped anyway.
    if (keep && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Replaces once and does not scan again, so a "%s" inside `value` stays as it is. A format without
// "%s" comes back unchanged, and an empty one stays empty.
std::string fill(std::string_view format, std::string_view value) {
  std::string out(format);
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

Result<Record> me(const ContextPtr& ctx, api::Client& c) {
  VORN_ASSIGN(Records recs, c.List(ctx, "/users/listids"));
  // front() on an empty vector is undefined, so an empty answer has to become an error first.
  if (recs.empty()) return Error::New("the engine did not say who you are");
  return recs.front();
}

Result<Record> me(cli::Command& cmd) {
  api::Client c = client();
  return me(cmd.Ctx(), c);
}

// One record's failure does not stop the others: it is reported, counted, and summed up in the
// returned error, such as "2 of 5 failed". The step runs once per record, in order.
Error resource::each(const ContextPtr& ctx, const Records& records, const Step& step) const {
  size_t failed = 0;
  for (const auto& rec : records) {
    Result<std::string> line = step(rec);
    std::string name = label(rec);
    if (!line.Ok()) {
      const Error& err = line.Err();
      // These errors concern the whole run, not one record, so the loop ends and returns the error
      // itself instead of a count. The last test also catches whatever error the context ended
      // with; ctx may be null here.
      if (err.Is(api::ErrNotSignedIn) || err.Is(ErrCancelled) || (ctx && ctx->Done() && err.Is(ctx->Err()))) {
        return err;
      }
      errOut(Visible(name + ": " + err.Text()) + "\n");
      ++failed;
      continue;
    }
    std::string text = line->empty() ? "OK" : *line;
    // With several records a line has to say which one it is about. For a record labelled "web",
    // "OK" becomes "web: OK", while "Removing web" already holds the label and stays as it is.
    if (records.size() > 1 && text.find(name) == std::string::npos) text = name + ": " + text;
    // With JSON output, standard output holds JSON alone: the report is a note.
    text = Visible(text);
    if (jsonOutput()) {
      errOut(text + "\n");
    } else {
      out(text + "\n");
    }
  }
  if (failed) return Error::Format("{} of {} failed", failed, records.size());
  return {};
}

namespace {

// Stops a narrator on every way out of a command.
struct narration {
  // Stays null when the command does not follow, so stop is also called with a null pointer.
  std::unique_ptr<narrator> n;
  ~narration() { stop(n.get()); }
};

// JSON output prints the whole record; otherwise only the row's `detail` columns are shown, in
// their table order.
Error runGet(const resource& r, cli::Command& cmd, const std::string& name) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(Records found, r.findAll(ctx, c, {name}));
  const Record& rec = found.front();
  if (jsonOutput()) return printJSON(rec);
  Details d;
  for (const auto& col : r.detail) {
    std::string v = col.val(rec);
    // The column's heading alone picks the status form, so renaming such a heading in the table
    // also changes how its value is shown.
    if (col.head == "Status" || col.head == "State") {
      d.Status(col.head, v);
    } else {
      d.Row(col.head, std::move(v));
    }
  }
  return d.Flush();
}

Error runVerb(const resource& r, const action& a, cli::Command& cmd, const std::vector<std::string>& args, bool pause) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(Records recs, r.findAll(ctx, c, args));
  // Asked after the lookup, so the question names the records really found, and before any request
  // that changes something.
  if (!a.ask.empty()) VORN_TRY(confirm(fill(a.ask, r.names(recs))));
  const bool follow = followOptions().follow;
  // Declared after ctx and c, so it is destroyed before them; it lives until the function returns
  // and therefore spans both the requests and the watch.
  narration nar;
  if (follow) nar.n = narrate(ctx, c, r.topics());
  Records started;
  std::string element = a.suffix.empty() ? a.name : a.suffix;
  Error err = r.each(ctx, recs, [&](const Record& rec) -> Result<std::string> {
    std::string path = r.path + "/" + esc(r.id(rec)) + "/" + element;
    if (pause) path += "?pause=true";
    VORN_ASSIGN(std::string answer, c.Post(ctx, path));
    // Reached only when the request succeeded, so records whose request failed are not watched
    // later.
    started.push_back(rec);
    // With pause the engine's message wins and `done` is the fallback; without it `done` wins and
    // the message is used only when `done` is empty. If both are empty, each() prints "OK".
    if (pause) {
      std::string m = message(answer);
      if (!m.empty()) return m;
      return fill(a.done, r.label(rec));
    }
    if (a.done.empty()) return message(answer);
    return fill(a.done, r.label(rec));
  });
  // A partial failure still follows the records that did start; err is returned once following has
  // ended without an error.
  if (follow && !started.empty()) VORN_TRY(r.watch(cmd, c, started, false));
  return err;
}

// Same order as runVerb: look up, confirm, start narrating, send, then watch. The watch is told
// that this is a removal, so it waits for the records to be gone.
Error runRemove(const resource& r, cli::Command& cmd, const std::vector<std::string>& args) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(Records recs, r.findAll(ctx, c, args));
  VORN_TRY(confirm(fill(r.removeAsk, r.names(recs))));
  const bool follow = followOptions().follow;
  narration nar;
  if (follow) nar.n = narrate(ctx, c, r.topics());
  Records removed;
  Error err = r.each(ctx, recs, [&](const Record& rec) -> Result<std::string> {
    VORN_TRY(c.Delete(ctx, r.path + "/" + esc(r.id(rec))).Err());
    removed.push_back(rec);
    return "Removing " + r.label(rec);
  });
  if (follow && !removed.empty()) VORN_TRY(r.watch(cmd, c, removed, true));
  return err;
}

// Every argument is checked before a client is made, so one bad KEY=VALUE means nothing is
// changed.
Error runSet(const resource& r, cli::Command& cmd, const std::vector<std::string>& args) {
  Changes changes;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Splits at the first "=", so the value may contain more: "note=a=b" gives key "note" and
    // value "a=b".
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return Error::Format("{} is not KEY=VALUE", Quote(arg));
    std::string key = arg.substr(0, eq);
    const setting* s = nullptr;
    for (const auto& st : r.settings) {
      if (EqualFold(st.key, key)) {
        s = &st;
        break;
      }
    }
    if (!s) {
      return Error::Format("{} is not something that can be set on a {} - see 'vorn {} set --help'", Quote(key),
                           r.singular, r.use);
    }
    std::string value = arg.substr(eq + 1);
    // Stored under the table's spelling, not the user's, because keys match without regard to
    // case. When a key is given twice the last value wins.
    changes[s->field.empty() ? s->key : s->field] = value.empty() ? "--" : value;
  }
  // The guard sees the complete set of changes and can refuse before the record is looked up.
  if (r.guard) VORN_TRY(r.guard(cmd, changes));
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(Records recs, r.findAll(ctx, c, {args[0]}));
  const Record& rec = recs.front();
  // A row with its own `change` takes over the saving entirely; the others send all changes in a
  // single PUT to the record's path.
  if (r.change) {
    VORN_TRY(r.change(ctx, c, rec, changes).Err());
  } else {
    api::json body = api::json::object();
    for (const auto& [k, v] : changes) body[k] = v;
    VORN_TRY(c.Put(ctx, r.path + "/" + esc(r.id(rec)), &body).Err());
  }
  out("Saved " + Visible(r.label(rec)) + "\n");
  return {};
}

}  // namespace

// Gives null for a row without settings, which callers must check. The help text is fixed here
// from the present settings, while running and completing read the row's settings at that moment.
std::unique_ptr<cli::Command> resource::setCommand() const {
  if (settings.empty()) return nullptr;
  auto set = std::make_unique<cli::Command>("set NAME KEY=VALUE...", "Change a " + singular + "'s settings");
  size_t width = 0;
  // The longest key sets the width, so the subtraction in the padding below cannot wrap around.
  for (const auto& s : settings) width = std::max(width, s.key.size());
  std::vector<std::string> lines;
  // Keys are plain words: padded by their length.
  for (const auto& s : settings) lines.push_back("  " + s.key + std::string(width - s.key.size(), ' ') + "  " + s.help);
  set->Long = "Changes one or more settings of a " + singular +
              ". An empty value (KEY=) clears a setting\nthat can be empty.\n\nWhat can be set:\n" + Join(lines, "\n");
  // One name and at least one change, which is what lets runSet read args[0] unchecked.
  set->Args = cli::MinimumArgs(2);
  // The closures keep this bare pointer, so the row must outlive the command and stay at the same
  // address.
  const resource* self = this;
  set->Run = [self](cli::Command& cmd, const std::vector<std::string>& args) { return runSet(*self, cmd, args); };
  set->ValidArgs = [self](cli::Command& cmd, const std::vector<std::string>& args, const std::string& toComplete) {
    // The first word is a record's name; every later one is a setting's key.
    if (args.empty()) return self->complete(cmd, args, toComplete);
    cli::Candidates out;
    for (const auto& s : self->settings) out.push_back(s.key + "=");
    cli::CompleteNoSpace();  // the value follows the "=" directly
    return out;
  };
  return set;
}

std::unique_ptr<cli::Command> resource::command() const {
  const resource* self = this;
  auto group = std::make_unique<cli::Command>(use, shortHelp);
  group->Long = longHelp;
  group->Aliases = aliases;

  {
    auto ls = std::make_unique<cli::Command>("ls [FILTER]", "List " + plural);
    ls->Aliases = {"list"};
    ls->Long = "Lists the " + plural +
               " you can see. FILTER narrows it: text that a name, id or status\n"
               "contains, or a pattern with * and ? that one of them matches as a whole.\n"
               "\n"
               "Examples:\n";
    ls->Long += "  vorn " + use + " ls\n";
    if (use == "vms") ls->Long += "  vorn vms ls running\n  vorn vms ls 'web-*' --mine\n";
    ls->Long += "  vorn " + use + " ls -o json";
    ls->Args = cli::MaximumArgs(1);
    // Shared because the flag is written through a bare pointer after this function has returned;
    // the Run closure keeps the value alive.
    auto mine = std::make_shared<bool>(false);
    ls->Bool(mine.get(), "mine", "", "only the ones the account you act as owns");
    ls->Run = [self, mine](cli::Command& cmd, const std::vector<std::string>& args) {
      return runList(*self, cmd, args, *mine);
    };
    group->AddCommand(std::move(ls));
  }
  {
    auto get = std::make_unique<cli::Command>("get NAME", "Show one " + singular + " in full");
    get->Aliases = {"show"};
    get->Args = cli::ExactArgs(1);
    get->Run = [self](cli::Command& cmd, const std::vector<std::string>& args) { return runGet(*self, cmd, args[0]); };
    get->ValidArgs = [self](cli::Command& cmd, const std::vector<std::string>& args, const std::string& word) {
      return self->complete(cmd, args, word);
    };
    group->AddCommand(std::move(get));
  }
  for (const auto& a : actions) {
    // Points into the row's `actions` vector, so adding or removing actions after the group is
    // built would leave the closure with a dangling pointer.
    const action* act = &a;
    auto v = std::make_unique<cli::Command>(a.name + " NAME...", a.shortHelp);
    v->Aliases = a.aliases;
    v->Long = a.longHelp;
    v->Args = cli::MinimumArgs(1);
    // Made anew for each verb, so verbs do not share a flag. For one that does not offer --pause
    // it simply stays false.
    auto pause = std::make_shared<bool>(false);
    if (a.pause) v->Bool(pause.get(), "pause", "", "pause running VMs while it runs, and resume them afterwards");
    addFollowFlags(*v);
    v->Run = [self, act, pause](cli::Command& cmd, const std::vector<std::string>& args) {
      return runVerb(*self, *act, cmd, args, *pause);
    };
    v->ValidArgs = completeFor(a.name);
    group->AddCommand(std::move(v));
  }
  if (auto set = setCommand()) group->AddCommand(std::move(set));
  // The question doubles as the switch: a row with an empty removeAsk gets no `rm` at all.
  if (!removeAsk.empty()) {
    auto rm = std::make_unique<cli::Command>("rm NAME...", "Remove " + plural);
    rm->Aliases = {"remove", "delete"};
    rm->Args = cli::MinimumArgs(1);
    addFollowFlags(*rm);
    rm->Run = [self](cli::Command& cmd, const std::vector<std::string>& args) { return runRemove(*self, cmd, args); };
    rm->ValidArgs = completeFor("rm");
    group->AddCommand(std::move(rm));
  }
  return group;
}

}  // namespace vorn::cmd
