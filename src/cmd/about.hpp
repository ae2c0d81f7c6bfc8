// What an engine's CLI directory offers.
#pragma once

#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "release/fetch.hpp"

namespace vorn::cmd {

// The body of a GET of `url` (any address, not only the API) over the same
// TLS rules as the engine client; a status other than 200 is an error
// "URL: status text". No time limit of its own: the context's only.
// `received`, when set, is told of the body as it arrives.
Result<std::string> fetch(const ContextPtr& ctx, const std::string& url, const release::Received& received = nullptr,
                          size_t limit = release::kArchiveLimit);

// The version a CLI directory (such as <engine>/static/cli) offers, or empty
// text when it offers none or cannot be asked within 5 seconds.
std::string publishedVersion(const ContextPtr& ctx, const std::string& base);

}  // namespace vorn::cmd
