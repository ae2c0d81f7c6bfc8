// The catalogue of applications that stacks are built from, read as a
// resource: its entries are named by name, appid or the start of the appid.
#pragma once

#include <string>

#include "api/client.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "resource/resource.hpp"

namespace vorn::cmd {

// The catalogue as a resource row, made once: lookups in it speak of an
// application and point to 'vorn stacks catalog'.
const resource& catalogRow();

// The catalogue entry a word names (one GET /systems/stacks).
Result<api::json> findApplication(api::Client& c, const ContextPtr& ctx, const std::string& word);

}  // namespace vorn::cmd
