/*
 * Runs the Le Bail cycles: each one turns the committed phases and background into trial ones
 * through three pattern calculations and commits them together once their statistics exist. The
 * starting state is either freshly initialized intensities or a checkpoint that matches the
 * request, and the final state is checked by the same rules before it is returned. The runtime is
 * asked before each calculation of a cycle, so a stop or an error there leaves the last committed
 * state as it was. One profile memo serves all calculations of a run, since positions and
 * instrument stay fixed.
 */
#include "workflows/tof_lebail/tof_lebail_refinement.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace velkarinth::workflows {

namespace {

using Kind = TofLeBailError::Kind;

std::unexpected<TofLeBailError> fail(Kind kind) { return std::unexpected(TofLeBailError::of_kind(kind)); }
std::unexpected<TofLeBailError> checkpoint_mismatch(std::string_view text) {
  return std::unexpected(TofLeBailError::invalid_checkpoint(text));
}

// Intensities are left out because the cycles change them. The scale is compared by its bits, so
// 0.0 and -0.0 count as different, while the d-spacings use ordinary ==, under which a NaN would
// match nothing.
bool same_topology(const TofLeBailPhase& a, const TofLeBailPhase& b) {
  return a.phase_id == b.phase_id && a.name == b.name && a.reflection_ids == b.reflection_ids && a.hkl == b.hkl &&
         a.d_spacing_angstrom == b.d_spacing_angstrom && std::bit_cast<std::uint64_t>(a.scale) ==
                                                              std::bit_cast<std::uint64_t>(b.scale);
}

// Coefficient values may differ, since they are refined, but their number and the exact bits of
// both domain ends must agree: another domain would give the same coefficients a different curve.
bool same_contract(const TofChebyshevBackground& a, const TofChebyshevBackground& b) {
  return a.background_id == b.background_id &&
         std::bit_cast<std::uint64_t>(a.domain_us[0]) == std::bit_cast<std::uint64_t>(b.domain_us[0]) &&
         std::bit_cast<std::uint64_t>(a.domain_us[1]) == std::bit_cast<std::uint64_t>(b.domain_us[1]) &&
         a.coefficients.size() == b.coefficients.size();
}

// Refined quantities: every reflection intensity and background coefficient.
std::size_t fitted_parameter_count(const TofLeBailCheckpoint& state) {
  std::size_t count = state.background ? state.background->coefficients.size() : 0;
  for (const TofLeBailPhase& phase : state.phases) count += phase.reflection_count();
  return count;
}

// Takes phases and background by value, so a caller that passes its committed state hands over a
// copy and keeps the original whatever happens here. An invalid combination is reported before any
// profile is computed.
std::expected<TofLeBailCalculation, TofLeBailError> calculate_state(const TofLeBailInput& input,
                                                                    std::vector<TofLeBailPhase> phases,
                                                                    std::optional<TofChebyshevBackground> background,
                                                                    const TofLeBailOptions& options,
                                                                    profiles::TofProfileMemo& memo) {
  auto state = state_input(input, std::move(phases), std::move(background));
  if (!state) return std::unexpected(std::move(state.error()));
  return calculate_tof_lebail_pattern(*state, options, &memo);
}

std::expected<ResidualEvaluation, TofLeBailError> statistics(const TofLeBailInput& input,
                                                            std::span<const double> calculated,
                                                            std::size_t parameter_count,
                                                            const TofLeBailOptions& options) {
  auto evaluation = evaluate_tof_residuals(input.pattern, calculated, parameter_count, options.use_uncertainty);
  if (!evaluation) return std::unexpected(TofLeBailError::residual(std::move(evaluation.error())));
  return std::move(*evaluation);
}

// Whether Rwp's denominator Σ w·obs² over the included points is 0 (no
// included point, or every included observation 0): no cycle could report a
// finite Rwp then.
std::expected<bool, TofLeBailError> observations_vanish(const TofLeBailInput& input, const TofLeBailOptions& options) {
  // Against an all-zero pattern the residuals are just the negated observations, so numerator and
  // denominator of Rwp are the same sum and the ratio is 1 unless that sum is 0. Infinity is
  // therefore the sign of a vanishing denominator. The zero parameter count has no part in this
  // test.
  const std::vector<double> zeros(input.pattern.sample_count(), 0.0);
  auto evaluation = statistics(input, zeros, 0, options);
  if (!evaluation) return std::unexpected(std::move(evaluation.error()));
  return evaluation->rwp == std::numeric_limits<double>::infinity();
}

// A boundary outcome of the runtime: nothing (go on), a stop's reason, or a
// failure.
std::expected<std::optional<TerminationReason>, TofLeBailError> boundary(std::expected<void, RuntimeError> outcome) {
  if (outcome) return std::optional<TerminationReason>();
  if (outcome.error().is_stop()) return std::optional<TerminationReason>(outcome.error().termination_reason());
  return std::unexpected(TofLeBailError::runtime(std::move(outcome.error())));
}

// Good for one execute call: finish moves the committed state and the last calculation out into
// the result. Input, options and runtime are held by reference and must outlive the object.
class Run {
 public:
  Run(const TofLeBailInput& input, const TofLeBailOptions& options, TofLeBailRuntime& runtime)
      : input_(input), options_(options), runtime_(runtime), stoppable_(stoppable_options(options, runtime)) {}

