// Stacks: making them, putting VMs in and taking them out, the catalogue of
// applications and building a whole stack from one of them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "cli/command.hpp"
#include "core/error.hpp"
#include "resource/resource.hpp"

namespace vorn::cmd {

// The non-blank texts of a catalogue entry's `tags`, in order.
std::vector<std::string> stackTags(const Record& entry);

// What a build asks for, flag by flag.
struct buildOptions {
  std::string name, network, newNetwork, ports, backup, monitors;
  std::string pool = "0", pool2 = "0", boot = "hd", loader = "bios", diskbus = "virtio", nic = "virtio";
  long long instances = 1, memory = 2048, vcpu = 1, vgpu = 0, vmemory = 0;
  bool start = false;
};

// Takes an application's own settings into the options whose flags (named
// as typed, "data-pool", "new-network"...) were not given.
void applySettings(buildOptions& o, const Record& settings, const std::function<bool(const std::string&)>& typed);

// Puts a VM in the stack with this uuid ("--": takes it out), keeping its
// autostart.
Error setStack(cli::Command& cmd, api::Client& c, const Record& vm, const std::string& stackUuid);
// Moves VMs into the stack a name names, or out of theirs when it is empty,
// reporting each.
Error moveVMs(cli::Command& cmd, api::Client& c, const Records& vms, const std::string& stack);

// stacks create, vms move, stacks catalog, stacks build.
void addStackCommands(cli::Command& root);

}  // namespace vorn::cmd
