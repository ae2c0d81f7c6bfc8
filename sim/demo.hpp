// The demo engine's state, in the shape the control reset takes.
#pragma once

#include <nlohmann/json.hpp>

namespace sim {

nlohmann::json demoState();

}  // namespace sim
