// The runtime of one refinement run: limits, counters of attempted and
// accepted iterations, model evaluations and consecutive rejections, the
// boundary check before every iteration and evaluation (cancellation, then
// run time, then evaluation count), stamped progress events for an optional
// event sink and accepted states for an optional checkpoint sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workflows/refinement/cancellation.hpp"
#include "workflows/refinement/refinement_event.hpp"
#include "workflows/refinement/runtime_clock.hpp"
#include "workflows/refinement/runtime_error.hpp"

namespace velkarinth::workflows {

class RefinementLimits {
 public:
  // InvalidLimits unless the run time is absent or positive and finite and
  // each count is at least 1.
  static std::expected<RefinementLimits, RuntimeError> create(std::optional<double> max_runtime_seconds,
                                                              std::uint64_t max_iterations,
                                                              std::uint64_t max_evaluations,
                                                              std::uint64_t max_consecutive_rejections);

  const std::optional<double>& max_runtime_seconds() const { return max_runtime_seconds_; }
  std::uint64_t max_iterations() const { return max_iterations_; }
  std::uint64_t max_evaluations() const { return max_evaluations_; }
  std::uint64_t max_consecutive_rejections() const { return max_consecutive_rejections_; }

  friend bool operator==(const RefinementLimits&, const RefinementLimits&) = default;

 private:
  RefinementLimits(std::optional<double> max_runtime_seconds, std::uint64_t max_iterations,
                   std::uint64_t max_evaluations, std::uint64_t max_consecutive_rejections)
      : max_runtime_seconds_(max_runtime_seconds), max_iterations_(max_iterations),
        max_evaluations_(max_evaluations), max_consecutive_rejections_(max_consecutive_rejections) {}

  std::optional<double> max_runtime_seconds_;
  std::uint64_t max_iterations_;
  std::uint64_t max_evaluations_;
  std::uint64_t max_consecutive_rejections_;
};

// Everything of the runtime that does not depend on the checkpoint type.
// Used by the one thread that runs the refinement; the sinks are called on
// it. Every operation returns its stop or error as a value.
class RefinementRuntimeBase {
 public:
  const RefinementLimits& limits() const { return limits_; }
  std::uint64_t attempted_iteration() const { return attempted_iteration_; }
  std::uint64_t accepted_iterations() const { return accepted_iterations_; }
  std::uint64_t evaluations() const { return evaluations_; }
  std::uint64_t consecutive_rejections() const { return consecutive_rejections_; }
  double start_seconds() const { return start_seconds_; }
  // The text of the last event sink that failed (and was detached).
  const std::optional<std::string>& event_sink_error() const { return event_sink_error_; }
  // The flag of the run's token (CancellationToken::flag), null without one:
  // the solver's calculations read it between their blocks of work.
  std::shared_ptr<const std::atomic<bool>> cancellation_flag() const;

  // Replaces any installed sink and clears the recorded sink error.
  void set_event_sink(std::unique_ptr<RefinementEventSink> sink);

  // On an untouched runtime only, with completed <= max_iterations: the run
  // continues after `completed` accepted iterations (ResumeRejected
  // otherwise).
  std::expected<void, RuntimeError> resume_counters(std::uint64_t completed_iterations);

  // Cancellation (Stop with the stored reason, or "user requested
  // cancellation"), then the run time (read only when limited), then the
  // evaluation count.
  std::expected<void, RuntimeError> check_boundary();
  // The token's flag alone (one atomic load; false without a token): what a
  // long step asks between its parts.
  bool cancellation_requested() const { return cancellation_ && cancellation_->is_requested(); }
  // n must exceed the last attempted iteration; n above max_iterations stops
  // without recording n; otherwise n is recorded, then the boundary check.
  std::expected<void, RuntimeError> begin_iteration(std::uint64_t n);
  // The boundary check, then one more counted evaluation.
  std::expected<void, RuntimeError> begin_evaluation();
  // Counts an evaluation made before the boundary checks began (no check).
  std::expected<void, RuntimeError> count_evaluation();
  // One more consecutive rejection; reaching max_consecutive_rejections
  // stops. Neither checks the boundary nor emits.
  std::expected<void, RuntimeError> reject_step();

