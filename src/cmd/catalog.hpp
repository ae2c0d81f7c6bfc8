// The engine's catalogue of applications that stacks are built from, and the
// one way to name an application in it.
#pragma once

#include <string>

#include "api/client.hpp"
#include "cmd/resource.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::cmd {

// The catalogue as a row for lookups: /systems/stacks, by `appid` or `name`.
const resource& catalogRow();
// The catalogue's application that `word` names (GET /systems/stacks, then find).
Result<api::json> findApplication(api::Client& c, const ContextPtr& ctx, const std::string& word);

}  // namespace vorn::cmd
