// is_resource_failure: whether an error value reports memory running out (a
// failed allocation), which says nothing about the input, as opposed to a
// fault of the input or of the computation, including a size that
// overflows before anything is allocated.
#pragma once

#include <concepts>
#include <optional>
#include <system_error>
#include <variant>

namespace velkarinth::execution {

// An error type that can carry a failed allocation answers through its
// member is_resource_failure(); a wrapping error asks the error it wraps.
template <class E>
concept ReportsResourceFailure = requires(const E& error) {
  { error.is_resource_failure() } -> std::convertible_to<bool>;
};

// Whether the error reports a failed allocation (never, for an error type
// that cannot carry one).
template <class E>
constexpr bool is_resource_failure(const E& error) {
  if constexpr (ReportsResourceFailure<E>) {
    return error.is_resource_failure();
  } else {
    return false;
  }
}

// Whether any of the wrapped errors present reports one.
template <class... Inner>
constexpr bool any_resource_failure(const std::optional<Inner>&... inner) {
  return ((inner.has_value() && is_resource_failure(*inner)) || ...);
}

// The same for the alternative a variant holds.
template <class... Alternatives>
constexpr bool is_resource_failure(const std::variant<Alternatives...>& error) {
  return std::visit([](const auto& inner) { return is_resource_failure(inner); }, error);
}

// The one question to ask of any error value, an enumeration of another
// namespace with its own is_resource_failure overload included.
template <class E>
constexpr bool reports_resource_failure(const E& error) {
  return is_resource_failure(error);
}

// Whether a thread could not start for want of memory: EAGAIN is what
// pthread_create gives when it cannot allocate the thread's stack or
// thread-local block, ENOMEM a failed allocation of its own.
inline bool is_thread_start_resource_failure(const std::error_code& code) {
  return code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory;
}

}  // namespace velkarinth::execution
