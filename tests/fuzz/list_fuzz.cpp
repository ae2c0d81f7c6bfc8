// Reading a list answer in one pass agrees with the general reader on any
// bytes: both succeed or both fail with the same words; the kept keys hold
// the same values, also when a record's text is read again; each whole
// record reads back the same; a record's own text, re-indented, is exactly
// what the JSON writer makes of the record; and fed in pieces as an answer
// arrives, the reading visits the same records and says the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "api/list.hpp"
#include "fuzz_check.hpp"
#include "ui/json_out.hpp"

using vorn::api::json;

namespace {

bool sameValue(const json& a, const json& b) {
  // nlohmann's == takes 5 and 5u as equal; their text forms differ.
  return a.type() == b.type() && a.dump() == b.dump();
}

// Each visited record's text and values as places in the answer, and the
// verdict: read whole, or fed in pieces of `piece` bytes from fresh copies.
std::pair<bool, std::vector<size_t>> scanned(const std::string& body, const std::vector<std::string>& keys,
                                             size_t piece) {
  std::vector<size_t> places;
  std::string copy = body;
  auto visit = [&](std::string_view raw, const std::string_view* values) {
    auto add = [&](std::string_view t) {
      places.push_back(t.data() ? static_cast<size_t>(t.data() - copy.data()) : size_t(-1));
      places.push_back(t.size());
    };
    add(raw);
    for (size_t k = 0; k < keys.size(); ++k) add(values[k]);
    return true;
  };
  vorn::api::ListScanner scanner(keys, visit);
  if (piece) {
    for (size_t have = piece; have < body.size(); have += piece) {
      copy = body.substr(0, have);
      scanner.Feed(copy);
    }
    copy = body;
  }
  const bool read = scanner.Finish(copy);
  return {read, places};
}

bool holdsNonFinite(const json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (holdsNonFinite(item)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> keys = {"name", "id", "a", "status"};
  try {
    // Readers of text already checked stay within any bytes they are given.
    {
      std::vector<std::string_view> values(keys.size());
      vorn::api::ValuePicker picker(keys);
      picker.Pick(body, values.data());
      for (auto v : values) {
        FUZZ_CHECK(v.empty() || (v.data() >= body.data() && v.data() + v.size() <= body.data() + body.size()),
                   "a value picked lies outside the text");
      }
      std::string laid;
      (void)vorn::api::Reindent(laid, body, 0, [](std::string& out, const json& v) {
        out += v.dump(-1, ' ', false, json::error_handler_t::replace);
        return true;
      });
    }
    {
      const auto whole = scanned(body, keys, 0);
      for (size_t piece : {size_t{1}, size_t{7}, size + 1 - size / 3}) {
        const auto fed = scanned(body, keys, piece);
        FUZZ_CHECK(fed.first == whole.first, "fed in pieces, a list reads otherwise");
        FUZZ_CHECK(!whole.first || fed.second == whole.second, "fed in pieces, a list visits other records");
      }
    }
    auto general = vorn::api::Records(body);
    auto fast = vorn::api::ReadList(body, vorn::api::ListWants{keys, false, true});
    FUZZ_CHECK(fast.Ok() == general.Ok(), "one reader took an answer the other refused");
    if (!general.Ok()) {
      FUZZ_CHECK(fast.Err().Text() == general.Err().Text(), "the readers refuse with different words");
      return 0;
    }
    FUZZ_CHECK(fast->records.size() == general->size(), "the readers found different numbers of records");
    for (size_t i = 0; i < general->size(); ++i) {
      const json& whole = (*general)[i];
      const json& small = fast->records[i];
      for (const auto& k : keys) {
        FUZZ_CHECK(small.contains(k) == whole.contains(k), "a kept key is missing or extra");
        if (whole.contains(k)) FUZZ_CHECK(sameValue(small[k], whole[k]), "a kept key holds another value");
      }
      auto full = vorn::api::FullRecord(*fast, i);
      FUZZ_CHECK(full.Ok(), "a record read in one pass does not read whole");
      FUZZ_CHECK(sameValue(*full, whole), "a whole record reads differently");
      if (!fast->hasRaws()) continue;
      const std::string_view raw = fast->raws[i];
      FUZZ_CHECK(raw.data() >= fast->body->data() && raw.data() + raw.size() <= fast->body->data() + fast->body->size(),
                 "a record's text lies outside the answer");
      // Read again without checks, a record's kept values are the same.
      std::vector<std::string_view> values(keys.size());
      vorn::api::ValuePicker picker(keys);
      FUZZ_CHECK(picker.Pick(raw, values.data()), "a record's text does not read again");
      json again;
      FUZZ_CHECK(vorn::api::RecordOf(keys, values.data(), again), "values read again do not read");
      FUZZ_CHECK(sameValue(again, small), "a record read again holds other values");
      if (raw == "null") continue;
      std::string laid;
      bool writerOk = true;
      auto writer = [&writerOk](std::string& out, const json& v) {
        if (holdsNonFinite(v)) {
          writerOk = false;
          return false;
        }
        std::string text = vorn::cmd::jsonText(v);
        out += text.substr(0, text.size() - 1);
        return true;
      };
      if (!vorn::api::Reindent(laid, raw, 0, writer)) {
        FUZZ_CHECK(!writerOk && holdsNonFinite(whole), "a record's text could not be laid out");
        continue;
      }
      FUZZ_CHECK(laid + "\n" == vorn::cmd::jsonText(whole), "a record's text is laid out unlike the writer's");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    FUZZ_CHECK(false, "reading an answer threw");
  }
  return 0;
}
