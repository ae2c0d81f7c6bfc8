/*
 * Names, downloads and verifies releases. Proof starts at kReleaseKey: CheckSumsWithKey verifies
 * the signature over the checksum list, ParseSums then reads the list, and Sums::Check compares
 * the SHA-256 of some data with the entry for its name. FetchEngine follows this path for a
 * download, and CheckFile for a file on disk that has the list and its signature beside it.
 * Version texts are held to one pattern, on which Parts, Newer and Latest rest.
 */
#include "release/release.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/text.hpp"
#include "platform/files.hpp"
#include "release/fetch.hpp"
#include "release/key.hpp"

namespace vorn::release {

namespace {

// The release version pattern, ^v[0-9]+\.[0-9]+\.[0-9]+(-[0-9]+-g[0-9a-f]+)?$,
// matched by hand: the standard library's matcher recurses once per
// character, so a long text from a downloads server would overflow the stack.
bool matchesVersion(std::string_view v) {
  size_t i = 0;
  auto lit = [&](char c) {
    if (i == v.size() || v[i] != c) return false;
    ++i;
    return true;
  };
  auto run = [&](auto ok) {
    size_t start = i;
    while (i < v.size() && ok(v[i])) ++i;
    return i > start;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // The runs are greedy, which is enough because the character that must follow is not one of
  // theirs. "v1.2.3" ends at the check below; "v1.2.3-14-g0abc" goes on to the last line, where
  // "v1.2.3-rc1" fails for want of a digit after the dash.
  if (!lit('v') || !run(digit) || !lit('.') || !run(digit) || !lit('.') || !run(digit)) return false;
  if (i == v.size()) return true;
  return lit('-') && run(digit) && lit('-') && lit('g') && run(hex) && i == v.size();
}

// One decimal number that fits a signed 64-bit integer.
bool number(std::string_view s, long long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up, so "12x" fails, and so do an empty text and a number too large
  // for out.
  return ec == std::errc() && p == s.data() + s.size();
}

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the release key is not a public key";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The name after the last "/" or "\", and the directory before it ("." when
// there is none).
std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return {".", path};
  return {path.substr(0, cut), path.substr(cut + 1)};
}

bool present(const std::string& path) {
  // Anything but "no such file" counts: reading it then says what is wrong.
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

Sums ParseSums(std::string_view text) {
  Sums s;
  for (std::string_view line : Lines(text)) {
    auto f = Fields(line);
    if (f.size() != 2) continue;
    std::string_view name = f[1];
    if (name.starts_with('*')) name.remove_prefix(1);
    // When a name comes twice, the later line wins.
    s.digests_[std::string(name)] = std::string(f[0]);
  }
  return s;
}

Error Sums::Check(const std::string& name, std::string_view data) const {
  auto it = digests_.find(name);
  if (it == digests_.end()) return Error::Format("{} is not in the release's checksums", name);
  if (!EqualFold(Sha256Hex(data), it->second)) return Error::Format("{} does not match its checksum", name);
  return {};
}

std::string Sums::Digest(const std::string& name) const {
  auto it = digests_.find(name);
  return it == digests_.end() ? std::string() : ToLower(it->second);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string Downloads() {
  if (const char* v = std::getenv("VORN_DOWNLOADS"); v && *v) {
    // Trailing slashes go because the functions below put their own "/" after the base.
    std::string s(v);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  return kDownloadsAddress;
}

bool IsVersion(std::string_view v) {
  return matchesVersion(v);
}

namespace detail {

// "v1.4.2-17-g3fa9" gives {1, 4, 2, 17} and "v1.4.2" gives {1, 4, 2, 0}; the part after the g is
// not kept. Digits that fit the pattern but not a long long make it fail, with out all zeros
// again.
bool Parts(std::string_view v, std::array<long long, 4>& out) {
  out = {0, 0, 0, 0};
  if (!IsVersion(v)) return false;
  v.remove_prefix(1);
  std::string_view nums = v, suffix;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    nums = v.substr(0, dash);
    suffix = v.substr(dash + 1);
  }
  size_t a = nums.find('.'), b = nums.find('.', a + 1);
  if (!number(nums.substr(0, a), out[0]) || !number(nums.substr(a + 1, b - a - 1), out[1]) ||
      !number(nums.substr(b + 1), out[2])) {
    out = {0, 0, 0, 0};
    return false;
  }
  if (!suffix.empty() && !number(suffix.substr(0, suffix.find('-')), out[3])) {
    out = {0, 0, 0, 0};
    return false;
  }
  return true;
}

Result<Sums> CheckSumsWithKey(std::string_view keyPem, std::string_view sums, std::string_view sig) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long derLen = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &derLen) != 1) {
    ERR_clear_error();
    return Error::New("the release key does not read");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy and der still points at what must
  // be freed.
  const unsigned char* p = der;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, derLen), EVP_PKEY_free);
  OPENSSL_free(der);
  if (!key) return Error::New(opensslError());
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error::New("the release key is not an ed25519 key");

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // An Ed25519 signature is 64 raw bytes. No digest is named because the algorithm does its own
  // hashing, and the message is passed whole in one call, not in pieces.
  bool ok = sig.size() == 64 && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(sums.data()), sums.size()) == 1;
  ERR_clear_error();
  if (!ok) return Error::New("the release's signature does not check out");
  // Parsed after the signature has been verified, so no entry from a list that failed gets out.
  return ParseSums(sums);
}

}  // namespace detail

