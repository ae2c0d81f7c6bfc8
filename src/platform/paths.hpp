// Where things are: the user's configuration directory, the running program.
#pragma once

#include <string>

namespace vorn::platform {

// The platform's per-user configuration directory, or empty text.
std::string UserConfigDir();
// The running executable's path with symbolic links resolved (the path as
// started when resolving fails).
std::string ExecutablePath();

}  // namespace vorn::platform
