// Making accounts, changing passwords, and an account's own settings.
#include <optional>
#include <string>
#include <vector>

#include "admin.hpp"

namespace sim {

namespace {

// Requests enter through accountRoutes, which matches path and method, reads the body and calls
// one handler; other paths get nullopt. The handlers work on the engine's shared users, passwords,
// systems and servers, and check everything before they write anything. Making accounts and
// changing passwords go by the signed-in user, while the settings and contacts belong to the
// account being acted for. This list limits which fields accountInfo may write.
const char* const kOwnKeys[] = {"fullname", "email",      "phone",     "opfullname",      "opemail",
                                "opphone",  "alertemail", "allowfrom", "allowinternalapi"};

// A caller with no user record and no administrator right counts as no manager.
bool manager(Engine::Impl& e, const Who& who) {
  json* u = e.user(who.user);
  return who.admin || (u && str(*u, "privileges").find('m') != std::string::npos);
}

Reply createUser(Engine::Impl& e, const json& body, const Who& who) {
  if (!manager(e, who)) return detail(403, "Only administrators and account managers may make accounts");
  std::string name = str(body, "username");
  if (name.empty()) return validation({{"username", "field required"}});
  if (e.user(name)) return detail(409, fmt::format("there is an account {} already", name));
  std::string letters = str(body, "privileges");
  // Letters are checked before the record is made: "am" passes, "ax" is refused naming x, and an
  // empty text gives an account without privileges.
  for (char c : letters)
    if (std::string("amnrpu").find(c) == std::string::npos)
      return validation({{"privileges", fmt::format("{} is not a privilege", c)}});
  json rec = Engine::Impl::defaultUser(name, letters, str(body, "fullname"));
  if (body.contains("email")) rec["email"] = str(body, "email");
  rec["curlogin"] = 0;
  rec["curloginfrom"] = "";
  // The list gets its own copy of rec here, so the password put into rec further down reaches the
  // answer but not the stored record.
  e.users.push_back(rec);
  std::string pass = str(body, "password");
  if (!pass.empty()) e.passwords[name] = pass;
  e.changed();
  // Like some engines, the answer carries the password it was given.
  rec["password"] = pass;
  return jsonReply(200, rec);
}

Reply changePassword(Engine::Impl& e, const std::string& name, const json& body, const Who& who) {
  if (name != who.user && !who.admin) return detail(403, "Only administrators may change another's password");
  if (!e.user(name)) return detail(404, fmt::format("no account {}", name));
  std::string pass = str(body, "password");
  if (pass.empty()) return validation({{"password", "a password is expected"}});
  e.passwords[name] = pass;
  return ok("Changed the password");
}

Reply accountInfo(Engine::Impl& e, const json& body, const Who& who) {
  json* u = e.user(who.account);
  if (!u) return detail(404, "no such account");
  // The whole body is checked before the first write, so one unknown key or one value that is not
  // a text leaves the account as it was.
  for (auto& [k, v] : body.items())
    if (std::find(std::begin(kOwnKeys), std::end(kOwnKeys), k) == std::end(kOwnKeys) || !v.is_string())
      return validation({{k, "not one of an account's own settings"}});
  // A value of "--" clears a setting: {"phone": "--"} stores an empty phone.
  for (auto& [k, v] : body.items()) (*u)[k] = v.get<std::string>() == "--" ? "" : v.get<std::string>();
  e.changed();
  return ok("Saved");
}

Reply resetContacts(Engine::Impl& e, const Who& who) {
  json* u = e.user(who.account);
  if (!u) return detail(404, "no such account");
  int n = 0;
  // Only stacks and VMs owned by the account are touched, and of its own settings only the
  // contacts are copied; allowfrom and allowinternalapi stay out. Two stacks and three VMs make n
  // 5, and with none the message is empty.
  for (auto* coll : {&e.systems, &e.servers})
    for (auto& r : *coll) {
      if (str(r, "user") != who.account) continue;
      for (const char* k : {"fullname", "email", "phone", "opfullname", "opemail", "opphone", "alertemail"})
        r[k] = str(*u, k);
      ++n;
    }
  e.changed();
  return ok(n ? fmt::format("Gave {} stacks and VMs your contacts", n) : "");
}

std::optional<Reply> accountRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  const std::string& m = req.method;
  if (seg.size() == 1 && seg[0] == "users" && m == "POST") {
    json body = bodyObject(req);
    if (body.is_null()) return validation({{"body", "a JSON object is expected"}});
    return createUser(e, body, who);
  }
  if (seg.size() == 3 && seg[0] == "users" && seg[2] == "changepassword") {
    if (m != "POST") return detail(405, "Method Not Allowed");
    json body = bodyObject(req);
    // An unreadable body becomes an empty object, so it is refused as a missing password, after
    // the checks on the caller and the account.
    return changePassword(e, seg[1], body.is_null() ? json::object() : body, who);
  }
  if (seg.size() == 2 && seg[0] == "systems" && seg[1] == "accountinfo") {
    if (m != "POST") return detail(405, "Method Not Allowed");
    json body = bodyObject(req);
    if (body.is_null()) return validation({{"body", "a JSON object is expected"}});
    return accountInfo(e, body, who);
  }
  if (seg.size() == 2 && seg[0] == "systems" && seg[1] == "resettoaccountinfo") {
    if (m != "POST") return detail(405, "Method Not Allowed");
    return resetContacts(e, who);
  }
  return std::nullopt;
}

// Initialising this constant is what adds the area to the engine; no other code here calls
// accountRoutes.
const bool registered = [] {
  Area a;
  a.name = "accounts_admin";
  a.api = accountRoutes;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
