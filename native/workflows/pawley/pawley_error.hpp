// PawleyError: the one error of the Pawley model, its Jacobian operator, its
// solver and its project state. It is a message text and nothing else:
// failures are told apart by their words.
#pragma once

#include <concepts>
#include <string>
#include <utility>

namespace velkarinth::workflows {

class PawleyError {
 public:
  explicit PawleyError(std::string message) : message_(std::move(message)) {}

  // The error of another module (constraints, parameters, runtime, ...) with
  // its own message unchanged.
  template <typename Error>
    requires requires(const Error& error) {
      { error.message() } -> std::convertible_to<std::string>;
    }
  static PawleyError from(const Error& error) {
    return PawleyError(std::string(error.message()));
  }

  // Memory ran out; nothing was returned.
  static PawleyError allocation_failed() { return PawleyError("Pawley allocation failed"); }
  // Whether this is allocation_failed(): memory ran out, which says nothing
  // about the values being evaluated, so a trial that meets it ends the run.
  bool is_allocation_failure() const { return *this == allocation_failed(); }

  const std::string& message() const { return message_; }

  friend bool operator==(const PawleyError&, const PawleyError&) = default;

 private:
  std::string message_;
};

}  // namespace velkarinth::workflows
