// What making things shares between the areas that make them (create.cpp,
// build.cpp): reading a body, the engine's refusals (names taken, quotas,
// bad values) and making a network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "impl.hpp"

namespace sim {

// A refusal, or nothing when the request may go on.
using Refusal = std::optional<Reply>;

// The request's body as a JSON object, or the refusal.
Refusal readObject(const Request& req, json& body);
// A list answer in the shape the engine is set to give.
Reply listReply(Engine::Impl& e, std::vector<json> records);
// A whole number from a JSON number or a text of digits.
bool wholeNumber(const json& body, const char* key, long long& out);
// A name the engine accepts (1 to 64 characters, no "/").
Refusal checkName(const std::string& name);
// Refused when the account already has a record of that name in `v`;
// `what` is its kind with an article ("an image").
Refusal nameTaken(const std::vector<json>& v, const std::string& account, const std::string& name,
                  const char* what);
// Refused when the account would go past its memory or vCPU quota.
Refusal computeQuota(Engine::Impl& e, const std::string& account, long long memory, long long vcpu);

// The networks of the account that nothing uses.
std::vector<json> freeNetworks(Engine::Impl& e, const Who& who);

// A network to make: checked first, then made.
struct NewNetwork {
  std::string name;
  std::string type;
  std::string ports;
  long long vlan = 0;  // 0: the next free one
};
Refusal checkNetwork(Engine::Impl& e, const Who& who, const NewNetwork& n);
json& addNetwork(Engine::Impl& e, const Who& who, const NewNetwork& n);
// Records that a VM uses a network.
void joinNetwork(json& net, const json& vm);

}  // namespace sim
