/*
 * Parsing runs in two stages: a flat scan bounds the nesting, then the library builds the value.
 * The scan comes first so that hostile depth costs no recursion or allocation. Library exceptions
 * become Error values whose text is stripped of input bytes.
 */
#include "core/json.hpp"

namespace vorn {

const Error ErrJSONTooDeep = Error::New("JSON nested too deeply");

bool NestedDeeperThan(std::string_view text, int max) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        // With `max` 2, "[[[" stops at the third bracket, while "[][][]" never gets past depth 1.
        if (++depth > max) return true;
        break;
      case ']':
      case '}':
        // Stray closers must not push the depth below zero, or they would hide later nesting from
        // the limit.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::string JSONReason(const std::exception& e) {
  std::string s = e.what();
  if (s.starts_with("[json.exception.")) {
    if (size_t close = s.find("] "); close != std::string::npos) s.erase(0, close + 2);
  }
  // "...; last read: '<bytes>'; expected <what>": the bytes go, the rest stays.
  if (size_t last = s.find("; last read: "); last != std::string::npos) {
    std::string expected;
    // Searches from the end because the quoted bytes may themselves contain "; expected ". For
    // example, "bad; last read: 'x'; expected ']'" becomes "bad; expected ']'".
    if (size_t exp = s.rfind("; expected "); exp != std::string::npos && exp > last) expected = s.substr(exp);
    s.erase(last);
    s += expected;
  }
  // The serializer names the offending byte of text that is not UTF-8.
  if (s.starts_with("invalid UTF-8 byte") || s.starts_with("incomplete UTF-8 string"))
    s = "text that is not valid UTF-8";
  return s;
}

namespace {

template <typename J>
Result<J> parse(std::string_view text, std::string_view what) {
  if (NestedDeeperThan(text, kMaxJSONDepth)) {
    return Error::Wrap(fmt::format("{} is nested too deeply (more than {} levels)", what, kMaxJSONDepth),
                       ErrJSONTooDeep);
  }
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::Format("{} is not JSON: {}", what, JSONReason(e));
  }
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text, std::string_view what) {
  return parse<nlohmann::json>(text, what);
}

Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, std::string_view what) {
  return parse<nlohmann::ordered_json>(text, what);
}

nlohmann::json ParseOrDiscard(std::string_view text) {
  if (NestedDeeperThan(text, kMaxJSONDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  // The null is an absent parser callback; false turns exceptions off, so bad input yields a
  // discarded value.
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace vorn
