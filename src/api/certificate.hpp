// An engine's certificate as a person sees it before trusting it: what it
// says, its SHA-256 fingerprint, and the PEM form in which it is pinned.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorn::api {

// What a certificate says about itself.
struct CertificateInfo {
  std::string Subject;             // its distinguished name, one line
  std::string Issuer;              // who signed it, one line
  std::vector<std::string> Names;  // the host names and addresses it is valid for
  long long NotBefore = 0;         // valid from, seconds since 1970 (UTC)
  long long NotAfter = 0;          // valid until, seconds since 1970 (UTC)
  std::string Fingerprint;         // SHA-256 of the certificate (Fingerprint below)
};

// Reads a DER certificate; an error when it does not parse as X.509.
Result<CertificateInfo> DescribeCertificate(std::string_view der);
// The SHA-256 of the bytes as upper-case hex pairs joined by colons.
std::string Fingerprint(std::string_view der);
// The DER bytes of the first PEM block when it is an X.509 certificate, else
// empty.
std::string CertificateDER(const std::string& pem);
// The PEM form of a DER certificate; an error when it does not parse.
Result<std::string> CertificatePEM(std::string_view der);
// A fingerprint as a user gives it: "SHA256:" in front or not, colons and
// case ignored. Gives the 64 hex digits in lower case, or an error.
Result<std::string> ParseFingerprint(std::string_view text);
// True when `fingerprint` (as ParseFingerprint reads it) is that of `der`.
bool FingerprintMatches(std::string_view fingerprint, std::string_view der);

}  // namespace vorn::api
