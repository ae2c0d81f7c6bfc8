// The engine's own backups, kept at the registry: the key and how it is
// kept, the daily switch, the backups themselves and their restore.
//
// A start state may give "registry_backups": {"key_stored", "enabled",
// "protection", "passphrase", "last_at", "items", "engines"}, where "items"
// are {"name", "created", "size"} and "engines" maps another engine's id to
// its items.
#include <optional>
#include <string>
#include <vector>

#include "admin.hpp"

namespace sim {

namespace {

// `protection` is empty until a key is chosen, then "registry" or "passphrase"; the passphrase has
// a meaning only with the latter. `items` are this engine's backups and `engines` maps other ids
// to theirs.
struct Backups : AreaState {
  bool keyStored = false, enabled = false;
  std::string protection, passphrase;
  long long lastAt = 0;
  json items = json::array();
  json engines = json::object();
};

Backups& backups(Engine::Impl& e) {
  return e.state<Backups>("registry_backups");
}

std::string loadBackups(Engine::Impl& e, const json& st) {
  auto it = st.find("registry_backups");
  if (it == st.end() || it->is_null()) return "";
  if (!it->is_object()) return "\"registry_backups\" must be an object";
  Backups& b = backups(e);
  const json& c = *it;
  // Keys that are left out fall back to the defaults given here, so a start state may name only
  // what it needs.
  b.keyStored = c.value("key_stored", false);
  b.enabled = c.value("enabled", false);
  b.protection = c.value("protection", "");
  b.passphrase = c.value("passphrase", "");
  b.lastAt = c.value("last_at", 0LL);
  // A list or map of the wrong type is passed over without an error, and the empty default stays.
  if (c.contains("items") && c["items"].is_array()) b.items = c["items"];
  if (c.contains("engines") && c["engines"].is_object()) b.engines = c["engines"];
  return "";
}

// The settings as the client sees them. The passphrase is not among them, and "last" appears only
// once there is a time to show.
json state(const Backups& b, const json& items) {
  json out{{"key_stored", b.keyStored}, {"enabled", b.enabled}, {"protection", b.protection}, {"items", items}};
  if (b.lastAt > 0) out["last"] = {{"at", b.lastAt}};
  return out;
}

// Finds the backup, checks the passphrase and describes the result. Nothing in the state changes,
// so a restore can be repeated.
Reply restore(Engine::Impl& e, Backups& b, const std::string& name, const json& body) {
  std::string engine = str(body, "engine");
  // Points at the list to search instead of copying it: this engine's own, or the one of the
  // engine named in the body.
  const json* items = &b.items;
  if (!engine.empty()) {
    if (!b.engines.contains(engine)) return detail(404, fmt::format("no engine {} of yours", engine));
    items = &b.engines[engine];
  }
  const json* found = nullptr;
  // The search runs to the end, so of several items with one name the last is taken.
  for (const auto& it : *items)
    if (str(it, "name") == name) found = &it;
  if (!found) return detail(404, fmt::format("no backup {}", name));
  // The protection in force now decides, not the one at the time of the backup. An empty
  // passphrase gives 400 and a wrong one 403, so a client can tell "ask for it" from "ask again".
  if (b.protection != "registry") {
    std::string given = str(body, "passphrase");
    if (given.empty()) return detail(400, "the backup is locked with a passphrase and the restore needs it");
    if (given != b.passphrase) return detail(403, "that passphrase does not open the backup");
  }
  json manifest{{"created", str(*found, "created")},
                {"name", engine.empty() ? e.setting("enginename", "vorn-sim") : "old-engine"},
                {"engineid", engine.empty() ? e.setting("engineid", "5e1f0c2a-0d1e-4c55-9a3e-000000000001") : engine},
                {"version", "1.4.2"}};
  // With "check" the answer stops at the manifest: the passphrase has been tried, but nothing is
  // reported as restored.
  if (body.value("check", false))
    return jsonReply(200, json{{"message", fmt::format("{} opens", name)}, {"manifest", manifest}});
  return jsonReply(200, json{{"message", fmt::format("Restored {}", name)},
                             {"manifest", manifest},
                             {"restored", {"database", "configuration", "sign-in secret"}}});
}

std::optional<Reply> backupRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  if (seg.size() < 2 || seg[0] != "registry" || seg[1] != "backups") return std::nullopt;
  // Asked before the link to the registry, so other accounts get the same refusal whether the
  // engine is linked or not.
  if (!who.admin) return adminsOnly();
  if (!registryLinked(e)) return detail(409, "the engine is not linked to the registry");
  Backups& b = backups(e);
  const std::string& m = req.method;
  json body = bodyObject(req);
  if (seg.size() == 2) {
    if (m == "GET") {
      std::string engine = queryParam(req.query, "engine");
      if (engine.empty()) return jsonReply(200, state(b, b.items));
      if (!b.engines.contains(engine)) return detail(404, fmt::format("no engine {} of yours", engine));
      return jsonReply(200, json{{"items", b.engines[engine]}});
    }
    if (m == "PATCH") {
      if (body.is_null() || !body.contains("enabled") || !body["enabled"].is_boolean())
        return validation({{"enabled", "true or false is expected"}});
      // The switch can be turned only after a PUT on the key has said how it is kept, or the start
      // state did; the POST below asks the same.
      if (!b.keyStored) return detail(409, "choose how the key is kept first");
      b.enabled = body["enabled"].get<bool>();
      return ok(b.enabled ? "Daily backups are on" : "Daily backups are off");
    }
    if (m == "POST") {
      if (!b.keyStored) return detail(409, "choose how the key is kept first");
      long long t = nowSecs();
      // The name is made of the time and the new length of the list: a third backup at 1700000000
      // is backup-1700000000-3.tar.gz.enc.
      std::string name = fmt::format("backup-{}-{}.tar.gz.enc", t, b.items.size() + 1);
      b.items.push_back({{"name", name}, {"created", t}, {"size", 524288}});
      // The same `t` as in the item, so "last" agrees with the newest backup.
      b.lastAt = t;
      return ok(fmt::format("Backed up as {}", name));
    }
    return detail(405, "Method Not Allowed");
  }
  // This stands before the DELETE branch, so "key" is not taken for a backup's name: DELETE on it
  // gives 405.
  if (seg.size() == 3 && seg[2] == "key") {
    if (m != "PUT") return detail(405, "Method Not Allowed");
    // A null body becomes an empty protection and ends in the validation answer. The passphrase
    // branch can therefore read the body without asking again.
    std::string protection = body.is_null() ? "" : str(body, "protection");
    if (protection == "registry") {
      b.protection = "registry";
      // Leaves no old passphrase behind when the registry takes over the key.
      b.passphrase.clear();
    } else if (protection == "passphrase") {
      std::string pass = str(body, "passphrase");
      // size() counts bytes, so characters outside ASCII count for more than one.
      if (pass.size() < 12) return validation({{"passphrase", "at least 12 characters"}});
      b.protection = "passphrase";
      b.passphrase = pass;
    } else {
      return validation({{"protection", "registry or passphrase"}});
    }
    // Choosing how the key is kept also turns the daily backups on, even when they had been
    // switched off before.
    b.keyStored = b.enabled = true;
    return ok(b.protection == "registry" ? "Backups are on; the registry keeps the key"
                                         : "Backups are on; the key is locked with your passphrase");
  }
  if (seg.size() == 3 && m == "DELETE") {
    auto& items = b.items;
    for (auto it = items.begin(); it != items.end(); ++it)
      if (str(*it, "name") == seg[2]) {
        // Erasing invalidates the iterator, so the loop has to be left right here; only the first
        // item of that name goes.
        items.erase(it);
        return ok(fmt::format("Deleted {}", seg[2]));
      }
    return detail(404, fmt::format("no backup {}", seg[2]));
  }
  if (seg.size() == 4 && seg[3] == "restore") {
    if (m != "POST") return detail(405, "Method Not Allowed");
    // restore() calls value() on the body, which throws on a null, so an empty object takes its
    // place.
    return restore(e, b, seg[2], body.is_null() ? json::object() : body);
  }
  return detail(404, "Not Found");
}

const bool registered = [] {
  Area a;
  a.name = "registry_backups";
  a.api = backupRoutes;
  a.load = loadBackups;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
