// The engine session of this run: the global options that choose the engine
// and the account, the context loaded for them, and the engine client made
// from both. Every command that talks to the engine starts here.
#pragma once

#include <string>

#include "api/client.hpp"
#include "config/config.hpp"
#include "core/error.hpp"

namespace vorn::cmd {

struct GlobalOptions {
  std::string url;
  std::string context;
  bool insecure = false;
  std::string as;
  bool interactive = false;
  bool debug = false;  // --debug: trace every request on standard error
};

// The global option values of this run (or of this interactive line).
GlobalOptions& globals();
// The context loaded by the pre-run check.
config::Config& current();
// Length of a renewed session in seconds (28800 until a sign-in says else).
long long& sessionLength();
// True while the interactive session runs.
bool& inSession();
// Returned by a command to end the interactive session after its work
// ("session ended"); outside a session it is an ordinary error.
extern const Error errSessionEnded;

// The engine API client for the current context (--as taken into account). A
// token the engine renews is saved into the context.
api::Client client();

}  // namespace vorn::cmd