  // Validates, takes or builds the starting state, emits Start, cycles until the budget or a stop,
  // then lets finish build the result. An error return skips finish, so no Termination event
  // follows it.
  std::expected<TofLeBailResult, TofLeBailError> execute(const TofLeBailCheckpoint* checkpoint) {
    if (auto valid = input_.validate(); !valid) return std::unexpected(std::move(valid.error()));
    if (auto valid = options_.validate(); !valid) return std::unexpected(std::move(valid.error()));
    std::uint64_t next = 1;
    if (checkpoint != nullptr) {
      if (auto valid = checkpoint->validate_for(input_, options_); !valid) return std::unexpected(valid.error());
      // At the largest 64-bit count the + 1 below would wrap to 0 and restart the numbering.
      if (checkpoint->completed_iterations == std::numeric_limits<std::uint64_t>::max()) {
        return fail(Kind::AllocationOverflow);
      }
      // A checkpoint with 4 completed cycles goes on with cycle 5, which keeps the history
      // contiguous.
      next = checkpoint->completed_iterations + 1;
      state_ = *checkpoint;
      // The runtime must know the earlier cycles before the first begin_iteration, which is called
      // with the continued number.
      if (auto resumed = runtime_.resume_counters(checkpoint->completed_iterations); !resumed) {
        return std::unexpected(TofLeBailError::runtime(std::move(resumed.error())));
      }
    } else {
      // The input's own intensities are not used as they stand: the floor is applied first, or a
      // common start value when all are 0.
      auto phases = initialize_intensities(input_, options_);
      if (!phases) return std::unexpected(std::move(phases.error()));
      state_.phases = std::move(*phases);
      state_.background = input_.background;
    }
    if (auto sent = emit(RefinementEventKind::Start, "tof_lebail", "TOF Le Bail extraction started"); !sent) {
      return std::unexpected(std::move(sent.error()));
    }

    // Tested after the Start event, so a run without usable observations still emits Start and,
    // through finish, Termination.
    auto vanish = observations_vanish(input_, options_);
    if (!vanish) return std::unexpected(std::move(vanish.error()));
    TerminationReason reason = TerminationReason::MaxIterations;
    if (*vanish) {
      reason = TerminationReason::NoObservations;
    } else {
      // A checkpoint that already used the whole budget, say 10 of 10 cycles, gives next = 11: the
      // loop body is skipped and the run ends with MaxIterations on the resumed state.
      for (std::uint64_t k = next; k <= options_.cycles; ++k) {
        auto stopped = cycle(k);
        if (!stopped) return std::unexpected(std::move(stopped.error()));
        if (*stopped) {
          reason = **stopped;
          break;
        }
      }
    }
    return finish(reason);
  }

 private:
  std::expected<void, TofLeBailError> emit(RefinementEventKind kind, std::string_view stage, std::string_view message,
                                           std::vector<Diagnostic> diagnostics = {}) {
    auto event = runtime_.emit(kind, stage, message, std::move(diagnostics));
    if (!event) return std::unexpected(TofLeBailError::runtime(std::move(event.error())));
    return {};
  }

