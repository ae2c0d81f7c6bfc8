// Layer core (src/core/): errors, cancellation, text (the one UTF-8 module) and
// the bounded JSON reader. It uses nothing of ours; everything uses it.
//
// The one error family of vorn.
//
// An Error is a value: empty means success. A non-empty Error has a text and
// may carry a cause (another Error) and a typed detail (such as the status of
// an HTTP answer). Wrapping keeps the cause, so a caller can still recognise
// a fixed error (Is) or find a detail (As) through any number of wrappings.
// Nothing in vorn throws its errors; functions return Error or Result<T>.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vorn {

// Base of the typed details an error may carry; found again with Error::As.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;

  // A new error with this text.
  static Error New(std::string text);
  template <typename... A>
  static Error Format(fmt::format_string<A...> f, A&&... a) {
    return New(fmt::format(f, std::forward<A>(a)...));
  }
  // A new error with this text and a detail that As<T>() finds.
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail);
  // An error whose whole text is `text` and whose cause is `cause`.
  // `text` normally contains the cause's text (see Wrapf).
  static Error Wrap(std::string text, const Error& cause);
  // Wrap with a format in which "{}" slots are filled by the arguments and the
  // cause's text is appended: Wrapf(err, "reading {}: ", path).
  template <typename... A>
  static Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... a) {
    return Wrap(fmt::format(f, std::forward<A>(a)...) + cause.Text(), cause);
  }

  explicit operator bool() const { return d_ != nullptr; }
  bool Ok() const { return d_ == nullptr; }

  // The error's text; empty for no error.
  const std::string& Text() const;
  // The direct cause, or no error.
  Error Cause() const;

  // True when this error or any of its causes is `target` (the same error
  // value, as made once by New and copied since).
  bool Is(const Error& target) const;

  // The first detail of type T along the chain, or null.
  template <typename T>
  const T* As() const {
    for (const Data* d = d_.get(); d; d = d->cause.get()) {
      if (auto* t = dynamic_cast<const T*>(d->detail.get())) return t;
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.d_ == b.d_; }

 private:
  struct Data {
    std::string text;
    std::shared_ptr<const Data> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool Ok() const { return err_.Ok(); }
  explicit operator bool() const { return Ok(); }
  const Error& Err() const { return err_; }

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& Value() { return *value_; }
  const T& Value() const { return *value_; }
  T Take() { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error err_;
};

// The error for the exception being handled; call only inside a catch block.
// A library's own text may quote what it was given, so only ours is kept.
Error CurrentException();

// Fixed errors shared across the program.
extern const Error ErrCancelled;         // the command's context was cancelled (Ctrl-C)
extern const Error ErrDeadlineExceeded;  // a context's time limit passed
extern const Error ErrEOF;               // end of input, text "EOF"

}  // namespace vorn

// Return early on error. For expressions yielding Error.
#define VORN_TRY(expr)                                      \
  do {                                                      \
    if (::vorn::Error vorn_err_ = (expr)) return vorn_err_; \
  } while (0)

#define VORN_CAT2(a, b) a##b
#define VORN_CAT(a, b) VORN_CAT2(a, b)
// Declare `decl` from a Result<T> expression, returning its error on failure.
//   VORN_ASSIGN(auto rows, client.List(ctx, "/servers"));
#define VORN_ASSIGN(decl, expr) VORN_ASSIGN_IMPL(VORN_CAT(vorn_res_, __LINE__), decl, expr)
#define VORN_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                      \
  if (!tmp.Ok()) return tmp.Err();        \
  decl = tmp.Take()
