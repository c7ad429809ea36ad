// RuntimeError: the error of the refinement runtime and of event building,
// including the Stop that a reached limit or a cancellation produces (a
// normal end of the run, not a failure); CancellationError: the error of a
// cancellation request.
#pragma once

#include <string>
#include <string_view>

#include "workflows/refinement/termination_reason.hpp"

namespace velkarinth::workflows {

// A cancellation reason is refused only when it is blank. The reason's lock
// is a std::mutex, which a failing holder leaves usable, so there is no
// "poisoned lock" kind.
enum class CancellationError { EmptyReason };

// "cancellation reason must be non-empty".
std::string_view message(CancellationError error);

class RuntimeError {
 public:
  enum class Kind {
    InvalidLimits,
    InvalidClock,            // the offending elapsed time, where one was measured
    InvalidEvent,            // the event rule's message
    ResumeRejected,
    NonIncreasingIteration,
    ExtraAcceptance,
    CounterOverflow,
    Stop,                    // message and termination reason
    CheckpointFailed,        // the checkpoint sink's message
  };

  static RuntimeError invalid_limits() { return RuntimeError(Kind::InvalidLimits); }
  static RuntimeError invalid_clock(double elapsed_seconds);
  static RuntimeError invalid_event(std::string message);
  static RuntimeError resume_rejected() { return RuntimeError(Kind::ResumeRejected); }
  static RuntimeError non_increasing_iteration() { return RuntimeError(Kind::NonIncreasingIteration); }
  static RuntimeError extra_acceptance() { return RuntimeError(Kind::ExtraAcceptance); }
  static RuntimeError counter_overflow() { return RuntimeError(Kind::CounterOverflow); }
  static RuntimeError stop(std::string message, TerminationReason reason);
  static RuntimeError checkpoint_failed(std::string message);

  Kind kind() const { return kind_; }
  // A reached limit or a cancellation: the solver ends normally with
  // termination_reason().
  bool is_stop() const { return kind_ == Kind::Stop; }
  // Meaningful for Stop only (Converged otherwise).
  TerminationReason termination_reason() const { return reason_; }
  // The elapsed time of InvalidClock (the clock reading itself when it failed
  // at creation).
  double elapsed_seconds() const { return elapsed_seconds_; }
  std::string message() const;

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;

 private:
  explicit RuntimeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  TerminationReason reason_ = TerminationReason::Converged;
  double elapsed_seconds_ = 0.0;
};

}  // namespace velkarinth::workflows
