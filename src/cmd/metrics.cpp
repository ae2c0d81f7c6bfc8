/*
 * Asks the engine for a period of readings and prints them as a heading and a table with the
 * latest value, average, peak and a small chart for each measure. runMetrics checks the period,
 * finds the target, fetches the answer and hands the parsed object to a heading function and to
 * metricsTable, which pulls each series out through valuesOf. Readings that are not finite become
 * 0 as they are read and sums are held within range, so averages, peaks and charts work on finite
 * numbers. For JSON output the answer is passed on before any of this.
 */
#include "cmd/metrics.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "cmd/commands.hpp"
#include "cmd/status.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/naming.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/json_out.hpp"
#include "ui/settings.hpp"
#include "ui/table.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

const std::vector<std::string> kPeriods = {"20m", "1h", "6h", "24h", "7d", "30d"};

namespace {

constexpr int kChartWidth = 40;

// The eight block elements, from one eighth to a full block.
const char* const kBlocks[8] = {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};

double finiteOr0(double v) {
  return std::isfinite(v) ? v : 0;
}

// A sum held within the range of a double.
double clampSum(double v) {
  // std::clamp would hand a NaN straight back, since each comparison with it is false, so it is
  // caught first.
  if (std::isnan(v)) return 0;
  return std::clamp(v, -DBL_MAX, DBL_MAX);
}

// One row of the table. A null `format` means the unit depends on whose answer it is; metricsTable
// picks it then.
struct measure {
  const char* label;
  const char* series;
  std::string (*format)(double);
  bool engineOnly;
};

std::string percent(double v) {
  return fmt::format("{:.0f}%", v);
}
std::string vcpus(double v) {
  return fmt::format("{:.2f} vCPUs", v);
}
std::string load(double v) {
  return fmt::format("{:.2f}", v);
}

// A number of the answer as a whole number, 0 when it is none.
long long count(const api::json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_number()) return 0;
  return whole(finiteOr0(it->get<double>()));
}

double number(const api::json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_number()) return 0;
  return finiteOr0(it->get<double>());
}

// The values of one measure in an answer.
std::vector<double> valuesOf(const api::json& answer, const char* series, bool engine) {
  // The engine's own series is a plain list of points. For VMs it is a list of objects, each with
  // its own "points", which are added up into one series. A missing or misshapen series gives an
  // empty result, shown as "no readings".
  auto all = answer.find("series");
  if (all == answer.end() || !all->is_object()) return {};
  auto s = all->find(series);
  if (s == all->end()) return {};
  if (engine) return pointValues(*s);
  if (!s->is_array()) return {};
  std::vector<std::vector<double>> perVM;
  for (const auto& vm : *s) {
    if (!vm.is_object()) continue;
    auto points = vm.find("points");
    if (points != vm.end()) perVM.push_back(pointValues(*points));
  }
  return sumByPosition(perVM);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

const char* kMetricsLongHead =
    "Shows processor, memory, disk and network for a VM, or for a stack's VMs added\n"
    "together, over a period: what each is now, its average and its peak. TARGET\n"
    "'engine' is the engine itself (administrators).\n"
    "\n"
    "--range is one of ";

// The period goes into the query string without escaping, which works because it must first match
// one of kPeriods exactly.
Error runMetrics(cli::Command& cmd, const std::string& word, const std::string& period) {
  if (std::find(kPeriods.begin(), kPeriods.end(), period) == kPeriods.end()) {
    return Error::Format("--range is one of {}", Join(kPeriods, ", "));
  }
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  // The word "engine" is settled here without a lookup, so it means the engine itself whatever
  // stacks or VMs are called.
  const bool engine = word == "engine";
  std::string path = "/metrics/engine", name = "The engine";
  if (!engine) {
    VORN_ASSIGN(target t, findTarget(cmd, c, word));
    path = "/metrics/" + esc(t.uuid);
    name = t.name;
  }
  VORN_ASSIGN(std::string body, c.Do(ctx, "GET", path + "?range=" + period));
  if (jsonOutput()) return printRawJSON(body);
  api::json answer = ParseOrDiscard(body);
  if (answer.is_discarded() || !answer.is_object()) return Error::New("the engine's answer is not a JSON object");
  out(engine ? engineHeading(name, answer) : vmsHeading(name, answer));
  return metricsTable(answer, engine, period).Flush();
}

}  // namespace

std::string sparkline(const std::vector<double>& input, int width) {
  if (input.empty()) return "";
  std::vector<double> values;
  values.reserve(input.size());
  for (double v : input) values.push_back(finiteOr0(v));
  const size_t n = values.size();
  if (width > 0 && static_cast<size_t>(width) < n) {
    const size_t w = static_cast<size_t>(width);
    std::vector<double> buckets;
    buckets.reserve(w);
    for (size_t i = 0; i < w; ++i) {
      // Neighbouring buckets share a bound, so each reading lands in exactly one: 5 readings at
      // width 2 give positions 0 to 1 and 2 to 4.
      size_t from = n * i / w;
      size_t to = std::max(n * (i + 1) / w, from + 1);
      double avg = 0;
      // Dividing before adding keeps a bucket of huge readings from overflowing to infinity.
      for (size_t k = from; k < to; ++k) avg += values[k] / static_cast<double>(to - from);
      buckets.push_back(avg);
    }
    values = std::move(buckets);
  }
  // The scale starts at 0, not at the lowest reading, so a steady load draws as a row of full
  // blocks. With nothing above 0, `top` stays 0 and the division below is skipped.
  double top = 0;
  for (double v : values) top = std::max(top, v);
  std::string chart;
  for (double v : values) {
    // With a top of 10, a reading of 10 gives level 7 (the full block), 5 gives 3.5 and so 3, and
    // 1 gives 0.7 and so 0.
    double level = top > 0 ? std::trunc(v / top * 7) : 0;
    if (!(level > 0)) level = 0;  // below 0, and NaN
    chart += kBlocks[static_cast<int>(std::min(level, 7.0))];
  }
  return chart;
}

