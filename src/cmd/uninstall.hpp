// `uninstall`: this program and its settings taken off the machine.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace vorn::cmd {

// What removeSettings did: the paths removed, in order, and the failure
// that stopped it.
struct removedSettings {
  std::vector<std::string> removed;
  Error err;
};

// Removes this program's files from the settings directory `dir` - the
// contexts file, its lock and the temporary files its saves may have left,
// the history - and then the directory when nothing else is in it. Nothing
// else is touched, and nothing is removed recursively.
removedSettings removeSettings(const std::string& dir);

}  // namespace vorn::cmd
