// The engine's own verdict on the VMs and nodes it keeps: GET /home/health.
// Its "vms" section judges the VMs the caller sees; "nodes" is there for an
// administrator. A start state may give the whole answer as "health".
#include <optional>
#include <string>
#include <vector>

#include "impl.hpp"

namespace sim {

namespace {

struct Health : AreaState {
  json answer;  // given by the start state; null: judged from the records
};

std::string loadHealth(Engine::Impl& e, const json& st) {
  auto it = st.find("health");
  if (it == st.end() || it->is_null()) return "";
  if (!it->is_object()) return "\"health\" must be an object";
  e.state<Health>("health").answer = *it;
  return "";
}

json item(const json& r, const char* idField) {
  return json{{"id", str(r, idField)}, {"name", str(r, "name")}};
}

// A section: "bad" with the faulty records listed under `label`, else "ok".
json section(const char* name, std::string summary, const json& faulty, const char* label, const char* fault) {
  json s{{"name", name}, {"summary", std::move(summary)}, {"lists", json::array()}};
  if (faulty.empty()) {
    s["level"] = "ok";
    s["word"] = "Healthy";
    return s;
  }
  s["level"] = "bad";
  s["word"] = fmt::format("{} {}", faulty.size(), fault);
  s["lists"].push_back(json{{"label", label}, {"items", faulty}});
  return s;
}

json vmSection(Engine::Impl& e, const Who& who) {
  json crashed = json::array();
  long long running = 0, off = 0;
  for (const auto& vm : e.servers) {
    if (!e.sees(who, vm)) continue;
    std::string st = str(vm, "status");
    if (st == "crashed") crashed.push_back(item(vm, "uuid"));
    if (st == "running") ++running;
    if (st == "shutoff" || st == "inactive") ++off;
  }
  return section("VMs", fmt::format("{} running, {} shut down, {} crashed", running, off, crashed.size()), crashed,
                 "Crashed", "crashed");
}

json nodeSection(Engine::Impl& e) {
  json silent = json::array();
  for (const auto& n : e.nodes) {
    std::string st = str(n, "status");
    if (st != "running" && st != "maintenance") silent.push_back(item(n, "mac"));
  }
  return section("Nodes", fmt::format("{} of {} answering", e.nodes.size() - silent.size(), e.nodes.size()), silent,
                 "Not answering", "not answering");
}

std::optional<Reply> healthRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  if (seg.size() != 2 || seg[0] != "home" || seg[1] != "health") return std::nullopt;
  if (req.method != "GET") return detail(405, "Method Not Allowed");
  const json& given = e.state<Health>("health").answer;
  if (!given.is_null()) return jsonReply(200, given);
  json out{{"vms", vmSection(e, who)}};
  if (who.admin) out["nodes"] = nodeSection(e);
  return jsonReply(200, out);
}

const bool registered = [] {
  Area a;
  a.name = "health";
  a.api = healthRoutes;
  a.load = loadHealth;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
