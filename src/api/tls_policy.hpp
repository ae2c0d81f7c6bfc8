// The TLS policy for connections to an engine, as the HTTP client of this
// package applies it per connection (internal to the api package).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"

namespace vorn::api::tls {

enum class Mode { Ordinary, Insecure, Pinned };

// The policy in force when a request starts.
struct Policy {
  Mode mode = Mode::Ordinary;
  std::string pinnedDER;  // the pinned certificate (Mode::Pinned)
};
Policy Current();

// Why the engine's certificate was refused, when our own check refused it.
struct Verdict {
  std::mutex mu;
  std::string reason;
  void Set(std::string r);
  std::string Get();
};

// Applies `policy` for a connection to `host` to an OpenSSL context; the
// reason of a refusal goes to `verdict` when given.
Error Apply(SSL_CTX* ctx, const std::string& host, const Policy& policy, std::shared_ptr<Verdict> verdict);

// The host part of a URL (brackets of an IPv6 address removed), or empty.
std::string HostOf(const std::string& url);

}  // namespace vorn::api::tls
