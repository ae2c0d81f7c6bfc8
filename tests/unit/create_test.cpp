// The pure pieces of making things: network kinds, image sizes, catalogue
// tags, the catalogue row and how a build takes an application's settings.
#include <gtest/gtest.h>

#include <set>

#include "cmd/catalog.hpp"
#include "cmd/create.hpp"
#include "cmd/stacks.hpp"

using namespace vorn;
using namespace vorn::cmd;
using api::json;

// Words match whatever their case and with blanks around them ignored, so "IPMapping" and "
// externalip " are taken. Both the everyday word and the type itself lead to the type: "mapped"
// and "ipmapping" give the same answer. A shortened word is not completed: "pub" is refused
// although "public" is known.
TEST(NetworkKind, Words) {
  struct Case {
    const char* word;
    const char* type;  // empty: refused
  } cases[] = {
      {"private", "internalip"},
      {"internalip", "internalip"},
      {"mapped", "ipmapping"},
      {"IPMapping", "ipmapping"},
      {"Public", "externalip"},
      {" externalip ", "externalip"},
      {"remote", "remoteip"},
      {"remoteip", "remoteip"},
      {"gateway", "gateway"},
      {"bridge", ""},
      {"", ""},
      {"pub", ""},
  };
  for (const auto& c : cases) {
    Result<std::string> r = networkKind(c.word);
    if (*c.type) {
      ASSERT_TRUE(r.Ok()) << c.word;
      EXPECT_EQ(*r, c.type) << c.word;
    } else {
      ASSERT_FALSE(r.Ok()) << c.word;
      // The refusal quotes the word as it was given, so the empty row expects a message that
      // starts with a pair of quotes around nothing.
      EXPECT_EQ(r.Err().Text(),
                fmt::format("\"{}\" is not a kind of network - private, mapped, public or remote", c.word));
    }
  }
}

// An accepted size is the number of GB times 2^30. The largest accepted, 8388607, is 2^23 - 1 and
// gives 2^53 - 2^30 bytes; one more would be exactly 2^53 and is refused. The last row is the
// largest long long, which would overflow if it were multiplied before the bound is checked.
TEST(ImageBytes, Bounds) {
  struct Case {
    long long gb;
    long long bytes;  // 0: refused with the error
    const char* error;
  } cases[] = {
      {1, 1LL << 30, ""},
      {20, 20LL << 30, ""},
      {8388607, 8388607LL << 30, ""},
      {0, 0, "the size must be at least 1 GB"},
      {-1, 0, "the size must be at least 1 GB"},
      {8388608, 0, "the size is too large"},
      {9223372036854775807LL, 0, "the size is too large"},
  };
  for (const auto& c : cases) {
    Result<long long> r = imageBytes(c.gb);
    // Zero can mark a refused row because the smallest accepted size is already 2^30 bytes.
    if (c.bytes) {
      ASSERT_TRUE(r.Ok()) << c.gb;
      EXPECT_EQ(*r, c.bytes);
    } else {
      ASSERT_FALSE(r.Ok()) << c.gb;
      EXPECT_EQ(r.Err().Text(), c.error) << c.gb;
    }
  }
}

