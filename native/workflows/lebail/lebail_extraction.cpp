/*
 * Shares the observed pattern among overlapping reflections, supplies the intensities the first
 * such partition starts from, and rebuilds the reflection lists of dynamic phases from their
 * cells. The partition reads the profile, background and peak columns of a calculation, so that
 * calculation must belong to the same pattern and the same flat reflection order as the
 * intensities passed in. Regeneration can change the identifiers and the length of that order,
 * after which earlier flat lists and calculations no longer line up with the phases.
 */
#include "workflows/lebail/lebail_extraction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "workflows/tof_lebail/tof_lebail_refinement.hpp"

namespace velkarinth::workflows {

namespace {

using Kind = LeBailError::Kind;

// max(value, floor), a NaN value giving the floor.
double at_least(double value, double floor) { return value > floor ? value : floor; }

bool is_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }

// Scales each reflection's old intensity by the mean observed/calculated ratio under its peak,
// weighted by the peak's own height and the bin weight. Where peaks overlap, they share the
// observed signal in proportion to what each contributes to the calculated profile.
std::expected<IntensityExtractionResult, LeBailError> partition(const model::PatternRecord& pattern,
                                                                const LeBailCalculation& calculation,
                                                                std::span<const double> current,
                                                                const LeBailOptions& options,
                                                                std::span<const std::uint8_t> preserve) {
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (!pattern.observed_y()) return lebail_failure(Kind::MissingObserved);
  const profiles::Accumulation& accumulation = calculation.accumulation;
  const std::size_t count = accumulation.support_starts.size();
  // A negative or non-finite intensity is reported with the same kind as a wrong count.
  if (current.size() != count || !std::ranges::all_of(current, is_non_negative)) {
    return lebail_failure(Kind::IntensityCountMismatch);
  }
  if (preserve.size() != current.size()) return lebail_failure(Kind::PreserveMaskMismatch);

  const std::vector<double>& observed = *pattern.observed_y();
  const auto& mask = pattern.mask();
  std::size_t points = std::min({observed.size(), calculation.background_y.size(), calculation.profile_y.size()});
  if (mask) points = std::min(points, mask->size());
  std::vector<double> ratio(points, 0.0);
  for (std::size_t i = 0; i < points; ++i) {
    const double profile = calculation.profile_y[i];
    // The ratio stays 0 for masked points and where the profile does not exceed
    // minimum_calculated, which keeps the division away from tiny denominators. Observed 30 over
    // background 10 with profile 16 gives 20 / 16 = 1.25; an observation below background gives 0,
    // not a negative ratio.
    if ((!mask || (*mask)[i] != 0) && profile > options.minimum_calculated) {
      ratio[i] = at_least(observed[i] - calculation.background_y[i], 0.0) / profile;
    }
  }
  std::vector<double> weights = bin_integration_weights(pattern.x_deg());
  if (options.use_uncertainty && pattern.uncertainty()) {
    const std::vector<double>& sigma = *pattern.uncertainty();
    // Inverse-variance weighting on top of the bin weight: a bin weight of 0.02 with sigma 2
    // becomes 0.02 / 4 = 0.005.
    for (std::size_t i = 0; i < std::min(weights.size(), sigma.size()); ++i) weights[i] /= sigma[i] * sigma[i];
  }
  // A zero weight removes a masked point from both sums below; its zero ratio alone would still
  // pull the mean down.
  if (mask) {
    for (std::size_t i = 0; i < std::min(weights.size(), mask->size()); ++i) {
      if ((*mask)[i] == 0) weights[i] = 0.0;
    }
  }
  // The loop below indexes ratio, weights and the peak column without bounds checks of its own, so
  // this test has to stay ahead of it and use the shorter of the two lengths.
  if (!blocks_fit(accumulation, std::min(points, weights.size()))) return lebail_failure(Kind::InconsistentState);

  IntensityExtractionResult out;
  out.intensities.resize(count);
  const std::size_t stride = accumulation.local_parameter_count;
  const double* peaks = accumulation.local_jacobian.data();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t first_row = accumulation.support_offsets[k];
    const std::size_t end_row = accumulation.support_offsets[k + 1];
    const std::size_t start = accumulation.support_starts[k];
    double total = 0.0;
    double weighted = 0.0;
    for (std::size_t row = first_row; row < end_row; ++row) {
      // Rows of all reflections are stored back to back, while i is a point of the pattern. With
      // rows 40 to 45 and start 200, row 42 belongs to point 202; with a stride of 2 its intensity
      // derivative is element 84.
      const std::size_t i = start + (row - first_row);
      const double a = weights[i] * peaks[row * stride];
      total += a;
      weighted += a * ratio[i];
    }
    const double old = current[k];
    if (end_row > first_row && total > 0.0) {
      // Damping 1 takes the new value outright, smaller values move part of the way: old 100, mean
      // ratio 1.2 and damping 0.5 give 100 + 0.5 × (120 − 100) = 110. The update is
      // multiplicative, so an intensity of 0 stays 0.
      out.intensities[k] = old + options.redistribution_damping * (at_least(old * weighted / total, 0.0) - old);
    } else {
      // No usable weight lies under the peak, for example because its whole support is masked. The
      // reflection is reported by key and keeps its old value if its preserve flag is set, else
      // drops to 0.
      if (k >= calculation.reflection_keys.size()) return lebail_failure(Kind::InconsistentState);
      out.unobserved_reflections.push_back(calculation.reflection_keys[k]);
      out.intensities[k] = preserve[k] != 0 ? old : 0.0;
    }
  }
  out.maximum_relative_intensity_change =
      maximum_relative_change(current, out.intensities, options.initial_intensity_floor);
  return out;
}

