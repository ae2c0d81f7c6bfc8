// Readings over a period: GET /metrics/engine (administrators) and GET
// /metrics/{uuid} of a VM or a stack, each with ?range= one of 20m, 1h,
// 6h, 24h, 7d, 30d. The series are made up but steady: the same VM gives
// the same curve. A start state may give whole answers as "metrics", an
// object from uuid (or "engine") to the answer.
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "impl.hpp"

namespace sim {

namespace {

// Whole answers from the start state, keyed by uuid or "engine". It starts as an empty object
// rather than null, so metricsRoutes can search it without first asking whether anything was
// loaded.
struct Metrics : AreaState {
  json given = json::object();
};

// Returns an error text, or an empty string when all went well. A missing or null "metrics" counts
// as well and leaves `given` empty, so curves are drawn instead.
std::string loadMetrics(Engine::Impl& e, const json& st) {
  auto it = st.find("metrics");
  if (it == st.end() || it->is_null()) return "";
  if (!it->is_object()) return "\"metrics\" must be an object";
  e.state<Metrics>("metrics").given = *it;
  return "";
}

// Readings and the seconds between them, by period.
std::optional<std::pair<int, int>> shape(const std::string& range) {
  // Count times step gives the period: 40 readings 30 seconds apart make 1200 seconds, which is 20
  // minutes, and 180 at 14400 make 30 days. A new range has to keep that product right and be
  // added to the message in metricsRoutes.
  if (range == "20m") return std::pair{40, 30};
  if (range == "1h") return std::pair{60, 60};
  if (range == "6h") return std::pair{72, 300};
  if (range == "24h") return std::pair{96, 900};
  if (range == "7d") return std::pair{168, 3600};
  if (range == "30d") return std::pair{180, 14400};
  return std::nullopt;
}

// A curve between `low` and `high`, its phase taken from `seed`.
json curve(const std::string& seed, const std::string& series, double low, double high, int count, int step) {
  // The hash modulo 1000 over 159 gives a phase from 0 to about 6.283, just under a full turn of
  // the sine. The series name is hashed too, so the cpu and memory curves of one VM do not run in
  // step.
  const double phase = static_cast<double>(std::hash<std::string>{}(seed + series) % 1000) / 159.0;
  const long long end = nowSecs();
  json points = json::array();
  for (int i = 0; i < count; ++i) {
    // The amplitudes add up to 0.5, so the wave stays within 0 to 1 and the clamp only catches
    // rounding. It depends on the index and not on the clock: the shape stays put while its
    // timestamps move on.
    double wave = 0.5 + 0.35 * std::sin(phase + i / 6.0) + 0.15 * std::sin(phase * 3 + i / 1.7);
    double v = low + (high - low) * std::clamp(wave, 0.0, 1.0);
    // Points run from oldest to newest and the last one is at `end`. With 40 readings every 30
    // seconds the first lies 1170 seconds back.
    points.push_back(json::array({end - static_cast<long long>(count - 1 - i) * step, std::round(v * 100) / 100}));
  }
  return points;
}

Reply engineMetrics(Engine::Impl& e, int count, int step) {
  long long cpus = 0, memory = 0;
  for (const auto& n : e.nodes) {
    // A node without core figures still counts as one core, so `cpus` stays 0 only when there are
    // no nodes at all.
    cpus += std::max(1LL, num(n, "cpucores")) * std::max(1LL, num(n, "cpucount"));
    memory += num(n, "memtotal") * 1024;
  }
  if (cpus == 0) cpus = 8;
  // The fallback is 32 GiB in bytes, the unit the sum above reaches by multiplying "memtotal" by
  // 1024.
  if (memory == 0) memory = 32LL << 30;
  json series{{"cpu", curve("engine", "cpu", 5, 60, count, step)},
              {"load", curve("engine", "load", 0.2, cpus * 0.7, count, step)},
              {"memory", curve("engine", "memory", memory * 0.3, memory * 0.6, count, step)},
              {"disk_read", curve("engine", "disk_read", 0, 40e6, count, step)},
              {"disk_write", curve("engine", "disk_write", 0, 25e6, count, step)},
              {"net_rx", curve("engine", "net_rx", 1e4, 5e6, count, step)},
              {"net_tx", curve("engine", "net_tx", 1e4, 3e6, count, step)}};
  return jsonReply(200, json{{"cpus", cpus}, {"memory_total", memory}, {"series", series}});
}

Reply vmMetrics(const std::vector<const json*>& vms, int count, int step) {
  json series = json::object();
  json list = json::array();
  // Each series exists from the start, so a stack without VMs still answers with all six names and
  // empty lists.
  for (const char* name : {"cpu", "memory", "disk_read", "disk_write", "net_rx", "net_tx"})
    series[name] = json::array();
  for (const json* vm : vms) {
    const std::string id = str(*vm, "uuid");
    const long long vcpus = std::max(1LL, num(*vm, "vcpu"));
    // At least 256 MiB, turned into bytes; a VM without a memory figure gets 268435456.
    const double memory = static_cast<double>(std::max(256LL, num(*vm, "memory"))) * 1024 * 1024;
    const bool running = str(*vm, "status") == "running";
    // Multiplied into both bounds of a curve: a VM that is not running gets the usual number of
    // points, all of them zero.
    const double on = running ? 1 : 0;
    list.push_back(json{{"uuid", id}, {"name", str(*vm, "name")}, {"vcpus", vcpus}});
    auto add = [&](const char* name, double low, double high) {
      series[name].push_back(json{
          {"uuid", id}, {"name", str(*vm, "name")}, {"points", curve(id, name, low * on, high * on, count, step)}});
    };
    add("cpu", 0.02, vcpus * 0.6);
    add("memory", memory * 0.3, memory * 0.8);
    add("disk_read", 0, 4e6);
    add("disk_write", 0, 2e6);
    add("net_rx", 1e3, 8e5);
    add("net_tx", 1e3, 5e5);
  }
  return jsonReply(200, json{{"vms", list}, {"series", series}});
}

std::optional<Reply> metricsRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  if (seg.empty() || seg[0] != "metrics") return std::nullopt;
  if (seg.size() != 2) return detail(404, "Not Found");
  if (req.method != "GET") return detail(405, "Method Not Allowed");
  std::string range = queryParam(req.query, "range");
  if (range.empty()) range = "20m";
  auto sh = shape(range);
  // The range is checked before the uuid, so a wrong range is reported even when the VM does not
  // exist.
  if (!sh) return validation({{"range", "one of 20m, 1h, 6h, 24h, 7d, 30d"}});
  const std::string& id = seg[1];
  // This has to come before the lookup in `given`, or a ready answer for "engine" would reach
  // accounts that are not administrators.
  if (id == "engine" && !who.admin) return detail(403, "Only administrators see the engine's metrics");
  const json& given = e.state<Metrics>("metrics").given;
  if (auto it = given.find(id); it != given.end()) return jsonReply(200, *it);
  if (id == "engine") return engineMetrics(e, sh->first, sh->second);
  std::vector<const json*> vms;
  // A VM is tried first, then a stack. One the account may not see falls through to the same 404
  // as one that does not exist.
  if (json* vm = Engine::Impl::find(e.servers, "uuid", id); vm && e.sees(who, *vm)) {
    vms.push_back(vm);
  } else if (json* st = Engine::Impl::find(e.systems, "uuid", id); st && e.sees(who, *st)) {
    for (const auto& v : e.servers)
      if (str(v, "system") == id) vms.push_back(&v);
  } else {
    return detail(404, "No VM or stack with uuid " + id);
  }
  return vmMetrics(vms, sh->first, sh->second);
}

// The initializer is run for its side effect: it hands the area to addArea during static
// initialization, so no other code has to name it.
const bool registered = [] {
  Area a;
  a.name = "metrics";
  a.api = metricsRoutes;
  a.load = loadMetrics;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
