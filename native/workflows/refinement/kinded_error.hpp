// KindedError: the shape shared by workflow errors that carry a kind and,
// for some kinds, one payload (a wrapped error, a fixed text or a named
// record) held as an alternative of one variant.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "execution/resource_failure.hpp"

namespace velkarinth::workflows {

// An error derives from KindedError<its kind enum, its alternatives...>,
// names the enum `Kind` and adds its factories and message(). A
// std::string_view alternative holds a fixed text, always a string literal.
// It reports a failed allocation when the error it wraps does; an error with
// kinds of its own for one hides is_resource_failure() and asks this too.
template <class KindEnum, class... Alternatives>
class KindedError {
 public:
  KindEnum kind() const { return kind_; }
  // The payload of the matching alternative, else nullptr.
  template <class Inner>
  const Inner* inner() const {
    return std::get_if<Inner>(&inner_);
  }
  bool is_resource_failure() const { return execution::is_resource_failure(inner_); }

 protected:
  using Inner = std::variant<Alternatives...>;
  // The payload becomes the alternative of its own type.
  template <class Payload>
  KindedError(KindEnum kind, Payload&& payload)
      : kind_(kind), inner_(std::in_place_type<std::remove_cvref_t<Payload>>, std::forward<Payload>(payload)) {}
  // The fixed text, else empty.
  std::string_view fixed_text() const {
    const auto* text = std::get_if<std::string_view>(&inner_);
    return text != nullptr ? *text : std::string_view();
  }

  KindEnum kind_;
  Inner inner_;
};

}  // namespace velkarinth::workflows
