/*
 * Judges images one at a time from a fixed set of text fields and draws both the sign-in warning
 * and the dashboard's health line from that one tally. Fields reach add() in the order of keys();
 * it drops images that do not count, sets one bit per finding and keeps only images with a bit
 * set. The administrator's view is applied later, in has(), so totals and lists are asked for once
 * everything is added. assessBackups() turns kept positions back into records, so it must index
 * the very list it tallied.
 */
#include "cmd/backups.hpp"

#include <charconv>
#include <cstdlib>
#include <utility>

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

// Both arrays are indexed by Finding: a new enumerator before kFindings needs an entry at the same
// place in each, or its text is a null pointer.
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

double figureOf(std::string_view text) {
  std::string_view t = TrimView(text);
  // from_chars accepts a minus but no plus, so one plus is dropped: "+5" reads as 5, while "+-5"
  // keeps its plus and ends as 0.
  if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be a number: "12h" stops at the h and gives 0, not 12.
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

double figure(const Record& rec, std::string_view field) {
  return figureOf(Str(rec, field));
}

namespace {

// The fields backupTally reads, by place in keys().
enum Field { kUUID, kDomains, kType, kLVM, kSchedule, kCreated, kBtime, kPath, kAppID, kName, kFields };

// A uuid of the usual form (8-4-4-4-12 lower-case hexadecimal digits) as two
// words; false for any other text, which is then kept as it is.
bool uuidWords(std::string_view u, std::pair<uint64_t, uint64_t>& out) {
  if (u.size() != 36) return false;
  uint64_t words[2] = {0, 0};
  int digits = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    unsigned v = 0;
    if (c >= '0' && c <= '9') {
      v = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    // The first 16 digits fill words[0] and the next 16 words[1]; 36 characters less 4 dashes
    // leave exactly 32, so the index stays at 0 or 1.
    uint64_t& w = words[digits / 16];
    w = w << 4 | v;
    ++digits;
  }
  out = {words[0], words[1]};
  return true;
}

uint64_t mixed(std::pair<uint64_t, uint64_t> k) {
  uint64_t x = k.first * 0x9e3779b97f4a7c15ULL ^ k.second;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// True only the first time a uuid is given. Other spellings, upper-case digits included, are
// compared as plain text and so never match the lower-case form.
bool backupTally::seenSet::insert(std::string_view uuid) {
  std::pair<uint64_t, uint64_t> key;
  if (!uuidWords(uuid, key)) return others.emplace(uuid).second;
  if (key == std::pair<uint64_t, uint64_t>{0, 0}) return !std::exchange(zero, true);
  // Growth comes before the probe because a new size moves the keys, and the free half guarantees
  // that probing ends. The first key makes 64 slots; the 33rd gives 2 * 33 = 66 > 64 and makes
  // 128. Sizes stay powers of two, as the mask size - 1 requires.
  if (2 * (used + 1) > slots.size()) {
    // Kept at most half full; grown by doubling.
    std::vector<std::pair<uint64_t, uint64_t>> old(std::max<size_t>(64, 2 * slots.size()));
    old.swap(slots);
    for (const auto& k : old) {
      if (k.first == 0 && k.second == 0) continue;
      // The old keys are distinct already, so each only needs a free slot, with no comparison.
      size_t i = mixed(k) & (slots.size() - 1);
      while (slots[i].first != 0 || slots[i].second != 0) i = (i + 1) & (slots.size() - 1);
      slots[i] = k;
    }
  }
  size_t i = mixed(key) & (slots.size() - 1);
  while (slots[i].first != 0 || slots[i].second != 0) {
    if (slots[i] == key) return false;
    i = (i + 1) & (slots.size() - 1);
  }
  slots[i] = key;
  ++used;
  return true;
}

const std::vector<std::string>& backupTally::keys() {
  static const std::vector<std::string> k = {"uuid",    "domains", "type", "lvm",   "bschedule",
                                             "created", "btime",   "path", "appid", "name"};
  return k;
}

backupTally::backupTally(std::chrono::system_clock::time_point now)
    : now_(static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count())) {}

void backupTally::add(const std::string_view* t) {
  // Counted before any return, so the place still fits the caller's list when images are skipped.
  const size_t at = added_++;
  if (t[kUUID].empty() || t[kDomains].empty() || t[kType] == "iso") return;
  // Of several records with one uuid, the first is judged and the later ones are ignored.
  if (!seen_.insert(t[kUUID])) return;
  ++counted_;

  found img;
  img.at = at;
  img.backedUp = !t[kBtime].empty();
  auto in = [&img](Finding g) { img.groups = static_cast<uint8_t>(img.groups | 1u << g); };

  const std::string_view schedule = t[kSchedule];
  // Tested apart from age and backups, so even an image made an hour ago can get this finding.
  if (t[kLVM] == "1" && (schedule.empty() || schedule == "manually")) in(kNoSchedule);

  const double created = figureOf(t[kCreated]);
  // A missing or unreadable creation time gives 0 and is not fresh. An age of exactly 86400
  // seconds still is, and so is a time ahead of now_.
  const bool fresh = created > 0 && now_ - created <= kDay;
  if (fresh) {
    // New: too young to be missing a backup.
    if (img.backedUp) ++recent_;
  } else {
    const std::string_view path = t[kPath];
    const bool master = contains(path, ".master.qcow2");
    if (!img.backedUp && master) {
      if (t[kAppID].empty()) {
        in(kMasters);
        img.commonMaster = contains(path, "/common/");
      }
    } else if (img.backedUp) {
      // A backup time that is set but not a number reads as 0 and so counts as long past. Masters
      // get no finding for an old backup.
      if (now_ - figureOf(t[kBtime]) <= kDay) {
        ++recent_;
      } else if (!master) {
        in(kNoneIn24h);
      }
    } else {
      // With both bits set the image appears in two groups of assessBackups(), but missing()
      // counts it once.
      in(kNone);
      in(kNoneIn24h);
    }
  }
  if (img.groups == 0) return;
  img.name = std::string(t[kName]);
  found_.push_back(std::move(img));
}

bool backupTally::has(const found& img, int g, bool admin) {
  if (!(img.groups & 1u << g)) return false;
  return g != kMasters || !img.commonMaster || admin;
}

long long backupTally::missing(bool admin) const {
  long long n = 0;
  for (const found& img : found_) {
    for (int g = 0; g < kFindings; ++g) {
      if (has(img, g, admin)) {
        ++n;
        break;
      }
    }
  }
  return n;
}

statusHealth backupTally::health(bool admin) const {
  statusHealth h;
  h.Name = "Backups";
  if (counted_ == 0) {
    h.Level = "none";
    h.Word = "n/a";
    h.Summary = "No image is in use by a VM.";
    return h;
  }
  const long long lacking = missing(admin);
  h.Summary = fmt::format("{} backed up in the last 24 hours, {} not", recent_, lacking);
  for (int g = 0; g < kFindings; ++g) {
    statusList l{kTitles[g], {}};
    for (const found& img : found_) {
      if (!has(img, g, admin)) continue;
      // Images never backed up are listed under "Never backed up" only.
      if (g == kNoneIn24h && !img.backedUp) continue;
      l.Names.push_back(img.name);
    }
    if (!l.Names.empty()) h.Lists.push_back(std::move(l));
  }
  if (lacking > 0) {
    h.Level = "warn";
    h.Word = fmt::format("{} missing", lacking);
  } else {
    h.Level = "ok";
    h.Word = "Healthy";
  }
  return h;
}

namespace {

// Each image of a list read whole, through the tally.
backupTally tallied(const std::vector<Record>& images, std::chrono::system_clock::time_point now) {
  backupTally t(now);
  addRecordTexts(images, backupTally::keys(), [&t](const std::string_view* v) { t.add(v); });
  return t;
}

}  // namespace

void addRecordTexts(const std::vector<Record>& recs, const std::vector<std::string>& keys,
                    const std::function<void(const std::string_view*)>& add) {
  // The strings are reused for each record, so the views hold only during the call to add; what
  // must outlast it has to be copied, as backupTally does with uuid and name.
  std::vector<std::string> texts(keys.size());
  std::vector<std::string_view> views(keys.size());
  for (const Record& rec : recs) {
    for (size_t k = 0; k < keys.size(); ++k) {
      texts[k] = Str(rec, keys[k]);
      views[k] = texts[k];
    }
    add(views.data());
  }
}

backupFindings assessBackups(const std::vector<Record>& images, bool admin, std::chrono::system_clock::time_point now) {
  const backupTally t = tallied(images, now);
  backupFindings f;
  f.counted = t.counted();
  f.recent = t.recent();
  f.missing = t.missing(admin);
  // Unlike health(), this leaves a never backed up image under "none in 24h" too, so group sizes
  // can add up to more than f.missing.
  for (int g = 0; g < kFindings; ++g) {
    backupGroup group{kLabels[g], kTitles[g], {}};
    for (const backupTally::found& img : t.images()) {
      if (backupTally::has(img, g, admin)) group.images.push_back(images[img.at]);
    }
    if (!group.images.empty()) f.groups.push_back(std::move(group));
  }
  return f;
}

std::string summary(const backupFindings& f) {
  if (f.groups.empty()) return "";
  std::vector<std::string> items;
  for (const auto& g : f.groups) items.push_back(fmt::format("{} ({})", g.images.size(), g.label));
  return "Missing backups: " + Join(items, ", ");
}

statusHealth backupHealth(const std::vector<Record>& images, bool admin, std::chrono::system_clock::time_point now) {
  return tallied(images, now).health(admin);
}

std::vector<std::string> notices(const ContextPtr& parent, api::Client& c) {
  // One limit of eight seconds covers both requests together.
  ContextPtr ctx = (parent ? parent : Context::Background())->WithTimeout(std::chrono::seconds(8));
  struct Release {
    ContextPtr ctx;
    ~Release() { ctx->Cancel(); }
  } release{ctx};

  auto images = c.List(ctx, "/images");
  if (!images.Ok()) return {};
  // Stays false when the account cannot be read: the warning is then still given, without the
  // common masters.
  bool admin = false;
  if (auto ids = c.List(ctx, "/users/listids"); ids.Ok() && !ids->empty()) {
    admin = contains(Str(ids->front(), "privileges"), "a");
  }
  std::string text = summary(assessBackups(*images, admin, std::chrono::system_clock::now()));
  if (text.empty()) return {};
  return {text + " - 'vorn status' says which"};
}

void sayNotices(const ContextPtr& ctx, api::Client& c) {
  // Tested first, so no request is made for warnings that would not be shown.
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
