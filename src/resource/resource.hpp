// Layer resource (src/resource/): the generic resource model and its commands
// (ls, get, verbs, set, rm), lookups, listings, eligibility and following, and
// the engine session of a run. It may use ui and everything below it.
//
// The resource table: one row for each kind of thing the engine keeps, and
// the generic commands, lookups and follows that are written once over it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/list.hpp"
#include "cli/command.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::cmd {

using api::Record;
using Records = std::vector<Record>;
// The changes of one `set`: the engine's key to its new text ("--" clears).
using Changes = std::map<std::string, std::string>;

struct column {
  std::string head;
  std::function<std::string(const Record&)> val;
  std::vector<std::string> keys;  // the record keys val reads; none said: any
  // A column of one key's value, shown through `format` when there is one:
  // what val gives, for listings that read values without making records.
  std::string key;
  std::function<std::string(std::string_view)> format;
};
// A column showing Str of one key.
column field(std::string head, std::string key);
// A column of any value made of the record, reading `keys` of it.
column computed(std::string head, std::function<std::string(const Record&)> val, std::vector<std::string> keys);
// A column showing a formatter applied to Str of one key.
column fieldWith(std::string head, std::function<std::string(std::string_view)> format, std::string key);

struct action {
  std::string name;
  std::vector<std::string> aliases;
  std::string shortHelp;
  std::string longHelp;
  std::string suffix;  // last path element when it differs from name
  std::string ask;     // question with one %s; empty: none
  std::string done;    // line with one %s; empty: the engine's message
  bool pause = false;  // offers --pause
};

struct setting {
  std::string key;
  std::string help;
  std::string field;  // record key of the present value when it differs from key
};

struct resource;
using ListHook = std::function<Result<Records>(const ContextPtr&, api::Client&)>;
using ChangeHook = std::function<Result<std::string>(const ContextPtr&, api::Client&, const Record&, const Changes&)>;
using GuardHook = std::function<Error(cli::Command&, const Changes&)>;
using EligibleHook = std::function<bool(const std::string& verb, const Record&)>;
using StatusHook = std::function<std::string(const Record&)>;
// One step of a bulk command: a line to print (may be empty) or an error.
using Step = std::function<Result<std::string>(const Record&)>;

struct resource {
  std::string use;
  std::vector<std::string> aliases;
  std::string singular, plural;
  std::string shortHelp, longHelp;
  std::string path;
  std::string idField;
  std::string nameField;
  std::vector<std::string> search;
  std::vector<column> columns;
  std::vector<column> detail;
  std::vector<action> actions;
  std::vector<setting> settings;
  std::string removeAsk;
  ListHook list;
  ChangeHook change;
  GuardHook guard;
  EligibleHook eligible;
  std::vector<std::string> eligibleKeys;  // the record keys `eligible` reads
  StatusHook statusOf;

  std::string id(const Record& r) const;
  std::string label(const Record& r) const;
  std::vector<std::string> topics() const;
  Result<Records> fetch(const ContextPtr& ctx, api::Client& c) const;

  // The command group and its sub-commands; the `set` command alone.
  std::unique_ptr<cli::Command> command() const;
  std::unique_ptr<cli::Command> setCommand() const;
  // Labels joined by ", ".
  std::string names(const Records& records) const;
  // Runs the step for each record, reporting per record.
  Error each(const ContextPtr& ctx, const Records& records, const Step& step) const;

  // Lookups: the record a word names (its index with findIndex).
  Result<Record> find(const Records& records, const std::string& word) const;
  Result<size_t> findIndex(const Records& records, const std::string& word) const;
  Result<Records> findAll(const ContextPtr& ctx, api::Client& c, const std::vector<std::string>& words) const;

  // Completion values.
  cli::Candidates complete(cli::Command& cmd, const std::vector<std::string>& args,
                           const std::string& toComplete) const;
  cli::CompleteFn completeFor(const std::string& verb) const;
  cli::Candidates completeRows(cli::Command& cmd, const std::vector<std::string>& args, const std::string& verb) const;

  // Follows the records acted on until they settle (or are gone).
  Error watch(cli::Command& cmd, api::Client& c, const Records& records, bool removal) const;
};

// What a reading of a row's list keeps: these keys (empty ones and repeats
// dropped), and each record's text when `raw`.
api::ListWants listWants(std::vector<std::string> keys, bool raw);

// The seven rows, process-wide, each made when first used: most commands use
// none or one. tableRow gives the row itself, made if need be.
enum class rowKind { vms, stacks, images, networks, nodes, users, monitors };
resource& tableRow(rowKind kind);

// A row by its place in the table, standing for the row itself:
// `vmsRow->find(...)`, `*vmsRow`, or given where a resource is wanted.
class lazyRow {
 public:
  constexpr explicit lazyRow(rowKind kind) : kind_(kind) {}
  resource& operator*() const { return tableRow(kind_); }
  resource* operator->() const { return &tableRow(kind_); }
  operator resource&() const { return tableRow(kind_); }
  // The id of one of the row's records, read often enough to be offered here.
  std::string id(const Record& r) const { return tableRow(kind_).id(r); }

 private:
  rowKind kind_;
};

inline constexpr lazyRow vmsRow{rowKind::vms}, stacksRow{rowKind::stacks}, imagesRow{rowKind::images},
    networksRow{rowKind::networks}, nodesRow{rowKind::nodes}, usersRow{rowKind::users}, monitorsRow{rowKind::monitors};

// The seven rows in group order (all of them made).
std::vector<resource*> rows();

// Account privilege letters as labels, and as one word.
std::string privileges(std::string_view letters);
std::string role(std::string_view letters);

// Records of "/systems" are stacks and lone VMs alike.
bool isStack(const Record& r);
Records members(const Record& r);
size_t stackSize(const Record& r);

// The vms row's `change`: own fields to /servers, the rest to /systems.
Result<std::string> vmChange(const ContextPtr& ctx, api::Client& c, const Record& vm, const Changes& changes);
// The stacks row's `list`: only the records of /systems that are stacks.
Result<Records> listStacks(const ContextPtr& ctx, api::Client& c);

// Eligibility of verbs, and the status of a stack as a whole.
bool vmEligible(const std::string& verb, const Record& r);
bool stackEligible(const std::string& verb, const Record& r);
bool networkEligible(const std::string& verb, const Record& r);
bool nodeEligible(const std::string& verb, const Record& r);
bool userEligible(const std::string& verb, const Record& r);
bool monitorEligible(const std::string& verb, const Record& r);
std::string stackStatus(const Record& r);

// The signed-in account's own record.
Result<Record> me(const ContextPtr& ctx, api::Client& c);
Result<Record> me(cli::Command& cmd);
// Text escaped as one URL path segment.
std::string esc(std::string_view text);
// The text with its first %s replaced by `value`.
std::string fill(std::string_view format, std::string_view value);

// Attaches the group of commands of one row to the root.
void addResourceGroup(cli::Command& root, const resource& r);
// The top-level group with this name; a missing group is a defect of the
// build and stops the program at once.
cli::Command& findCommand(cli::Command& root, const std::string& name);
// Replaces a group's `set` by one made from the row as it is now.
void rebuildSet(cli::Command& root, const resource& r);

}  // namespace vorn::cmd
