/*
 * Maps termination reasons to their names and back, and builds and words the errors of the
 * runtime. Factories for errors with a payload fill just the fields their kind uses and leave the
 * rest at their defaults; message() then picks a fixed sentence or the stored text by kind.
 */
#include "workflows/refinement/runtime_error.hpp"

#include <array>
#include <utility>

namespace velkarinth::workflows {

namespace {

// Indexed by the enumerator's numeric value, so position matters: "cancelled" is code 4.
// Reordering entries changes both lookups.
constexpr std::array<std::string_view, 10> kTerminationNames = {
    "converged", "max_iterations", "no_observations", "numerical_failure", "cancelled",
    "max_runtime", "max_evaluations", "stagnated", "diverged", "repeated_rejections"};

}  // namespace

// at() throws std::out_of_range for a value beyond the table instead of reading past its end.
std::string_view name(TerminationReason reason) { return kTerminationNames.at(static_cast<std::size_t>(reason)); }

// The match is exact and case-sensitive; an unknown or empty name gives nullopt.
std::optional<TerminationReason> find_termination_reason(std::string_view name) {
  for (std::size_t code = 0; code < kTerminationNames.size(); ++code) {
    if (kTerminationNames[code] == name) return static_cast<TerminationReason>(code);
  }
  return std::nullopt;
}

std::string_view message(CancellationError error) {
  switch (error) {
    case CancellationError::EmptyReason: return "cancellation reason must be non-empty";
  }
  return {};
}

RuntimeError RuntimeError::invalid_clock(double elapsed_seconds) {
  RuntimeError error(Kind::InvalidClock);
  error.elapsed_seconds_ = elapsed_seconds;
  return error;
}

RuntimeError RuntimeError::invalid_event(std::string message) {
  RuntimeError error(Kind::InvalidEvent);
  error.text_ = std::move(message);
  return error;
}

RuntimeError RuntimeError::stop(std::string message, TerminationReason reason) {
  RuntimeError error(Kind::Stop);
  error.text_ = std::move(message);
  error.reason_ = reason;
  return error;
}

RuntimeError RuntimeError::checkpoint_failed(std::string message) {
  RuntimeError error(Kind::CheckpointFailed);
  error.text_ = std::move(message);
  return error;
}

std::string RuntimeError::message() const {
  switch (kind_) {
    case Kind::InvalidLimits: return "refinement limits must be positive and finite";
    case Kind::InvalidClock: return "refinement clock must be finite and monotonic";
    case Kind::ResumeRejected: return "refinement counters cannot be resumed in this state";
    case Kind::NonIncreasingIteration: return "attempted iterations must increase strictly";
    case Kind::ExtraAcceptance: return "at most one step may be accepted per attempted iteration";
    case Kind::CounterOverflow: return "refinement runtime counter overflow";
    // These three kinds return the text given to their factory unchanged, even when it is empty.
    case Kind::InvalidEvent:
    case Kind::Stop:
    case Kind::CheckpointFailed: return text_;
  }
  // Reached only when kind_ holds a value outside the enumeration.
  return {};
}

}  // namespace velkarinth::workflows
