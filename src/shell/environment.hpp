// What a run takes from its environment beyond the contexts file: the trace
// switch and the time limit of an exchange, and the help page that lists
// every variable the program reads.
#pragma once

#include "cli/command.hpp"
#include "core/error.hpp"

namespace vorn::cmd {

// Applies VORN_DEBUG (raised to one line per request by `debug`, the
// --debug switch) and VORN_TIMEOUT for this command. A VORN_TIMEOUT that is
// not a duration is refused.
Error applyEnvironment(bool debug);

// The page of 'vorn help environment'.
extern const char* const kEnvironmentHelp;
// Teaches the root's help command the topic "environment".
void addEnvironmentHelp(cli::Command& root);

}  // namespace vorn::cmd
