// Which records a verb sensibly applies to, for the values completion offers.
// The rules only narrow what is offered; a verb is always sent as asked.
#include <algorithm>
#include <initializer_list>
#include <map>

#include "core/text.hpp"
#include "resource/resource.hpp"

namespace vorn::cmd {

using api::Str;

namespace {

bool oneOf(const std::string& s, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return s == w; });
}

// The match is exact and case-sensitive; a state missing from this list is judged by the per-verb
// rules of vmEligible as if it had settled.
bool vmOnTheWay(const std::string& status) {
  return oneOf(status,
               {"starting", "shuttingdown", "suspending", "resuming", "destroying", "aborting", "moving", "upgrading"});
}

// A children member marks a stack even when it is empty; stackEligible judges a record with
// neither mark by its own status.
bool hasStackShape(const Record& r) {
  return (r.is_object() && r.contains("children")) || Str(r, "issystem") == "1";
}

}  // namespace

// The order of the tests carries the rules. Poweroff during shuttingdown has to pass before the
// test for changing states, which lets only abort through: shuttingdown offers poweroff and abort,
// starting offers abort alone. In other states a verb not named here is offered.
bool vmEligible(const std::string& verb, const Record& r) {
  std::string s = Str(r, "status");
  if (s == "shuttingdown" && verb == "poweroff") return true;
  if (vmOnTheWay(s)) return verb == "abort";
  if (verb == "start" || verb == "rm") return oneOf(s, {"shutoff", "inactive", "crashed"});
  if (verb == "resume") return s == "paused";
  if (verb == "suspend" || verb == "shutdown") return s == "running";
  if (verb == "poweroff") return oneOf(s, {"running", "paused"});
  if (verb == "abort") return false;
  return true;
}

// Offers a verb when at least one member's status suits it, so a stack with one running and one
// shutoff member gets both start and suspend.
bool stackEligible(const std::string& verb, const Record& r) {
  std::vector<std::string> statuses;
  if (hasStackShape(r)) {
    Records vms = members(r);
    // Without members no status test below could match, yet a verb none of them names would still
    // reach the final true.
    if (vms.empty()) return verb == "rm" || verb == "destroy-all";
    for (const auto& m : vms) statuses.push_back(Str(m, "status"));
  } else {
    statuses.push_back(Str(r, "status"));
  }
  auto any = [&](std::initializer_list<const char*> words) {
    return std::any_of(statuses.begin(), statuses.end(), [&](const std::string& s) { return oneOf(s, words); });
  };
  if (verb == "start") return any({"shutoff", "inactive", "crashed"});
  if (verb == "resume") return any({"paused"});
  if (verb == "suspend") return any({"running"});
  if (verb == "poweroff") return any({"running", "paused", "shuttingdown"});
  // Wider than vmEligible, where shutdown needs a running machine: one paused member is enough
  // here.
  if (verb == "shutdown") return any({"running", "paused"});
  return true;
}

std::string stackStatus(const Record& r) {
  Records vms = members(r);
  if (vms.empty()) return Str(r, "status");
  std::map<std::string, int> counts;  // ordered: ties go to the first word
  for (const auto& m : vms) ++counts[Str(m, "status")];
  // vms is not empty here, so counts has an entry and best can be dereferenced. Two running and
  // one shutoff give running.
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it->second > best->second) best = it;
  }
  return best->first;
}

bool networkEligible(const std::string& verb, const Record& r) {
  std::string vlan = Str(r, "id");
  if (vlan == "0" || vlan == "1") return false;
  std::string s = Str(r, "status"), type = Str(r, "type");
  bool byVMs = !Str(r, "domains").empty(), byStacks = !Str(r, "systems").empty();
  bool addressed = !Str(r, "internalip").empty() || !Str(r, "externalip").empty();
  if (verb == "activate") {
    if (s.empty()) return true;
    if (s == "nat") return addressed && (byStacks || byVMs);
    if (s == "down") return byVMs || type == "gateway";
    return false;
  }
  if (verb == "deactivate") return s == "up";
  if (verb == "stop") return type == "gateway" && (s == "up" || s == "nat");
  if (verb == "rm") {
    // Without a status, both domains and systems must be empty. A nat or down network needs only
    // domains empty, while an up one must be of type internalip and have systems set.
    if (s.empty()) return !byVMs && !byStacks;
    if (s == "up") return type == "internalip" && byStacks;
    if (s == "nat" || s == "down") return !byVMs;
    return false;
  }
  return true;
}

bool nodeEligible(const std::string& verb, const Record& r) {
  std::string s = Str(r, "status");
  bool own = Str(r, "identity") == "local_kvm";
  // A count that does not parse reads as 0, which passes the vms == 0 tests and rules out
  // evacuate.
  const long long vms = ParseInt(Str(r, "vms")).value_or(0);
  bool controller = !Str(r, "amtip").empty() || !Str(r, "ipmiip").empty();
  if (verb == "rm") return oneOf(s, {"reboot", "waking", "inactive", "shutdown", "sleeping", "shuttingdown"});
  if (oneOf(verb, {"reboot", "shutdown", "halt", "sleep", "unjoin"})) {
    return oneOf(s, {"running", "maintenance"}) && !own && vms == 0;
  }
  if (verb == "wake") return !own && oneOf(s, {"shutdown", "inactive", "asleep"});
  if (verb == "reset") {
    return controller && (oneOf(s, {"waking", "inactive", "shutdown", "sleeping", "shuttingdown"}) ||
                          (s == "maintenance" && vms == 0));
  }
  if (verb == "reload") return oneOf(s, {"running", "maintenance"});
  if (verb == "maintenance") return s == "running";
  if (verb == "carryon") return s == "maintenance";
  if (verb == "evacuate") return s == "maintenance" && vms != 0;
  return true;
}

bool userEligible(const std::string& verb, const Record& r) {
  bool disabled = Str(r, "status") == "disabled";
  if (verb == "rm" || verb == "enable") return disabled;
  if (verb == "disable" || verb == "resetpassword") return !disabled;
  return true;
}

bool monitorEligible(const std::string& verb, const Record& r) {
  std::string e = Str(r, "enabled");
  // Anything but 1 or true, empty text included, reads as off and is offered enable.
  bool on = e == "1" || e == "true";
  if (verb == "enable") return !on;
  if (verb == "disable") return on;
  return true;
}

}  // namespace vorn::cmd
