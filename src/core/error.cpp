/*
 * Errors are shared pointers to immutable records, so copies are cheap and keep their identity.
 * Wrapping links a new record to the cause's record, and the chain walk in Is follows those links;
 * a null pointer means success throughout.
 */
#include "core/error.hpp"

#include <exception>
#include <new>
#include <nlohmann/json.hpp>

namespace vorn {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Data>(Data{std::move(text), nullptr, nullptr}));
}

Error Error::WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Data>(Data{std::move(text), nullptr, std::move(detail)}));
}

Error Error::Wrap(std::string text, const Error& cause) {
  return Error(std::make_shared<const Data>(Data{std::move(text), cause.d_, nullptr}));
}

const std::string& Error::Text() const {
  static const std::string empty;
  return d_ ? d_->text : empty;
}

Error Error::Cause() const {
  return d_ ? Error(d_->cause) : Error{};
}

// Compares record addresses, not texts: a second New("EOF") does not match ErrEOF. An empty target
// matches only an empty error.
bool Error::Is(const Error& target) const {
  if (!target.d_) return !d_;
  for (const Data* d = d_.get(); d; d = d->cause.get()) {
    if (d == target.d_.get()) return true;
  }
  return false;
}

const Error ErrCancelled = Error::New("interrupted");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");
const Error ErrEOF = Error::New("EOF");

Error CurrentException() {
  try {
    // Rethrows the current exception to sort it by type; the std::exception handler must follow
    // the two more specific ones, which derive from it.
    throw;
  } catch (const std::bad_alloc&) {
    return Error::New("out of memory");
  } catch (const nlohmann::json::exception&) {
    return Error::New("unexpected failure handling JSON");
  } catch (const std::exception& e) {
    return Error::New(std::string("unexpected failure (") + e.what() + ")");
  } catch (...) {
    return Error::New("unexpected failure");
  }
}

}  // namespace vorn
