// Which images in use lack a recent backup, judged from the image list alone:
// the warning after signing in and the "Backups" line of the dashboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "core/context.hpp"

namespace vorn::cmd {

// A labelled list inside a health line.
struct statusList {
  std::string Label;
  std::vector<std::string> Names;
};

// One health line of the dashboard (also its JSON form).
struct statusHealth {
  std::string Name;
  std::string Level;  // ok, warn, busy, bad, none (or the engine's own)
  std::string Word;
  std::string Summary;
  std::vector<statusList> Lists;
};

void to_json(nlohmann::json& j, const statusList& l);
void to_json(nlohmann::json& j, const statusHealth& h);

// The images that share one finding.
struct backupGroup {
  std::string label;  // short, for the warning line
  std::string title;  // long, for the dashboard's list
  std::vector<api::Record> images;
};

// The result of one assessment.
struct backupFindings {
  std::vector<backupGroup> groups;  // only findings with images, in fixed order
  long long recent = 0;             // in use and backed up in the last 24 hours
  long long counted = 0;            // images assessed at all
  long long missing = 0;            // distinct images in any group
};

// A number read from a record's field; 0 when empty or not a number.
double figure(const api::Record& rec, std::string_view field);
// The same, from the field's text as Str shows it.
double figureOf(std::string_view text);

// Hands each record of a list read whole to `add` as the texts of `keys`
// (as Str shows them), in that order: what a tally reading the list as it
// arrives is given.
void addRecordTexts(const std::vector<api::Record>& recs, const std::vector<std::string>& keys,
                    const std::function<void(const std::string_view*)>& add);

// Assesses an image list one image at a time, as it is read, keeping only
// what the findings show: which images were taken (by uuid, compactly) and
// the images that have a finding. Whether the caller is an administrator
// is only needed at the end, so the list can be read before it is known.
class backupTally {
 public:
  // The image fields read, in the order add() is given their texts.
  static const std::vector<std::string>& keys();

  explicit backupTally(std::chrono::system_clock::time_point now);

  // One image: the texts of keys() (as Str shows them), in that order.
  void add(const std::string_view* texts);

  // An image with at least one finding.
  struct found {
    size_t at = 0;              // its place among the images added
    std::string name;           // its "name"
    bool backedUp = false;      // its "btime" is not empty
    uint8_t groups = 0;         // one bit per finding
    bool commonMaster = false;  // its master finding holds for an administrator only
  };
  // Whether the image has finding `g` (0 to 3, in the order of the
  // findings) for a caller who is, or is not, an administrator.
  static bool has(const found& img, int g, bool admin);

  const std::vector<found>& images() const { return found_; }
  long long counted() const { return counted_; }
  long long recent() const { return recent_; }
  // Distinct images in any finding.
  long long missing(bool admin) const;
  // The "Backups" line of the dashboard.
  statusHealth health(bool admin) const;

 private:
  // The uuids taken: those of the usual form as two words, others as text.
  struct seenSet {
    bool insert(std::string_view uuid);
    std::vector<std::pair<uint64_t, uint64_t>> slots;  // open addressing; {0, 0} is free
    size_t used = 0;
    bool zero = false;  // the uuid of all zeros, which reads as a free slot
    std::unordered_set<std::string> others;
  };

  double now_;
  size_t added_ = 0;
  long long counted_ = 0;
  long long recent_ = 0;
  seenSet seen_;
  std::vector<found> found_;
};

// Judges the engine's image list as it came.
backupFindings assessBackups(const std::vector<api::Record>& images, bool admin,
                             std::chrono::system_clock::time_point now);
// "Missing backups: 2 (none), 5 (none in 24h)", or empty text.
std::string summary(const backupFindings& f);
// The "Backups" line of the dashboard.
statusHealth backupHealth(const std::vector<api::Record>& images, bool admin,
                          std::chrono::system_clock::time_point now);

// The warnings worth showing about backups; never fails (no warning then).
std::vector<std::string> notices(const ContextPtr& ctx, api::Client& c);
// Prints the notices on stderr, only at a terminal and not for -o json.
void sayNotices(const ContextPtr& ctx, api::Client& c);

}  // namespace vorn::cmd
