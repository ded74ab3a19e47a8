// The one error type of the code base.
//
// An Error is either absent (success) or carries a message and, optionally, a typed detail
// that tells the kind of failure apart (the web error with its code, a conversion error with
// its operands). Every operation that can fail returns an Error, or a Result<T> that holds a
// value together with one; exceptions never cross a module's interface.
//
// Errors are immutable values; copying one shares its representation. They may be passed
// between threads freely.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelpwave::types {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() noexcept = default;
  // A plain error with the given message.
  explicit Error(std::string message) : rep_(std::make_shared<const Rep>(Rep{std::move(message), {}})) {}

  // An error of a distinguishable kind. `Detail` must provide `std::string Error() const`,
  // which gives the message; it is computed once, here.
  template <class Detail>
  static Error Of(Detail detail) {
    std::string message = detail.Error();
    Error e;
    e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), std::any(std::move(detail))});
    return e;
  }

  // As above with the message given, for a detail that cannot have an Error() member (a record
  // that is itself named Error).
  template <class Detail>
  static Error Of(Detail detail, std::string message) {
    Error e;
    e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), std::any(std::move(detail))});
    return e;
  }

  bool ok() const noexcept { return rep_ == nullptr; }
  // True when this is an error, as in `if (Error err = f()) return err;`.
  explicit operator bool() const noexcept { return rep_ != nullptr; }

  // The message; empty on success.
  const std::string& message() const noexcept;

  // The detail when this error is of kind `Detail`, otherwise null.
  template <class Detail>
  const Detail* As() const noexcept {
    return rep_ ? std::any_cast<Detail>(&rep_->detail) : nullptr;
  }

  // Identity: two errors are equal when they are the same error (or both success).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::any detail;
  };
  std::shared_ptr<const Rep> rep_;
};

// A value together with an error, for operations that return both. On failure `value` holds
// whatever the operation documents (usually the zero value) and callers look at `error` first.
//   auto [n, err] = convert::ConvertToInt8(v);
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error error;

  Result() = default;
  Result(T v) : value(std::move(v)) {}      // NOLINT(google-explicit-constructor)
  Result(Error e) : error(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Result(T v, Error e) : value(std::move(v)), error(std::move(e)) {}
  // The value made in place from `args`.
  template <class... A>
  explicit Result(std::in_place_t, A&&... args) : value(std::forward<A>(args)...) {}

  bool ok() const noexcept { return error.ok(); }
};

}  // namespace kelpwave::types