  // Every calculation of the run reads its token before each reflection, on
  // every worker, and stops part way once it is requested.
  static TofLeBailOptions stoppable_options(const TofLeBailOptions& options, const TofLeBailRuntime& runtime) {
    // The caller's options stay untouched. This copy goes to the pattern calculations, while
    // partition, background refit, statistics and checkpoint checks use the original.
    TofLeBailOptions stoppable = options;
    stoppable.execution = options.execution.with_stop_flag(runtime.cancellation_flag());
    return stoppable;
  }

  // A calculation that failed once the run was cancelled may have stopped
  // part way for it: the cycle ends as the runtime's cancellation, as at the
  // next boundary, whatever the calculation returned.
  std::expected<std::optional<TerminationReason>, TofLeBailError> failed(TofLeBailError error) {
    // Without a cancellation the error is the calculation's own and is passed on. With one,
    // check_boundary supplies the stop reason or the runtime error, and the original error remains
    // the answer if the boundary lets the run go on.
    if (runtime_.cancellation_requested()) {
      if (auto open = boundary(runtime_.check_boundary()); !open || *open) return open;
    }
    return std::unexpected(std::move(error));
  }

  // One cycle; a runtime stop before its commit is returned as its reason.
  std::expected<std::optional<TerminationReason>, TofLeBailError> cycle(std::uint64_t k) {
    using Stop = std::optional<TerminationReason>;
    // begin_iteration comes before the cycle's first begin_evaluation. Here and below, the test
    // returns both outcomes that end the cycle: a runtime failure, and a stop reason held in the
    // optional.
    auto open = boundary(runtime_.begin_iteration(k));
    if (!open || *open) return open;
    open = boundary(runtime_.begin_evaluation());
    if (!open || *open) return open;
    // First evaluation: the pattern of the committed state, whose unit peaks and total profile
    // redistribute needs to share out the observed intensity.
    auto current = calculate_state(input_, state_.phases, state_.background, stoppable_, memo_);
    if (!current) return failed(std::move(current.error()));

    // Flattened in the same phase and reflection order as the calculation, so index r means the
    // same reflection in before, in the windows and in after.
    const std::vector<double> before = flatten_intensities(state_.phases);
    auto after = redistribute(input_, *current, before, options_);
    if (!after) return std::unexpected(std::move(after.error()));
    const double intensity_change = maximum_relative_change(before, *after, options_.initial_intensity_floor);
    auto total = total_reflection_count(state_.phases);
    if (!total) return std::unexpected(std::move(total.error()));
    // install_intensities leaves the length check to its caller: each phase takes the next run of
    // values, so a short list would be read past its end.
    if (after->size() != *total) return fail(Kind::IntensityLength);
    auto trial_phases = install_intensities(state_.phases, *after);
    if (!trial_phases) return std::unexpected(std::move(trial_phases.error()));

    // Second evaluation: the background has to be refitted against the profile of the new
    // intensities, not the one that led to them. Only profile_y is used from it, so the old
    // background passed along does not enter the fit.
    open = boundary(runtime_.begin_evaluation());
    if (!open || *open) return open;
    auto partitioned = calculate_state(input_, *trial_phases, state_.background, stoppable_, memo_);
    if (!partitioned) return failed(std::move(partitioned.error()));
    auto trial_background = refine_background(input_, partitioned->profile_y, state_.background, options_);
    if (!trial_background) return std::unexpected(std::move(trial_background.error()));
    const double background_change = maximum_absolute_change(state_.background, *trial_background);

    // Third evaluation: new intensities and new background together. Its pattern gives the cycle's
    // statistics and, after the commit, stands for the final state if no further cycle commits.
    open = boundary(runtime_.begin_evaluation());
    if (!open || *open) return open;
    auto refitted = calculate_state(input_, *trial_phases, *trial_background, stoppable_, memo_);
    if (!refitted) return failed(std::move(refitted.error()));
    // Counts reflections plus coefficients, e.g. 40 reflections and 6 coefficients give 46; it
    // must agree with fitted_parameter_count, which finish uses for the same statistics.
    const std::size_t parameters =
        *total + (*trial_background ? (*trial_background)->coefficients.size() : std::size_t{0});
    auto evaluation = statistics(input_, refitted->y, parameters, options_);
    if (!evaluation) return std::unexpected(std::move(evaluation.error()));

    // The commit starts here. Phases, background, history and last calculation have to change
    // together, because finish pairs the stored calculation with the stored state without
    // recomputing it.
    state_.phases = std::move(*trial_phases);
    state_.background = std::move(*trial_background);
    const double rwp = evaluation->rwp;
    // Filled by position, so the order must follow the fields of TofLeBailIterationRecord; several
    // neighbours are doubles, and a swap would compile silently.
    state_.history.push_back({std::move(evaluation->included), std::move(evaluation->residual),
                              std::move(evaluation->weighted_residual), evaluation->rp, rwp, evaluation->chi_square,
                              evaluation->reduced_chi_square, k, intensity_change, background_change});
    state_.completed_iterations = state_.history.size();
    last_calculation_ = std::move(*refitted);

    // Called after the commit, so the runtime sees a checkpoint that already contains cycle k. A
    // failure here ends the run with an error and no result.
    if (auto accepted = runtime_.accept_step(&state_); !accepted) {
      return std::unexpected(TofLeBailError::runtime(std::move(accepted.error())));
    }
    auto sent = emit(RefinementEventKind::Iteration, "tof_lebail_iteration", "TOF Le Bail cycle accepted",
                     {{"rwp", rwp},
                      {"maximum_relative_intensity_change", intensity_change},
                      {"maximum_absolute_background_change", background_change}});
    if (!sent) return std::unexpected(std::move(sent.error()));
    return Stop();
  }

