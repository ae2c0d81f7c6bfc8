// The leave sequence of a node terminal, fed keys as the keyboard delivers
// them. However the keys are cut into reads, the same bytes go out and the
// session is left at the same point; a read never sends more than it was
// given and a "~" held back from the last; keys without "~" go as typed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cmd/terminal.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> cuts;
  for (int i = 0, n = in.ConsumeIntegralInRange(0, 16); i < n; ++i)
    cuts.push_back(in.ConsumeIntegralInRange<size_t>(1, 8));
  std::string keys = in.ConsumeRemainingBytesAsString();

  vorn::cmd::escape whole;
  auto all = whole.feed(keys);
  FUZZ_CHECK(all.send.size() <= keys.size(), "more sent than typed");
  if (keys.find('~') == std::string::npos) {
    FUZZ_CHECK(all.send == keys && !all.leave, "keys without a tilde were not sent as typed");
  }
  if (all.leave) FUZZ_CHECK(keys.find("~.") != std::string::npos, "left without a tilde and a full stop");

  vorn::cmd::escape pieces;
  std::string sent;
  bool left = false;
  size_t at = 0, k = 0;
  while (at < keys.size() && !left) {
    size_t n = cuts.empty() ? 1 : cuts[k++ % cuts.size()];
    std::string_view read = std::string_view(keys).substr(at, n);
    auto f = pieces.feed(read);
    FUZZ_CHECK(f.send.size() <= read.size() + 1, "a read sent more than it was given and a held tilde");
    sent += f.send;
    left = f.leave;
    at += read.size();
  }
  if (!left) {
    // What is still held back at the end is sent by neither.
    FUZZ_CHECK(sent == all.send, "cutting the keys into reads changed what was sent");
  } else {
    FUZZ_CHECK(all.leave, "cutting the keys into reads made them leave");
    FUZZ_CHECK(sent == all.send, "cutting the keys into reads changed what was sent before leaving");
  }
  FUZZ_CHECK(left == all.leave, "cutting the keys into reads changed whether they leave");
  return 0;
}
