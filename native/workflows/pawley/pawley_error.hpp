// PawleyError: the one error of the Pawley model, its Jacobian operator, its
// solver and its project state. It is a message text, by whose words failures
// are told apart, and for invalid controls the rule they break.
#pragma once

#include <concepts>
#include <optional>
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

  // "invalid Pawley controls", naming the broken rule
  // ("tolerance (1) must be below 1") in note().
  static PawleyError invalid_controls(std::string broken_rule) {
    PawleyError error("invalid Pawley controls");
    error.note_ = std::move(broken_rule);
    return error;
  }

  // Memory ran out; nothing was returned.
  static PawleyError allocation_failed() { return PawleyError("Pawley allocation failed"); }
  // Whether this is allocation_failed(): memory ran out, which says nothing
  // about the values being evaluated, so a trial that meets it ends the run.
  bool is_allocation_failure() const { return *this == allocation_failed(); }

  const std::string& message() const { return message_; }
  // Help beside the message: the broken rule of invalid controls.
  const std::optional<std::string>& note() const { return note_; }

  friend bool operator==(const PawleyError&, const PawleyError&) = default;

 private:
  std::string message_;
  std::optional<std::string> note_;
};

}  // namespace velkarinth::workflows
