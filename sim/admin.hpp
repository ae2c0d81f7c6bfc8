// What the administration areas share: the request body as an object and
// whether the engine is linked to the registry.
#pragma once

#include "impl.hpp"

namespace sim {

// The request's body as a JSON object; null when it is not one.
json bodyObject(const Request& req);
// Whether the engine is linked to the registry (admin.cpp).
bool registryLinked(Engine::Impl& e);
// The refusal for an account that is no administrator.
Reply adminsOnly();

}  // namespace sim
