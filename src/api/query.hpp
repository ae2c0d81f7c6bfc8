// Query strings of requests to the engine.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vorn::api {

// Text escaped as a query value: letters, digits and -_.~ stay, a blank
// becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);
// "key=value&..." with the keys in sorted order (empty for no values).
std::string EncodeQuery(const std::map<std::string, std::string>& values);

}  // namespace vorn::api
