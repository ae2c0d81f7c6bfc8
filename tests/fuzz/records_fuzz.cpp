// Reading a list answer: never throws, gives objects only, no more records
// than the body could hold, and the records written out as a list read back
// the same. Each value's text form takes no exception either.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "api/client.hpp"
#include "fuzz_check.hpp"

using vorn::api::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    auto records = vorn::api::Records(body);
    if (!records.Ok()) return 0;
    // The smallest record, "{}", takes two bytes.
    FUZZ_CHECK(records->size() <= size / 2, "more records than the body can hold");
    for (const auto& rec : *records) {
      FUZZ_CHECK(rec.is_object(), "a record that is not an object");
      for (auto it = rec.begin(); it != rec.end(); ++it) {
        std::string text = vorn::api::Str(rec, it.key());
        if (it->is_string()) {
          const std::string& s = it->get_ref<const std::string&>();
          FUZZ_CHECK(text == (s == "--" ? "" : s), "the text form of a text value is not the text");
        } else if (it->is_null()) {
          FUZZ_CHECK(text.empty(), "null has a text form");
        } else {
          FUZZ_CHECK(!text.empty(), "a value other than null or text has no text form");
          FUZZ_CHECK(fuzz::wellFormedUTF8(text), "the text form of a value is not UTF-8");
        }
      }
    }
    json list = json::array();
    for (const auto& rec : *records) list.push_back(rec);
    auto again = vorn::api::Records(list.dump());
    FUZZ_CHECK(again.Ok(), "the records written out do not read back");
    FUZZ_CHECK(*again == *records, "the records written out read back different");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    FUZZ_CHECK(false, "reading an answer threw");
  }
  return 0;
}
