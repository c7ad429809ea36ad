/*
 * Computes a Le Bail pattern from several phases on one 2θ grid: the reflections of the phases are
 * laid end to end in flat arrays, accumulated into one profile, and added to the background. The
 * phase offsets tie the flat arrays back to the phases and are used again to split the profile
 * into one component per phase. The remaining functions convert between phases and the same flat
 * order, so that intensities can be handled as one vector and then put back. Failures come back as
 * error values, and the calculation's entry point also turns a failed allocation into one.
 */
#include "workflows/lebail/lebail_calculation.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/cw_contributions.hpp"
#include "profiles/grid.hpp"

namespace velkarinth::workflows {

namespace {

using Kind = LeBailError::Kind;

// Each phase's share of the accumulated profile: intensity × ∂y/∂intensity
// over its reflections' windows.
std::vector<PhasePatternComponent> phase_components(const std::vector<LeBailPhase>& phases,
                                                    const profiles::Accumulation& accumulation,
                                                    std::span<const std::size_t> phase_offsets,
                                                    std::span<const double> intensities, std::size_t points) {
  // The profile is linear in intensity, so intensity times derivative restores a reflection's own
  // contribution without evaluating the profile again.
  std::vector<PhasePatternComponent> components;
  components.reserve(phases.size());
  const std::size_t stride = accumulation.local_parameter_count;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    std::vector<double> values(points, 0.0);
    for (std::size_t k = phase_offsets[p]; k < phase_offsets[p + 1]; ++k) {
      // Reflection k owns the rows from support_offsets[k] up to support_offsets[k + 1], and its
      // first row belongs to grid point support_starts[k]. With offsets 10 and 13 and start 200,
      // rows 10, 11 and 12 go to points 200, 201 and 202.
      const std::size_t first = accumulation.support_offsets[k];
      const std::size_t start = accumulation.support_starts[k];
      for (std::size_t row = first; row < accumulation.support_offsets[k + 1]; ++row) {
        // Rows are stride entries wide, and the intensity derivative is the first entry, so row *
        // stride reaches it directly. Windows of neighbouring reflections may overlap, hence the
        // addition.
        values[start + (row - first)] += intensities[k] * accumulation.local_jacobian[row * stride];
      }
    }
    components.push_back({phases[p].phase_id, std::move(values)});
  }
  return components;
}

std::expected<LeBailCalculation, LeBailError> calculate(const model::PatternRecord& pattern,
                                                        const profiles::ConstantWavelengthInstrument& instrument,
                                                        const std::vector<LeBailPhase>& phases,
                                                        const BackgroundModel* background, double support_fwhm,
                                                        const LeBailOptions& options) {
  if (auto valid = pattern.validate(); !valid) return std::unexpected(LeBailError::domain(std::move(valid.error())));
  if (phases.empty()) return std::unexpected(LeBailError::invalid_phase("at least one phase is required"));
  // Written as a negated conjunction so that NaN is refused along with zero, negative and infinite
  // values.
  if (!(std::isfinite(support_fwhm) && support_fwhm > 0.0)) {
    return std::unexpected(LeBailError::invalid_options("support_fwhm must be positive and finite"));
  }
  auto total = total_reflection_count(phases);
  if (!total) return std::unexpected(std::move(total.error()));
  const std::size_t n = *total;
  const std::size_t phase_count = phases.size();
  std::size_t table_size = 0;
  // The parameter tables below hold one entry per phase and reflection. The product is checked
  // before anything is sized by it, because a wrapped value would make them too small for the
  // fills that follow.
  if (__builtin_mul_overflow(phase_count, n, &table_size)) return lebail_failure(Kind::BudgetOverflow);

  LeBailCalculation out;
  std::vector<double> positions;
  std::vector<double> intensities;
  std::vector<double> multipliers;
  positions.reserve(n);
  intensities.reserve(n);
  multipliers.reserve(n);
  out.reflection_keys.reserve(n);
  out.phase_offsets.reserve(phase_count + 1);
  // The leading 0 gives phase_count + 1 offsets, so phase p always spans offsets p to p + 1.
  // Phases with 3 and 2 reflections give 0, 3, 5.
  out.phase_offsets.push_back(0);
  std::vector<double> indicator(table_size, 0.0);
  for (std::size_t p = 0; p < phase_count; ++p) {
    const LeBailPhase& phase = phases[p];
    // A phase is validated before its vectors are joined to the flat ones; an error in a later
    // phase discards what was gathered so far.
    if (auto valid = phase.validate(); !valid) return std::unexpected(std::move(valid.error()));
    const std::size_t first = positions.size();
    positions.insert(positions.end(), phase.two_theta_deg.begin(), phase.two_theta_deg.end());
    intensities.insert(intensities.end(), phase.intensities.begin(), phase.intensities.end());
    // The phase scale is repeated for each of its reflections and acts as their intensity
    // multiplier.
    multipliers.insert(multipliers.end(), phase.reflection_count(), phase.scale);
    for (const std::string& id : phase.reflection_ids) out.reflection_keys.emplace_back(phase.phase_id, id);
    out.phase_offsets.push_back(positions.size());
    // Row p of the phase_count × n table marks the reflections of phase p. With 3 and 2
    // reflections, n is 5 and the rows are 1 1 1 0 0 and 0 0 0 1 1; for the second phase the fill
    // runs from 5 + 3 = 8 to 5 + 5 = 10.
    std::fill(indicator.begin() + static_cast<std::ptrdiff_t>(p * n + first),
              indicator.begin() + static_cast<std::ptrdiff_t>(p * n + positions.size()), 1.0);
  }

  profiles::OwnedCwContributionArrays arrays;
  // The phases supply no Gaussian variance or Lorentzian width of their own here, so these arrays
  // and their derivatives are zero but still need their full lengths.
  arrays.gaussian_variance_deg2.assign(n, 0.0);
  arrays.lorentzian_fwhm_deg.assign(n, 0.0);
  arrays.intensity_multiplier = std::move(multipliers);
  arrays.d_gaussian_variance_d_position.assign(n, 0.0);
  arrays.d_lorentzian_fwhm_d_position.assign(n, 0.0);
  arrays.d_intensity_multiplier_d_position.assign(n, 0.0);
  arrays.d_gaussian_variance_d_parameters.assign(table_size, 0.0);
  arrays.d_lorentzian_fwhm_d_parameters.assign(table_size, 0.0);
  // The parameters are the phase scales, one per phase. A reflection's multiplier is its own
  // phase's scale, so the derivative is 1 for that phase and 0 for the others, which is exactly
  // the indicator table.
  arrays.d_intensity_multiplier_d_parameters = std::move(indicator);
  auto contributions = profiles::OwnedCwContributions::create(n, phase_count, std::move(arrays));
  if (!contributions) return std::unexpected(LeBailError::cw_contributions(std::move(contributions.error())));

  const std::vector<double>& x = pattern.x_deg();
  auto grid = profiles::GridView::create(x);
  if (!grid) return std::unexpected(LeBailError::profile(std::move(grid.error())));
  // Positions and intensities are passed in the same flat order as the contribution arrays;
  // reflection k has to be the same one in all of them.
  auto accumulation = profiles::cw_contributions::accumulate_cw_contributions_batch_with_context(
      *grid, positions, intensities, support_fwhm, instrument, contributions->as_view(), options.execution.context());
  if (!accumulation) return std::unexpected(LeBailError::cw_contributions(std::move(accumulation.error())));
  out.accumulation = std::move(*accumulation);
  // This is a copy, because the accumulation stays whole in the result and its derivatives are
  // read again for the phase components.
  out.profile_y = out.accumulation.values;

  auto background_y = combined_background_values(pattern, background);
  if (!background_y) return std::unexpected(std::move(background_y.error()));
  out.background_y = std::move(*background_y);
  // The sum stops at the shorter of the two vectors, so neither is read past its end.
  const std::size_t points = std::min(out.profile_y.size(), out.background_y.size());
  out.calculated_y.resize(points);
  for (std::size_t i = 0; i < points; ++i) out.calculated_y[i] = out.profile_y[i] + out.background_y[i];
  // The components cover the profile alone; the background is not divided among the phases.
  out.components = phase_components(phases, out.accumulation, out.phase_offsets, intensities, out.profile_y.size());
  return out;
}

}  // namespace

