#include "cmd/status.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "cmd/commands.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/threads.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/json_out.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

using api::Record;
using api::Str;
using Records = std::vector<Record>;

namespace {

const char* kStatusLong =
    "The web UI's Home, in a terminal: your stacks, VMs, images and networks counted,\n"
    "and a word on the health of each - your VMs, the checks kept on them, the\n"
    "updates they are waiting for, their backups and, for an administrator, the\n"
    "engine's nodes. A VM or a node that was shut down on purpose is not a fault.\n"
    "\n"
    "With --check the command fails (exit status 1) when something is wrong: a VM\n"
    "has crashed, a check is failing and nobody has acknowledged it, or a node is not\n"
    "answering.\n"
    "\n"
    "Examples:\n"
    "  vorn status\n"
    "  vorn status -o json\n"
    "  vorn status --check || echo 'something needs looking at'";

// a + b, held at the ends of the range instead of overflowing.
long long addClamped(long long a, long long b) {
  long long sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
  }
  return sum;
}

bool hasA(std::string_view privileges) {
  return privileges.find('a') != std::string_view::npos;
}

long long countIf(const Records& recs, const std::function<bool(const Record&)>& pred) {
  return static_cast<long long>(std::count_if(recs.begin(), recs.end(), pred));
}

bool statusIs(const Record& r, std::string_view word) {
  return Str(r, "status") == word;
}

Records own(const Records& recs) {
  Records out;
  for (const auto& r : recs) {
    if (Str(r, "user") != "common") out.push_back(r);
  }
  return out;
}

// One health section as the engine sends it, or nothing when it is not one.
std::optional<statusHealth> fromWire(const api::json& v) {
  if (!v.is_object()) return std::nullopt;
  statusHealth h;
  h.Name = Str(v, "name");
  h.Level = Str(v, "level");
  h.Word = Str(v, "word");
  h.Summary = Str(v, "summary");
  auto lists = v.find("lists");
  if (lists != v.end() && lists->is_array()) {
    for (const auto& l : *lists) {
      if (!l.is_object()) continue;
      statusList sl{Str(l, "label"), {}};
      auto items = l.find("items");
      if (items != l.end() && items->is_array()) {
        for (const auto& it : *items) {
          if (it.is_object()) sl.Names.push_back(Str(it, "name"));
        }
      }
      h.Lists.push_back(std::move(sl));
    }
  }
  return h;
}

statusHealth unknown(std::string name) {
  return statusHealth{std::move(name), "none", "unknown", "The engine did not say.", {}};
}

// The levelled word, coloured when the layout is styled.
std::string paintLevel(std::string_view level, std::string_view word, bool styledLayout) {
  if (!styledLayout || word.empty()) return std::string(word);
  std::string_view seq = sgr::dim;
  if (level == "ok") {
    seq = sgr::green;
  } else if (level == "warn" || level == "busy") {
    seq = sgr::yellow;
  } else if (level == "bad") {
    seq = sgr::red;
  }
  return std::string(seq) + std::string(word) + std::string(sgr::reset);
}

std::string wrapIf(bool on, std::string_view seq, std::string_view text) {
  if (!on) return std::string(text);
  return std::string(seq) + std::string(text) + std::string(sgr::reset);
}

}  // namespace

void to_json(nlohmann::json& j, const statusCard& c) {
  j = {{"name", c.Name}, {"value", c.Value}, {"notes", c.Notes}};
  if (c.Notes.empty()) j["notes"] = nlohmann::json::array();
}

double reading(const Record& rec, std::string_view field) {
  double v = figure(rec, field);
  return std::isfinite(v) ? v : 0;
}

long long whole(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is the first double past the range; the cast below it is exact.
  constexpr double limit = 9223372036854775808.0;
  if (v >= limit) return std::numeric_limits<long long>::max();
  if (v < -limit) return std::numeric_limits<long long>::min();
  return static_cast<long long>(v);
}

