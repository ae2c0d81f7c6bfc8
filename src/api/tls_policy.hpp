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
  std::string context;    // the context the pin belongs to, for messages; may be empty
};
Policy Current();
// The policy of a pin given as PEM: pinned when its first block is a
// certificate, else the ordinary check. Never insecure.
Policy PinnedOrOrdinary(const std::string& pem, std::string context);

// What the check of one connection saw: why the engine's certificate was
// refused (when our own check refused it) and the leaf certificate the
// engine presented on that connection.
struct Verdict {
  std::mutex mu;
  std::string reason;
  std::string leafDER;
  void Set(std::string r);
  std::string Get();
  // Keeps the first leaf seen.
  void SetLeaf(std::string der);
  std::string Leaf();
};

// The error for an engine that presents a certificate other than the pinned
// one (and no other check accepts it); no error when that is not the case.
Error Changed(const std::string& base, const Policy& policy, Verdict& verdict);

// Applies `policy` for a connection to `host` to an OpenSSL context; the
// reason of a refusal goes to `verdict` when given.
Error Apply(SSL_CTX* ctx, const std::string& host, const Policy& policy, std::shared_ptr<Verdict> verdict);

// The host part of a URL (brackets of an IPv6 address removed), or empty.
std::string HostOf(const std::string& url);

}  // namespace vorn::api::tls
