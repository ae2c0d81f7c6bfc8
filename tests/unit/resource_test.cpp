// The resource table's rows and the functions over records they use.
#include <gtest/gtest.h>

#include "cli/command.hpp"
#include "fd_redirect.hpp"
#include "resource/resource.hpp"

using namespace vorn;
using namespace vorn::cmd;
using api::json;

namespace {

// Returns the text that the first column headed `head` gives for `rec`. A missing column records a
// test failure before "" comes back, so a check that expects an empty cell cannot pass because of
// a misspelt head.
std::string cell(const resource& r, const std::string& head, const json& rec) {
  for (const auto& c : r.columns) {
    if (c.head == head) return c.val(rec);
  }
  ADD_FAILURE() << "no column " << head;
  return "";
}

}  // namespace

// Each letter becomes a label, joined in the order given, and a letter without a label stands for
// itself, as "x" does in "amx". No letters at all reads as "User". The role is one word chosen by
// rank: "ar" gives "Read-only", so r outranks a, and "np" holds nothing that lifts it above
// "User".
TEST(Privileges, LabelsAndRole) {
  struct Case {
    const char* letters;
    const char* labels;
    const char* role;
  } cases[] = {
      {"amx", "Administrator, Account manager, x", "Admin"},     {"", "User", "User"},
      {"ar", "Administrator, Read-only", "Read-only"},           {"m", "Account manager", "Manager"},
      {"np", "Node access, Keeps images on VM removal", "User"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(privileges(c.letters), c.labels) << c.letters;
    EXPECT_EQ(role(c.letters), c.role) << c.letters;
  }
}

// Any one of children, issystem or appid makes a record a stack, even when children is null. Size
// follows the children where there are any: of the four entries in the mixed list only the two
// objects count, so "junk" and 3 are passed over. Without children an issystem record has size 0,
// while an appid record or a lone one counts itself as 1.
TEST(Stacks, ShapeAndSize) {
  struct Case {
    json rec;
    bool stack;
    size_t size;
    size_t members;
  } cases[] = {
      {{{"children", json::array()}}, true, 0, 0},
      {{{"issystem", "1"}}, true, 0, 0},
      {{{"name", "lone"}}, false, 1, 0},
      {{{"appid", "shop"}}, true, 1, 0},
      {{{"children", json::array({json{{"name", "a"}}, "junk", 3, json{{"name", "b"}}})}}, true, 2, 2},
      {{{"children", nullptr}}, true, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isStack(c.rec), c.stack) << c.rec.dump();
    EXPECT_EQ(stackSize(c.rec), c.size) << c.rec.dump();
    EXPECT_EQ(members(c.rec).size(), c.members) << c.rec.dump();
  }
}

TEST(Rows, OrderAndIdentity) {
  std::vector<std::string> uses;
  // The order is part of the check, so a new or moved row has to be entered here at the same
  // place.
  for (auto* r : rows()) uses.push_back(r->use);
  EXPECT_EQ(uses, (std::vector<std::string>{"vms", "stacks", "images", "networks", "nodes", "users", "monitors"}));
  EXPECT_EQ(nodesRow->idField, "mac");
  EXPECT_EQ(usersRow->nameField, "");
  EXPECT_EQ(monitorsRow->idField, "id");
  // A user is named by its username; a record without a name by its id.
  EXPECT_EQ(usersRow->label(json{{"username", "alice"}, {"fullname", "Alice A"}}), "alice");
  // "--" counts as no name at all, which is why the label falls back to the uuid.
  EXPECT_EQ(vmsRow->label(json{{"uuid", "u-1"}, {"name", "--"}}), "u-1");
  // A stack row depends on four topics, while the images row needs just its own.
  EXPECT_EQ(stacksRow->topics(), (std::vector<std::string>{"systems", "servers", "images", "networks"}));
  EXPECT_EQ(imagesRow->topics(), (std::vector<std::string>{"images"}));
}

TEST(Rows, Cells) {
  // The count decides whether the cell shows anything: with cpucount but no cpucores the second
  // half becomes "-", and without cpucount the whole cell is empty, even though the cores are
  // known.
  EXPECT_EQ(cell(nodesRow, "CPUS", json{{"cpucount", 2}, {"cpucores", 8}}), "2 \u00d7 8");
  EXPECT_EQ(cell(nodesRow, "CPUS", json{{"cpucount", 2}}), "2 \u00d7 -");
  EXPECT_EQ(cell(nodesRow, "CPUS", json{{"cpucores", 8}}), "");
  // The unit is added only to a value that is there, so an empty memory text does not turn into a
  // bare " MB". UPTIME keeps the same rule for its percent sign.
  EXPECT_EQ(cell(vmsRow, "MEMORY", json{{"memory", ""}}), "");
  EXPECT_EQ(cell(vmsRow, "MEMORY", json{{"memory", 2048}}), "2048 MB");
  EXPECT_EQ(cell(monitorsRow, "UPTIME", json{{"uptime", "99.5"}}), "99.5%");
  EXPECT_EQ(cell(monitorsRow, "UPTIME", json::object()), "");
  EXPECT_EQ(cell(usersRow, "ROLE", json{{"privileges", "ar"}}), "Read-only");
  EXPECT_EQ(cell(stacksRow, "VMS", json{{"children", json::array({json{{"name", "a"}}})}}), "1");
  // The stack's VMs row: one line per member object.
  json st{{"children", json::array({json{{"name", "a"}, {"status", "running"}}, json{{"name", "b"}}, "x"})}};
  // Two of the three children are objects, so two lines come out. "b" has no status and shows "-",
  // and the string "x" gives no line.
  for (const auto& c : stacksRow->detail) {
    if (c.head == "VMs") {
      EXPECT_EQ(c.val(st), "a (running)\nb (-)");
    }
  }
}

TEST(Rows, SetHelpListsSettings) {
  // The help text is put together from the row's settings. Keys are padded to the longest one plus
  // two spaces: "internalip" has 10 letters, so every description starts 12 columns after the
  // indent.
  auto set = networksRow->setCommand();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Short, "Change a network's settings");
  EXPECT_EQ(set->Long,
            "Changes one or more settings of a network. An empty value (KEY=) clears a setting\n"
            "that can be empty.\n\nWhat can be set:\n"
            "  name        what it is called\n"
            "  notes       anything worth remembering\n"
            "  ports       which ports are let through, with commas - empty lets none\n"
            "  internalip  its internal address");
  resource bare;
  // With no settings there is nothing to change, and the result is a null pointer that a caller
  // has to check for.
  EXPECT_EQ(bare.setCommand(), nullptr);
}

