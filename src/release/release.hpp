// Layer release (src/release/): published releases. It uses core, platform and
// api.
//
// Published releases: the version scheme, the downloads tree, the signed
// checksum list, and proof that what was fetched is what was published.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "release/fetch.hpp"

namespace vorn::release {

// File name to SHA-256 digest (hex), from a checksum list whose signature
// checked out: holding one means the list is genuine.
class Sums {
 public:
  // No error when `data` has the digest listed for `name`.
  Error Check(const std::string& name, std::string_view data) const;
  // The digest listed for `name` (lower case), or empty text.
  std::string Digest(const std::string& name) const;
  size_t Size() const { return digests_.size(); }

 private:
  friend Sums ParseSums(std::string_view text);
  std::map<std::string, std::string> digests_;
};

// The downloads address: VORN_DOWNLOADS without trailing "/", else the
// built-in one.
std::string Downloads();
// True when the text is a release version (v1.2.3 or v1.2.3-4-gabc1234).
bool IsVersion(std::string_view v);
// True when release version a is newer than b; false when either is not one.
bool Newer(std::string_view a, std::string_view b);
// The engine tarball's file name: vorn-<version>.tar.gz.
std::string Tarball(const std::string& version);

// The newest release version published under `base`.
Result<std::string> Latest(const ContextPtr& ctx, const std::string& base);
// Checks `sig` as the release signature of `sums` with the built-in key.
Result<Sums> CheckSums(std::string_view sums, std::string_view sig);
// Fetches and checks a release's checksum list.
Result<Sums> FetchSums(const ContextPtr& ctx, const std::string& base, const std::string& version);
// The bytes of a release's engine tarball, checked against its signed list.
// `received`, when set, is told of the tarball as it arrives.
Result<std::string> FetchEngine(const ContextPtr& ctx, const std::string& base, const std::string& version,
                                const Received& received = nullptr);

// The outcome of CheckFile: whether a check was made, and its error.
struct FileCheck {
  bool checked = false;
  Error err;
};
// Checks an engine tarball on disk against the signed checksum list beside it.
FileCheck CheckFile(const std::string& path);

// The SHA-256 of `data` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// Inner steps, open to tests.
namespace detail {
// The four version parts (major, minor, patch, count); false when `v` is not
// a release version or a number does not fit.
bool Parts(std::string_view v, std::array<long long, 4>& out);
// CheckSums with the release key given as a PEM text.
Result<Sums> CheckSumsWithKey(std::string_view keyPem, std::string_view sums, std::string_view sig);
}  // namespace detail

// Reads a checksum list (no signature check).
Sums ParseSums(std::string_view text);

}  // namespace vorn::release
