// Trusting an engine's certificate: reaching the engine before anything is
// asked, trusting a certificate on first use (asked at a terminal, or named
// by its fingerprint), and pinning it in a context.
#pragma once

#include <string>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::cmd {

// The flag's help, one text for every command that takes it.
extern const char* const kAcceptCertificateHelp;

// What a command knows when it reaches an engine it may come to trust.
struct TrustRequest {
  std::string context;      // the context the certificate would be pinned in
  std::string url;          // the engine's address
  std::string pinned;       // the context's pinned certificate (PEM), or empty
  bool pinIsForURL = true;  // false: the pin belongs to another address the context had
  std::string accept;       // --accept-certificate: the fingerprint to trust, or empty
};

// What came of it.
struct TrustOutcome {
  bool byPin = false;  // the engine presented the certificate pinned already
  std::string pem;     // a certificate the user has just trusted, to pin; else empty
  Error unreached;     // the engine could not be reached, so nothing was checked
};

// Reaches the engine before anything is asked. A certificate this machine
// trusts (pinned or verified the ordinary way) lets the command go on. One it
// does not trust is shown and asked about at a terminal, or trusted when its
// fingerprint is the one `accept` gives; never otherwise (-y does not count).
// A pinned certificate the engine no longer presents is an error that names
// both fingerprints. With checks switched off (--insecure) nothing is
// checked. An engine that cannot be reached is told in `unreached` (an
// error when a fingerprint was given, since it cannot be checked).
Result<TrustOutcome> trustEngine(const ContextPtr& ctx, const TrustRequest& req);

// Writes `pem` as the pinned certificate of context `name`, through the
// locked save, only while the stored context still has the address `url`
// and the pin `before`; false when it no longer does (nothing written).
Result<bool> savePin(const ContextPtr& ctx, const std::string& name, const std::string& url, const std::string& before,
                     const std::string& pem);

// `context trust`: shows the certificate the engine of context `name`
// presents beside the pinned one, and pins it when the user says so at a
// terminal or `accept` gives its fingerprint. With `remove`, unpins.
Error trustContext(const ContextPtr& ctx, const std::string& name, const std::string& accept, bool remove);

// Reaches the engine of the current context before a secret is asked, so
// that a certificate problem (or an engine that does not answer) is told
// before anyone types a password. Nothing is trusted here.
Error reachBeforeAsking(const ContextPtr& ctx);

// The name under which a context is saved ("default" for an unnamed one).
std::string savedName(const config::Config& c);

}  // namespace vorn::cmd
