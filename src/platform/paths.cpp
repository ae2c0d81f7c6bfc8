/*
 * Works out locations from the environment and the running program, giving empty text when none is
 * found.
 */
#include "platform/paths.hpp"

#include <cstdlib>

#include "platform/selfpath.hpp"

namespace vorn::platform {

std::string UserConfigDir() {
  // A variable set but empty counts as unset.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  return "";
}

std::string ExecutablePath() {
  auto path = SelfPath();
  return path.Ok() ? *path : "";
}

}  // namespace vorn::platform
