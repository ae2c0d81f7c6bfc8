// Records by collection: reading one, acting on it, changing and removing it.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "impl.hpp"

namespace sim {

// Works by the number of path segments: one lists the collection, two read, change or remove a
// record, three run a verb on it. seg must hold at least the collection's name. Visibility is
// settled before anything else about a record, then come the read-only account and the right to
// change it.
Reply Engine::Impl::collection(Request& req, const Kind& k, std::vector<std::string>& seg, Who& who) {
  const std::string& m = req.method;
  std::string kp = k.path;
  if (kp == "nodes" && !who.admin) return detail(403, "Only administrators may see the nodes");
  if (seg.size() == 1) {
    if (m != "GET") return detail(405, "Method Not Allowed");
    Reply r;
    r.shared = list(k, who);
    return r;
  }
  const std::string& id = seg[1];
  json* rec = nullptr;
  // kind is what the record really is, k is the collection it was asked through. They differ only
  // for a VM reached under /systems, and the code below picks one or the other on purpose.
  const Kind* kind = &k;
  if (kp == "systems") {
    rec = find(systems, "uuid", id);
    if (!rec) {
      // A VM's contact fields live under /systems too, also for a VM in a stack.
      rec = find(servers, "uuid", id);
      if (rec) kind = &kServers;
    }
  } else {
    rec = find(coll(k), k.idField, id);
  }
  // A record the caller may not see gets the same 404 as one that does not exist, so the reply
  // does not give away that the id is in use. An account is visible to administrators and to
  // itself.
  bool visible = rec && (kp == "users" ? (who.admin || str(*rec, "username") == who.account) : sees(who, *rec));
  if (!visible) return detail(404, fmt::format("No {} with id {}", k.singular, id));

  if (seg.size() == 2) {
    if (m == "GET") {
      // Only a true stack is shown through systemView; a VM found under /systems is returned as
      // its plain record.
      if (kp == "systems" && kind == &kSystems) return jsonReply(200, systemView(*rec));
      return jsonReply(200, *rec);
    }
    bool mine = kp == "users" ? (who.admin || (str(*rec, "username") == who.account)) : mayChange(who, *rec);
    // Other methods skip these refusals and end in the 405 below, whoever asks.
    if (m == "PUT" || m == "PATCH" || m == "DELETE") {
      if (who.readOnly) return detail(403, "This account is read-only");
      if (!mine) return detail(403, fmt::format("You may not change {}", label(*rec, k.idField)));
    }
    if (m == "PUT" || m == "PATCH") {
      json body;
      try {
        body = json::parse(req.body);
      } catch (const std::exception&) {
        Reply r = validation({{"body", "the body is not valid JSON"}});
        return r;
      }
      if (!body.is_object()) return validation({{"body", "a JSON object is expected"}});
      // A VM under /systems is changed by the rules of systems, not those of servers: its name,
      // notes and contact fields may be set there, while "memory" is refused as an extra field.
      return change(kp == "systems" ? k : *kind, *rec, body, who);
    }
    if (m == "DELETE") {
      if (kp == "systems" && kind == &kServers)
        return detail(409, fmt::format("{} is a VM, not a stack - remove it as a VM", label(*rec, "uuid")));
      // An account counts as its own owner above, so that it can edit itself; this line keeps it
      // from removing itself.
      if (kp == "users" && !who.admin) return detail(403, "Only administrators may remove accounts");
      return remove(k, *rec, who);
    }
    return detail(405, "Method Not Allowed");
  }
  if (seg.size() == 3) {
    if (m != "POST") return detail(405, "Method Not Allowed");
    if (who.readOnly) return detail(403, "This account is read-only");
    // Verbs on accounts are for administrators alone, unlike a PUT, which an account may send for
    // its own record.
    bool mine = kp == "users" ? who.admin : mayChange(who, *rec);
    if (!mine) return detail(403, fmt::format("You may not act on {}", label(*rec, k.idField)));
    bool pause = queryParam(req.query, "pause") == "true" || queryParam(req.query, "pause") == "1";
    // The record's real kind is passed here, so a verb on a VM under /systems runs as a VM verb
    // and not as a stack verb.
    return verb(*kind, *rec, seg[2], pause, who);
  }
  return detail(404, "Not Found");
}

// Picks the handler by the collection's path. The last line takes whatever is not named above it,
// so a new kind needs its own branch before it. pause reaches only stacks and images.
Reply Engine::Impl::verb(const Kind& k, json& rec, const std::string& v, bool pause, Who& who) {
  std::string kp = k.path;
  if (kp == "servers") {
    if (v == "backup") return detail(404, "Not Found");
    return vmVerb(rec, v);
  }
  if (kp == "systems") return stackVerb(rec, v, pause);
  if (kp == "images") return imageVerb(rec, v, pause, who);
  if (kp == "networks") return networkVerb(rec, v);
  if (kp == "nodes") return nodeVerb(rec, v);
  if (kp == "users") return userVerb(rec, v, who);
  return monitorVerb(rec, v);
}

// Checks whether the record may go now, then leaves the work to a job of two steps: one announces
// the removal, the next announces the end and erases. VMs and stacks have jobs of their own; the
// other kinds share the one at the end.
Reply Engine::Impl::remove(const Kind& k, json& rec, Who& who) {
  (void)who;
  std::string kp = k.path;
  // These are copies because the job's steps use them later, when rec may have moved or gone; the
  // steps find the record again by id.
  std::string id = str(rec, k.idField), name = label(rec, k.idField), st = str(rec, "status");
  std::string msg = fmt::format("Removing {}", name);
  if (kp == "servers") {
    if (!in({"shutoff", "inactive", "crashed"}, st))
      return detail(409, fmt::format("{} is {} - shut it down before removing it", name, st));
    job(id, {[=, this] { vmStep(id, "delete", "deleting", msg); },
             [=, this] {
               if (json* vm = find(servers, "uuid", id)) {
                 // The event is built from the record, so it has to go out before forgetVm.
                 emit("servers", "delete", *vm, "uuid", fmt::format("{} is gone", name), "deleted");
                 forgetVm(*vm);
               }
             }});
    return ok(msg, {{"uuid", id}});
  }
  if (kp == "systems") {  // takes the stack apart; its VMs stay
    msg = fmt::format("Taking {} apart", name);
    job(id, {[=, this] {
               if (json* s = find(systems, "uuid", id)) {
                 (*s)["status"] = "removing";
                 emit("systems", "delete", *s, "uuid", msg, "removing");
               }
             },
             [=, this] {
               if (json* s = find(systems, "uuid", id)) {
                 emit("systems", "delete", *s, "uuid", fmt::format("{} is taken apart", name), "deleted");
                 // The VMs are released before the stack is erased, so that none keeps the id of a
                 // stack that is gone.
                 for (auto& vm : servers)
                   if (str(vm, "system") == id) vm["system"] = "";
                 erase(systems, "uuid", id);
               }
             }});
    return ok(msg, {{"uuid", id}});
  }
  if (kp == "images") {
    // Use is looked up in two places: the VMs' own disk fields and the image's domains and
    // domainnames. If only domains is filled, the refusal says "a VM" in place of a name.
    std::string usedBy;
    for (const auto& vm : servers)
      if (str(vm, "image") == id || str(vm, "image2") == id) usedBy = label(vm, "uuid");
    if (usedBy.empty()) usedBy = str(rec, "domainnames");
    if (!usedBy.empty() || !str(rec, "domains").empty())
      return detail(409, fmt::format("{} is in use by {}", name, usedBy.empty() ? "a VM" : usedBy));
    std::string nm = str(rec, "name");
    // Clones name their master by its name, not its uuid, so the comparison is by name; the image
    // itself is left out.
    for (const auto& r : images)
      if (str(r, "master") == nm && str(r, "uuid") != id)
        return detail(409, fmt::format("{} is the master of {}", name, label(r, "uuid")));
  } else if (kp == "networks") {
    std::string vlan = str(rec, "id");
    if (vlan == "0" || vlan == "1") return detail(403, fmt::format("{} is one of the engine's own networks", name));
    bool byVms = !str(rec, "domains").empty(), byStacks = !str(rec, "systems").empty();
    // Three cases may go: a new network that nothing uses, an internalip network that is up and
    // belongs to a stack, and one that is nat or down without VMs. A gateway network that is up is
    // thus refused, while one that is down goes even if a stack lists it.
    bool okay = (st.empty() && !byVms && !byStacks) || (st == "up" && str(rec, "type") == "internalip" && byStacks) ||
                ((st == "nat" || st == "down") && !byVms);
    if (!okay)
      return detail(409, fmt::format("{} is {}{} - it cannot be removed now", name, st.empty() ? "new" : st,
                                     byVms ? " and in use by VMs" : ""));
  } else if (kp == "nodes") {
    if (!in({"reboot", "waking", "inactive", "shutdown", "sleeping", "shuttingdown"}, st))
      return detail(409, fmt::format("{} is {} - only a node that is down can be removed", name, st));
  } else if (kp == "users") {
    // Disabling comes first, as a separate act, and the account making the request can never be
    // the one removed.
    if (st != "disabled") return detail(409, fmt::format("{} must be disabled before it is removed", name));
    if (id == who.user) return detail(409, "You cannot remove your own account");
  }
  const char* idField = k.idField;
  // A pointer is kept because the steps capture by value: a captured reference would copy the
  // whole list, and the erase would then act on the copy.
  std::vector<json>* v = &coll(k);
  std::string topic = kp;
  job(kp + ":" + id, {[=, this] {
                        if (json* r = find(*v, idField, id)) {
                          (*r)["status"] = "deleting";
                          emit(topic, "delete", *r, idField, msg, "deleting");
                        }
                      },
                      [=, this] {
                        if (json* r = find(*v, idField, id)) {
                          emit(topic, "delete", *r, idField, fmt::format("{} is gone", name), "deleted");
                          erase(*v, idField, id);
                          // Password and second factor are kept outside the record, so they are
                          // dropped with it; otherwise a later account of the same name would find
                          // them.
                          if (topic == "users") {
                            passwords.erase(id);
                            totp.erase(id);
                          }
                        }
                      }});
  return ok(msg, {{k.idField, id}});
}

// All or nothing: the loop sorts the body into problems and cleaned values, and the record is
// touched only when there are no problems. The reply can therefore name several wrong fields at
// once.
Reply Engine::Impl::change(const Kind& k, json& rec, const json& body, Who& who) {
  std::string kp = k.path;
  // True for a VM that came in through /systems; its event then goes out under servers, where
  // listeners expect VMs.
  bool lone = kp == "systems" && !isStack(rec);
  std::set<std::string> allowed;
  std::set<std::string> numeric;
  if (kp == "servers") {
    allowed = {"name", "vcpu", "memory", "notes"};
    numeric = {"vcpu", "memory"};
  } else if (kp == "systems") {
    allowed = {"name", "notes"};
    for (const char* c : kContactKeys) allowed.insert(c);
  } else if (kp == "images") {
    allowed = {"name",        "notes",      "managementlink", "terminallink",
               "upgradelink", "updatelink", "virtualsize",    "storagepool"};
    numeric = {"virtualsize", "storagepool"};
  } else if (kp == "networks") {
    allowed = {"name", "notes", "ports", "internalip"};
  } else if (kp == "nodes") {
    allowed = {"name", "notes"};
  } else if (kp == "users") {
    allowed = {"fullname",         "email",       "alertemail", "phone",           "notes",      "storagequota",
               "nodestoragequota", "memoryquota", "vcpuquota",  "externalipquota", "privileges", "allowfrom",
               "accounts"};
    numeric = {"storagequota", "nodestoragequota", "memoryquota", "vcpuquota", "externalipquota"};
  } else {
    allowed = {"name", "port", "request", "expect", "address", "enabled"};
    numeric = {"port"};
  }
  std::vector<std::pair<std::string, std::string>> probs;
  json clean = json::object();
  for (auto& [key, val] : body.items()) {
    if (!allowed.count(key)) {
      probs.emplace_back(key, "extra fields not permitted");
      continue;
    }
    if (!(val.is_string() || val.is_number() || val.is_null() || val.is_boolean())) {
      probs.emplace_back(key, "str type expected");
      continue;
    }
    // Each value is turned into text first, so 12 and "12" are treated alike. null becomes empty,
    // and 2.5 becomes "2.5", which fails as an integer because only one of its three characters is
    // read.
    std::string text = val.is_string() ? val.get<std::string>() : val.is_null() ? "" : val.dump();
    if (numeric.count(key)) {
      long long n = 0;
      std::size_t used = 0;
      try {
        n = std::stoll(text, &used);
      } catch (...) {
        used = 0;
      }
      // Empty text needs its own test: stoll throws, used is set to 0, and 0 equals the length of
      // the empty text.
      if (text.empty() || used != text.size()) {
        probs.emplace_back(key, "value is not a valid integer");
        continue;
      }
      // Each number has its own range. An image may keep its size or grow, since its present
      // virtualsize is the lower bound, and the quotas, which fall through to the last test, may
      // be -1 or more.
      if (key == "vcpu" && (n < 1 || n > 128))
        probs.emplace_back(key, "ensure this value is between 1 and 128");
      else if (key == "memory" && (n < 128 || n > 1048576))
        probs.emplace_back(key, "ensure this value is between 128 and 1048576");
      else if (key == "port" && (n < 1 || n > 65535))
        probs.emplace_back(key, "ensure this value is between 1 and 65535");
      else if (key == "virtualsize" && n < num(rec, "virtualsize"))
        probs.emplace_back(key, "an image can only grow");
      else if (key == "storagepool" && (n < -1 || n > 2))
        probs.emplace_back(key, "no storage pool with that number");
      else if (key != "virtualsize" && key != "storagepool" && key != "port" && key != "vcpu" && key != "memory" &&
               n < -1)
        probs.emplace_back(key, "ensure this value is -1 or more");
      else
        clean[key] = n;
      continue;
    }
    if (key == "name") {
      if (text.empty() || text.size() > 64 || text.find('/') != std::string::npos)
        probs.emplace_back(key, "a name is 1 to 64 characters without \"/\"");
      else
        clean[key] = text;
      continue;
    }
    // Both tests only reject; a value that passes falls through to the assignment at the end of
    // the loop. An empty text passes the letter test, so an administrator can clear the
    // privileges.
    if (key == "privileges") {
      if (!who.admin) {
        probs.emplace_back(key, "only administrators may change privileges");
        continue;
      }
      if (text.find_first_not_of("amnrpdu") != std::string::npos) {
        probs.emplace_back(key, "privileges are letters among a, m, n, r, p, d, u");
        continue;
      }
    }
    if (key == "ports" && text.find_first_not_of("0123456789, -") != std::string::npos) {
      probs.emplace_back(key, "ports are numbers with commas");
      continue;
    }
    clean[key] = text;
  }
  // For accounts the numeric fields are exactly the quotas, so the set serves as the list of what
  // an ordinary account may not change.
  if (kp == "users" && !who.admin)
    for (const auto& q : numeric)
      if (clean.contains(q)) probs.emplace_back(q, "only administrators may change quotas");
  if (!probs.empty()) return validation(probs);
  // Only vCPUs and memory need the VM to be off; a body with just name or notes goes through while
  // it runs.
  if (kp == "servers" && (clean.contains("vcpu") || clean.contains("memory")) &&
      !in({"shutoff", "inactive", "crashed"}, str(rec, "status")))
    return detailObject(409, fmt::format("{} must be shut off to change its vCPUs or memory", label(rec, "uuid")));
  // An empty object succeeds without an event, as nothing has changed.
  if (clean.empty()) return ok(fmt::format("Nothing to change on {}", label(rec, k.idField)));
  (void)lone;
  for (auto& [key, val] : clean.items()) rec[key] = val;
  changed();
  if (kp == "servers" && clean.contains("name")) {
    // keep the names of the VM in the lists of others current
    refreshImagesOf(rec);
  }
  std::string idf = k.idField;
  std::string topic = kp == "systems" && lone ? "servers" : kp;
  emit(topic, "update", rec, k.idField, fmt::format("{} is changed", label(rec, k.idField)), str(rec, "status"));
  return ok(fmt::format("Saved {}", label(rec, k.idField)), {{idf, str(rec, k.idField)}});
}

}  // namespace sim
