// Reading JSON that comes from outside (the engine, files, the user) safely.
//
// Every JSON text read from outside goes through ParseJSON: nesting deeper
// than kMaxJSONDepth is refused before anything is built, and the parser's
// complaints never quote the text they were given.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorn {

// How deep arrays and objects may nest in JSON read from outside.
constexpr int kMaxJSONDepth = 256;

// True when arrays and objects in `text` nest deeper than `max` (strings are
// skipped; the text need not be valid JSON).
bool NestedDeeperThan(std::string_view text, int max);

// The cause of ParseJSON's error for text nested too deeply.
extern const Error ErrJSONTooDeep;

// Parses `text`. `what` names it in errors: "<what> is nested too deeply
// (more than 256 levels)" (caused by ErrJSONTooDeep) or "<what> is not JSON:
// <reason>".
Result<nlohmann::json> ParseJSON(std::string_view text, std::string_view what);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, std::string_view what);

// The value of `text` for readers that take whatever they can: a discarded
// value when it is not JSON or nests deeper than kMaxJSONDepth.
nlohmann::json ParseOrDiscard(std::string_view text);

// The reason a JSON library error gives, without the library's tag and
// without the bytes it last read (which may be a secret or not UTF-8).
std::string JSONReason(const std::exception& e);

}  // namespace vorn
