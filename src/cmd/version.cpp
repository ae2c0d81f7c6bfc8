#include <nlohmann/json.hpp>

#include "cmd/globals.hpp"
#include "cmd/register.hpp"
#include "cmd/style.hpp"

namespace vorn::cmd {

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
