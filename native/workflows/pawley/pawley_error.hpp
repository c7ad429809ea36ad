// PawleyError: the one error of the Pawley model, its Jacobian operator, its
// solver and its project state. It is a message text, by whose words failures
// are told apart, and for invalid controls the rule they break.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <utility>

#include "execution/resource_failure.hpp"

namespace velkarinth::workflows {

class PawleyError {
 public:
  explicit PawleyError(std::string message) : message_(std::move(message)) {}

  // The error of another module (constraints, parameters, runtime, ...) with
  // its own message unchanged, and its failed allocation if it reports one.
  template <typename Error>
    requires requires(const Error& error) {
      { error.message() } -> std::convertible_to<std::string>;
    }
  static PawleyError from(const Error& error) {
    PawleyError wrapped(std::string(error.message()));
    wrapped.resource_failure_ = execution::reports_resource_failure(error);
    return wrapped;
  }

  // A text of its own for the error of another module; a failed allocation
  // that error reports stays one.
  template <typename Error>
  static PawleyError from(std::string message, const Error& cause) {
    PawleyError wrapped(std::move(message));
    wrapped.resource_failure_ = execution::reports_resource_failure(cause);
    return wrapped;
  }
  // "invalid Pawley controls", naming the broken rule
  // ("tolerance (1) must be below 1") in note().
  static PawleyError invalid_controls(std::string broken_rule) {
    PawleyError error("invalid Pawley controls");
    error.note_ = std::move(broken_rule);
    return error;
  }

  // Memory ran out; nothing was returned.
  static PawleyError allocation_failed() {
    PawleyError error("Pawley allocation failed");
    error.resource_failure_ = true;
    return error;
  }
  // Whether memory ran out, here or in the module whose error this wraps:
  // that says nothing about the values being evaluated, so a trial that meets
  // it ends the run.
  bool is_resource_failure() const { return resource_failure_; }

  const std::string& message() const { return message_; }
  // Help beside the message: the broken rule of invalid controls.
  const std::optional<std::string>& note() const { return note_; }

  friend bool operator==(const PawleyError&, const PawleyError&) = default;

 private:
  std::string message_;
  std::optional<std::string> note_;
  bool resource_failure_ = false;
};

}  // namespace velkarinth::workflows
