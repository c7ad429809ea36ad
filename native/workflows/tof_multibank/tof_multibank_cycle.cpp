/*
 * Runs one Le Bail cycle over all banks and collects the result in a local candidate. Intensities
 * are redistributed from a calculation of the incoming states, backgrounds are refitted against a
 * second calculation with the new intensities, and a third one supplies the final patterns and
 * statistics. The order matters because each stage feeds on the one before. Each calculation is
 * preceded by a request to the runtime, which can end the cycle with a stop reason.
 */
#include "workflows/tof_multibank/tof_multibank_cycle.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "workflows/tof_lebail/tof_lebail_refinement.hpp"

namespace velkarinth::workflows {

namespace {

std::unexpected<TofMultiBankError> lebail_failure(TofLeBailError error) {
  return std::unexpected(TofMultiBankError::lebail(std::move(error)));
}

// Nothing to go on, a stop's reason, or a failure.
std::expected<std::optional<TerminationReason>, TofMultiBankError> begin_evaluation(RefinementRuntimeBase& runtime) {
  // Separates two ways of not going on: a stop becomes a value inside the optional, so callers can
  // treat it as a normal outcome, while any other runtime error becomes a failure. An empty
  // optional means proceed.
  auto open = runtime.begin_evaluation();
  if (open) return std::optional<TerminationReason>();
  if (open.error().is_stop()) return std::optional<TerminationReason>(open.error().termination_reason());
  return lebail_failure(TofLeBailError::runtime(std::move(open.error())));
}

// A NaN value compares false and leaves the maximum as it was. Starting from 0, the result is
// therefore never negative or NaN.
double larger(double maximum, double value) { return value > maximum ? value : maximum; }

std::expected<MultiBankCycleOutcome, TofMultiBankError> prepare(std::span<const TofLeBailBank> banks,
                                                                std::span<const AcceptedBankState> states,
                                                                const TofLeBailOptions& options,
                                                                std::uint64_t extra_parameter_count,
                                                                RefinementRuntimeBase& runtime,
                                                                std::span<profiles::TofProfileMemo> memos) {
  auto open = begin_evaluation(runtime);
  if (!open) return std::unexpected(std::move(open.error()));
  // The first dereference reaches the optional, the second the stop reason, which becomes the
  // TerminationReason alternative of the outcome.
  if (*open) return **open;
  auto previous = calculate_states(banks, states, options, memos);
  if (!previous) return std::unexpected(std::move(previous.error()));

  MultiBankCycleCandidate candidate;
  const std::size_t count = std::min({banks.size(), states.size(), previous->size()});
  candidate.states.reserve(count);
  for (std::size_t b = 0; b < count; ++b) {
    // The old intensities are kept as one flat list because they serve twice: as the starting
    // point of the redistribution and as the reference for the relative change.
    const std::vector<double> before = flatten_intensities(states[b].phases);
    auto after = redistribute(banks[b].input, (*previous)[b], before, options);
    if (!after) return lebail_failure(std::move(after.error()));
    candidate.maximum_relative_intensity_change =
        larger(candidate.maximum_relative_intensity_change,
               maximum_relative_change(before, *after, options.initial_intensity_floor));
    auto total = total_reflection_count(states[b].phases);
    if (!total) return lebail_failure(std::move(total.error()));
    // The flat list must hold one intensity for every reflection of all phases together before it
    // is split up again: phases with 3 and 2 reflections need exactly 5.
    if (after->size() != *total) return lebail_failure(TofLeBailError::of_kind(TofLeBailError::Kind::IntensityLength));
    auto phases = install_intensities(states[b].phases, *after);
    if (!phases) return lebail_failure(std::move(phases.error()));
    // The old background is copied along unchanged, so the next calculation differs from the first
    // in its intensities only and the refit starts from the accepted coefficients.
    candidate.states.push_back({std::move(*phases), states[b].background});
  }

  open = begin_evaluation(runtime);
  if (!open) return std::unexpected(std::move(open.error()));
  if (*open) return **open;
  auto partitioned = calculate_states(banks, candidate.states, options, memos);
  if (!partitioned) return std::unexpected(std::move(partitioned.error()));
  for (std::size_t b = 0; b < std::min(candidate.states.size(), partitioned->size()); ++b) {
    AcceptedBankState& state = candidate.states[b];
    // profile_y comes from the calculation with the redistributed intensities; taking it from the
    // first calculation would fit the background against outdated peaks.
    auto refitted = refine_background(banks[b].input, (*partitioned)[b].profile_y, state.background, options);
    if (!refitted) return lebail_failure(std::move(refitted.error()));
    // Measured against the caller's state, and before the next statement moves the refitted
    // background away.
    candidate.maximum_absolute_background_change =
        larger(candidate.maximum_absolute_background_change, maximum_absolute_change(states[b].background, *refitted));
    state.background = std::move(*refitted);
  }

  open = begin_evaluation(runtime);
  if (!open) return std::unexpected(std::move(open.error()));
  if (*open) return **open;
  // The second set of calculations still contains the old backgrounds, so all banks are calculated
  // once more; the statistics below must describe exactly the states being returned.
  auto calculations = calculate_states(banks, candidate.states, options, memos);
  if (!calculations) return std::unexpected(std::move(calculations.error()));
  candidate.calculations = std::move(*calculations);
  auto bank_metrics = evaluate_bank_metrics(banks, candidate.states, candidate.calculations, options);
  if (!bank_metrics) return std::unexpected(std::move(bank_metrics.error()));
  candidate.bank_metrics = std::move(*bank_metrics);
  auto fitted = fitted_parameter_count(candidate.states);
  if (!fitted) return lebail_failure(std::move(fitted.error()));
  std::uint64_t parameters = 0;
  // The extra parameters enter only the joint statistics, not those of the single banks. With 40
  // fitted and 2 extra parameters, the aggregate divides chi-square by N − 42.
  if (__builtin_add_overflow(*fitted, extra_parameter_count, &parameters)) {
    return lebail_failure(TofLeBailError::of_kind(TofLeBailError::Kind::AllocationOverflow));
  }
  auto metrics = aggregate_metrics(banks, candidate.calculations, options, parameters);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  candidate.metrics = *metrics;
  return candidate;
}

}  // namespace

std::expected<MultiBankCycleOutcome, TofMultiBankError> prepare_multibank_cycle(
    std::span<const TofLeBailBank> banks, std::span<const AcceptedBankState> states, const TofLeBailOptions& options,
    std::uint64_t extra_parameter_count, RefinementRuntimeBase& runtime,
    std::span<profiles::TofProfileMemo> memos) try {
  // All the work sits in prepare so that one handler covers the allocations of every stage,
  // including the candidate's own lists.
  return prepare(banks, states, options, extra_parameter_count, runtime, memos);
} catch (const std::bad_alloc&) {
  return lebail_failure(TofLeBailError::out_of_memory());
}

}  // namespace velkarinth::workflows
