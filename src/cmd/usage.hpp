// What an account uses against its quotas.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vorn::cmd {

// The shortest plain decimal form of a JSON number (no exponent, no needless
// zeros); empty text for anything that is not a finite number.
std::string number(const nlohmann::json& value);

}  // namespace vorn::cmd
