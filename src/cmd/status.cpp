/*
 * Counts an account's stacks, VMs, images, networks and checks from the engine's lists and shows
 * them as cards above a block of health lines. gather fetches six lists side by side, each into
 * its own tally, then the engine's health words and, for an account whose privileges hold an 'a',
 * the nodes. takeStock turns those tallies into a report without asking the engine again, and the
 * report goes out as text or JSON. A tally's add() reads its texts by position, so its indexes and
 * the order in keys() must change together.
 */
#include "cmd/status.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "api/list.hpp"
#include "cmd/commands.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/threads.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/json_out.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

using api::Record;
using api::Str;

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
    // Two numbers of opposite sign cannot overflow, so here both have the same sign and that of b
    // alone tells which end was passed.
    return b > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
  }
  return sum;
}

// Looks for the letter anywhere in the text, whatever stands around it; an empty text gives false.
bool hasA(std::string_view privileges) {
  return privileges.find('a') != std::string_view::npos;
}

// Feeds records that are already parsed through the same add() the streamed lists use, so both
// ways of reading count alike.
template <typename Tally>
void addAll(Tally& t, const std::vector<Record>& recs) {
  addRecordTexts(recs, Tally::keys(), [&t](const std::string_view* v) { t.add(v); });
}

// A list counted into `t` as it arrives (countList); the tally starts again
// from `t` as it was when the general reader has to read the list.
template <typename Tally>
Error countInto(const ContextPtr& ctx, api::Client& c, std::string_view path, Tally& t) {
  // A copy, not a fresh Tally: an imageTally holds the time it was built with in its backups, and
  // a blank one would lose it on a restart.
  const Tally start = t;
  return countList(
      ctx, c, path, Tally::keys(), [&t](const std::string_view* v) { t.add(v); }, [&t, &start] { t = start; });
}

// One health section as the engine sends it, or nothing when it is not one.
std::optional<statusHealth> fromWire(const api::json& v) {
  // Anything that is not an object gives nothing, which takeStock later shows as an unknown
  // section. Inside an object, list entries and items of the wrong type are skipped one by one, so
  // the others still get through.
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
      // A list without usable items is kept too, with its label and no names.
      h.Lists.push_back(std::move(sl));
    }
  }
  return h;
}

// Fills the place of a section the engine did not send. Its level is "none", which checkHealth
// passes over, so a silent engine does not by itself make --check fail.
statusHealth unknown(std::string name) {
  return statusHealth{std::move(name), "none", "unknown", "The engine did not say.", {}};
}