std::expected<std::vector<double>, LeBailError> starting_intensities(const LeBailInput& input,
                                                                     const LeBailOptions& options) {
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  std::vector<double> values = flatten_intensities(input.phases());
  if (!std::ranges::all_of(values, is_non_negative)) {
    return std::unexpected(LeBailError::invalid_phase("starting intensities must be non-negative and finite"));
  }
  const double floor = options.initial_intensity_floor;
  // One positive value is enough to treat the phases' intensities as given. They are then just
  // raised to the floor, so that zeros can take part in the multiplicative partition: with floor
  // 0.1, {0, 5} becomes {0.1, 5}.
  if (std::ranges::any_of(values, [](double v) { return v > 0.0; })) {
    for (double& v : values) v = at_least(v, floor);
    return values;
  }
  const model::PatternRecord& pattern = input.pattern();
  if (!pattern.observed_y()) return lebail_failure(Kind::MissingObserved);
  auto background = combined_background_values(pattern, input.background() ? &*input.background() : nullptr);
  if (!background) return std::unexpected(std::move(background.error()));
  const std::vector<double>& observed = *pattern.observed_y();
  const std::vector<double> weights = bin_integration_weights(pattern.x_deg());
  const std::size_t points = std::min({observed.size(), background->size(), weights.size()});
  double total = 0.0;
  // Sums the area above background, with points below it counted as 0 so that they do not cancel
  // real signal.
  for (std::size_t i = 0; i < points; ++i) total += at_least(observed[i] - (*background)[i], 0.0) * weights[i];
  const std::size_t n = values.size();
  // Without given intensities, the net area is split evenly: 60 over 3 reflections starts each at
  // 20, or at the floor if that is higher. The max with 1 avoids dividing by zero when there are
  // no reflections, and the result is then empty.
  values.assign(n, at_least(total / static_cast<double>(std::max<std::size_t>(n, 1)), floor));
  return values;
}

std::expected<RegeneratedPhases, LeBailError> regenerate(std::vector<LeBailPhase> phases) {
  RegeneratedPhases out;
  out.phases.reserve(phases.size());
  for (LeBailPhase& phase : phases) {
    // A phase without a domain has a fixed reflection list and passes through untouched.
    if (!phase.domain) {
      out.phases.push_back(std::move(phase));
      continue;
    }
    if (!phase.cell) return lebail_failure(Kind::InconsistentState);
    // Earlier intensities are handed over by identifier, not position, because the regenerated
    // list may differ in order and length.
    ReflectionIntensities earlier;
    for (std::size_t j = 0; j < std::min(phase.reflection_ids.size(), phase.intensities.size()); ++j) {
      earlier.emplace(phase.reflection_ids[j], phase.intensities[j]);
    }
    auto generated = phase.domain->generate(*phase.cell, &earlier);
    if (!generated) return std::unexpected(LeBailError::lattice(std::move(generated.error())));
    // A new order alone also counts as a change, since flat lists depend on position, but it
    // produces no message; that needs an added or removed identifier.
    if (generated->reflection_ids != phase.reflection_ids) out.changed = true;
    if (!generated->added_reflection_ids.empty() || !generated->removed_reflection_ids.empty()) {
      out.messages.push_back(fmt::format("phase {} reflection domain regenerated: {} added, {} removed",
                                         phase.phase_id, generated->added_reflection_ids.size(),
                                         generated->removed_reflection_ids.size()));
    }
    // The generated domain is moved away here, so the comparison and the message above must come
    // first.
    auto replaced = phase.replace_generated_domain(*phase.cell, std::move(*generated));
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    out.phases.push_back(std::move(*replaced));
  }
  return out;
}

}  // namespace

std::expected<IntensityExtractionResult, LeBailError> extract_lebail_intensities(
    const model::PatternRecord& pattern, const LeBailCalculation& calculation,
    std::span<const double> current_intensities, const LeBailOptions& options,
    std::span<const std::uint8_t> preserve_unobserved) {
  return partition(pattern, calculation, current_intensities, options, preserve_unobserved);
}

std::expected<std::vector<double>, LeBailError> initialize_lebail_intensities(const LeBailInput& input,
                                                                             const LeBailOptions& options) {
  return starting_intensities(input, options);
}

// The phases are consumed even on failure; a caller that still needs them must pass a copy.
std::expected<RegeneratedPhases, LeBailError> regenerate_accepted_domains(std::vector<LeBailPhase> phases) {
  return regenerate(std::move(phases));
}

}  // namespace velkarinth::workflows