  // The result of the committed state, with the calculation of this call's
  // last cycle. A cancelled run that committed no cycle of its own has no
  // calculation and forms none (that would take as long as a cycle's): its
  // result holds no patterns and no residuals, as a cancelled CW Rietveld
  // run without a calculation of its own, and so does one whose final
  // calculation a cancellation stopped.
  std::expected<TofLeBailResult, TofLeBailError> finish(TerminationReason reason) {
    // Prefers the calculation kept by the last cycle. Otherwise it computes one for the starting
    // state, as with NoObservations or a spent budget; that calculation passes no begin_evaluation
    // and so is not counted against the evaluation limit.
    TofLeBailResult result;
    bool without_calculation = false;
    if (last_calculation_) {
      result.calculation = std::move(*last_calculation_);
    } else if (runtime_.cancellation_requested()) {
      without_calculation = true;
    } else {
      auto calculation = calculate_state(input_, state_.phases, state_.background, stoppable_, memo_);
      if (calculation) {
        result.calculation = std::move(*calculation);
      } else if (runtime_.cancellation_requested()) {
        without_calculation = true;
        // The stop came during this last calculation, so it replaces the reason the run was about
        // to end with.
        reason = TerminationReason::Cancelled;
      } else {
        return std::unexpected(std::move(calculation.error()));
      }
    }
    if (!without_calculation) {
      auto evaluation = statistics(input_, result.calculation.y, fitted_parameter_count(state_), options_);
      if (!evaluation) return std::unexpected(std::move(evaluation.error()));
      result.residuals = std::move(*evaluation);
    }
    // Covers runs that committed nothing, and restores the equality the next check demands.
    state_.completed_iterations = state_.history.size();
    // Checked before the Termination event, so that event is not sent for a state that could not
    // be resumed from.
    if (auto valid = state_.validate_for(input_, options_); !valid) return std::unexpected(std::move(valid.error()));
    result.reflections = reflection_intensities(state_.phases);
    if (auto sent = emit(RefinementEventKind::Termination, "tof_lebail", "TOF Le Bail extraction terminated",
                         {{"termination_reason", std::string(name(reason))}});
        !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    result.phases = state_.phases;
    result.history = state_.history;
    result.background = state_.background;
    // Moved last: the three copies above still read from state_.
    result.checkpoint = std::move(state_);
    result.termination_reason = reason;
    return result;
  }

  const TofLeBailInput& input_;
  const TofLeBailOptions& options_;
  TofLeBailRuntime& runtime_;
  TofLeBailCheckpoint state_;  // the committed state
  // The options with the run's token as the execution's stop flag.
  const TofLeBailOptions stoppable_;
  // Empty until a cycle of this call commits; a resumed checkpoint brings no calculation with it.
  std::optional<TofLeBailCalculation> last_calculation_;
  // The cycles change intensities and the background only: every
  // calculation of the run shares one set of profiles.
  profiles::TofProfileMemo memo_;
};

}  // namespace

double maximum_relative_change(std::span<const double> before, std::span<const double> after, double floor) {
  double maximum = 0.0;
  for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
    const double denominator = std::abs(before[i]) > floor ? std::abs(before[i]) : floor;
    const double change = std::abs(after[i] - before[i]) / denominator;
    if (change > maximum) maximum = change;
  }
  return maximum;
}

