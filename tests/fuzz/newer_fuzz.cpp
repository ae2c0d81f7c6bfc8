// Release versions and their order. A text is a version exactly when the
// version pattern matches it. Newer is a strict order: never true of a
// version and itself, never both ways, and transitive. Only release versions
// take part. A version is as new as its numbers written without leading
// zeros, and a higher patch number is newer.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz_check.hpp"
#include "release/release.hpp"

namespace {

using vorn::release::Newer;

// The version with its numbers as plain decimals; the commit id is kept out
// of the order, so any one will do.
std::string canonical(const std::array<long long, 4>& p, bool build) {
  std::string v = "v" + std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]);
  if (build) v += "-" + std::to_string(p[3]) + "-g0";
  return v;
}

void single(const std::string& a) {
  FUZZ_CHECK(!Newer(a, a), "a version is newer than itself");
  // The pattern itself, where the library's matcher can take the text.
  static const std::regex pattern(R"(^v[0-9]+\.[0-9]+\.[0-9]+(-[0-9]+-g[0-9a-f]+)?$)");
  if (a.size() <= 1000) {
    FUZZ_CHECK(vorn::release::IsVersion(a) == std::regex_match(a, pattern), "a version the pattern says otherwise of");
  }
  std::array<long long, 4> p{};
  bool parts = vorn::release::detail::Parts(a, p);
  if (!vorn::release::IsVersion(a)) {
    FUZZ_CHECK(!parts, "parts of a text that is no version");
    FUZZ_CHECK(!Newer(a, "v0.0.0") && !Newer("v999.0.0", a), "a text that is no version was ordered");
    return;
  }
  if (!parts) return;  // a number too large for 64 bits
  for (long long n : p) FUZZ_CHECK(n >= 0, "a negative part");
  std::string c = canonical(p, a.find('-') != std::string::npos);
  FUZZ_CHECK(vorn::release::IsVersion(c), "the plain form of a version is no version");
  FUZZ_CHECK(!Newer(a, c) && !Newer(c, a), "a version and its plain form are ordered");
  if (p[2] < INT64_MAX) {
    std::array<long long, 4> q = p;
    ++q[2];
    q[3] = 0;
    FUZZ_CHECK(Newer(canonical(q, false), a), "the next patch is not newer");
    FUZZ_CHECK(!Newer(a, canonical(q, false)), "a version is newer than the next patch");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string a = in.ConsumeRandomLengthString(size);
  std::string b = in.ConsumeRandomLengthString(size);
  std::string c = in.ConsumeRemainingBytesAsString();
  single(a);
  single(b);
  single(c);
  FUZZ_CHECK(!(Newer(a, b) && Newer(b, a)), "two versions are each newer than the other");
  if (Newer(a, b) && Newer(b, c)) FUZZ_CHECK(Newer(a, c), "newer is not transitive");
  return 0;
}
