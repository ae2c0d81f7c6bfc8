// Which images in use lack a recent backup, judged from the image list alone:
// the warning after signing in and the "Backups" line of the dashboard.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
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
