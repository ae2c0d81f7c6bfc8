#include "cmd/backups.hpp"

#include <charconv>
#include <cstdlib>
#include <set>

#include "core/text.hpp"
#include "ui/console.hpp"
#include "ui/settings.hpp"

namespace vorn::cmd {

using api::Record;
using api::Str;

namespace {

constexpr double kDay = 86400;

// The findings, in the order they are always considered.
enum Finding { kNone, kNoneIn24h, kNoSchedule, kMasters, kFindings };

const char* const kLabels[kFindings] = {"none", "none in 24h", "no schedule", "masters"};
const char* const kTitles[kFindings] = {"Never backed up", "No backup in the last 24 hours", "No backup schedule",
                                        "Masters never backed up"};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

void to_json(nlohmann::json& j, const statusList& l) {
  j = {{"label", l.Label}, {"names", l.Names}};
}

void to_json(nlohmann::json& j, const statusHealth& h) {
  nlohmann::json lists = nlohmann::json::array();
  for (const auto& l : h.Lists) lists.push_back(l);
  j = {{"name", h.Name}, {"level", h.Level}, {"word", h.Word}, {"summary", h.Summary}, {"lists", lists}};
}

double figure(const Record& rec, std::string_view field) {
  std::string text = Trim(Str(rec, field));
  std::string_view t = text;
  if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

backupFindings assessBackups(const std::vector<Record>& images, bool admin, std::chrono::system_clock::time_point now) {
  const double nowSecs =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::vector<Record> found[kFindings];
  std::set<std::string> seen;
  backupFindings f;

  for (const Record& img : images) {
    const std::string uuid = Str(img, "uuid");
    if (uuid.empty() || Str(img, "domains").empty() || Str(img, "type") == "iso") continue;
    if (!seen.insert(uuid).second) continue;
    ++f.counted;

    const std::string schedule = Str(img, "bschedule");
    if (Str(img, "lvm") == "1" && (schedule.empty() || schedule == "manually")) found[kNoSchedule].push_back(img);

    const std::string btime = Str(img, "btime");
    const double created = figure(img, "created");
    if (created > 0 && nowSecs - created <= kDay) {
      // New: too young to be missing a backup.
      if (!btime.empty()) ++f.recent;
      continue;
    }

    const std::string path = Str(img, "path");
    const bool master = contains(path, ".master.qcow2");
    if (btime.empty() && master) {
      if (Str(img, "appid").empty() && (!contains(path, "/common/") || admin)) found[kMasters].push_back(img);
    } else if (!btime.empty()) {
      if (nowSecs - figure(img, "btime") <= kDay) {
        ++f.recent;
      } else if (!master) {
        found[kNoneIn24h].push_back(img);
      }
    } else {
      found[kNone].push_back(img);
      found[kNoneIn24h].push_back(img);
    }
  }

  std::set<std::string> missing;
  for (int i = 0; i < kFindings; ++i) {
    if (found[i].empty()) continue;
    for (const Record& img : found[i]) missing.insert(Str(img, "uuid"));
    f.groups.push_back(backupGroup{kLabels[i], kTitles[i], std::move(found[i])});
  }
  f.missing = static_cast<long long>(missing.size());
  return f;
}

std::string summary(const backupFindings& f) {
  if (f.groups.empty()) return "";
  std::vector<std::string> items;
  for (const auto& g : f.groups) items.push_back(fmt::format("{} ({})", g.images.size(), g.label));
  return "Missing backups: " + Join(items, ", ");
}

statusHealth backupHealth(const std::vector<Record>& images, bool admin, std::chrono::system_clock::time_point now) {
  backupFindings f = assessBackups(images, admin, now);
  statusHealth h;
  h.Name = "Backups";
  if (f.counted == 0) {
    h.Level = "none";
    h.Word = "n/a";
    h.Summary = "No image is in use by a VM.";
    return h;
  }
  h.Summary = fmt::format("{} backed up in the last 24 hours, {} not", f.recent, f.missing);
  for (const auto& g : f.groups) {
    statusList l{g.title, {}};
    for (const Record& img : g.images) {
      // Images never backed up are listed under "Never backed up" only.
      if (g.label == kLabels[kNoneIn24h] && Str(img, "btime").empty()) continue;
      l.Names.push_back(Str(img, "name"));
    }
    if (!l.Names.empty()) h.Lists.push_back(std::move(l));
  }
  if (!f.groups.empty()) {
    h.Level = "warn";
    h.Word = fmt::format("{} missing", f.missing);
  } else {
    h.Level = "ok";
    h.Word = "Healthy";
  }
  return h;
}

std::vector<std::string> notices(const ContextPtr& parent, api::Client& c) {
  ContextPtr ctx = (parent ? parent : Context::Background())->WithTimeout(std::chrono::seconds(8));
  struct Release {
    ContextPtr ctx;
    ~Release() { ctx->Cancel(); }
  } release{ctx};

  auto images = c.List(ctx, "/images");
  if (!images.Ok()) return {};
  bool admin = false;
  if (auto ids = c.List(ctx, "/users/listids"); ids.Ok() && !ids->empty()) {
    admin = contains(Str(ids->front(), "privileges"), "a");
  }
  std::string text = summary(assessBackups(*images, admin, std::chrono::system_clock::now()));
  if (text.empty()) return {};
  return {text + " - 'vorn status' says which"};
}

void sayNotices(const ContextPtr& ctx, api::Client& c) {
  if (!stderrIsTTY() || jsonOutput()) return;
  const char* noColor = std::getenv("NO_COLOR");
  const bool colour = !terminalOptions().plain && !(noColor && *noColor);
  for (const std::string& n : notices(ctx, c)) {
    std::string line = "Warning: " + n;
    if (colour) line = std::string(sgr::yellow) + line + std::string(sgr::reset);
    errOut(line + "\n");
  }
}

}  // namespace vorn::cmd