std::expected<LeBailCalculation, LeBailError> calculate_lebail_pattern_with_background(
    const model::PatternRecord& pattern, const profiles::ConstantWavelengthInstrument& instrument,
    const std::vector<LeBailPhase>& phases, const BackgroundModel* background, double support_fwhm,
    const LeBailOptions& options) {
  // Only a failed allocation is translated into an error value; any other exception passes through
  // to the caller.
  try {
    return calculate(pattern, instrument, phases, background, support_fwhm, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(LeBailError::out_of_memory());
  }
}

std::expected<std::vector<double>, LeBailError> combined_background_values(const model::PatternRecord& pattern,
                                                                          const BackgroundModel* background) {
  // The pattern's own background is the starting point and the model is added on top. A null model
  // is valid and leaves the pattern's values as they are.
  std::vector<double> values = pattern.background_y();
  if (background == nullptr) return values;
  auto model_values = background->calculate(pattern.x_deg());
  if (!model_values) return std::unexpected(LeBailError::background(std::move(model_values.error())));
  for (std::size_t i = 0; i < std::min(values.size(), model_values->size()); ++i) values[i] += (*model_values)[i];
  return values;
}

// Uses phase order, then reflection order within a phase, which is the order
// replace_flat_intensities expects back.
std::vector<double> flatten_intensities(const std::vector<LeBailPhase>& phases) {
  std::vector<double> out;
  for (const LeBailPhase& phase : phases) out.insert(out.end(), phase.intensities.begin(), phase.intensities.end());
  return out;
}

std::vector<std::uint8_t> flatten_preserve_mask(const std::vector<LeBailPhase>& phases) {
  std::vector<std::uint8_t> out;
  for (const LeBailPhase& phase : phases) {
    // An empty mask means that no reflection of the phase is preserved, so zeros are written to
    // keep later phases at their proper positions. A mask that is not empty is copied as it stands
    // and needs one entry per reflection to stay in step with the flat intensities.
    if (phase.preserve_unobserved.empty()) {
      out.insert(out.end(), phase.reflection_count(), 0);
    } else {
      out.insert(out.end(), phase.preserve_unobserved.begin(), phase.preserve_unobserved.end());
    }
  }
  return out;
}

std::expected<std::vector<LeBailPhase>, LeBailError> replace_flat_intensities(const std::vector<LeBailPhase>& phases,
                                                                             std::span<const double> intensities) {
  auto total = total_reflection_count(phases);
  if (!total) return std::unexpected(std::move(total.error()));
  // Equal totals ensure that the subspans below stay inside the input and use all of it.
  if (*total != intensities.size()) return lebail_failure(Kind::IntensityCountMismatch);
  std::vector<LeBailPhase> out;
  out.reserve(phases.size());
  std::size_t next = 0;
  for (const LeBailPhase& phase : phases) {
    // The given phases are left untouched and new ones are collected, so an error part way through
    // returns no partly replaced set. With 3 and 2 reflections the slices start at 0 and 3.
    auto replaced = phase.replace_intensities(intensities.subspan(next, phase.reflection_count()));
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    out.push_back(std::move(*replaced));
    next += phase.reflection_count();
  }
  return out;
}

std::expected<std::size_t, LeBailError> total_reflection_count(const std::vector<LeBailPhase>& phases) {
  std::size_t total = 0;
  for (const LeBailPhase& phase : phases) {
    // The sum is checked at each step, as a wrapped total could pass for a small valid count. No
    // phases give 0, which calculate rules out beforehand.
    if (__builtin_add_overflow(total, phase.reflection_count(), &total)) return lebail_failure(Kind::BudgetOverflow);
  }
  return total;
}

}  // namespace velkarinth::workflows
