// The catalogue of applications that stacks are built from: GET
// /systems/stacks lists it, GET /systems/stacks/{appid} gives one with its
// settings. A start state gives it as "catalog", a list of entries.
#include <optional>
#include <string>
#include <vector>

#include "impl.hpp"

namespace sim {

namespace {

struct Catalog : AreaState {
  std::vector<json> apps;
};

Catalog& catalog(Engine::Impl& e) {
  return e.state<Catalog>("catalog");
}

std::string loadCatalog(Engine::Impl& e, const json& st) {
  auto it = st.find("catalog");
  if (it == st.end() || it->is_null()) return "";
  if (!it->is_array()) return "\"catalog\" must be a list";
  auto& c = catalog(e);
  for (const auto& a : *it) {
    if (!a.is_object()) return "every entry of \"catalog\" must be an object";
    if (str(a, "appid").empty()) return "an entry of \"catalog\" has no \"appid\"";
    c.apps.push_back(a);
  }
  return "";
}

std::optional<Reply> catalogRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who&) {
  if (seg.size() < 2 || seg[0] != "systems" || seg[1] != "stacks") return std::nullopt;
  auto& c = catalog(e);
  if (seg.size() == 2) {
    if (req.method != "GET") return detail(405, "Method Not Allowed");
    json list = json::array();
    for (const auto& a : c.apps) {
      json entry = a;
      entry.erase("settings");
      list.push_back(std::move(entry));
    }
    if (e.listShape() == "bare") return jsonReply(200, list);
    return jsonReply(200, json{{"items", std::move(list)}});
  }
  if (seg.size() == 3 && req.method == "GET") {
    for (const auto& a : c.apps)
      if (str(a, "appid") == seg[2]) {
        json out = a;
        if (!out.contains("settings") || !out["settings"].is_object()) out["settings"] = json::object();
        return jsonReply(200, out);
      }
    return detail(404, "No application with id " + seg[2]);
  }
  return std::nullopt;
}

const bool registered = [] {
  Area a;
  a.name = "catalog";
  a.api = catalogRoutes;
  a.load = loadCatalog;
  return addArea(std::move(a));
}();

}  // namespace

// The catalogue's entries, for the areas that build from it.
std::vector<json>& catalogEntries(Engine::Impl& e) {
  return catalog(e).apps;
}

}  // namespace sim
