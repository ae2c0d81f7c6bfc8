/*
 * Finds the engine group under the root or makes it once, so several callers share it.
 */
#include "cmd/engine.hpp"

namespace vorn::cmd {

cli::Command& engineGroup(cli::Command& root) {
  if (cli::Command* group = root.Find("engine")) return *group;
  cli::Command* group = root.Add("engine", "The engine itself: whether it is well, its settings - and building one");
  group->Args = cli::NoArgs();
  return *group;
}

}  // namespace vorn::cmd
