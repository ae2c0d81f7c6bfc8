// The saved contexts as the context commands show them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "config/config.hpp"

namespace vorn::cmd {

// "signed in", "expired" (a token that has run out) or "signed out".
std::string sessionWord(const config::Config& c);
// One line of `context ls -o json`: name, current, url, username, account
// (left out when empty), signed_in, in that order.
nlohmann::ordered_json contextRow(const config::Config& c, bool current);
// The context names starting with `prefix`, sorted, for completion.
std::vector<std::string> contextNames(const std::string& prefix);

}  // namespace vorn::cmd
