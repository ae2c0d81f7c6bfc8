// The saved contexts as the context commands show them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "cli/command.hpp"
#include "config/config.hpp"

namespace vorn::cmd {

// "pinned" when the context pins a certificate, "unreadable" when what it
// pins does not parse (and so is not used), else "-".
std::string pinWord(const config::Config& c);
// "signed in", "expired" (a token that has run out) or "signed out".
std::string sessionWord(const config::Config& c);
// One line of `context ls -o json`: name, current, url, username, account
// (left out when empty), signed_in, and pinned_certificate ("SHA256:" and the
// fingerprint, left out when nothing readable is pinned), in that order.
nlohmann::ordered_json contextRow(const config::Config& c, bool current);
// The context names starting with `prefix`, sorted, for completion.
std::vector<std::string> contextNames(const std::string& prefix);

// The root's --context completes the saved contexts (set apart from the
// context group: every line has the root's flags).
void completeContextFlag(cli::Command& root);

}  // namespace vorn::cmd
