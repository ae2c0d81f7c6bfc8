// Terminal sessions on nodes: a shell (`nodes ssh`) or the serial console
// (`nodes console`), carried over a WebSocket through the engine.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "core/context.hpp"
#include "platform/console.hpp"

namespace vorn::cmd {

// The detector of the leave sequence: "~." at the start of a line leaves,
// "~~" there sends one "~", and a "~" anywhere else goes as typed.
struct escape {
  bool atStart = true;  // the next key begins a line
  bool tilde = false;   // a "~" at the start of a line is held back

  struct fed {
    std::string send;  // the bytes to send
    bool leave = false;
  };
  // Takes the bytes of one read of the keyboard.
  fed feed(std::string_view in);
};

// Reports window size changes of the console `fd` every half second until
// the context ends, against `known` (the size the engine was last told).
void watchSize(const ContextPtr& ctx, int fd, platform::Size known,
               const std::function<void(int cols, int rows)>& changed);

// Adds `ssh` and `console` to the nodes group.
void addTerminalCommands(cli::Command& root);

}  // namespace vorn::cmd