TEST(Rows, GroupCommands) {
  auto group = stacksRow->command();
  std::vector<std::string> names;
  // Commands() yields the names in the order they were added, and that order is compared too.
  for (const auto& c : group->Commands()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"ls", "get", "start", "shutdown", "poweroff", "suspend", "resume",
                                             "backup", "destroy-all", "set", "rm"}));
  auto* backup = group->Find("backup");
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->LookupFlag("pause"));
  EXPECT_TRUE(backup->LookupFlag("follow"));
  EXPECT_FALSE(group->Find("start")->LookupFlag("pause"));
  // "stop" and "delete" are not among the names listed above, yet Find resolves them, so it
  // matches alternative names as well. "stop" must lead to the very same command object as
  // "shutdown", not to a second one.
  EXPECT_EQ(group->Find("stop"), group->Find("shutdown"));
  EXPECT_TRUE(group->Find("delete"));
  // A row without settings or a removal question has neither command.
  resource r = monitorsRow;
  // The clearing works on `r`, a resource object of its own, so the shared monitors row keeps its
  // settings for the other tests.
  r.settings.clear();
  r.removeAsk.clear();
  auto g = r.command();
  EXPECT_FALSE(g->Find("set"));
  EXPECT_FALSE(g->Find("rm"));
}

TEST(Esc, PathSegment) {
  // Letters, digits and "-_.~" pass unchanged, as do the signs on the next line. A slash, question
  // mark or percent sign has to be encoded, or a name holding one would change the path it is put
  // into.
  EXPECT_EQ(esc("abc-DEF_1.2~"), "abc-DEF_1.2~");
  EXPECT_EQ(esc("$&+:=@"), "$&+:=@");
  EXPECT_EQ(esc("a b/c?d%e;f,g"), "a%20b%2Fc%3Fd%25e%3Bf%2Cg");
  // Encoding goes byte by byte: the two UTF-8 bytes of one accented letter become two escapes with
  // upper-case digits.
  EXPECT_EQ(esc("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(fill("Starting %s", "web"), "Starting web");
  EXPECT_EQ(fill("no placeholder", "web"), "no placeholder");
}

// The callback's result decides the output. An empty text prints "name: OK", any other text is
// printed as it is, and an error goes to standard error behind the record's name without stopping
// the run. The returned error only counts: one failure in three gives "1 of 3 failed".
TEST(Each, ReportsPerRecordAndCounts) {
  Records recs = {json{{"uuid", "1"}, {"name", "a"}}, json{{"uuid", "2"}, {"name", "b"}},
                  json{{"uuid", "3"}, {"name", "c"}}};
  int calls = 0;
  Error err;
  {
    vorn::testing::Capture out(1), errs(2);
    err = vmsRow->each(Context::Background(), recs, [&](const Record& r) -> Result<std::string> {
      ++calls;
      std::string n = api::Str(r, "name");
      if (n == "b") return Error::New("boom");
      if (n == "c") return std::string("Starting c");
      return std::string("");
    });
    EXPECT_EQ(out.Take(), "a: OK\nStarting c\n");
    EXPECT_EQ(errs.Take(), "b: boom\n");
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(err.Text(), "1 of 3 failed");
  {
    // One record: the line is not prefixed by the name.
    vorn::testing::Capture out(1);
    EXPECT_FALSE(vmsRow->each(Context::Background(), {recs[0]},
                              [](const Record&) -> Result<std::string> { return std::string("done"); }));
    EXPECT_EQ(out.Take(), "done\n");
  }
  // Not signed in stops at once.
  calls = 0;
  // The count of 1 shows that the second and third records are never tried. The error itself comes
  // back rather than a count of failures, so a caller can still recognise it with Is.
  err = vmsRow->each(Context::Background(), recs, [&](const Record&) -> Result<std::string> {
    ++calls;
    return api::ErrNotSignedIn;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(err.Is(api::ErrNotSignedIn));
  calls = 0;
  err = vmsRow->each(Context::Background(), recs, [&](const Record&) -> Result<std::string> {
    ++calls;
    // The cancellation is wrapped in another message here, so it has to be recognised through the
    // wrapping and not by its text.
    return Error::Wrap("cannot reach x: " + ErrCancelled.Text(), ErrCancelled);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(err.Is(ErrCancelled));
}

TEST(Rows, SetIsRebuiltFromTheCompletedRow) {
  cli::Command root("vorn", "");
  resource r = networksRow;
  r.settings.clear();
  root.AddCommand(r.command());
  ASSERT_FALSE(root.Find("networks")->Find("set"));
  // Changing `r` does not touch the command tree built from it earlier; "set" appears only when
  // rebuildSet runs.
  r.settings.push_back({"colour", "its colour", ""});
  rebuildSet(root, r);
  cli::Command* set = root.Find("networks")->Find("set");
  ASSERT_TRUE(set);
  EXPECT_NE(set->Long.find("  colour  its colour"), std::string::npos);
  rebuildSet(root, r);  // again: still one
  int sets = 0;
  // Each match adds 1. Find would return one command and hide a duplicate, so the commands are
  // counted instead.
  for (const auto& c : root.Find("networks")->Commands()) sets += c->Name() == "set";
  EXPECT_EQ(sets, 1);
}
