// Naming things: lookups of records by name or id, listing filters, targets
// that may be a stack or a VM, and the values offered for completion.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "resource/resource.hpp"

namespace vorn::cmd {

// Filters: a substring, or a pattern with *, ? and [...] that must match a
// value as a whole. Both ignore case.
bool hasWildcard(std::string_view filter);
bool matchFilter(std::string_view filter, std::string_view value);
Error validateFilter(std::string_view filter);
bool matchFilterAny(std::string_view filter, const std::vector<std::string>& values);
// Matches one path element against a shell pattern; an error for a
// malformed pattern.
Result<bool> matchPattern(std::string_view pattern, std::string_view name);

// The completion values of records (value, then a tab and a description).
cli::Candidates completions(const resource& r, const Records& records, const std::vector<std::string>& given,
                            const std::function<bool(const Record&)>& filter = nullptr);

// The completion values of the records that the list answer at `path` holds,
// read as records of `r` and kept by `filter`: none without a valid session,
// and none when the engine does not answer within 3 seconds.
cli::Candidates completeListed(cli::Command& cmd, const resource& r, const std::string& path,
                               const std::function<bool(const Record&)>& filter = nullptr);

// The completion values of a row's list answer, for `verb` (empty: any).
// `given` holds the words already given, in lower case.
cli::Candidates completionsOf(const resource& r, std::string body, const std::vector<std::string>& given,
                              const std::string& verb);
// completionsOf over an answer as it comes in: Feed takes what of it is in
// (as a Client::BodyWatcher is shown it) and says how much of that is read
// through; Finish takes the rest. When the general reader has to decide
// after part of the answer was let go of, `again` fetches all of it anew
// (none: no candidates).
class CompletionReader {
 public:
  CompletionReader(const resource& r, std::vector<std::string> given, const std::string& verb);
  ~CompletionReader();
  CompletionReader(const CompletionReader&) = delete;
  CompletionReader& operator=(const CompletionReader&) = delete;
  size_t Feed(std::string_view text);
  cli::Candidates Finish(std::string rest, const std::function<Result<std::string>()>& again);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The records of a row's list answer that `words` name, in their order.
Result<Records> lookUp(const resource& r, std::string body, const std::vector<std::string>& words);

// What a word naming a stack or a VM resolves to.
struct target {
  std::string uuid;
  std::string name;
  bool isStack = false;

  std::string kind() const { return isStack ? "stack" : "VM"; }
  std::string issystem() const { return isStack ? "?issystem=true" : ""; }
};
Result<target> findTarget(cli::Command& cmd, api::Client& c, const std::string& word);
cli::Candidates completeTarget(cli::Command& cmd, const std::vector<std::string>& args, const std::string& toComplete);

// The trimmed `message` of an answer that is one JSON object, else empty; its
// control characters are shown escaped, as it is printed.
std::string message(std::string_view answer);

}  // namespace vorn::cmd
