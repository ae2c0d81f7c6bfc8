#include "cmd/register.hpp"

namespace vorn::cmd {

void attachCommands(cli::Command& root) {
  addVersionCommand(root);
}

}  // namespace vorn::cmd
