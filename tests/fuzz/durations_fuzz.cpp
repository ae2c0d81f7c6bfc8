// Durations (flag values such as 1h30m) and periods (30m, 7d). A duration
// that reads is written in a form that reads back as the same duration, and
// so is every 64-bit duration. A period reads exactly when it is a whole
// number and a unit letter, giving that many times the unit's seconds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "cli/command.hpp"
#include "cmd/audit.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

namespace {

void duration(const std::string& text, long long any) {
  auto d = vorn::cli::ParseDuration(text);
  if (d.Ok()) {
    std::string written = vorn::cli::FormatDuration(*d);
    auto back = vorn::cli::ParseDuration(written);
    FUZZ_CHECK(back.Ok() && *back == *d, "a duration read does not read back from its written form");
  }
  vorn::cli::Duration n{any};
  auto back = vorn::cli::ParseDuration(vorn::cli::FormatDuration(n));
  FUZZ_CHECK(back.Ok() && *back == n, "a written duration does not read back");
}

void period(const std::string& text) {
  static const std::regex shape(R"(^(\d+)([smhdw])$)");
  auto got = vorn::cmd::sinceSeconds(text);
  std::string p = vorn::ToLower(vorn::Trim(text));
  // The library's matcher recurses once per character.
  if (p.size() > 200) return;
  std::smatch m;
  if (!std::regex_match(p, m, shape)) {
    FUZZ_CHECK(!got.Ok(), "a text that is no period was read as one");
    return;
  }
  // The value without overflow, as far as it fits.
  unsigned __int128 n = 0;
  bool fits = true;
  for (char c : m[1].str()) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > static_cast<unsigned __int128>(INT64_MAX)) {
      fits = false;
      break;
    }
  }
  static const std::string units = "smhdw";
  static const long long seconds[] = {1, 60, 3600, 86400, 604800};
  if (fits) n *= static_cast<unsigned __int128>(seconds[units.find(m[2].str()[0])]);
  fits = fits && n <= static_cast<unsigned __int128>(INT64_MAX);
  FUZZ_CHECK(got.Ok() == fits, "a period read or refused against its value");
  if (fits) FUZZ_CHECK(*got == static_cast<long long>(n), "a period read as the wrong seconds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  long long any = in.ConsumeIntegral<long long>();
  std::string text = in.ConsumeRemainingBytesAsString();
  duration(text, any);
  period(text);
  return 0;
}
