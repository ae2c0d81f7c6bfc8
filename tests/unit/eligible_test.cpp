// Which verbs completion offers each record to, and a stack's status.
#include <gtest/gtest.h>

#include <set>

#include "resource/resource.hpp"

using namespace vorn;
using namespace vorn::cmd;
using api::json;

namespace {

using Rule = bool (*)(const std::string&, const Record&);

// The record keys the row using `rule` says the rule reads: completion reads
// only those keys of each record before asking the rule.
const std::vector<std::string>& declaredKeys(Rule rule) {
  // target returns a pointer only if the row holds a plain function of exactly this type; a row
  // holding a lambda or nothing gives null and is passed over. A rule is found only through the
  // rows listed here, so a new row with a rule under test has to join the list.
  for (const resource* row : {&*vmsRow, &*stacksRow, &*networksRow, &*nodesRow, &*usersRow, &*monitorsRow}) {
    const Rule* used = row->eligible.target<Rule>();
    if (used && *used == rule) return row->eligibleKeys;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function. As the result is a
  // reference, the empty list is static so that it outlives the call.
  ADD_FAILURE() << "no row uses the rule";
  static const std::vector<std::string> none;
  return none;
}

// The verbs of `verbs` that the rule lets through for the record. The rule
// must answer the same for the record cut to the keys its row declares.
std::set<std::string> offered(Rule rule, const json& rec, const std::vector<std::string>& verbs) {
  // Copies only the declared keys the record really has. A missing key stays missing instead of
  // turning into null, which a rule might treat differently.
  json cut = json::object();
  for (const auto& k : declaredKeys(rule)) {
    if (rec.contains(k)) cut[k] = rec[k];
  }
  std::set<std::string> out;
  for (const auto& v : verbs) {
    if (rule(v, rec)) out.insert(v);
    // Done here so that every case going through this helper also tests the declaration. A rule
    // that read an undeclared key would answer one way for the full record and perhaps another
    // during completion, where that key is absent.
    EXPECT_EQ(rule(v, cut), rule(v, rec)) << v << " reads a key its row does not declare: " << rec.dump();
  }
  return out;
}

// The verbs put to the rule in each VM case. A verb left out of this list goes unnoticed even if
// the rule offers it wrongly.
const std::vector<std::string> kVMVerbs = {"start", "shutdown", "poweroff", "suspend", "resume", "abort", "rm", "set"};
const std::vector<std::string> kStackVerbs = {"start",  "shutdown", "poweroff",    "suspend",
                                              "resume", "backup",   "destroy-all", "rm"};

// Builds a stack with one child per given status. Its own status is the made-up word "own", so a
// result taken from the stack rather than from its children can be recognised.
json stack(std::vector<std::string> statuses) {
  json kids = json::array();
  for (auto& s : statuses) kids.push_back(json{{"status", s}});
  return json{{"children", kids}, {"status", "own"}};
}

}  // namespace

// The status alone decides here. An empty or unknown status leaves only "set", and a VM that is
// starting can only be aborted, while one that is shutting down can also be powered off.
TEST(Eligible, VMs) {
  struct Case {
    const char* status;
    std::set<std::string> verbs;
  } cases[] = {
      {"shuttingdown", {"poweroff", "abort"}},
      {"starting", {"abort"}},
      {"running", {"shutdown", "poweroff", "suspend", "set"}},
      {"paused", {"resume", "poweroff", "set"}},
      {"shutoff", {"start", "rm", "set"}},
      {"crashed", {"start", "rm", "set"}},
      {"", {"set"}},
      {"weird", {"set"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offered(vmEligible, json{{"status", c.status}}, kVMVerbs), c.verbs) << c.status;
  }
}

TEST(Eligible, Stacks) {
  // The children's states add up: the shutoff child brings "start" and the running ones bring
  // "shutdown", "poweroff" and "suspend". "resume" stays out because no child is paused.
  EXPECT_EQ(offered(stackEligible, stack({"running", "running", "shutoff"}), kStackVerbs),
            (std::set<std::string>{"start", "shutdown", "poweroff", "suspend", "backup", "destroy-all", "rm"}));
  // A stack is not judged quite like a single VM: a paused child allows "shutdown" here, while the
  // VM rule does not offer it for a paused VM.
  EXPECT_EQ(offered(stackEligible, stack({"paused"}), kStackVerbs),
            (std::set<std::string>{"shutdown", "poweroff", "resume", "backup", "destroy-all", "rm"}));
  // With no children the status "own" counts and allows no change of state or backup, but
  // "destroy-all" and "rm" remain. The record without children or status on the next line gives
  // the same two.
  EXPECT_EQ(offered(stackEligible, stack({}), kStackVerbs), (std::set<std::string>{"destroy-all", "rm"}));
  EXPECT_EQ(offered(stackEligible, json{{"issystem", "1"}}, kStackVerbs), (std::set<std::string>{"destroy-all", "rm"}));
  // Not shaped like a stack: its own status counts.
  EXPECT_TRUE(stackEligible("resume", json{{"status", "paused"}, {"appid", "x"}}));
  EXPECT_TRUE(stackEligible("poweroff", stack({"shuttingdown"})));
}

// A shutoff child does not hide two running ones, but one paused child beside a running one makes
// the stack paused. Without children the stack's own status is the answer.
TEST(Eligible, StackStatus) {
  EXPECT_EQ(stackStatus(stack({"running", "running", "shutoff"})), "running");
  EXPECT_EQ(stackStatus(stack({"running", "paused"})), "paused");
  EXPECT_EQ(stackStatus(stack({})), "own");
  // The first child is a bare text without a status; it is passed over and the next child decides.
  json odd{{"children", json::array({"x", json{{"status", "shutoff"}}})}};
  EXPECT_EQ(stackStatus(odd), "shutoff");
}

// Ids 0 and 1 get no verbs at all, whether the id is a number or text. A non-empty "domains" takes
// "rm" away, while "systems" does not. A gateway that is up or "nat" gets "stop" and loses "rm",
// but one that is down can be removed. Under "nat", "activate" appears only in the row that has an
// "internalip".
TEST(Eligible, Networks) {
  const std::vector<std::string> verbs = {"activate", "deactivate", "stop", "rm", "set"};
  struct Case {
    json rec;
    std::set<std::string> verbs;
  } cases[] = {
      {{{"id", 0}, {"status", "up"}}, {}},
      {{{"id", "1"}, {"status", ""}}, {}},
      {{{"id", 5}, {"status", ""}}, {"activate", "rm", "set"}},
      {{{"id", 5}, {"status", ""}, {"domains", "v1"}}, {"activate", "set"}},
      {{{"id", 5}, {"status", "nat"}, {"internalip", "10.0.0.1"}, {"systems", "s1"}}, {"activate", "rm", "set"}},
      {{{"id", 5}, {"status", "nat"}, {"systems", "s1"}}, {"rm", "set"}},
      {{{"id", 5}, {"status", "nat"}, {"type", "gateway"}, {"domains", "v"}}, {"stop", "set"}},
      {{{"id", 5}, {"status", "down"}, {"type", "gateway"}}, {"activate", "rm", "set"}},
      {{{"id", 5}, {"status", "down"}, {"domains", "v"}}, {"activate", "set"}},
      {{{"id", 5}, {"status", "up"}, {"type", "internalip"}, {"systems", "s"}}, {"deactivate", "rm", "set"}},
      {{{"id", 5}, {"status", "up"}, {"type", "gateway"}}, {"deactivate", "stop", "set"}},
      {{{"id", 5}, {"status", "other"}}, {"set"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offered(networkEligible, c.rec, verbs), c.verbs) << c.rec.dump();
  }
}

// A running or maintenance node with VMs on it loses the power verbs and "unjoin"; "vms" of "0" or
// no "vms" at all leaves them. "evacuate" needs both maintenance and VMs, and "reset" needs an
// "amtip" or "ipmiip": the row with "ipmiip" still lacks it because two VMs are there. "wake" is
// offered for "asleep" and "inactive", not for "sleeping".
TEST(Eligible, Nodes) {
  const std::vector<std::string> verbs = {"rm",    "reboot", "shutdown",    "halt",    "sleep",    "unjoin", "wake",
                                          "reset", "reload", "maintenance", "carryon", "evacuate", "wipe"};
  struct Case {
    json rec;
    std::set<std::string> verbs;
  } cases[] = {
      {{{"status", "running"}, {"vms", "0"}},
       {"reboot", "shutdown", "halt", "sleep", "unjoin", "reload", "maintenance", "wipe"}},
      {{{"status", "running"}, {"vms", 3}}, {"reload", "maintenance", "wipe"}},
      {{{"status", "running"}, {"vms", "x"}, {"identity", "local_kvm"}}, {"reload", "maintenance", "wipe"}},
      {{{"status", "maintenance"}, {"vms", 2}, {"ipmiip", "10.0.0.9"}}, {"reload", "carryon", "evacuate", "wipe"}},
      {{{"status", "maintenance"}, {"amtip", "10.0.0.9"}},
       {"reboot", "shutdown", "halt", "sleep", "unjoin", "reset", "reload", "carryon", "wipe"}},
      {{{"status", "asleep"}}, {"wake", "wipe"}},
      {{{"status", "sleeping"}, {"amtip", "a"}}, {"rm", "reset", "wipe"}},
      {{{"status", "shutdown"}, {"identity", "local_kvm"}}, {"rm", "wipe"}},
      {{{"status", "inactive"}}, {"rm", "wake", "wipe"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offered(nodeEligible, c.rec, verbs), c.verbs) << c.rec.dump();
  }
}

// A user has to be disabled before "rm" is offered, whereas a monitor can be removed in either
// state.
TEST(Eligible, UsersAndMonitors) {
  const std::vector<std::string> u = {"rm", "enable", "disable", "resetpassword", "set"};
  EXPECT_EQ(offered(userEligible, json{{"status", "disabled"}}, u), (std::set<std::string>{"rm", "enable", "set"}));
  EXPECT_EQ(offered(userEligible, json{{"status", "active"}}, u),
            (std::set<std::string>{"disable", "resetpassword", "set"}));
  const std::vector<std::string> m = {"enable", "disable", "acknowledge", "check", "rm"};
  EXPECT_EQ(offered(monitorEligible, json{{"enabled", "true"}}, m),
            (std::set<std::string>{"disable", "acknowledge", "check", "rm"}));
  // The number 1 counts as enabled just like the text "true" above, and the text "0" below counts
  // as disabled.
  EXPECT_EQ(offered(monitorEligible, json{{"enabled", 1}}, m),
            (std::set<std::string>{"disable", "acknowledge", "check", "rm"}));
  EXPECT_EQ(offered(monitorEligible, json{{"enabled", "0"}}, m),
            (std::set<std::string>{"enable", "acknowledge", "check", "rm"}));
}
