// Progress events of a refinement: the event kinds with their names, the
// typed diagnostic values, the validated, immutable RefinementEvent, and the
// sinks through which a running refinement hands out events and accepted
// states.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "workflows/refinement/runtime_error.hpp"

namespace velkarinth::workflows {

enum class RefinementEventKind : std::uint8_t {
  Start = 0,         // a refinement or stage started
  Trial = 1,         // a trial step was evaluated
  StepAccepted = 2,
  StepRejected = 3,
  Iteration = 4,     // an iteration completed
  Checkpoint = 5,    // an accepted state went to the checkpoint sink
  Warning = 6,
  Termination = 7,   // the refinement ended normally
  Failure = 8,       // the refinement ended with an error
};

// "start", "trial", "step_accepted", "step_rejected", "iteration",
// "checkpoint", "warning", "termination", "failure".
std::string_view name(RefinementEventKind kind);
std::optional<RefinementEventKind> find_refinement_event_kind(std::string_view name);

// Alternatives in this order: Bool, Integer, Unsigned, Float (finite inside
// a valid event), Null, Text.
using DiagnosticValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::monostate, std::string>;

struct Diagnostic {
  std::string key;
  DiagnosticValue value;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

class RefinementEvent {
 public:
  // InvalidEvent with the first failed rule: stage blank after trimming
  // Unicode white space; accepted > attempted; elapsed negative or not
  // finite (-0 passes); message empty (not trimmed); per diagnostic in
  // order: key empty, key repeated (quoted in the message), Float not
  // finite.
  static std::expected<RefinementEvent, RuntimeError> create(RefinementEventKind kind, std::string_view stage,
                                                             std::uint64_t attempted_iteration,
                                                             std::uint64_t accepted_iterations,
                                                             std::uint64_t evaluations, double elapsed_seconds,
                                                             std::string_view message,
                                                             std::vector<Diagnostic> diagnostics);

  RefinementEventKind kind() const { return kind_; }
  const std::string& stage() const { return stage_; }
  std::uint64_t attempted_iteration() const { return attempted_iteration_; }
  std::uint64_t accepted_iterations() const { return accepted_iterations_; }
  std::uint64_t evaluations() const { return evaluations_; }
  double elapsed_seconds() const { return elapsed_seconds_; }
  const std::string& message() const { return message_; }
  const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }

  friend bool operator==(const RefinementEvent&, const RefinementEvent&) = default;

 private:
  RefinementEvent() = default;

  RefinementEventKind kind_ = RefinementEventKind::Start;
  std::string stage_;
  std::uint64_t attempted_iteration_ = 0;
  std::uint64_t accepted_iterations_ = 0;
  std::uint64_t evaluations_ = 0;
  double elapsed_seconds_ = 0.0;
  std::string message_;
  std::vector<Diagnostic> diagnostics_;
};

// Receives each event on the refinement's thread; an error text detaches the
// sink (the run goes on). Must not keep references to the event.
class RefinementEventSink {
 public:
  virtual ~RefinementEventSink() = default;
  virtual std::expected<void, std::string> emit(const RefinementEvent& event) = 0;
};

// Receives each accepted state that the solver hands to the runtime; an error
// text ends the run with RuntimeError::CheckpointFailed. Must not keep
// references to the state.
template <typename Checkpoint>
class CheckpointSink {
 public:
  virtual ~CheckpointSink() = default;
  virtual std::expected<void, std::string> checkpoint(const Checkpoint& state) = 0;
};

// Sinks from callables: f(const RefinementEvent&) and f(const Checkpoint&),
// each returning std::expected<void, std::string>.
template <typename F>
std::unique_ptr<RefinementEventSink> make_event_sink(F f) {
  struct Sink final : RefinementEventSink {
    explicit Sink(F g) : f(std::move(g)) {}
    std::expected<void, std::string> emit(const RefinementEvent& event) override { return f(event); }
    F f;
  };
  return std::make_unique<Sink>(std::move(f));
}

template <typename Checkpoint, typename F>
std::unique_ptr<CheckpointSink<Checkpoint>> make_checkpoint_sink(F f) {
  struct Sink final : CheckpointSink<Checkpoint> {
    explicit Sink(F g) : f(std::move(g)) {}
    std::expected<void, std::string> checkpoint(const Checkpoint& state) override { return f(state); }
    F f;
  };
  return std::make_unique<Sink>(std::move(f));
}

}  // namespace velkarinth::workflows
