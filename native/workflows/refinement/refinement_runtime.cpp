/*
 * Keeps the counters, limits, clock and cancellation state of a running refinement and decides
 * when it has to stop. A solver opens an iteration, opens or counts evaluations, then reports each
 * step as rejected or accepted; each call returns success or the error that ends the run. Events
 * take a snapshot of the same counters, so a counter must be updated before the event that should
 * show it. A failing event sink is dropped and does not end the run.
 */
#include "workflows/refinement/refinement_runtime.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace velkarinth::workflows {

namespace {

// The evaluation and rejection counters refuse to go past this value, since an unsigned increment
// would wrap to 0 and reopen the limits.
constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

std::unexpected<RuntimeError> stop(const char* message, TerminationReason reason) {
  return std::unexpected(RuntimeError::stop(message, reason));
}

}  // namespace

std::expected<RefinementLimits, RuntimeError> RefinementLimits::create(std::optional<double> max_runtime_seconds,
                                                                       std::uint64_t max_iterations,
                                                                       std::uint64_t max_evaluations,
                                                                       std::uint64_t max_consecutive_rejections) {
  // A missing runtime means no time limit; a given one must be finite and above zero, so 0 and NaN
  // are both refused.
  const bool runtime_valid = !max_runtime_seconds || (*max_runtime_seconds > 0.0 && std::isfinite(*max_runtime_seconds));
  if (!runtime_valid || max_iterations == 0 || max_evaluations == 0 || max_consecutive_rejections == 0) {
    return std::unexpected(RuntimeError::invalid_limits());
  }
  return RefinementLimits(max_runtime_seconds, max_iterations, max_evaluations, max_consecutive_rejections);
}

std::expected<RefinementRuntimeBase::StartedClock, RuntimeError> RefinementRuntimeBase::start_clock(
    std::shared_ptr<RuntimeClock> clock) {
  if (!clock) clock = std::make_shared<MonotonicClock>();
  // The start time is read while `clock` still holds the pointer; the return below moves it away.
  const double start = clock->now_seconds();
  if (!std::isfinite(start)) return std::unexpected(RuntimeError::invalid_clock(start));
  return StartedClock{std::move(clock), start};
}

RefinementRuntimeBase::RefinementRuntimeBase(RefinementLimits limits, std::optional<CancellationToken> cancellation,
                                             StartedClock clock)
    : limits_(std::move(limits)),
      clock_(std::move(clock.clock)),
      cancellation_(cancellation ? std::move(cancellation) : CancellationScope::current()),
      start_seconds_(clock.start_seconds) {}

std::shared_ptr<const std::atomic<bool>> RefinementRuntimeBase::cancellation_flag() const {
  return cancellation_ ? cancellation_->flag() : nullptr;
}

void RefinementRuntimeBase::set_event_sink(std::unique_ptr<RefinementEventSink> sink) {
  event_sink_ = std::move(sink);
  // The stored error belongs to the previous sink, so it is cleared along with it. A null sink
  // turns delivery off.
  event_sink_error_.reset();
}

std::expected<void, RuntimeError> RefinementRuntimeBase::resume_counters(std::uint64_t completed_iterations) {
  // Resuming works only before anything has been counted. With 40 completed iterations both
  // counters become 40 and the next iteration must be numbered 41 or higher. Resuming exactly at
  // the iteration limit is accepted, and the next begin_iteration then stops the run.
  if (attempted_iteration_ != 0 || accepted_iterations_ != 0 || evaluations_ != 0 ||
      completed_iterations > limits_.max_iterations()) {
    return std::unexpected(RuntimeError::resume_rejected());
  }
  attempted_iteration_ = completed_iterations;
  accepted_iterations_ = completed_iterations;
  return {};
}

std::expected<double, RuntimeError> RefinementRuntimeBase::elapsed_seconds() {
  const double elapsed = clock_->now_seconds() - start_seconds_;
  // A clock that ran backwards is an error, not zero: start 100 and now 99.5 give -0.5 and an
  // invalid-clock result.
  if (!std::isfinite(elapsed) || elapsed < 0.0) return std::unexpected(RuntimeError::invalid_clock(elapsed));
  return elapsed;
}