// Tags keep their order and their case, and entries that are blank or not text are dropped one by
// one rather than spoiling the list. Tags that are a single text or null, an entry without tags
// and an entry that is not an object all give an empty list.
TEST(StackTags, OnlyTextsThatAreNotBlank) {
  struct Case {
    json entry;
    std::vector<std::string> tags;
  } cases[] = {
      {json{{"tags", {"linux", " ", "", "web"}}}, {"linux", "web"}},
      {json{{"tags", {"CMS", 5, nullptr, json::object(), "Linux"}}}, {"CMS", "Linux"}},
      {json{{"tags", "linux"}}, {}},
      {json{{"tags", nullptr}}, {}},
      {json::object(), {}},
      {json::array(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(stackTags(c.entry), c.tags) << c.entry.dump();
}

// A record is found by its id, by its name in any case, or by the beginning of an id when that
// fits just one. "blogc" begins only "blogcount", while "blog" begins both ids and is refused with
// each candidate shown as name and id.
TEST(CatalogRow, NamesApplications) {
  const Records apps = {json{{"appid", "blogforge"}, {"name", "Blogforge"}},
                        json{{"appid", "blogcount"}, {"name", "Counter"}}};
  EXPECT_EQ(api::Str(*catalogRow().find(apps, "blogforge"), "name"), "Blogforge");
  EXPECT_EQ(api::Str(*catalogRow().find(apps, "COUNTER"), "appid"), "blogcount");
  EXPECT_EQ(api::Str(*catalogRow().find(apps, "blogc"), "appid"), "blogcount");
  EXPECT_EQ(catalogRow().find(apps, "blog").Err().Text(),
            "\"blog\" is more than one application: Blogforge (blogforge), Counter (blogcount) - use the id");
  EXPECT_EQ(catalogRow().find(apps, "pagesmith").Err().Text(),
            "no application named \"pagesmith\" - see 'vorn stacks catalog'");
}

TEST(ApplySettings, FlagsGivenWin) {
  const json settings = {{"memory", 1024},   {"vcpu", "2"},       {"instances", 0},       {"bschedule", "daily7"},
                         {"monitors", ""},   {"storagepool", 1},  {"storagepool2", "--"}, {"boot", "cdrom"},
                         {"loader", "uefi"}, {"diskbus", "scsi"}, {"nicmodel1", "e1000"}, {"networktype1", "ipmapping"},
                         {"ports", "80,443"}};
  struct Case {
    // Labels the case in a failure message; typed below holds the flag names the predicate reports
    // as given on the command line.
    const char* name;
    std::set<std::string> typed;
    json s;
    buildOptions want;
  };
  // Starts from the defaults, so the fields not set here must come through unchanged: instances 0,
  // monitors "" and storagepool2 "--" all count as no value. Numbers and texts are taken either
  // way: vcpu "2" becomes 2 and storagepool 1 becomes "1".
  buildOptions fromSettings;
  fromSettings.memory = 1024;
  fromSettings.vcpu = 2;  // instances 0 is no number of instances: 1 stands
  fromSettings.backup = "daily7";
  fromSettings.pool = "1";
  fromSettings.boot = "cdrom";
  fromSettings.loader = "uefi";
  fromSettings.diskbus = "scsi";
  fromSettings.nic = "e1000";
  fromSettings.newNetwork = "ipmapping";
  fromSettings.ports = "80,443";

  buildOptions typedWin = fromSettings;
  typedWin.memory = 2048;  // typed as the default: still typed
  typedWin.nic = "virtio";
  // An empty value counts as a choice once the flag is typed, so "80,443" from the settings must
  // not come back.
  typedWin.ports = "";

  buildOptions network = fromSettings;
  network.newNetwork = "";  // --network given: no kind from the settings

  buildOptions blanks;  // empty settings texts leave the defaults, but not the network's
  blanks.newNetwork = "";

  Case cases[] = {
      {"settings", {}, settings, fromSettings},
      {"typed", {"memory", "nic", "ports"}, settings, typedWin},
      {"network", {"network"}, settings, network},
      {"new-network", {"new-network"}, settings, network},
      {"blanks", {}, json{{"memory", "lots"}, {"vcpu", -2}, {"boot", ""}, {"networktype1", ""}}, blanks},
  };
  for (const auto& c : cases) {
    buildOptions o;
    // Stores what a typed flag would have left in the options before the settings are applied, so
    // that an overwrite shows: memory would turn from 2048 into 1024.
    if (c.typed.count("memory")) o.memory = 2048;
    if (c.typed.count("nic")) o.nic = "virtio";
    applySettings(o, c.s, [&](const std::string& flag) { return c.typed.count(flag) > 0; });
    // The fields are compared one at a time so that a failure names both the field and the case. A
    // field that is not compared here can go wrong without failing this test.
    EXPECT_EQ(o.memory, c.want.memory) << c.name;
    EXPECT_EQ(o.vcpu, c.want.vcpu) << c.name;
    EXPECT_EQ(o.instances, c.want.instances) << c.name;
    EXPECT_EQ(o.backup, c.want.backup) << c.name;
    EXPECT_EQ(o.monitors, c.want.monitors) << c.name;
    EXPECT_EQ(o.pool, c.want.pool) << c.name;
    EXPECT_EQ(o.pool2, c.want.pool2) << c.name;
    EXPECT_EQ(o.boot, c.want.boot) << c.name;
    EXPECT_EQ(o.loader, c.want.loader) << c.name;
    EXPECT_EQ(o.diskbus, c.want.diskbus) << c.name;
    EXPECT_EQ(o.nic, c.want.nic) << c.name;
    EXPECT_EQ(o.newNetwork, c.want.newNetwork) << c.name;
    EXPECT_EQ(o.ports, c.want.ports) << c.name;
  }
}
