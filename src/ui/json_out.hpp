// JSON for -o json: indented two spaces, keys sorted, <>& and control
// characters escaped, so that JSON read at a terminal never acts on it.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "ui/console.hpp"

namespace vorn::cmd {

// Indented JSON (two spaces, sorted keys, <>& escaped) and a newline.
Error printJSON(const nlohmann::json& value);
std::string jsonText(const nlohmann::json& value);
// Records given by their JSON text as a list reading checked it ("null"
// reads as an empty record), `text(n)` the n-th of `count` or a text that
// begins with it, printed as printJSON prints a list of the same records.
// Lists of kTwoThreadsFrom records or more are laid out by two threads.
Error printJSONTexts(size_t count, const std::function<std::string_view(size_t)>& text, const OutSink& sink = {});
// printJSONTexts for records whose texts may have to be made first:
// `at(n)` is where what record n is made from lies (fetched ahead of its
// turn), `text(n, room)` its text, which it may make in `room`; both are
// called from two threads at once for a long list.
// `members(n, keys, values)`, when given, may give record n as the value
// texts of the keys of its shape instead (true): `keys` is a list of the
// keys' texts as they stand between their quotes, held for the whole
// listing, and `values` their values' texts, in turn; bit m of `copied` (of
// the first 64) set tells that value m is known to be written as it stands
// (api::CopiedAsItStands).
struct RecordTexts {
  std::function<const char*(size_t)> at;
  std::function<std::string_view(size_t, std::string&)> text;
  std::function<bool(size_t, const std::vector<std::string>*&, std::vector<std::string_view>&, uint64_t& copied)>
      members;
};
Error printJSONTexts(size_t count, const RecordTexts& texts, const OutSink& sink = {});
// An engine answer for -o json: re-indented when it is JSON, else as it is.
Error printRawJSON(std::string_view body);

}  // namespace vorn::cmd
