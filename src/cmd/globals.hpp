// Process-wide state read by every command: the global options, the loaded
// context, the session length and the build's identity.
#pragma once

#include <string>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::cmd {

struct GlobalOptions {
  std::string url;
  std::string context;
  std::string output = "table";
  bool insecure = false;
  bool plain = false;
  std::string as;
  bool yes = false;
  bool interactive = false;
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
// The context of the command running now (null before any has run).
ContextPtr runningContext();
// True when `-o json` was asked for.
bool jsonOutput();

// The build's identity, fixed at build time.
extern const char* const buildVersion;
extern const char* const buildCommit;
extern const char* const buildTime;
extern const char* const buildPlatform;

}  // namespace vorn::cmd
