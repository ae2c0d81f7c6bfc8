// Text made safe to show at a terminal: whatever comes in, what goes out is
// well-formed UTF-8 that cannot act on a terminal, and showing it again
// changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string shown = vorn::Visible(in);
  FUZZ_CHECK(fuzz::wellFormedUTF8(shown), "shown text is not well-formed UTF-8");
  FUZZ_CHECK(fuzz::inert(shown), "shown text holds a control character");
  // The longest escape, \u009b, takes six bytes for the two of U+009B.
  FUZZ_CHECK(shown.size() <= 4 * in.size(), "shown text grew more than four times");
  FUZZ_CHECK(vorn::Visible(shown) == shown, "showing shown text changed it");
  // Text that is already safe is kept as it is.
  if (fuzz::wellFormedUTF8(in) && fuzz::inert(in)) FUZZ_CHECK(shown == in, "safe text was changed");
  FUZZ_CHECK(vorn::ValidUTF8(in) == fuzz::wellFormedUTF8(in), "ValidUTF8 disagrees with a reference decoder");
  return 0;
}
