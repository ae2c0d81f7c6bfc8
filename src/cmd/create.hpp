// Making networks, empty images and VMs, and what other makers share with
// them: the kinds of network, putting a new thing on a network and saying
// what was made.
#pragma once

#include <string>
#include <string_view>

#include "api/client.hpp"
#include "cli/command.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::cmd {

// The engine's network type for a user's word (private, mapped, public,
// remote, gateway or the engine's own words), in any case.
Result<std::string> networkKind(std::string_view word);

// Puts a new VM or stack on a network: the free network `network` names, a
// new one of the kind `newNetwork` names, a new one of `defaultKind` (an
// engine type, or empty for none), or else the first free network. Adds
// networkuuid1 or networktype1 to `body`.
Error attachNetwork(cli::Command& cmd, api::Client& c, api::json& body, const std::string& network,
                    const std::string& newNetwork, const std::string& defaultKind);

// Reports a creation from the engine's answer: the answer itself for -o
// json, else "Created <kind> <name> (<uuid>)" with `fallback` when the
// answer names nothing.
Error created(std::string_view answer, std::string_view kind, std::string_view fallback);

// An engine's answer read as a record; one that is not a JSON object reads
// as empty.
api::Record answerRecord(std::string_view answer);

// Bytes of an image of `gb` GB; an error when it does not fit.
Result<long long> imageBytes(long long gb);

// Completion values shared by the commands that make things: the kinds of
// network a new one can be, the storage pools, the free networks.
cli::Candidates networkKindCandidates();
cli::Candidates poolCandidates(cli::Command& cmd);
cli::Candidates freeNetworkCandidates(cli::Command& cmd);
// The settings of a new VM that have a fixed set of values.
void addMachineChoices(cli::Command& cmd);

// networks create, images create, images pools, vms create.
void addCreateCommands(cli::Command& root);

}  // namespace vorn::cmd