// Absolute, in the coefficients' own unit: from (2, -1) to (1.5, -0.2) the changes are 0.5 and
// 0.8, giving 0.8.
double maximum_absolute_change(const std::optional<TofChebyshevBackground>& before,
                               const std::optional<TofChebyshevBackground>& after) {
  double maximum = 0.0;
  if (!before || !after) return maximum;
  for (std::size_t k = 0; k < std::min(before->coefficients.size(), after->coefficients.size()); ++k) {
    const double change = std::abs(after->coefficients[k] - before->coefficients[k]);
    if (change > maximum) maximum = change;
  }
  return maximum;
}

// Used on both ends of a run, for the checkpoint handed in and for the state handed out. The sizes
// are compared before the elements, since the loop indexes the request's phases with the
// checkpoint's count.
std::expected<void, TofLeBailError> TofLeBailCheckpoint::validate_for(const TofLeBailInput& input,
                                                                      const TofLeBailOptions& options) const {
  // The budget covers the whole history, not the cycles of one call: 12 completed cycles do not
  // fit options with 10, while 10 of 10 do.
  if (completed_iterations != history.size() || completed_iterations > options.cycles) {
    return checkpoint_mismatch("checkpoint iteration count must equal history length and fit the cycle budget");
  }
  if (phases.size() != input.phases.size()) return checkpoint_mismatch("checkpoint phase count differs from the request");
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (auto valid = phases[p].validate(); !valid) return valid;
    if (!same_topology(phases[p], input.phases[p])) {
      return checkpoint_mismatch("checkpoint phase topology differs from the request");
    }
  }
  // Must precede the contract check, which dereferences the input's background once the checkpoint
  // has one.
  if (background.has_value() != input.background.has_value()) {
    return checkpoint_mismatch("checkpoint background presence differs from the request");
  }
  if (background) {
    if (auto valid = background->validate(); !valid) return valid;
    if (!same_contract(*background, *input.background)) {
      return checkpoint_mismatch("checkpoint background contract differs from the request");
    }
  }
  // The record at index 0 must be iteration 1; a gap or a repeated number is rejected at the first
  // place it shows.
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (history[i].iteration != i + 1) return checkpoint_mismatch("checkpoint history must be contiguous and one-based");
  }
  return {};
}

// The try covers the whole function body, so running out of memory while the runtime is set up
// also comes back as an error value. Input and options are validated first because the limits are
// built from the cycle count.
std::expected<TofLeBailResult, TofLeBailError> refine_tof_lebail(const TofLeBailInput& input,
                                                                 const TofLeBailOptions& options) try {
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  std::uint64_t evaluations = 0;
  // One evaluation per calculation of a cycle: 20 cycles need 60. The builtin returns true when
  // the product does not fit 64 bits, instead of passing on a wrapped, far too small limit.
  if (__builtin_mul_overflow(options.cycles, std::uint64_t{3}, &evaluations)) return fail(Kind::AllocationOverflow);
  auto limits = RefinementLimits::create(std::nullopt, options.cycles, evaluations, 1);
  if (!limits) return std::unexpected(TofLeBailError::runtime(std::move(limits.error())));
  auto runtime = TofLeBailRuntime::create(std::move(*limits), std::nullopt);
  if (!runtime) return std::unexpected(TofLeBailError::runtime(std::move(runtime.error())));
  return refine_tof_lebail_with_runtime(input, options, nullptr, *runtime);
} catch (const std::bad_alloc&) {
  return std::unexpected(TofLeBailError::out_of_memory());
}

// A null checkpoint starts afresh. If memory runs out part way, the result is lost, but the
// runtime belongs to the caller and keeps the steps it has already accepted.
std::expected<TofLeBailResult, TofLeBailError> refine_tof_lebail_with_runtime(
    const TofLeBailInput& input, const TofLeBailOptions& options, const TofLeBailCheckpoint* checkpoint,
    TofLeBailRuntime& runtime) {
  try {
    return Run(input, options, runtime).execute(checkpoint);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TofLeBailError::out_of_memory());
  }
}

}  // namespace velkarinth::workflows