bool Newer(std::string_view a, std::string_view b) {
  std::array<long long, 4> pa{}, pb{};
  if (!detail::Parts(a, pa) || !detail::Parts(b, pb)) return false;
  for (int i = 0; i < 4; ++i) {
    // The first difference decides, by number and not by text: v1.10.0 is newer than v1.9.5, and
    // v1.2.3-4-gabc is newer than v1.2.3. With equal numbers and different g parts neither is
    // newer.
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return false;
}

std::string Tarball(const std::string& version) {
  return "vorn-" + version + ".tar.gz";
}

Result<std::string> Latest(const ContextPtr& ctx, const std::string& base) {
  auto body = Get(ctx, base + "/latest", nullptr, kListLimit);
  if (!body.Ok()) return Error::Wrapf(body.Err(), "asking which release is the latest: ");
  std::string v = Trim(*body);
  // Checked before it is returned, since FetchSums and Tarball put a version into addresses and
  // file names as it is.
  if (IsVersion(v)) return v;
  return Error::Format("{}/latest does not name a release", base);
}

Result<Sums> CheckSums(std::string_view sums, std::string_view sig) {
  return detail::CheckSumsWithKey(kReleaseKey, sums, sig);
}

Result<Sums> FetchSums(const ContextPtr& ctx, const std::string& base, const std::string& version) {
  std::string dir = base + "/" + version;
  VORN_ASSIGN(std::string sums, Get(ctx, dir + "/SHA256SUMS", nullptr, kListLimit));
  VORN_ASSIGN(std::string sig, Get(ctx, dir + "/SHA256SUMS.sig", nullptr, kListLimit));
  return CheckSums(sums, sig);
}

Result<std::string> FetchEngine(const ContextPtr& ctx, const std::string& base, const std::string& version,
                                const Received& received) {
  VORN_ASSIGN(Sums sums, FetchSums(ctx, base, version));
  std::string name = Tarball(version);
  // No limit is given, so kArchiveLimit holds: 256 << 20, or 268,435,456 bytes. received is told
  // of this download and not of the list or its signature.
  VORN_ASSIGN(std::string data, Get(ctx, base + "/" + version + "/" + name, received));
  VORN_TRY(sums.Check(name, data));
  return data;
}

// The first value tells whether a checksum list or signature was found beside path, the second
// what checking gave, no error meaning a match. With neither there the result is false and no
// error: nothing was checked, which the caller has to tell from a match.
FileCheck CheckFile(const std::string& path) {
  auto [dir, name] = splitPath(path);
  std::string sumsPath = dir + "/SHA256SUMS", sigPath = dir + "/SHA256SUMS.sig";
  bool haveSums = present(sumsPath), haveSig = present(sigPath);
  if (!haveSums && !haveSig) return {false, {}};
  // One without the other is not "unchecked": something is missing.
  if (!haveSig) return {true, Error::Format("{} is there but {} is missing", sumsPath, sigPath)};
  if (!haveSums) return {true, Error::Format("{} is there but {} is missing", sigPath, sumsPath)};
  auto sums = platform::ReadFile(sumsPath);
  if (!sums.Ok()) return {true, sums.Err()};
  auto sig = platform::ReadFile(sigPath);
  if (!sig.Ok()) return {true, sig.Err()};
  auto checked = CheckSums(*sums, *sig);
  if (!checked.Ok()) return {true, checked.Err()};
  auto data = platform::ReadFile(path);
  if (!data.Ok()) return {true, data.Err()};
  if (!name.starts_with("vorn-")) {
    return {true, Error::Format("{} is not named as a release's engine (vorn-<version>.tar.gz)", name)};
  }
  // The entry is looked up by the file's own name, so an archive renamed to something the list
  // lacks fails even with the right bytes.
  return {true, checked->Check(name, *data)};
}

}  // namespace vorn::release
