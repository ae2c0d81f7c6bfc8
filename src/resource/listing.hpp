// Listing a resource (`ls`): its filter, --mine, and the table or JSON of the
// records kept, sorted by their first column.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "core/error.hpp"
#include "resource/resource.hpp"
#include "ui/console.hpp"
#include "ui/table.hpp"

namespace vorn::cmd {

// What one listing shows.
struct ListingQuery {
  std::string filter;  // as `ls` takes it: empty for none
  bool mine = false;   // only records whose "user" is `owner`
  std::string owner;
  bool json = false;
  bool styled = false;
  TableFit fit;  // how the table meets the terminal (tableFit())
  // A table keeps its cells as they are read: from an answer let go of as
  // it comes in (unless 0), else up to this size; beyond, each record is read
  // again to write it, so that the listing holds little more than the answer.
  size_t keepCellsUpTo = 8 << 20;
  // A table of an answer let go of as it comes in, of this size or more, is
  // made on a second thread while the answer is read.
  size_t twoThreadsFrom = 4 << 20;
};

// The listing of a list answer's text, read once without making records
// wherever the row's columns allow. Output goes to `sink`; the note that
// nothing matched goes to standard error.
class Listing {
 public:
  Listing(const resource& r, const ListingQuery& q, const OutSink& sink);
  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  // Takes in the records complete in the answer's first bytes as they come
  // in (as a Client::BodyWatcher is shown them); `declared` is the length
  // the answer declared (0: none). It returns how much of the text's start
  // is read through and let go of.
  size_t Feed(std::string_view text, size_t declared);
  // Writes the listing, given the rest of the answer. An answer the one
  // pass cannot take in is read the general way when all of it is still
  // there. Once part of it was let go of, a malformed answer is refused as
  // it stands; only a well-formed one of a rare shape (a second list) is
  // fetched whole anew, with `again`.
  Error Write(std::string_view rest, const std::function<Result<std::string>()>& again);

 private:
  class Pass;
  std::unique_ptr<Pass> pass_;
};
// Listing(r, q, sink).Write(body, nullptr).
Error writeListing(const resource& r, std::string_view body, const ListingQuery& q, const OutSink& sink);
// The same listing made from whole records.
Error writeListingOf(const resource& r, Records all, const ListingQuery& q, const OutSink& sink);

// `ls` itself.
Error runList(const resource& r, cli::Command& cmd, const std::vector<std::string>& args, bool mine);

}  // namespace vorn::cmd