// The levelled word, coloured when the layout is styled.
std::string paintLevel(std::string_view level, std::string_view word, bool styledLayout) {
  if (!styledLayout || word.empty()) return std::string(word);
  // Dim is what remains for a level not tested below, "none" among them.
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

// Notes are written as an array even when there are none, so a reader of the JSON can loop over
// them without testing for null.
void to_json(nlohmann::json& j, const statusCard& c) {
  j = {{"name", c.Name}, {"value", c.Value}, {"notes", c.Notes}};
  if (c.Notes.empty()) j["notes"] = nlohmann::json::array();
}

// Infinity and NaN are read as 0. The tallies add these figures up, and a single NaN would turn a
// whole sum into NaN for good.
double readingOf(std::string_view text) {
  double v = figureOf(text);
  return std::isfinite(v) ? v : 0;
}

double reading(const Record& rec, std::string_view field) {
  return readingOf(Str(rec, field));
}

// Cuts towards zero and holds at the ends of the range: 3.9 gives 3 and 1e30 gives the largest
// long long. NaN has to be dealt with first, because it fails both comparisons below and would
// reach the cast, which is undefined for it.
long long whole(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is the first double past the range; the cast below it is exact.
  constexpr double limit = 9223372036854775808.0;
  if (v >= limit) return std::numeric_limits<long long>::max();
  // Strictly less, unlike the test above: -2^63 itself is still a valid long long, while +2^63 is
  // already one too many.
  if (v < -limit) return std::numeric_limits<long long>::min();
  return static_cast<long long>(v);
}

std::string plural(long long n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// For 3 in total, 3 up gives "3 running" and 2 up gives "2 running, 1 not". Zero is tested first,
// since 0 of 0 would otherwise pass for all of them and read "0 running".
std::string runningOf(long long total, long long up, std::string_view word) {
  if (total == 0) return "none yet";
  if (up == total) return fmt::format("{} {}", up, word);
  return fmt::format("{} {}, {} not", up, word, total - up);
}

// The number is written without decimals or exponent before humanBytes reads it as text. The
// fallback is used when that yields an empty text.
std::string bytesOr(std::string_view fallback, double bytes) {
  std::string h = humanBytes(fmt::format("{:.0f}", bytes));
  return h.empty() ? std::string(fallback) : h;
}

std::string levelPaint(std::string_view level, std::string_view word) {
  return paintLevel(level, word, styled());
}

// Measures with visibleLen instead of size() because callers pass text with colour sequences in
// it. Text that is already wide enough comes back uncut; the test also keeps the unsigned
// subtraction from wrapping round.
std::string pad(std::string_view text, size_t width) {
  size_t n = visibleLen(text);
  std::string out(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// ---- the lists, counted ----------------------------------------------------------

const std::vector<std::string>& stackTally::keys() {
  // Built on the first call and kept for the life of the program, so the reference stays good. The
  // lists are counted on several threads, and the language makes the first use of a local static
  // safe between them.
  static const std::vector<std::string> k = {"issystem", "status"};
  return k;
}
stackTally::stackTally(const std::vector<Record>& recs) {
  addAll(*this, recs);
}
// A record counts as a stack only when its first text is exactly "1"; the others are passed over
// without touching either number.
void stackTally::add(const std::string_view* t) {
  if (t[0] != "1") return;
  ++stacks;
  if (t[1] == "running") ++running;
}

const std::vector<std::string>& vmTally::keys() {
  static const std::vector<std::string> k = {"system",      "status",  "vcpu",       "memory",
                                             "needrestart", "updates", "secupdates", "name"};
  return k;
}
vmTally::vmTally(const std::vector<Record>& recs) {
  addAll(*this, recs);
}
// The views in t are refilled for the next record, so the names kept for the health lists are
// copied into strings. vCPUs and memory are summed for running VMs only.
void vmTally::add(const std::string_view* t) {
  const std::string_view &system = t[0], &status = t[1], &vcpu = t[2], &mem = t[3], &needRestart = t[4],
                         &waiting = t[5], &secWaiting = t[6], &name = t[7];
  ++total;
  if (system.empty()) ++alone;
  if (status == "running") {
    ++running;
    vcpus += readingOf(vcpu);
    memory += readingOf(mem);
  }
  if (needRestart == "1") restart.emplace_back(name);
  // Two empty texts mean the VM has not been scanned. A "0" is an answer: with "0" and "" the VM
  // counts as scanned, with no updates waiting.
  if (waiting.empty() && secWaiting.empty()) return;
  ++scanned;
  updates = addClamped(updates, whole(readingOf(waiting)));
  const double sec = readingOf(secWaiting);
  security = addClamped(security, whole(sec));
  if (sec > 0) fixes.emplace_back(name);
}

const std::vector<std::string>& nodeTally::keys() {
  static const std::vector<std::string> k = {"status", "cpucount", "cpucores", "memfree", "memtotal"};
  return k;
}
nodeTally::nodeTally(const std::vector<Record>& recs) {
  addAll(*this, recs);
}
// A node that is not running adds to the total alone, so cores and memory describe only what is
// up.
void nodeTally::add(const std::string_view* t) {
  ++total;
  if (t[0] != "running") return;
  ++up;
  // Processors times cores in each: "2" and "8" add 16. The product is made in double and then
  // clamped, so absurd figures cannot overflow it.
  cores = addClamped(cores, whole(readingOf(t[1]) * readingOf(t[2])));
  memfree += readingOf(t[3]);
  memtotal += readingOf(t[4]);
}

const std::vector<std::string>& imageTally::keys() {
  // The backup tally's keys follow the three of this one, so a single pass over the images serves
  // both.
  static const std::vector<std::string> k = [] {
    std::vector<std::string> all = {"user", "realsize", "virtualsize"};
    for (const auto& key : backupTally::keys()) all.push_back(key);
    return all;
  }();
  return k;
}
imageTally::imageTally(std::chrono::system_clock::time_point now) : backups(now) {}
imageTally::imageTally(const std::vector<Record>& recs, std::chrono::system_clock::time_point now) : backups(now) {
  addAll(*this, recs);
}
void imageTally::add(const std::string_view* t) {
  // "Own" images are all but the shared ones; the backups are of all.
  if (t[0] != "common") {
    ++own;
    real += readingOf(t[1]);
    virt += readingOf(t[2]);
  }
  // The 3 skips this tally's own keys and must follow their number; with a wrong offset the
  // backups would read the wrong fields.
  backups.add(t + 3);
}

const std::vector<std::string>& networkTally::keys() {
  static const std::vector<std::string> k = {"user", "status", "externalip"};
  return k;
}
networkTally::networkTally(const std::vector<Record>& recs) {
  addAll(*this, recs);
}
// Shared networks are left out altogether, unlike shared images, which still reach the backup
// tally.
void networkTally::add(const std::string_view* t) {
  if (t[0] == "common") return;
  ++own;
  if (t[1] == "up") ++up;
  if (!t[2].empty()) ++external;
}

const std::vector<std::string>& monitorTally::keys() {
  static const std::vector<std::string> k = {"enabled", "state", "vm", "where", "label", "service", "acked"};
  return k;
}
monitorTally::monitorTally(const std::vector<Record>& recs) {
  addAll(*this, recs);
}
// A check that is switched off counts in the total only, and monitorHealth finds the number
// switched off by subtraction. An enabled check in a state other than "up" or "down" is neither
// passing nor failing.
void monitorTally::add(const std::string_view* t) {
  const std::string_view &on = t[0], &state = t[1], &vm = t[2], &where = t[3], &label = t[4], &service = t[5],
                         &acked = t[6];
  ++total;
  if (on != "true") return;
  ++enabled;
  if (state == "up") ++passing;
  if (state != "down") return;
  // Each failing check also lands in exactly one of the two lists below, so failing equals the
  // sizes of unacked and known together.
  ++failing;
  // With vm "web1", no label and service "http" this becomes "web1 - http"; without a VM, the
  // place being checked comes first.
  std::string named(vm.empty() ? where : vm);
  named += " - ";
  named += label.empty() ? service : label;
  (acked.empty() ? unacked : known).push_back(std::move(named));
}

const std::vector<std::string>& accountTally::keys() {
  static const std::vector<std::string> k = {"privileges"};
  return k;
}
accountTally::accountTally(const std::vector<Record>& recs) {
  addAll(*this, recs);
}
// Only the first record counts. Later ones are ignored, so their privileges cannot open the
// administrator's part of the report.
void accountTally::add(const std::string_view* t) {
  if (any) return;
  any = true;
  privileges = std::string(t[0]);
}

namespace {

// One list answer read as it arrives: each record complete in what has come
// is counted, and the text read through is let go of.
class countingPass {
 public:
  // The scanner's callback holds `this`, so a pass must stay where it was built: in a copy, the
  // callback would still fill the texts of the first. One buffer for each key keeps the text of
  // one value from overwriting another's within a record.
  countingPass(const std::vector<std::string>& keys, const std::function<void(const std::string_view*)>& add)
      : add_(add),
        scratch_(keys.size()),
        texts_(keys.size()),
        scanner_(keys, [this](std::string_view, const std::string_view* values) {
          for (size_t k = 0; k < texts_.size(); ++k) texts_[k] = api::StrOf(values[k], scratch_[k]);
          add_(texts_.data());
          return true;
        }) {}

  // Returns how much of the text is finished with. Once that has been more than zero, letGo_ stays
  // set, and countList knows that what it holds at the end is no longer the whole answer.
  size_t Feed(std::string_view begun) {
    const size_t done = scanner_.FeedAndLetGo(begun);
    letGo_ = letGo_ || done != 0;
    return done;
  }

  bool Finish(std::string_view rest) { return scanner_.Finish(rest); }
  // Whether the answer's start is gone.
  bool LetGo() const { return letGo_; }

 private:
  // Borrowed, not copied: the function has to outlive the pass, as countList's own argument does.
  const std::function<void(const std::string_view*)>& add_;
  std::vector<std::string> scratch_;
  std::vector<std::string_view> texts_;
  api::ListScanner scanner_;
  bool letGo_ = false;
};

}  // namespace

Error countList(const ContextPtr& ctx, api::Client& c, std::string_view path, const std::vector<std::string>& keys,
                const std::function<void(const std::string_view*)>& add, const std::function<void()>& restart) {
  countingPass pass(keys, add);
  // A failed request returns from here without calling restart, though some records may already
  // have been counted. A caller must therefore throw its tally away on error.
  VORN_ASSIGN(std::string rest, c.Get(ctx, path, [&pass](std::string_view begun, size_t) { return pass.Feed(begun); }));
  if (pass.Finish(rest)) return {};
  // Whatever the one pass does not take in is read the general way: the
  // same records, or the same error. When the answer's start is gone, the
  // list is asked for again and read whole, as it was before it was counted
  // as it came.
  restart();
  if (pass.LetGo()) {
    // clear() alone keeps the memory; it is given back before the second answer arrives, so that
    // two large texts need not be held at once.
    rest.clear();
    rest.shrink_to_fit();
    VORN_ASSIGN(rest, c.Get(ctx, path));
  }
  VORN_ASSIGN(std::vector<Record> recs, api::Records(rest));
  rest.clear();
  rest.shrink_to_fit();
  addRecordTexts(recs, keys, add);
  return {};
}

// ---- gathering --------------------------------------------------------------

void readHealth(std::string_view answer, statusData& d) {
  // An answer that cannot be parsed, or is not an object, is no error: both sections stay unset.
  // Each one is read on its own, so one may be missing without costing the other.
  api::json v = ParseOrDiscard(answer);
  if (v.is_discarded() || !v.is_object()) return;
  if (auto it = v.find("vms"); it != v.end()) d.healthVMs = fromWire(*it);
  if (auto it = v.find("nodes"); it != v.end()) d.healthNodes = fromWire(*it);
}

Result<statusData> gather(const ContextPtr& ctx, api::Client& c, std::chrono::system_clock::time_point now) {
  statusData d;
  // Has to come before the tasks start, because countInto copies the tally as its starting point.
  d.images = imageTally(now);
  accountTally accounts;
  // Each list is counted into its own tally, by its own task.
  const std::array<std::function<Error()>, 6> lists = {
      [&] { return countInto(ctx, c, "/systems", d.systems); },
      [&] { return countInto(ctx, c, "/servers", d.vms); },
      [&] { return countInto(ctx, c, "/images", d.images); },
      [&] { return countInto(ctx, c, "/networks", d.networks); },
      [&] { return countInto(ctx, c, "/monitors", d.monitors); },
      [&] { return countInto(ctx, c, "/users/listids", accounts); },
  };
  // One slot for each task, written by that task alone and read only after the joins, so no lock
  // is needed.
  std::array<Error, lists.size()> errs;
  {
    std::vector<std::thread> tasks;
    // With the room set aside, push_back has nothing to allocate while threads are running. An
    // exception there would destroy joinable threads, which ends the program.
    tasks.reserve(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      // With no thread to be had, a list is fetched in this one.
      tasks.push_back(platform::StartOrRun([&, i] {
        // An exception must not leave the thread: it would end the program.
        try {
          errs[i] = lists[i]();
        } catch (...) {
          errs[i] = CurrentException();
        }
      }));
    }
    for (auto& t : tasks) {
      // A list fetched in the calling thread leaves no thread to wait for, and join() on such an
      // entry would throw.
      if (t.joinable()) t.join();
    }
  }
  // Goes by the order of the lists, not by which failed first, so the same failures give the same
  // message on each run.
  for (const auto& err : errs) {
    if (err) return err;
  }

  // A failure here is passed over, unlike that of a list: the counts are still worth showing, and
  // the engine's sections read "unknown".
  if (Result<std::string> health = c.Do(ctx, "GET", "/home/health"); health.Ok()) readHealth(*health, d);

  // Waits until the joins are done, since the privileges come from one of the lists. admin is set
  // only after the nodes have been counted, so takeStock does not show a node card from an empty
  // tally.
  if (accounts.any && hasA(accounts.privileges)) {
    VORN_TRY(countInto(ctx, c, "/nodes", d.nodes));
    d.admin = true;
  }
  return d;
}

// ---- counting -----------------------------------------------------------------

statusHealth monitorHealth(const monitorTally& m) {
  statusHealth h;
  h.Name = "Monitoring";
  if (m.enabled == 0) {
    h.Level = "none";
    h.Word = "n/a";
    h.Summary = m.total == 0 ? "Nothing is being checked." : "Every check is switched off.";
    return h;
  }
  // With 5 checks, 4 of them enabled, 2 up and 1 down, the summary reads "2 passing, 1 failing, 1
  // switched off"; the fourth enabled one is not mentioned.
  const long long off = m.total - m.enabled;
  h.Summary = fmt::format("{} passing, {} failing", m.passing, m.failing);
  if (off > 0) h.Summary += fmt::format(", {} switched off", off);
  const long long bad = static_cast<long long>(m.unacked.size());
  if (!m.unacked.empty()) h.Lists.push_back(statusList{"Failing", m.unacked});
  if (!m.known.empty()) h.Lists.push_back(statusList{"Failing, and known", m.known});
  // Only failures that nobody has acknowledged make the section "bad". When all are known it is
  // "warn", which --check lets pass.
  if (bad > 0) {
    h.Level = "bad";
    h.Word = fmt::format("{} failing", bad);
  } else if (m.failing > 0) {
    h.Level = "warn";
    h.Word = "Known issues";
  } else {
    h.Level = "ok";
    h.Word = "Healthy";
  }
  return h;
}

// The first matching case gives the word: security fixes, then a needed restart, then plain
// updates. With 5 updates, 2 of them security fixes, it is "2 security fixes"; with 5 and no fixes
// or restarts, "5 updates waiting". The lists name the VMs of both kinds regardless. No case is
// "bad", so waiting updates do not fail --check.
statusHealth updateHealth(const vmTally& v) {
  statusHealth h;
  h.Name = "Updates";
  if (v.scanned == 0) {
    h.Level = "none";
    h.Word = "n/a";
    h.Summary = "No VM has been scanned for updates yet.";
    return h;
  }
  h.Summary = fmt::format("{} waiting, {} of them security fixes, on {} that {} been scanned",
                          plural(v.updates, "update", "updates"), v.security, plural(v.scanned, "VM", "VMs"),
                          v.scanned == 1 ? "has" : "have");
  if (!v.fixes.empty()) h.Lists.push_back(statusList{"Security fixes waiting", v.fixes});
  if (!v.restart.empty()) h.Lists.push_back(statusList{"Restart needed", v.restart});
  if (v.security > 0) {
    h.Level = "warn";
    h.Word = plural(v.security, "security fix", "security fixes");
  } else if (!v.restart.empty()) {
    h.Level = "warn";
    h.Word = "Restart needed";
  } else if (v.updates > 0) {
    h.Level = "busy";
    h.Word = plural(v.updates, "update", "updates") + " waiting";
  } else {
    h.Level = "ok";
    h.Word = "Up to date";
  }
  return h;
}

// Works on the gathered data alone. The order in which cards and sections are pushed is the order
// they are shown in, in text and JSON alike.
statusReport takeStock(const statusData& d) {
  statusReport r;

  const stackTally& s = d.systems;
  statusCard stackCard{"Stacks", std::to_string(s.stacks), {}};
  stackCard.Notes.push_back(runningOf(s.stacks, s.running, "running"));
  if (d.vms.alone > 0) stackCard.Notes.push_back(plural(d.vms.alone, "VM on its own", "VMs on their own"));
  r.Cards.push_back(std::move(stackCard));

  const vmTally& v = d.vms;
  statusCard vmCard{"VMs", std::to_string(v.total), {}};
  vmCard.Notes.push_back(runningOf(v.total, v.running, "running"));
  // VM memory is summed in MiB and turned into bytes here, so 2048 becomes 2 GiB.
  if (v.running > 0)
    vmCard.Notes.push_back(fmt::format("{} vCPU, {} in use", whole(v.vcpus), bytesOr("0", v.memory * 1024 * 1024)));
  r.Cards.push_back(std::move(vmCard));

  if (d.admin) {
    const nodeTally& n = d.nodes;
    statusCard nodeCard{"Nodes", std::to_string(n.total), {}};
    nodeCard.Notes.push_back(runningOf(n.total, n.up, "running"));
    if (n.up > 0) {
      // The nodes report memory in KiB, hence one factor of 1024 where the VMs need two.
      nodeCard.Notes.push_back(fmt::format("{} cores, {} of {} memory free", n.cores, bytesOr("0", n.memfree * 1024),
                                           bytesOr("0", n.memtotal * 1024)));
    }
    r.Cards.push_back(std::move(nodeCard));
  }

  const imageTally& img = d.images;
  // The card's figure is the space images really take, already in bytes; their full virtual size
  // goes into the note as provisioned.
  statusCard storage{"Storage", bytesOr("0", img.real), {}};
  storage.Notes.push_back(plural(img.own, "image", "images"));
  if (img.own > 0) storage.Notes.push_back(bytesOr("0", img.virt) + " provisioned");
  r.Cards.push_back(std::move(storage));

  const networkTally& net = d.networks;
  statusCard netCard{"Networks", std::to_string(net.own), {}};
  netCard.Notes.push_back(runningOf(net.own, net.up, "up"));
  if (net.external > 0) netCard.Notes.push_back(plural(net.external, "external address", "external addresses"));
  r.Cards.push_back(std::move(netCard));

  r.Health.push_back(d.healthVMs ? *d.healthVMs : unknown("VMs"));
  r.Health.push_back(monitorHealth(d.monitors));
  r.Health.push_back(updateHealth(d.vms));
  r.Health.push_back(d.images.backups.health(d.admin));
  // Without administrator rights the section is left out, even if the engine sent one.
  if (d.admin) r.Health.push_back(d.healthNodes ? *d.healthNodes : unknown("Nodes"));
  return r;
}

// ---- output ---------------------------------------------------------------------

std::string statusText(const statusReport& r, bool styledLayout) {
  // Widths are measured over all cards before the first line is written, on the plain texts;
  // colour is added afterwards, inside pad.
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
    // Made visible before measuring, because escaping can lengthen a text and the column must fit
    // what is printed.
    health.push_back({Visible(h.Name), Visible(h.Word)});
    healthW = std::max(healthW, health.back().name.size());
    wordW = std::max(wordW, health.back().word.size());
  }
  // The 6 is two spaces before the name and two after each of the two columns, so lists start
  // under the summary. With widths 10 and 7 that is column 23.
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

// Only "bad" sections count, and they are joined into one message such as "monitoring: 2 failing;
// vms: 1 crashed". With none, the empty Error means success.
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
  // Shared because Run is called after this function has returned: the flag is written through the
  // raw pointer, and Run's copy keeps the value alive.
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
    // Comes after the printing, so a failing --check still shows the full report before the error.
    return *check ? checkHealth(r.Health) : Error{};
  };
}

}  // namespace vorn::cmd
