// The release package's own HTTP client: ordinary certificate checks against
// the system's trust store, proxies from the environment, ten minutes for a
// whole request. It never uses an engine's pinned certificate or the
// insecure switch.
#pragma once

#include <string>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::release {

// The body of a 200 answer to GET `url`; any other status is the error
// "<url>: <status line>" and its body is not read.
Result<std::string> Get(const ContextPtr& ctx, const std::string& url);

}  // namespace vorn::release
