/*
 * Finds the root's "engine" sub-command by name, or adds it, so callers can attach in any order.
 */
#include "cmd/engine_group.hpp"

namespace vorn::cmd {

cli::Command& engineGroup(cli::Command& root) {
  for (const auto& child : root.Commands()) {
    if (child->Name() == "engine") return *child;
  }
  return *root.Add("engine", "The engine itself: whether it is well, its settings - and building one");
}

}  // namespace vorn::cmd