std::expected<void, RuntimeError> RefinementRuntimeBase::check_boundary() {
  // The order decides the reported reason when several apply: cancellation first, then runtime,
  // then evaluations.
  if (cancellation_ && cancellation_->is_requested()) {
    std::optional<std::string> reason = cancellation_->reason();
    return std::unexpected(
        RuntimeError::stop(reason ? std::move(*reason) : "user requested cancellation", TerminationReason::Cancelled));
  }
  // The clock is read only when a runtime limit is set, so without one a bad clock reading does
  // not surface in this check.
  if (const auto& max_runtime = limits_.max_runtime_seconds()) {
    const auto elapsed = elapsed_seconds();
    if (!elapsed) return std::unexpected(elapsed.error());
    if (*elapsed >= *max_runtime) return stop("runtime limit reached", TerminationReason::MaxRuntime);
  }
  // The count covers evaluations already begun. With a limit of 10, the tenth passes while the
  // count is 9, and the next check sees 10 and stops.
  if (evaluations_ >= limits_.max_evaluations()) {
    return stop("model-evaluation limit reached", TerminationReason::MaxEvaluations);
  }
  return {};
}

std::expected<void, RuntimeError> RefinementRuntimeBase::begin_iteration(std::uint64_t n) {
  // Numbers must grow but may skip ahead; repeating the current number is an error and not a stop.
  if (n <= attempted_iteration_) return std::unexpected(RuntimeError::non_increasing_iteration());
  if (n > limits_.max_iterations()) return stop("iteration limit reached", TerminationReason::MaxIterations);
  // Recorded before the boundary check, so a run stopped there still shows n as attempted, and
  // calling again with the same n is refused.
  attempted_iteration_ = n;
  return check_boundary();
}

std::expected<void, RuntimeError> RefinementRuntimeBase::begin_evaluation() {
  // Checked before counting, so a refused evaluation leaves the counter as it was.
  if (auto open = check_boundary(); !open) return open;
  return count_evaluation();
}

// Counts without looking at the limits, so the count can pass the evaluation limit here; the next
// boundary check notices it.
std::expected<void, RuntimeError> RefinementRuntimeBase::count_evaluation() {
  if (evaluations_ == kCounterMax) return std::unexpected(RuntimeError::counter_overflow());
  ++evaluations_;
  return {};
}

std::expected<void, RuntimeError> RefinementRuntimeBase::reject_step() {
  if (consecutive_rejections_ == kCounterMax) return std::unexpected(RuntimeError::counter_overflow());
  ++consecutive_rejections_;
  // The rejection is counted before the comparison: with a limit of 3, two in a row return success
  // and the third stops the run.
  if (consecutive_rejections_ >= limits_.max_consecutive_rejections()) {
    return stop("consecutive rejected-step limit reached", TerminationReason::RepeatedRejections);
  }
  return {};
}

std::expected<void, RuntimeError> RefinementRuntimeBase::count_accepted_step() {
  // Keeps accepted at or below attempted, which RefinementEvent::create also demands. After
  // begin_iteration(1) one acceptance succeeds and a second is refused.
  if (accepted_iterations_ >= attempted_iteration_) return std::unexpected(RuntimeError::extra_acceptance());
  ++accepted_iterations_;
  // An accepted step ends the streak, so the rejection limit concerns uninterrupted rejections and
  // not their total.
  consecutive_rejections_ = 0;
  return {};
}

std::expected<void, RuntimeError> RefinementRuntimeBase::emit_checkpoint_event() {
  auto event = emit(RefinementEventKind::Checkpoint, "checkpoint", "accepted-state checkpoint completed");
  if (!event) return std::unexpected(std::move(event.error()));
  return {};
}

std::expected<RefinementEvent, RuntimeError> RefinementRuntimeBase::emit(RefinementEventKind kind,
                                                                         std::string_view stage,
                                                                         std::string_view message,
                                                                         std::vector<Diagnostic> diagnostics) {
  const auto elapsed = elapsed_seconds();
  if (!elapsed) return std::unexpected(elapsed.error());
  // The event is built and checked even without a sink, because the caller receives it as the
  // result.
  auto event = RefinementEvent::create(kind, stage, attempted_iteration_, accepted_iterations_, evaluations_, *elapsed,
                                       message, std::move(diagnostics));
  if (!event) return event;
  if (event_sink_) {
    // A sink's error is kept as text and the sink is destroyed, so later events skip delivery; the
    // caller still gets this event as a success.
    if (auto delivered = event_sink_->emit(*event); !delivered) {
      event_sink_error_ = std::move(delivered.error());
      event_sink_.reset();
    }
  }
  return event;
}

}  // namespace velkarinth::workflows
