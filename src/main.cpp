#include <cstdio>

#include "cli/command.hpp"
#include "core/text.hpp"
#include "shell/root.hpp"
#include "ui/console.hpp"

int main(int argc, char** argv) {
  vorn::Error err;
  try {
    err = vorn::cmd::Execute(argc, argv);
  } catch (...) {
    // The last resort: whatever a command failed to turn into an error still
    // ends as one, never as an abort.
    err = vorn::CurrentException();
  }
  if (err) {
    // Errors often carry the engine's own words: they are shown, never acted on.
    vorn::cmd::errOut("error: " + vorn::Visible(err.Text()) + "\n");
    if (std::string usage = vorn::cli::UsageOf(err); !usage.empty()) vorn::cmd::errOut(usage + "\n");
    return 1;
  }
  return 0;
}