std::string size(double bytes) {
  std::string h = humanBytes(fmt::format("{:.0f}", bytes));
  return h.empty() ? "0 B" : h;
}

std::string rate(double bytesPerSecond) {
  return size(bytesPerSecond) + "/s";
}

std::vector<double> pointValues(const api::json& points) {
  std::vector<double> out;
  if (!points.is_array()) return out;
  out.reserve(points.size());
  for (const auto& p : points) {
    // A malformed point is left out, not counted as 0, so the result can be shorter than the
    // input.
    if (!p.is_array() || p.size() < 2 || !p[1].is_number()) continue;
    out.push_back(finiteOr0(p[1].get<double>()));
  }
  return out;
}

// Matches readings by index alone; times are not looked at. A shorter series adds nothing past its
// end: {1, 2, 3} and {10, 20} give {11, 22, 3}.
std::vector<double> sumByPosition(const std::vector<std::vector<double>>& series) {
  std::vector<double> sum;
  for (const auto& s : series) {
    if (s.size() > sum.size()) sum.resize(s.size(), 0);
    for (size_t i = 0; i < s.size(); ++i) sum[i] = clampSum(sum[i] + s[i]);
  }
  return sum;
}

std::string vmsHeading(std::string_view name, const api::json& answer) {
  long long vms = 0, cpus = 0;
  if (auto it = answer.find("vms"); it != answer.end() && it->is_array()) {
    for (const auto& vm : *it) {
      ++vms;
      if (vm.is_object()) {
        long long n = count(vm, "vcpus");
        // An entry that is not an object still counts as a VM but adds no processors. A total that
        // overflows stops at the limit on the side `n` was pushing towards.
        if (__builtin_add_overflow(cpus, n, &cpus)) cpus = n > 0 ? LLONG_MAX : LLONG_MIN;
      }
    }
  }
  if (vms == 1 && cpus == 1) return fmt::format("{}: 1 vCPU\n", name);
  if (vms == 1) return fmt::format("{}: {} vCPUs\n", name, cpus);
  return fmt::format("{}: {} VMs, {} vCPUs between them\n", name, vms, cpus);
}

std::string engineHeading(std::string_view name, const api::json& answer) {
  return fmt::format("{}: {} CPUs, {} of memory\n", name, count(answer, "cpus"), size(number(answer, "memory_total")));
}

Table metricsTable(const api::json& answer, bool engine, std::string_view period) {
  static const measure measures[] = {
      {"CPU", "cpu", nullptr, false},
      {"Load", "load", load, true},
      {"Memory", "memory", size, false},
      {"Disk read", "disk_read", rate, false},
      {"Disk write", "disk_write", rate, false},
      {"Network in", "net_rx", rate, false},
      {"Network out", "net_tx", rate, false},
  };
  Table t({"", "NOW", "AVERAGE", "PEAK", "OVER THE LAST " + upper(period)});
  for (const measure& m : measures) {
    if (m.engineOnly && !engine) continue;
    // The same "cpu" series is read as a percentage for the engine and as a number of vCPUs for
    // VMs.
    auto format = m.format ? m.format : (engine ? percent : vcpus);
    std::vector<double> values = valuesOf(answer, m.series, engine);
    // The row is kept, with dashes, and the `continue` also guards values.back() below, which
    // needs at least one value.
    if (values.empty()) {
      t.Row({m.label, "-", "-", "-", "no readings"});
      continue;
    }
    // The peak starts at 0, so a series wholly below 0 would show a peak of 0.
    double avg = 0, peak = 0;
    for (double v : values) {
      avg += v / static_cast<double>(values.size());
      peak = std::max(peak, v);
    }
    // NOW is the last value, so it relies on the series running from oldest to newest.
    t.Row({m.label, format(values.back()), format(avg), format(peak), sparkline(values, kChartWidth)});
  }
  return t;
}

void addMetricsCommand(cli::Command& root) {
  cli::Command* c = root.Add("metrics TARGET", "How busy a stack, a VM or the engine has been");
  c->Long = kMetricsLongHead + Join(kPeriods, ", ") + ".";
  c->Args = cli::ExactArgs(1);
  // The flag writes through the raw pointer; the Run lambda's copy of the shared pointer keeps the
  // text alive after this function returns.
  auto period = std::make_shared<std::string>();
  c->String(period.get(), "range", "", std::string(kDefaultPeriod), "how far back: " + Join(kPeriods, ", "))
      .Choices(kPeriods);
  c->Run = [period](cli::Command& cmd, const std::vector<std::string>& args) {
    return runMetrics(cmd, args[0], *period);
  };
  // Only the first word is completed, with "engine" added to the stacks and VMs because
  // completeTarget is not told about it.
  c->ValidArgs = [](cli::Command& cmd, const std::vector<std::string>& args, const std::string& word) {
    if (!args.empty()) return cli::Candidates{};
    cli::Candidates out = completeTarget(cmd, args, word);
    out.push_back("engine");
    return out;
  };
}

}  // namespace vorn::cmd
