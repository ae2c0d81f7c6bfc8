/*
 * Checks how image records become backup findings, and how findings become a one-line summary and
 * a health entry. The records come from image(), whose defaults describe an image that is
 * reported, so a case names just the fields that matter to it. Times are text seconds counted back
 * from the fixed kNow, and the same instant is handed to the code under test, which lets the
 * one-day limits be checked to the second. groupsOf() reduces findings to labels and names for
 * comparison; the order of the groups has a test of its own.
 */
#include "cmd/backups.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vorn::cmd {
namespace {

using nlohmann::json;

constexpr long long kNow = 1700000000;
constexpr long long kDay = 86400;
const auto kNowTime = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

// Gives a record's time as decimal text, `ago` seconds before kNow: secs(3600) is "1699996400".
std::string secs(long long ago) {
  return std::to_string(kNow - ago);
}

// An image in use by a VM, made a month ago and never backed up, changed by `extra`.
api::Record image(const std::string& name, json extra = json::object()) {
  // Left unchanged, this lands in both "none" and "none in 24h": it is 30 days old and its btime
  // is empty. With lvm at "0" the schedule isn't judged, and the path has no ".master." in it, so
  // the other two groups stay out of the way.
  json rec = {{"uuid", "uuid-" + name},
              {"name", name},
              {"domains", "vm-" + name},
              {"type", "qcow2"},
              {"lvm", "0"},
              {"bschedule", "daily"},
              {"created", secs(30 * kDay)},
              {"btime", ""},
              {"path", "/mnt/images/admin/" + name + ".qcow2"},
              {"appid", ""}};
  // A key already present is replaced, a new one is added, so `extra` wins over the defaults.
  for (auto& [k, v] : extra.items()) rec[k] = v;
  return rec;
}

using Groups = std::map<std::string, std::vector<std::string>>;  // label -> names

// `recent` and `missing` don't exclude each other: an image backed up a minute ago but without a
// schedule counts in both.
struct Case {
  std::string what;
  std::vector<api::Record> images;
  bool admin;
  long long counted, recent, missing;
  Groups groups;
};

// The map sorts by label, so this loses the order of the groups but keeps the order of the names
// inside each one.
Groups groupsOf(const backupFindings& f) {
  Groups g;
  for (const auto& grp : f.groups) {
    // The entry is made even when the group has no images, so an empty group would show up as a
    // difference from the expected groups.
    auto& names = g[grp.label];
    for (const auto& img : grp.images) names.push_back(img["name"].get<std::string>());
  }
  return g;
}

TEST(AssessBackups, Cases) {
  // clang-format off
  const std::vector<Case> cases = {
      {"not in use, ISO or without uuid: not counted",
       {image("a", {{"domains", ""}}), image("b", {{"type", "iso"}}), image("c", {{"uuid", ""}}),
        image("d", {{"domains", "--"}})},
       false, 0, 0, 0, {}},
      {"the same image twice is taken once",
       {image("a"), image("a")}, false, 1, 0, 1, {{"none", {"a"}}, {"none in 24h", {"a"}}}},
      {"new and never backed up: no finding", {image("a", {{"created", secs(10 * 3600)}})}, false, 1, 0, 0, {}},
      {"new and backed up: recent",
       {image("a", {{"created", secs(10 * 3600)}, {"btime", secs(3600)}})}, false, 1, 1, 0, {}},
      {"new, but without a schedule",
       {image("a", {{"created", secs(10 * 3600)}, {"lvm", "1"}, {"bschedule", "manually"}})},
       false, 1, 0, 1, {{"no schedule", {"a"}}}},
      {"made exactly a day ago is still new", {image("a", {{"created", secs(kDay)}})}, false, 1, 0, 0, {}},
      {"made a day and a second ago is not",
       {image("a", {{"created", secs(kDay + 1)}})}, false, 1, 0, 1, {{"none", {"a"}}, {"none in 24h", {"a"}}}},
      {"a backup exactly a day old is recent", {image("a", {{"btime", secs(kDay)}})}, false, 1, 1, 0, {}},
      {"a backup a day and a second old is not",
       {image("a", {{"btime", secs(kDay + 1)}})}, false, 1, 0, 1, {{"none in 24h", {"a"}}}},
      {"no schedule on lvm with an empty schedule",
       {image("a", {{"lvm", "1"}, {"bschedule", ""}, {"btime", secs(60)}})},
       false, 1, 1, 1, {{"no schedule", {"a"}}}},
      {"manual schedule without lvm is not reported",
       {image("a", {{"lvm", "0"}, {"bschedule", "manually"}, {"btime", secs(60)}}),
        image("b", {{"lvm", ""}, {"bschedule", "manually"}, {"btime", secs(60)}})},
       false, 2, 2, 0, {}},
      {"master backed up three days ago is not reported",
       {image("m", {{"path", "/mnt/images/admin/m.master.qcow2"}, {"btime", secs(3 * kDay)}})}, false, 1, 0, 0, {}},
      {"master never backed up",
       {image("m", {{"path", "/mnt/images/admin/m.master.qcow2"}})}, false, 1, 0, 1, {{"masters", {"m"}}}},
      {"master of an app is not reported",
       {image("m", {{"path", "/mnt/images/admin/m.master.qcow2"}, {"appid", "blogforge"}})}, false, 1, 0, 0, {}},
      {"common master, not an administrator",
       {image("m", {{"path", "/mnt/images/common/m.master.qcow2"}})}, false, 1, 0, 0, {}},
      {"common master, an administrator",
       {image("m", {{"path", "/mnt/images/common/m.master.qcow2"}})}, true, 1, 0, 1, {{"masters", {"m"}}}},
      {"a backup time that is no number is long ago",
       {image("a", {{"btime", "yesterday"}})}, false, 1, 0, 1, {{"none in 24h", {"a"}}}},
      {"a creation time that is no number is not new",
       {image("a", {{"created", "soon"}})}, false, 1, 0, 1, {{"none", {"a"}}, {"none in 24h", {"a"}}}},
      {"an image in two groups is missing once",
       {image("a", {{"lvm", "1"}, {"bschedule", "manually"}}), image("b", {{"btime", secs(60)}})},
       false, 2, 1, 1, {{"none", {"a"}}, {"none in 24h", {"a"}}, {"no schedule", {"a"}}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Adds the case's description to a failure in any of the checks below.
    SCOPED_TRACE(c.what);
    // The time is an argument rather than read from the clock; otherwise a backup exactly 86400
    // seconds old could pass the limit while the test runs.
    backupFindings f = assessBackups(c.images, c.admin, kNowTime);
    EXPECT_EQ(f.counted, c.counted);
    EXPECT_EQ(f.recent, c.recent);
    EXPECT_EQ(f.missing, c.missing);
    EXPECT_EQ(groupsOf(f), c.groups);
  }
}

TEST(AssessBackups, EachUUIDIsTakenOnceWhateverItsForm) {
  // The usual form is kept as two words, any other text as it is: an image
  // is the same image only when its text is the same.
  struct Case {
    const char* what;
    std::vector<std::string> uuids;
    long long counted;
  };
  std::vector<std::string> many;
  // i % 1000 repeats after each thousand, so i = 5, 1005 and 2005 give the same text: 3000
  // entries, 1000 different ones. The repeats lie far apart, so comparing neighbours would not
  // find them.
  for (int i = 0; i < 3000; ++i) many.push_back(fmt::format("7e000000-0000-4000-8000-{:012x}", i % 1000));
  const Case cases[] = {
      {"the usual form twice", {"7e000000-0000-4000-8000-00000000000a", "7e000000-0000-4000-8000-00000000000a"}, 1},
      {"in capitals it is other text",
       {"7e000000-0000-4000-8000-00000000000a", "7E000000-0000-4000-8000-00000000000A"},
       2},
      {"all zeros",
       {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000",
        "00000000-0000-0000-0000-000000000001"},
       2},
      {"other forms",
       {"disk-1", "disk-1", "7e000000000040008000000000000001", "{7e000000-0000-4000-8000-00000000}"},
       3},
      {"many, each three times", many, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<api::Record> images;
    // The uuid given here replaces the one image() derives from the name. A btime a minute back
    // makes each image recent, which is why `recent` must equal `counted` below: a repeat has to
    // be left out of both.
    for (const auto& u : c.uuids) images.push_back(image(u, {{"uuid", u}, {"btime", secs(60)}}));
    backupFindings f = assessBackups(images, false, kNowTime);
    EXPECT_EQ(f.counted, c.counted);
    EXPECT_EQ(f.recent, c.counted);
  }
}

// The input runs roughly opposite to the expected groups, master first and never last, so the
// groups can't simply follow the order in which images are met.
TEST(AssessBackups, GroupsComeInTheirOrder) {
  std::vector<api::Record> images = {
      image("master", {{"path", "/x/master.master.qcow2"}}),
      image("manual", {{"lvm", "1"}, {"bschedule", "manually"}, {"btime", secs(60)}}),
      image("old", {{"btime", secs(3 * kDay)}}),
      image("never"),
  };
  backupFindings f = assessBackups(images, false, kNowTime);
  std::vector<std::string> labels, titles;
  for (const auto& g : f.groups) {
    labels.push_back(g.label);
    titles.push_back(g.title);
  }
  // "manual" was backed up a minute ago and so appears under "no schedule" alone, while "never"
  // opens the first group and is also in the second.
  EXPECT_EQ(labels, (std::vector<std::string>{"none", "none in 24h", "no schedule", "masters"}));
  EXPECT_EQ(titles, (std::vector<std::string>{"Never backed up", "No backup in the last 24 hours", "No backup schedule",
                                              "Masters never backed up"}));
  // The engine's order is kept inside a group.
  EXPECT_EQ(groupsOf(f)["none in 24h"], (std::vector<std::string>{"old", "never"}));
}

// The counts are sizes of groups, not of distinct images: the 2 never backed up are also without a
// backup in 24 hours, so the second figure is 2 + 3 = 5.
TEST(BackupSummary, CountsPerGroup) {
  std::vector<api::Record> images;
  for (int i = 0; i < 2; ++i) images.push_back(image("never" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) images.push_back(image("old" + std::to_string(i), {{"btime", secs(2 * kDay)}}));
  EXPECT_EQ(summary(assessBackups(images, false, kNowTime)), "Missing backups: 2 (none), 5 (none in 24h)");
  // Without findings the summary is empty text, not a line with zeros.
  EXPECT_EQ(summary(assessBackups({image("ok", {{"btime", secs(60)}})}, false, kNowTime)), "");
}

// With nothing counted the level is "none" rather than "ok": no backups are expected, so there is
// nothing to call healthy.
TEST(BackupHealth, NothingInUse) {
  statusHealth h = backupHealth({image("a", {{"domains", ""}})}, false, kNowTime);
  EXPECT_EQ(h.Name, "Backups");
  EXPECT_EQ(h.Level, "none");
  EXPECT_EQ(h.Word, "n/a");
  EXPECT_EQ(h.Summary, "No image is in use by a VM.");
  EXPECT_TRUE(h.Lists.empty());
  // The JSON keys are lower case, unlike the members, and an empty list is written as [] and not
  // as null. The order of the keys plays no part in the comparison.
  EXPECT_EQ(json(h), json::parse(R"({"name":"Backups","level":"none","word":"n/a",
                                     "summary":"No image is in use by a VM.","lists":[]})"));
}

// The findings hold "never" in two groups, but the health entry names it just in the first list.
// The word counts images, not list entries of the findings: "never" and "old" make 2 missing.
TEST(BackupHealth, NeverBackedUpIsListedOnce) {
  statusHealth h =
      backupHealth({image("never"), image("old", {{"btime", secs(2 * kDay)}}), image("fine", {{"btime", secs(60)}})},
                   false, kNowTime);
  EXPECT_EQ(h.Level, "warn");
  EXPECT_EQ(h.Word, "2 missing");
  EXPECT_EQ(h.Summary, "1 backed up in the last 24 hours, 2 not");
  ASSERT_EQ(h.Lists.size(), 2u);
  EXPECT_EQ(h.Lists[0].Label, "Never backed up");
  EXPECT_EQ(h.Lists[0].Names, (std::vector<std::string>{"never"}));
  EXPECT_EQ(h.Lists[1].Label, "No backup in the last 24 hours");
  EXPECT_EQ(h.Lists[1].Names, (std::vector<std::string>{"old"}));
}

// Once "never" is taken out of the 24-hour list nothing remains there, and the list is dropped
// instead of being shown empty.
TEST(BackupHealth, NeverBackedUpAloneLeavesNoEmptyList) {
  statusHealth h = backupHealth({image("never")}, false, kNowTime);
  ASSERT_EQ(h.Lists.size(), 1u);
  EXPECT_EQ(h.Lists[0].Label, "Never backed up");
  EXPECT_EQ(h.Word, "1 missing");
}

TEST(BackupHealth, Healthy) {
  statusHealth h = backupHealth({image("fine", {{"btime", secs(60)}})}, false, kNowTime);
  EXPECT_EQ(h.Level, "ok");
  EXPECT_EQ(h.Word, "Healthy");
  EXPECT_EQ(h.Summary, "1 backed up in the last 24 hours, 0 not");
}

// The whole text has to be a number once the blanks around it are gone: " 12.5 " is 12.5, but
// "12abc" is 0 and not 12. A real JSON number is taken too, and a key that isn't there reads as 0,
// so callers can't tell an absent value from a zero.
TEST(Figure, ReadsNumbersOrZero) {
  json rec = {{"a", " 12.5 "}, {"b", ""}, {"c", "abc"}, {"d", 42}, {"e", "--"}, {"f", "1e3"}, {"g", "12abc"}};
  EXPECT_DOUBLE_EQ(figure(rec, "a"), 12.5);
  EXPECT_DOUBLE_EQ(figure(rec, "b"), 0);
  EXPECT_DOUBLE_EQ(figure(rec, "c"), 0);
  EXPECT_DOUBLE_EQ(figure(rec, "d"), 42);
  EXPECT_DOUBLE_EQ(figure(rec, "e"), 0);
  EXPECT_DOUBLE_EQ(figure(rec, "f"), 1000);
  EXPECT_DOUBLE_EQ(figure(rec, "g"), 0);
  EXPECT_DOUBLE_EQ(figure(rec, "missing"), 0);
}

}  // namespace
}  // namespace vorn::cmd
