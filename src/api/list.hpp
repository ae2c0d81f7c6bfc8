// Reading list answers once, keeping only what a command needs.
//
// A list answer can hold hundreds of thousands of records. Building a full
// tree of it costs many times the answer's size; most commands only read a
// few keys of each record, and `-o json` only needs each record's own text.
// ReadList checks the whole answer as strictly as the general reader does,
// then keeps, for each record, a small record of the wanted keys and (when
// asked) a view of the record's text in the answer. Whatever it does not take
// in (odd shapes, errors) goes to the general reader, so answers and errors
// are the same either way.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/error.hpp"

namespace vorn::api {

// What to keep of each record.
struct ListWants {
  std::vector<std::string> keys;  // the record keys kept
  bool all = false;               // keep whole records instead
  bool raw = false;               // keep each record's text
};

// A list answer as read. `records` hold the wanted keys alone (or all of
// them); `raws[i]`, when kept, is the text of record i inside `body` ("null"
// for a null item, which reads as an empty record). The body stays where it
// is when the answer moves.
struct ListAnswer {
  std::shared_ptr<const std::string> body;
  std::vector<Record> records;
  std::vector<std::string_view> raws;
  bool hasRaws() const { return raws.size() == records.size(); }
};

// Scans a list answer once, calling `visit` with each record's text ("null"
// for a null item) and the value texts of `keys` in it (an empty view for a
// key it lacks; the last of a repeated key). The views point into `body`.
// False when the general reader should decide instead (an answer of another
// shape, an error, a second list) or when the visitor returns false; what was
// visited before is then to be dropped.
using RecordVisitor = std::function<bool(std::string_view raw, const std::string_view* values)>;
bool ScanList(std::string_view body, const std::vector<std::string>& keys, const RecordVisitor& visit);

// ScanList over an answer read as it arrives: Feed takes the answer's first
// bytes each time more of them are in (the text may have moved, what was
// there before is unchanged), visiting the records complete in them; Finish
// takes the whole answer, visits the rest and gives ScanList's verdict. The
// records' texts and values are views valid during the visit. The
// records visited are those ScanList visits, in the same order; when it says
// false, whatever was visited is to be dropped.
// A member of a record: its key's text as it stands between its quotes
// (escapes and all), and its value's text.
struct ListMember {
  std::string_view key, value;
};

class ListScanner {
 public:
  ListScanner(const std::vector<std::string>& keys, RecordVisitor visit);
  ~ListScanner();
  ListScanner(const ListScanner&) = delete;
  ListScanner& operator=(const ListScanner&) = delete;
  void Feed(std::string_view begun);
  bool Finish(std::string_view body);
  // Whether the members of each record are gathered: during a visit,
  // Members() then holds those of the record visited, in turn.
  void GatherMembers(bool on);
  const std::vector<ListMember>& Members() const;
  // During a visit: a number other than 0 when the record visited has the
  // keys, in order, of every other record visited with the same number.
  // Such a record is written without white space; its keys and strings are
  // printable ASCII (DEL included) without escapes, its other values
  // integers without a sign and literals.
  uint32_t KeysLike() const;
  // After Finish said false: whether it was for a second "items" list, a
  // shape the general reader takes (the last list wins) rather than a fault.
  bool SecondList() const;
  // How many bytes at the start of the text are read through and no longer
  // needed; Drop tells that the first `n` of them (at most Done()) are gone:
  // later texts begin after them.
  size_t Done() const;
  void Drop(size_t n);
  // Feed, then Drop of what is read through once it is 64 KiB or more
  // (kept a while before, so that little is moved each time): how many
  // bytes at the start of the text were let go of.
  size_t FeedAndLetGo(std::string_view begun);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads the value texts of `keys` in records' texts as ScanList gave them
// (or in texts that begin with one), record after record of one list.
class ValuePicker {
 public:
  explicit ValuePicker(const std::vector<std::string>& keys);
  ~ValuePicker();
  ValuePicker(const ValuePicker&) = delete;
  ValuePicker& operator=(const ValuePicker&) = delete;
  // False when the text does not begin with an object (or "null").
  bool Pick(std::string_view raw, std::string_view* values);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A record of the `keys` whose value texts are given (an empty view: absent),
// as the general reader would make it.
bool RecordOf(const std::vector<std::string>& keys, const std::string_view* values, Record& out);

// A value text as Str shows the value: empty for none; the view points into
// the value itself or into `scratch`.
std::string_view StrOf(std::string_view value, std::string& scratch);

// Reads a list answer: the same records and the same errors as Records, but
// each record holds only what `wants` asks for. Any bytes are safe to give.
Result<ListAnswer> ReadList(std::string body, const ListWants& wants);

// Fetches a list from the engine's API and reads it so.
Result<ListAnswer> FetchList(const ContextPtr& ctx, Client& c, std::string_view path, const ListWants& wants);

// The whole record i: parsed from its text when kept, else the record held.
Result<Record> FullRecord(const ListAnswer& answer, size_t i);

// Appends one value's JSON text (already checked by ReadList) re-indented as
// the JSON writer lays out a tree: two spaces a level starting from `depth`,
// object keys sorted (a repeated key keeps its last value), empty objects and
// lists as {} and []. Plain integers and plain strings are copied as they
// are; any other scalar is parsed alone and handed to `scalar`, which appends
// it as the writer would. False when a value cannot be laid out.
using ScalarWriter = std::function<bool(std::string& out, const json& value)>;
bool Reindent(std::string& out, std::string_view text, int depth, const ScalarWriter& scalar);
// Whether Reindent copies a scalar's text as it stands, known at a glance,
// which most values are: a string of printable ASCII with nothing the
// writer escapes (no '\\', none of < > &), an integer of at most 18 digits
// but "-0", a literal. False also for some texts that are copied.
bool CopiedAsItStands(std::string_view text);
// Reindent for many texts in a row, reusing what it needs between them.
class Reindenter {
 public:
  explicit Reindenter(ScalarWriter scalar);
  ~Reindenter();
  Reindenter(const Reindenter&) = delete;
  Reindenter& operator=(const Reindenter&) = delete;
  bool operator()(std::string& out, std::string_view text, int depth);
  // Lays out the value `text` begins with, whatever follows it.
  bool Leading(std::string& out, std::string_view text, int depth);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorn::api
