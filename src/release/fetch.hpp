// The release package's own HTTP client: ordinary certificate checks against
// the system's trust store, proxies from the environment, ten minutes for a
// whole request. It never uses an engine's pinned certificate or the
// insecure switch.
#pragma once

#include <functional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::release {

// Told of each piece of a body as it arrives: its size in bytes, and the
// length the answer declares (-1 when it declares none). For counters.
using Received = std::function<void(size_t n, long long total)>;

// The most any download is allowed to be: an archive of a build or release.
inline constexpr size_t kArchiveLimit = size_t{256} << 20;
// The most a checksum list (or its signature) is allowed to be.
inline constexpr size_t kListLimit = size_t{1} << 20;

// The error of an answer longer than the limit its reader set.
extern const Error ErrTooLong;

// The body of a 200 answer to GET `url`; any other status is the error
// "<url>: <status line>" and its body is not read. `received`, when set, is
// told of the body as it arrives. A body that declares or reaches more than
// `limit` bytes is not read on (ErrTooLong, wrapped).
Result<std::string> Get(const ContextPtr& ctx, const std::string& url, const Received& received = nullptr,
                        size_t limit = kArchiveLimit);

}  // namespace vorn::release
