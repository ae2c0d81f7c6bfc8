#include "platform/paths.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

namespace vorn::platform {

std::string UserConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  return "";
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    if (char* real = ::realpath(buf, nullptr)) {
      std::string s(real);
      ::free(real);
      return s;
    }
    return std::string(buf, static_cast<size_t>(n));
  }
  return "";
}

}  // namespace vorn::platform
