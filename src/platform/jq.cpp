/*
 * Compiles a jq expression with libjq and runs it over text holding JSON values, handing each
 * result on as text. The C functions are bound at the first call of library(), and Compile checks
 * that this worked before it creates a jq state. That state lives in State beside the list that
 * collect fills with messages while compiling. Run then reads one value at a time from the input,
 * starts the program on it and drains its results before it reads the next.
 */
#include "platform/jq.hpp"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "platform/shared_library.hpp"

namespace vorn::platform {

namespace {

// The few parts of libjq's C interface used here, declared as its headers
// declare them: a value (`jv`) is a 16-byte struct passed by value, and every
// function but jv_copy takes over the values it is given.
extern "C" {
struct jq_state;
struct jv_parser;
struct jv_refcnt;
// Only the size and layout matter, because values travel to and from libjq by value. No code here
// reads the fields; get_kind and the other bound functions do that.
struct jv {
  unsigned char kind_flags;
  unsigned char pad_;
  unsigned short offset;
  int size;
  union {
    jv_refcnt* ptr;
    double number;
  } u;
};
using jq_msg_cb = void (*)(void*, jv);
}

// The numbers must match libjq's own, since what get_kind returns is compared with them directly.
enum JvKind { kInvalid = 0, kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

struct Library {
  jq_state* (*init)() = nullptr;
  void (*teardown)(jq_state**) = nullptr;
  void (*set_error_cb)(jq_state*, jq_msg_cb, void*) = nullptr;
  int (*compile)(jq_state*, const char*) = nullptr;
  void (*start)(jq_state*, jv, int) = nullptr;
  jv (*next)(jq_state*) = nullptr;
  int (*halted)(jq_state*) = nullptr;
  jv (*error_message)(jq_state*) = nullptr;
  int (*get_kind)(jv) = nullptr;
  jv (*copy)(jv) = nullptr;
  void (*free)(jv) = nullptr;
  int (*invalid_has_msg)(jv) = nullptr;
  jv (*invalid_get_msg)(jv) = nullptr;
  const char* (*string_value)(jv) = nullptr;
  int (*string_length_bytes)(jv) = nullptr;
  jv (*dump_string)(jv, int) = nullptr;
  jv_parser* (*parser_new)(int) = nullptr;
  void (*parser_set_buf)(jv_parser*, const char*, int, int) = nullptr;
  jv (*parser_next)(jv_parser*) = nullptr;
  void (*parser_free)(jv_parser*) = nullptr;
  bool loaded = false;
};

const Library& library() {
  // The static is filled once, by the first caller. The pointers are used after `so` is gone, so
  // its destructor must leave the library mapped.
  static const Library lib = [] {
    Library l;
    SharedLibrary so("libjq.so.1");
    so.Bind(l.init, "jq_init");
    so.Bind(l.teardown, "jq_teardown");
    so.Bind(l.set_error_cb, "jq_set_error_cb");
    so.Bind(l.compile, "jq_compile");
    so.Bind(l.start, "jq_start");
    so.Bind(l.next, "jq_next");
    so.Bind(l.halted, "jq_halted");
    so.Bind(l.error_message, "jq_get_error_message");
    so.Bind(l.get_kind, "jv_get_kind");
    so.Bind(l.copy, "jv_copy");
    so.Bind(l.free, "jv_free");
    so.Bind(l.invalid_has_msg, "jv_invalid_has_msg");
    so.Bind(l.invalid_get_msg, "jv_invalid_get_msg");
    so.Bind(l.string_value, "jv_string_value");
    so.Bind(l.string_length_bytes, "jv_string_length_bytes");
    so.Bind(l.dump_string, "jv_dump_string");
    so.Bind(l.parser_new, "jv_parser_new");
    so.Bind(l.parser_set_buf, "jv_parser_set_buf");
    so.Bind(l.parser_next, "jv_parser_next");
    so.Bind(l.parser_free, "jv_parser_free");
    l.loaded = so.Complete();
    return l;
  }();
  return lib;
}

// The text of a value: a string as it is, anything else as compact JSON.
// Takes the value over.
std::string textOf(const Library& lib, jv v) {
  // get_kind leaves the value with the caller, so `v` can still be used after it. dump_string
  // takes `v` over and returns a new string value, which replaces it.
  if (lib.get_kind(v) != kString) v = lib.dump_string(v, 0);
  // The length call consumes its argument, hence the copy; string_value does not, and its pointer
  // is good only until `v` is freed. Taking the length explicitly keeps text with a zero byte
  // inside whole.
  const int n = lib.string_length_bytes(lib.copy(v));
  std::string text(lib.string_value(v), static_cast<size_t>(n));
  lib.free(v);
  return text;
}

// The message of an error value (a string as it is, else its JSON). Takes
// the value over.
std::string messageOf(const Library& lib, jv v) {
  jv msg = lib.invalid_get_msg(v);
  // A null message says nothing to the user, so a fixed text stands in for the word "null".
  if (lib.get_kind(msg) == kNull) {
    lib.free(msg);
    return "it failed";
  }
  return textOf(lib, msg);
}

// jq's messages lead with "jq: error: " and, for compilation, go on with
// the line of the program they are about after a line break, which the
// user has just typed; a count ("jq: 1 compile error") closes them.
void collect(void* into, jv msg) {
  const Library& lib = library();
  std::string text = textOf(lib, msg);
  auto& messages = *static_cast<std::vector<std::string>*>(into);
  constexpr std::string_view kLead = "jq: error: ";
  if (text.rfind(kLead, 0) == 0) text.erase(0, kLead.size());
  if (text.rfind("jq: ", 0) == 0 && text.find(" compile error") != std::string::npos) return;
  // Without a line break find gives npos, and the minimum turns that into the size, so nothing is
  // erased.
  text.erase(std::min(text.find('\n'), text.size()));
  if (!text.empty() && text.back() == ':') text.pop_back();
  messages.push_back(std::move(text));
}

std::string joined(const std::vector<std::string>& messages) {
  std::string text;
  for (const auto& m : messages) {
    if (!text.empty()) text += "; ";
    text += m;
  }
  return text;
}

}  // namespace

struct JqProgram::State {
  jq_state* jq = nullptr;
  std::vector<std::string> errors;
  ~State() {
    // `jq` is null when init failed. The body runs before `errors` is destroyed, so the pointer
    // given to the error callback is still good during teardown.
    if (jq) library().teardown(&jq);
  }
};

JqProgram::JqProgram(std::unique_ptr<State> s) : state_(std::move(s)) {}
// These are defaulted here because unique_ptr can destroy a State only where the type is complete.
JqProgram::JqProgram(JqProgram&&) noexcept = default;
JqProgram& JqProgram::operator=(JqProgram&&) noexcept = default;
JqProgram::~JqProgram() = default;

Result<JqProgram> JqProgram::Compile(const std::string& expression) {
  const Library& lib = library();
  if (!lib.loaded) return Error::New("jq's library is not installed (the libjq1 package)");
  auto s = std::make_unique<State>();
  s->jq = lib.init();
  if (!s->jq) return Error::New("jq could not start");
  // The address of `errors` stays the same when a JqProgram is moved, since only the pointer to
  // the State moves.
  lib.set_error_cb(s->jq, collect, &s->errors);
  if (!lib.compile(s->jq, expression.c_str())) {
    std::string text = joined(s->errors);
    return Error::New(text.empty() ? "the expression does not compile" : text);
  }
  s->errors.clear();
  return JqProgram(std::move(s));
}

Error JqProgram::Run(std::string_view input, const std::function<void(std::string_view)>& each) const {
  const Library& lib = library();
  // The parser takes the length as an int, so a larger input must be refused before the cast.
  if (input.size() > static_cast<size_t>(INT_MAX)) return Error::New("the JSON is too long for jq");
  jv_parser* parser = lib.parser_new(0);
  if (!parser) return Error::New("jq could not start");
  // Frees the parser on every way out of Run, including an exception thrown by `each`.
  struct FreeParser {
    const Library& lib;
    jv_parser* p;
    ~FreeParser() { lib.parser_free(p); }
  } parserGuard{lib, parser};
  // The last argument says that no more text will follow, so a value cut off at the end is an
  // error.
  lib.parser_set_buf(parser, input.data(), static_cast<int>(input.size()), 0);
  for (;;) {
    jv value = lib.parser_next(parser);
    // An invalid value means two things: with a message it is a parse error, without one the input
    // is used up. The test consumes its argument, so it gets a copy.
    if (lib.get_kind(value) == kInvalid) {
      if (!lib.invalid_has_msg(lib.copy(value))) {
        lib.free(value);
        return {};  // the end of the input
      }
      return Error::New("cannot read it as JSON: " + messageOf(lib, value));
    }
    // The program takes `value` over, so it is not freed here.
    lib.start(state_->jq, value, 0);
    for (;;) {
      jv result = lib.next(state_->jq);
      if (lib.get_kind(result) != kInvalid) {
        each(textOf(lib, result));
        continue;
      }
      // A program that halts also yields an invalid result, so this must be asked before that
      // result is read as an error or as the end. Halting ends the whole run, and later input
      // values are not read.
      if (lib.halted(state_->jq)) {
        lib.free(result);
        jv msg = lib.error_message(state_->jq);
        const int kind = lib.get_kind(msg);
        if (kind == kInvalid || kind == kNull) {
          lib.free(msg);
          return {};
        }
        std::string text = textOf(lib, msg);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return Error::New(text);
      }
      // With a message the program failed on this value; without one it has no more results, and
      // the outer loop goes on to the next value.
      if (lib.invalid_has_msg(lib.copy(result))) return Error::New(messageOf(lib, result));
      lib.free(result);
      break;
    }
  }
}

}  // namespace vorn::platform