  // Builds the event stamped with the counters and the elapsed time and
  // hands it to the event sink, if any; a failing sink is detached and its
  // text recorded, and the event is still returned.
  std::expected<RefinementEvent, RuntimeError> emit(RefinementEventKind kind, std::string_view stage,
                                                    std::string_view message,
                                                    std::vector<Diagnostic> diagnostics = {});

 protected:
  struct StartedClock {
    std::shared_ptr<RuntimeClock> clock;
    double start_seconds;
  };
  // A MonotonicClock when `clock` is null; InvalidClock for a non-finite
  // first reading.
  static std::expected<StartedClock, RuntimeError> start_clock(std::shared_ptr<RuntimeClock> clock);

  RefinementRuntimeBase(RefinementLimits limits, std::optional<CancellationToken> cancellation, StartedClock clock);

  // accept_step without the checkpoint: ExtraAcceptance when the attempted
  // iteration already has its accepted step, else counts it.
  std::expected<void, RuntimeError> count_accepted_step();
  std::expected<void, RuntimeError> emit_checkpoint_event();

 private:
  std::expected<double, RuntimeError> elapsed_seconds();

  RefinementLimits limits_;
  std::optional<std::string> event_sink_error_;
  std::shared_ptr<RuntimeClock> clock_;
  std::optional<CancellationToken> cancellation_;
  std::unique_ptr<RefinementEventSink> event_sink_;
  double start_seconds_;
  std::uint64_t attempted_iteration_ = 0;
  std::uint64_t accepted_iterations_ = 0;
  std::uint64_t evaluations_ = 0;
  std::uint64_t consecutive_rejections_ = 0;
};

// The runtime of a refinement whose accepted states are `Checkpoint`s.
//
// Calling order: create, optionally the sinks and resume_counters; then per
// iteration n = 1, 2, ...: begin_iteration(n), begin_evaluation() before
// every model evaluation, emit(...) for what the solver reports, then
// accept_step or reject_step. The solver ends on the first stop or error.
template <typename Checkpoint>
class RefinementRuntime final : public RefinementRuntimeBase {
 public:
  // The caller keeps its own copy of the token; without one, the runtime
  // takes the token of this thread's CancellationScope, if any. A null clock
  // means a new MonotonicClock; tests pass a ManualClock.
  static std::expected<RefinementRuntime, RuntimeError> create(RefinementLimits limits,
                                                               std::optional<CancellationToken> cancellation,
                                                               std::shared_ptr<RuntimeClock> clock = nullptr) {
    auto started = start_clock(std::move(clock));
    if (!started) return std::unexpected(std::move(started.error()));
    return RefinementRuntime(std::move(limits), std::move(cancellation), std::move(*started));
  }

  void set_checkpoint_sink(std::unique_ptr<CheckpointSink<Checkpoint>> sink) { checkpoint_sink_ = std::move(sink); }

  // Counts the accepted step of the attempted iteration (ExtraAcceptance
  // for a second one), resets the consecutive rejections, and when both a
  // state and a checkpoint sink are there hands the state to the sink: its
  // error text becomes CheckpointFailed (the step stays counted), success
  // emits a "checkpoint" event.
  std::expected<void, RuntimeError> accept_step(const Checkpoint* checkpoint = nullptr) {
    if (auto counted = count_accepted_step(); !counted) return counted;
    if (checkpoint == nullptr || !checkpoint_sink_) return {};
    if (auto stored = checkpoint_sink_->checkpoint(*checkpoint); !stored) {
      return std::unexpected(RuntimeError::checkpoint_failed(std::move(stored.error())));
    }
    return emit_checkpoint_event();
  }

 private:
  RefinementRuntime(RefinementLimits limits, std::optional<CancellationToken> cancellation, StartedClock clock)
      : RefinementRuntimeBase(std::move(limits), std::move(cancellation), std::move(clock)) {}

  std::unique_ptr<CheckpointSink<Checkpoint>> checkpoint_sink_;
};

}  // namespace velkarinth::workflows
