// The message of an error answer. Any body: no exception, and a message no
// longer than a few times the body. Bodies of each of the three shapes of
// `detail` built from fuzzed texts: exactly the message they carry.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "api/client.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

using vorn::api::json;

namespace {

// A text that JSON can carry (the writer refuses text that is not UTF-8).
std::string jsonText(FuzzedDataProvider& in, size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  return fuzz::wellFormedUTF8(s) ? s : std::string("x");
}

void anyBody(std::string_view body) {
  std::string msg = vorn::api::Detail(body);
  // A number in `loc` is written out whole: "1e20" becomes 21 digits.
  FUZZ_CHECK(msg.size() <= 8 * body.size(), "the message is far longer than the body");
  if (body.find("detail") == std::string_view::npos) {
    FUZZ_CHECK(msg == vorn::Trim(body), "a body without detail is not its own message");
  }
}

void shaped(FuzzedDataProvider& in) {
  json body = json::object();
  std::string want;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      want = jsonText(in, 200);
      body["detail"] = want;
      break;
    }
    case 1: {
      std::string m = jsonText(in, 200);
      body["detail"] = {{"message", m}, {"code", in.ConsumeIntegral<int>()}};
      want = m.empty() ? body.dump() : m;
      break;
    }
    default: {
      json items = json::array();
      const int n = in.ConsumeIntegralInRange(1, 4);
      for (int i = 0; i < n; ++i) {
        json loc = json::array();
        std::string last;
        const int depth = in.ConsumeIntegralInRange(0, 3);
        for (int k = 0; k < depth; ++k) {
          if (in.ConsumeBool()) {
            std::string name = jsonText(in, 20);
            loc.push_back(name);
            last = name == "--" ? "" : name;  // the text form of a value, as Str gives it
          } else {
            const long long v = in.ConsumeIntegral<int32_t>();
            last = std::to_string(v);
            loc.push_back(v);
          }
        }
        std::string msg = jsonText(in, 60);
        items.push_back({{"loc", loc}, {"msg", msg}, {"type", "value_error"}});
        if (!want.empty() || i > 0) want += "; ";
        if (depth > 0) want += last + ": ";
        want += msg;
      }
      body["detail"] = items;
      break;
    }
  }
  std::string text = body.dump();
  std::string got = vorn::api::Detail(text);
  if (got != want) std::fprintf(stderr, "body %s\ngave %s\nwant %s\n", text.c_str(), got.c_str(), want.c_str());
  FUZZ_CHECK(got == want, "a shaped detail did not give its message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    if (size > 0 && data[0] == 0xff) {
      FuzzedDataProvider in(data + 1, size - 1);
      shaped(in);
    } else {
      anyBody(std::string_view(reinterpret_cast<const char*>(data), size));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    FUZZ_CHECK(false, "reading an error answer threw");
  }
  return 0;
}
