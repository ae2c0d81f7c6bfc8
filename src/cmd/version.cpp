/*
 * Adds the `version` subcommand to the root command; its handler reports the same three build
 * values as a JSON object or a line of text.
 */
#include <nlohmann/json.hpp>

#include "cmd/build_info.hpp"
#include "cmd/commands.hpp"
#include "ui/console.hpp"
#include "ui/json_out.hpp"
#include "ui/settings.hpp"

namespace vorn::cmd {

// A namespace-scope const is local to its file by default; `extern` gives this one external
// linkage.
extern const char* const buildPlatform = VORN_PLATFORM;

void addVersionCommand(cli::Command& root) {
  cli::Command* c = root.Add("version", "Show this CLI's version");
  c->Args = cli::NoArgs();
  c->Run = [](cli::Command&, const std::vector<std::string>&) -> Error {
    if (jsonOutput()) {
      return printJSON({{"version", buildVersion}, {"commit", buildCommit}, {"built", buildTime}});
    }
    out(fmt::format("vorn {} (commit {}, built {})\n", buildVersion, buildCommit, buildTime));
    return {};
  };
}

}  // namespace vorn::cmd
