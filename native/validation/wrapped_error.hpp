// The shape of a validation run's one error: a failed step of another
// module, kept unchanged (its message is shown as it is), or one of the
// run's own failures, each an alternative of one variant.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

#include "execution/resource_failure.hpp"

namespace velkarinth::validation {

// A run's error derives from WrappedError<its alternatives...>, inherits
// its constructors and adds its message().
template <class... Alternatives>
class WrappedError {
 public:
  using Value = std::variant<Alternatives...>;

  template <class Error>
    requires(!std::derived_from<std::remove_cvref_t<Error>, WrappedError> &&
             std::constructible_from<Value, std::in_place_type_t<std::remove_cvref_t<Error>>, Error>)
  WrappedError(Error&& error)  // NOLINT: every wrapped error converts unchanged
      : value_(std::in_place_type<std::remove_cvref_t<Error>>, std::forward<Error>(error)) {}

  const Value& value() const { return value_; }
  // Whether the wrapped failure is memory running out.
  bool is_resource_failure() const { return execution::is_resource_failure(value_); }
  // The wrapped error of type `Error`, else nullptr.
  template <class Error>
  const Error* as() const {
    return std::get_if<Error>(&value_);
  }

 private:
  Value value_;
};

}  // namespace velkarinth::validation
