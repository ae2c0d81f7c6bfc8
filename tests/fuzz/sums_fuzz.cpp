// The signed checksum list of a release. Any list: every entry comes from
// one line of it, two fields, its digest and its name (less a leading "*")
// as written there. Signed with the key the check trusts, the list checks
// out as exactly what reading it gives; with one byte of the list or of the
// signature changed, or the signature cut, it does not.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "release/release.hpp"

namespace {

EVP_PKEY* key = nullptr;
std::string publicPem;

std::string sign(std::string_view text) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  bool ok = md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(md);
  FUZZ_CHECK(ok && len == 64, "signing failed");
  return std::string(reinterpret_cast<char*>(sig), len);
}

// Whether some line of `text` has exactly the two fields `digest` and `name`
// (or "*" and the name).
bool listed(std::string_view text, const std::string& name, const std::string& digest) {
  for (std::string_view line : vorn::Lines(text)) {
    auto f = vorn::Fields(line);
    if (f.size() != 2 || !vorn::EqualFold(f[0], digest)) continue;
    if (f[1] == name || (f[1].size() == name.size() + 1 && f[1][0] == '*' && f[1].substr(1) == name)) return true;
  }
  return false;
}

bool sameSums(const vorn::release::Sums& a, const vorn::release::Sums& b, std::string_view text) {
  if (a.Size() != b.Size()) return false;
  for (std::string_view line : vorn::Lines(text)) {
    auto f = vorn::Fields(line);
    if (f.size() != 2) continue;
    std::string name(f[1].starts_with('*') ? f[1].substr(1) : f[1]);
    if (a.Digest(name) != b.Digest(name)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  FUZZ_CHECK(pc && EVP_PKEY_keygen_init(pc) == 1 && EVP_PKEY_keygen(pc, &key) == 1, "no key made");
  EVP_PKEY_CTX_free(pc);
  BIO* bio = BIO_new(BIO_s_mem());
  FUZZ_CHECK(bio && PEM_write_bio_PUBKEY(bio, key) == 1, "the key does not write");
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  publicPem.assign(p, static_cast<size_t>(n));
  BIO_free(bio);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t flip = in.ConsumeIntegral<uint16_t>();
  std::string text = in.ConsumeRemainingBytesAsString();

  vorn::release::Sums sums = vorn::release::ParseSums(text);
  size_t lines = vorn::Lines(text).size();
  FUZZ_CHECK(sums.Size() <= lines, "more entries than lines");
  for (std::string_view line : vorn::Lines(text)) {
    auto f = vorn::Fields(line);
    if (f.size() != 2) continue;
    std::string name(f[1].starts_with('*') ? f[1].substr(1) : f[1]);
    std::string digest = sums.Digest(name);
    FUZZ_CHECK(!digest.empty() && listed(text, name, digest), "an entry is not a line of the list");
    if (digest.size() == 64) {
      // A listed digest of the data checks out; other data does not.
      FUZZ_CHECK(sums.Check(name, text).Ok() == (digest == vorn::release::Sha256Hex(text)),
                 "checking data against its listed digest");
    }
  }
  FUZZ_CHECK(!sums.Check(std::string(text) + "\n\x01", "").Ok(), "a name no line can hold is listed");

  std::string sig = sign(text);
  auto good = vorn::release::detail::CheckSumsWithKey(publicPem, text, sig);
  FUZZ_CHECK(good.Ok(), "a list signed with the trusted key does not check out");
  FUZZ_CHECK(sameSums(*good, sums, text), "a checked list differs from the list read");

  std::string badSig = sig;
  badSig[flip % badSig.size()] ^= static_cast<char>(1 + flip / 64 % 255);
  FUZZ_CHECK(!vorn::release::detail::CheckSumsWithKey(publicPem, text, badSig).Ok(), "a changed signature checks out");
  FUZZ_CHECK(!vorn::release::detail::CheckSumsWithKey(publicPem, text, sig.substr(0, 63)).Ok(),
             "a cut signature checks out");
  if (!text.empty()) {
    std::string badText = text;
    badText[flip % badText.size()] ^= static_cast<char>(1 + flip / 64 % 255);
    FUZZ_CHECK(!vorn::release::detail::CheckSumsWithKey(publicPem, badText, sig).Ok(), "a changed list checks out");
  }
  return 0;
}