std::string plural(long long n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string runningOf(long long total, long long up, std::string_view word) {
  if (total == 0) return "none yet";
  if (up == total) return fmt::format("{} {}", up, word);
  return fmt::format("{} {}, {} not", up, word, total - up);
}

std::string bytesOr(std::string_view fallback, double bytes) {
  std::string h = humanBytes(fmt::format("{:.0f}", bytes));
  return h.empty() ? std::string(fallback) : h;
}

std::string levelPaint(std::string_view level, std::string_view word) {
  return paintLevel(level, word, styled());
}

std::string pad(std::string_view text, size_t width) {
  size_t n = visibleLen(text);
  std::string out(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// ---- gathering --------------------------------------------------------------

void readHealth(std::string_view answer, statusData& d) {
  api::json v = ParseOrDiscard(answer);
  if (v.is_discarded() || !v.is_object()) return;
  if (auto it = v.find("vms"); it != v.end()) d.healthVMs = fromWire(*it);
  if (auto it = v.find("nodes"); it != v.end()) d.healthNodes = fromWire(*it);
}

Result<statusData> gather(const ContextPtr& ctx, api::Client& c) {
  static const std::array<const char*, 6> paths = {"/systems",  "/servers",  "/images",
                                                   "/networks", "/monitors", "/users/listids"};
  // What the counting reads of each list; the rest of a record is not kept.
  static const std::array<std::vector<std::string>, 6> keys = {{
      {"issystem", "status"},
      {"system", "status", "vcpu", "memory", "needrestart", "updates", "secupdates", "name"},
      {"uuid", "name", "user", "type", "domains", "bschedule", "lvm", "btime", "created", "path", "appid", "realsize",
       "virtualsize"},
      {"user", "status", "externalip"},
      {"enabled", "state", "vm", "where", "label", "service", "acked"},
      {"privileges"},
  }};
  struct slot {
    Records list;
    Error err;
  };
  std::array<slot, paths.size()> slots;
  {
    std::vector<std::thread> tasks;
    tasks.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      // With no thread to be had, a list is fetched in this one.
      tasks.push_back(platform::StartOrRun([&, i] {
        // An exception must not leave the thread: it would end the program.
        try {
          Result<api::ListAnswer> got = api::FetchList(ctx, c, paths[i], listWants(keys[i], false));
          if (got.Ok()) {
            slots[i].list = std::move(got->records);
          } else {
            slots[i].err = got.Err();
          }
        } catch (...) {
          slots[i].err = CurrentException();
        }
      }));
    }
    for (auto& t : tasks) {
      if (t.joinable()) t.join();
    }
  }
  for (const auto& s : slots) {
    if (s.err) return s.err;
  }

  statusData d;
  d.systems = std::move(slots[0].list);
  d.vms = std::move(slots[1].list);
  d.images = std::move(slots[2].list);
  d.networks = std::move(slots[3].list);
  d.monitors = std::move(slots[4].list);
  const Records& accounts = slots[5].list;

  if (Result<std::string> health = c.Do(ctx, "GET", "/home/health"); health.Ok()) readHealth(*health, d);

  if (!accounts.empty() && hasA(Str(accounts.front(), "privileges"))) {
    VORN_ASSIGN(
        api::ListAnswer nodes,
        api::FetchList(ctx, c, "/nodes", listWants({"status", "cpucount", "cpucores", "memfree", "memtotal"}, false)));
    d.nodes = std::move(nodes.records);
    d.admin = true;
  }
  return d;
}

// ---- counting -----------------------------------------------------------------

statusHealth monitorHealth(const Records& monitors) {
  statusHealth h;
  h.Name = "Monitoring";
  Records enabled;
  for (const auto& m : monitors) {
    if (Str(m, "enabled") == "true") enabled.push_back(m);
  }
  if (enabled.empty()) {
    h.Level = "none";
    h.Word = "n/a";
    h.Summary = monitors.empty() ? "Nothing is being checked." : "Every check is switched off.";
    return h;
  }
  long long passing = 0, failing = 0;
  statusList unacked{"Failing", {}}, known{"Failing, and known", {}};
  for (const auto& m : enabled) {
    const std::string state = Str(m, "state");
    if (state == "up") ++passing;
    if (state != "down") continue;
    ++failing;
    std::string where = Str(m, "vm");
    if (where.empty()) where = Str(m, "where");
    std::string what = Str(m, "label");
    if (what.empty()) what = Str(m, "service");
    (Str(m, "acked").empty() ? unacked : known).Names.push_back(where + " - " + what);
  }
  const long long off = static_cast<long long>(monitors.size() - enabled.size());
  h.Summary = fmt::format("{} passing, {} failing", passing, failing);
  if (off > 0) h.Summary += fmt::format(", {} switched off", off);
  const long long bad = static_cast<long long>(unacked.Names.size());
  if (!unacked.Names.empty()) h.Lists.push_back(std::move(unacked));
  if (!known.Names.empty()) h.Lists.push_back(std::move(known));
  if (bad > 0) {
    h.Level = "bad";
    h.Word = fmt::format("{} failing", bad);
  } else if (failing > 0) {
    h.Level = "warn";
    h.Word = "Known issues";
  } else {
    h.Level = "ok";
    h.Word = "Healthy";
  }
  return h;
}

statusHealth updateHealth(const Records& vms) {
  statusHealth h;
  h.Name = "Updates";
  long long scanned = 0, total = 0, security = 0;
  statusList fixes{"Security fixes waiting", {}}, restart{"Restart needed", {}};
  for (const auto& vm : vms) {
    if (Str(vm, "needrestart") == "1") restart.Names.push_back(Str(vm, "name"));
    if (Str(vm, "updates").empty() && Str(vm, "secupdates").empty()) continue;
    ++scanned;
    total = addClamped(total, whole(reading(vm, "updates")));
    security = addClamped(security, whole(reading(vm, "secupdates")));
    if (reading(vm, "secupdates") > 0) fixes.Names.push_back(Str(vm, "name"));
  }
  if (scanned == 0) {
    h.Level = "none";
    h.Word = "n/a";
    h.Summary = "No VM has been scanned for updates yet.";
    return h;
  }
  h.Summary = fmt::format("{} waiting, {} of them security fixes, on {} that {} been scanned",
                          plural(total, "update", "updates"), security, plural(scanned, "VM", "VMs"),
                          scanned == 1 ? "has" : "have");
  const bool needRestart = !restart.Names.empty();
  if (!fixes.Names.empty()) h.Lists.push_back(std::move(fixes));
  if (needRestart) h.Lists.push_back(std::move(restart));
  if (security > 0) {
    h.Level = "warn";
    h.Word = plural(security, "security fix", "security fixes");
  } else if (needRestart) {
    h.Level = "warn";
    h.Word = "Restart needed";
  } else if (total > 0) {
    h.Level = "busy";
    h.Word = plural(total, "update", "updates") + " waiting";
  } else {
    h.Level = "ok";
    h.Word = "Up to date";
  }
  return h;
}

statusReport takeStock(const statusData& d, std::chrono::system_clock::time_point now) {
  statusReport r;

  Records stacks;
  for (const auto& s : d.systems) {
    if (Str(s, "issystem") == "1") stacks.push_back(s);
  }
  statusCard stackCard{"Stacks", std::to_string(stacks.size()), {}};
  stackCard.Notes.push_back(runningOf(static_cast<long long>(stacks.size()),
                                      countIf(stacks, [](const Record& s) { return statusIs(s, "running"); }),
                                      "running"));
  const long long alone = countIf(d.vms, [](const Record& vm) { return Str(vm, "system").empty(); });
  if (alone > 0) stackCard.Notes.push_back(plural(alone, "VM on its own", "VMs on their own"));
  r.Cards.push_back(std::move(stackCard));

  statusCard vmCard{"VMs", std::to_string(d.vms.size()), {}};
  long long running = 0;
  double vcpus = 0, memory = 0;
  for (const auto& vm : d.vms) {
    if (!statusIs(vm, "running")) continue;
    ++running;
    vcpus += reading(vm, "vcpu");
    memory += reading(vm, "memory");
  }
  vmCard.Notes.push_back(runningOf(static_cast<long long>(d.vms.size()), running, "running"));
  if (running > 0)
    vmCard.Notes.push_back(fmt::format("{} vCPU, {} in use", whole(vcpus), bytesOr("0", memory * 1024 * 1024)));
  r.Cards.push_back(std::move(vmCard));

  if (d.admin) {
    statusCard nodeCard{"Nodes", std::to_string(d.nodes.size()), {}};
    long long up = 0, cores = 0;
    double memfree = 0, memtotal = 0;
    for (const auto& n : d.nodes) {
      if (!statusIs(n, "running")) continue;
      ++up;
      cores = addClamped(cores, whole(reading(n, "cpucount") * reading(n, "cpucores")));
      memfree += reading(n, "memfree");
      memtotal += reading(n, "memtotal");
    }
    nodeCard.Notes.push_back(runningOf(static_cast<long long>(d.nodes.size()), up, "running"));
    if (up > 0) {
      nodeCard.Notes.push_back(fmt::format("{} cores, {} of {} memory free", cores, bytesOr("0", memfree * 1024),
                                           bytesOr("0", memtotal * 1024)));
    }
    r.Cards.push_back(std::move(nodeCard));
  }

  const Records images = own(d.images);
  double real = 0, virt = 0;
  for (const auto& img : images) {
    real += reading(img, "realsize");
    virt += reading(img, "virtualsize");
  }
  statusCard storage{"Storage", bytesOr("0", real), {}};
  storage.Notes.push_back(plural(static_cast<long long>(images.size()), "image", "images"));
  if (!images.empty()) storage.Notes.push_back(bytesOr("0", virt) + " provisioned");
  r.Cards.push_back(std::move(storage));

  const Records nets = own(d.networks);
  statusCard netCard{"Networks", std::to_string(nets.size()), {}};
  netCard.Notes.push_back(runningOf(static_cast<long long>(nets.size()),
                                    countIf(nets, [](const Record& n) { return statusIs(n, "up"); }), "up"));
  const long long external = countIf(nets, [](const Record& n) { return !Str(n, "externalip").empty(); });
  if (external > 0) netCard.Notes.push_back(plural(external, "external address", "external addresses"));
  r.Cards.push_back(std::move(netCard));

  r.Health.push_back(d.healthVMs ? *d.healthVMs : unknown("VMs"));
  r.Health.push_back(monitorHealth(d.monitors));
  r.Health.push_back(updateHealth(d.vms));
  r.Health.push_back(backupHealth(d.images, d.admin, now));
  if (d.admin) r.Health.push_back(d.healthNodes ? *d.healthNodes : unknown("Nodes"));
  return r;
}

// ---- output ---------------------------------------------------------------------

std::string statusText(const statusReport& r, bool styledLayout) {
  size_t nameW = 0, valueW = 0;
  for (const auto& c : r.Cards) {
    nameW = std::max(nameW, c.Name.size());
    valueW = std::max(valueW, c.Value.size());
  }
  std::string text;
  for (const auto& c : r.Cards) {
    text += fmt::format("{}  {}  {}\n", pad(wrapIf(styledLayout, sgr::dim, c.Name), nameW),
                        pad(wrapIf(styledLayout, sgr::bold, c.Value), valueW), Visible(Join(c.Notes, ", ")));
  }
  text += "\n" + wrapIf(styledLayout, sgr::bold, "Health") + "\n";
  // The engine's own health lines come as it wrote them: shown, never acted on.
  struct shown {
    std::string name, word;
  };
  std::vector<shown> health;
  size_t healthW = 0, wordW = 0;
  for (const auto& h : r.Health) {
    health.push_back({Visible(h.Name), Visible(h.Word)});
    healthW = std::max(healthW, health.back().name.size());
    wordW = std::max(wordW, health.back().word.size());
  }
  const std::string indent(healthW + wordW + 6, ' ');
  for (size_t i = 0; i < r.Health.size(); ++i) {
    const statusHealth& h = r.Health[i];
    text += fmt::format("  {}  {}  {}\n", pad(wrapIf(styledLayout, sgr::dim, health[i].name), healthW),
                        pad(paintLevel(h.Level, health[i].word, styledLayout), wordW), Visible(h.Summary));
    for (const auto& l : h.Lists) {
      text += fmt::format("{}{}: {}\n", indent, Visible(l.Label), Visible(Join(l.Names, ", ")));
    }
  }
  return text;
}

Error printStatus(const statusReport& r) {
  out(statusText(r, styled()));
  return {};
}

Error checkHealth(const std::vector<statusHealth>& health) {
  std::vector<std::string> parts;
  for (const auto& h : health) {
    if (h.Level == "bad") parts.push_back(ToLower(h.Name) + ": " + h.Word);
  }
  if (parts.empty()) return {};
  return Error::New(Join(parts, "; "));
}

void addStatusCommand(cli::Command& root) {
  cli::Command* c = root.Add("status", "How much you have of everything, and whether it is well");
  c->Long = kStatusLong;
  c->Args = cli::NoArgs();
  auto check = std::make_shared<bool>(false);
  c->Bool(check.get(), "check", "", "fail if something is wrong");
  c->Run = [check](cli::Command& cmd, const std::vector<std::string>&) -> Error {
    ContextPtr ctx = cmd.Ctx();
    api::Client cl = client();
    VORN_ASSIGN(statusData d, gather(ctx, cl));
    statusReport r = takeStock(d);
    if (jsonOutput()) {
      VORN_TRY(printJSON({{"cards", r.Cards}, {"health", r.Health}}));
    } else {
      VORN_TRY(printStatus(r));
    }
    return *check ? checkHealth(r.Health) : Error{};
  };
}

}  // namespace vorn::cmd
