// The nodes added up, and the kinds of node the engine can boot.
#include <algorithm>

#include "cmd/admin.hpp"
#include "cmd/commands.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/details.hpp"
#include "ui/json_out.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/table.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

using api::Str;

namespace {

// Reads the totals once and prints them either as JSON or as labelled rows. An answer that is not
// a JSON object is an error, while a missing section only leaves its values empty.
Error nodeStats(cli::Command& cmd) {
  api::Client c = client();
  VORN_ASSIGN(std::string body, c.Get(cmd.Ctx(), "/nodes/stats"));
  Record rec = ParseOrDiscard(body);
  if (rec.is_discarded() || !rec.is_object()) return Error::New("the engine's answer about its nodes does not read");
  // A section that is absent or not an object becomes an empty object, so the lookups below work
  // the same either way.
  const Record avgs = rec.contains("avgs") && rec["avgs"].is_object() ? rec["avgs"] : Record::object();
  const Record pools = rec.contains("storavgs") && rec["storavgs"].is_object() ? rec["storavgs"] : Record::object();
  // Decided before any formatting, so JSON output keeps the engine's own keys and values, without
  // units or dashes.
  if (jsonOutput())
    return printJSON({{"status", rec.value("status", api::json())}, {"nodes", avgs}, {"storage", pools}});
  Details d;
  d.Row("Nodes", fmt::format("{}, {} of them ready", dash(Str(avgs, "nodestotal")), dash(Str(avgs, "readynodes"))));
  d.Row("Cores", Str(avgs, "corestotal"));
  d.Row("Average load", Str(avgs, "cpuloadavg"));
  d.Row("Memory free", ofTotal(Str(avgs, "memfreesum"), Str(avgs, "memtotalsum")));
  d.Row("Node storage free", ofTotal(Str(avgs, "nodestorfree"), Str(avgs, "nodestortotal")));
  d.Row("VMs", Str(avgs, "vmstotal"));
  d.Row("vCPUs given out", Str(avgs, "vmvcpustotal"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : pools.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    // Each pool is found by its total key: "ssd-total" loses its six-character ending to give
    // "ssd", and the used amount is then read from "ssd-used". A pool with no total key gets no
    // row.
    if (!EndsWith(key, "-total")) continue;
    const std::string pool = key.substr(0, key.size() - 6);
    d.Row("Pool " + pool,
          fmt::format("{} used of {}", dash(humanKB(Str(pools, pool + "-used"))), dash(humanKB(Str(pools, key)))));
  }
  return d.Flush();
}

Error nodeIdentities(cli::Command& cmd) {
  api::Client c = client();
  VORN_ASSIGN(Records recs, c.List(cmd.Ctx(), "/nodes/identities"));
  // Prints the records as they were listed, including fields that the table has no column for.
  if (jsonOutput()) return printJSON(api::json(recs));
  Table t({"NAME", "IDENTITY", "HYPERVISOR", "ARCH", "FORMATS", "ID"});
  for (const Record& r : recs) {
    t.Row({dash(Str(r, "name")), dash(Str(r, "identity")), dash(Str(r, "hypervisor")), dash(Str(r, "arch")),
           dash(Str(r, "formats")), dash(Str(r, "id"))});
  }
  return t.Flush();
}

}  // namespace

void addNodeAdminCommands(cli::Command& root) {
  // The commands join the existing nodes group, so that group has to be in the tree before this
  // runs.
  cli::Command& nodes = findCommand(root, nodesRow->use);
  cli::Command* stats = nodes.Add("stats", "The nodes' capacity and what is used of it, added up");
  stats->Args = cli::NoArgs();
  stats->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return nodeStats(cmd); };

  cli::Command* ids = nodes.Add("identities", "List the kinds of node this engine can boot");
  ids->Args = cli::NoArgs();
  ids->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return nodeIdentities(cmd); };
}

}  // namespace vorn::cmd
