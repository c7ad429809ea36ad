/*
 * Computes a TOF pattern from the phases' intensities and updates those intensities from the
 * observations. initialize_intensities supplies start values, calculate_tof_lebail_pattern sums
 * the peaks and adds the background, and redistribute uses that calculation to share the observed
 * signal among the reflections; install_intensities and state_input turn new values back into
 * validated records. Between these steps intensities travel as one flat list, phase after phase,
 * so the order of phases and reflections must stay the same. A failed allocation in these entries
 * becomes an error value instead of an exception.
 */
#include "workflows/tof_lebail/tof_lebail_pattern.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "profiles/grid.hpp"
#include "profiles/tof_accumulation.hpp"

namespace velkarinth::workflows {

namespace {

using Kind = TofLeBailError::Kind;

std::unexpected<TofLeBailError> fail(Kind kind) { return std::unexpected(TofLeBailError::of_kind(kind)); }

// max(value, floor) where a NaN value yields the floor.
double at_least(double value, double floor) { return value > floor ? value : floor; }

std::expected<TofLeBailCalculation, TofLeBailError> calculate(const TofLeBailInput& input,
                                                              const TofLeBailOptions& options,
                                                              profiles::TofProfileMemo* memo) {
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto total = total_reflection_count(input.phases);
  if (!total) return std::unexpected(std::move(total.error()));

  TofLeBailCalculation out;
  std::vector<double> d_spacings;
  std::vector<double> amplitudes;
  d_spacings.reserve(*total);
  amplitudes.reserve(*total);
  out.reflection_keys.reserve(*total);
  // One bound more than there are phases, so phase p owns the flat range from phase_offsets[p] up
  // to, but not including, phase_offsets[p + 1]: phases of 3 and 2 reflections give 0, 3, 5.
  out.phase_offsets.reserve(input.phases.size() + 1);
  out.phase_offsets.push_back(0);
  for (const TofLeBailPhase& phase : input.phases) {
    for (std::size_t i = 0; i < phase.reflection_count(); ++i) {
      d_spacings.push_back(phase.d_spacing_angstrom[i]);
      amplitudes.push_back(phase.integrated_intensity[i] * phase.scale);
      out.reflection_keys.emplace_back(phase.phase_id.text(), phase.reflection_ids[i]);
    }
    out.phase_offsets.push_back(d_spacings.size());
  }

  const std::vector<double>& tof_us = input.pattern.tof_us();
  auto grid = profiles::GridView::create(tof_us);
  if (!grid) return std::unexpected(TofLeBailError::tof(profiles::TofError::profile(grid.error())));
  auto accumulation =
      profiles::accumulate_tof_batch_with_context(*grid, d_spacings, amplitudes, options.support_fwhm, options.tail_log,
                                                  input.instrument, options.execution.context(), memo);
  if (!accumulation) return std::unexpected(TofLeBailError::tof(std::move(accumulation.error())));
  out.accumulation = std::move(*accumulation);
  out.profile_y = out.accumulation.values;

  if (input.background) {
    auto basis = input.background->basis(tof_us);
    if (!basis) return std::unexpected(std::move(basis.error()));
    auto values = input.background->calculate_from_basis(*basis);
    if (!values) return std::unexpected(std::move(values.error()));
    out.background_y = std::move(*values);
    out.background_basis = std::move(*basis);
  } else {
    out.background_y.assign(tof_us.size(), 0.0);
  }
  const std::vector<double>& fixed = input.pattern.background_y();
  // The refinable part, or zeros without one, is already in place, so background_y ends as
  // refinable plus fixed background, the quantity that partition subtracts from the observations.
  for (std::size_t i = 0; i < std::min(out.background_y.size(), fixed.size()); ++i) out.background_y[i] += fixed[i];

  const std::size_t n = std::min(out.profile_y.size(), out.background_y.size());
  out.y.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.y[i] = out.profile_y[i] + out.background_y[i];
  return out;
}

// Scales each old intensity by a weighted mean of (observed − background) / profile over the
// peak's support. A reflection grows where the observations exceed the calculation, and the phase
// scale needs no handling because it cancels in the ratio. The update is multiplicative, so an
// intensity of 0 stays at 0.
std::expected<std::vector<double>, TofLeBailError> partition(const TofLeBailInput& input,
                                                             const TofLeBailCalculation& calculation,
                                                             std::span<const double> intensities,
                                                             const TofLeBailOptions& options) {
  const model::TofPatternRecord& pattern = input.pattern;
  if (!pattern.observed_y()) return fail(Kind::MissingObservations);
  const std::vector<double>& observed = *pattern.observed_y();
  const auto& mask = pattern.mask();
  const auto included = [&](std::size_t i) { return !mask || (*mask)[i] != 0; };

  std::size_t points = std::min({calculation.profile_y.size(), observed.size(), calculation.background_y.size()});
  if (mask) points = std::min(points, mask->size());
  std::vector<double> ratio(points, 0.0);
  for (std::size_t i = 0; i < points; ++i) {
    const double profile = calculation.profile_y[i];
    // The comparison keeps tiny, zero and NaN profiles out of the division. An included point that
    // fails it has ratio 0 but retains its weight, so it still lowers the mean; an excluded point
    // loses its weight below.
    if (included(i) && options.minimum_calculated < profile) {
      ratio[i] = at_least(observed[i] - calculation.background_y[i], 0.0) / profile;
    }
  }
  std::vector<double> weights = bin_integration_weights(pattern.tof_us());
  if (options.redistribution_use_uncertainty && pattern.uncertainty()) {
    const std::vector<double>& sigma = *pattern.uncertainty();
    for (std::size_t i = 0; i < std::min(weights.size(), sigma.size()); ++i) weights[i] /= sigma[i] * sigma[i];
  }
  // Zeroing after the division by σ² leaves a masked point at exactly 0, whatever its σ.
  if (mask) {
    for (std::size_t i = 0; i < std::min(weights.size(), mask->size()); ++i) {
      if ((*mask)[i] == 0) weights[i] = 0.0;
    }
  }

  const profiles::Accumulation& accumulation = calculation.accumulation;
  const std::size_t count = accumulation.support_starts.size();
  if (intensities.size() != count) return fail(Kind::IntensityLength);
  // The loop below reads ratio, weights and the Jacobian without bounds checks, so each support
  // block has to fit the shorter of the two point lists first.
  if (!blocks_fit(accumulation, std::min(points, weights.size()))) return fail(Kind::IntensityLength);

  const std::size_t stride = accumulation.local_parameter_count;
  const double* peaks = accumulation.local_jacobian.data();
  std::vector<double> updated(count);
  for (std::size_t r = 0; r < count; ++r) {
    // Rows from first_row up to end_row cover consecutive grid points beginning at start: with
    // start 40 and first_row 12, row 14 belongs to point 42. Only the first of the stride entries
    // in a row is used, as the weight of that peak at the point.
    const std::size_t first_row = accumulation.support_offsets[r];
    const std::size_t end_row = accumulation.support_offsets[r + 1];
    const std::size_t start = accumulation.support_starts[r];
    double weighted_ratio = 0.0;
    double weight = 0.0;
    for (std::size_t row = first_row; row < end_row; ++row) {
      const std::size_t j = start + (row - first_row);
      const double a = weights[j] * peaks[row * stride];
      weighted_ratio += a * ratio[j];
      weight += a;
    }
    const double old = intensities[r];
    // With weighted_ratio 3, weight 2 and old 10 the target is 15; a damping of 0.5 then moves
    // only half the way, to 12.5. A support without positive weight, such as a fully masked one,
    // keeps the old value instead of dividing by zero.
    const double target = weight > 0.0 ? at_least((weighted_ratio * old) / weight, 0.0) : old;
    updated[r] = (target - old) * options.redistribution_damping + old;
  }
  return updated;
}

std::expected<std::vector<TofLeBailPhase>, TofLeBailError> starting_phases(const TofLeBailInput& input,
                                                                           const TofLeBailOptions& options) {
  auto total = total_reflection_count(input.phases);
  if (!total) return std::unexpected(std::move(total.error()));
  std::vector<double> values = flatten_intensities(input.phases);
  const double floor = options.initial_intensity_floor;
  // One positive intensity is enough to take the given values as the start, with lower ones raised
  // to the floor: 0 and 5 with a floor of 0.1 become 0.1 and 5. The floor matters because
  // partition can't move an intensity away from 0.
  if (std::ranges::any_of(values, [](double v) { return v > 0.0; })) {
    for (double& v : values) v = at_least(v, floor);
  } else {
    const model::TofPatternRecord& pattern = input.pattern;
    if (!pattern.observed_y()) return fail(Kind::MissingObservations);
    std::vector<double> background = pattern.background_y();
    if (input.background) {
      auto chebyshev = input.background->calculate(pattern.tof_us());
      if (!chebyshev) return std::unexpected(std::move(chebyshev.error()));
      for (std::size_t i = 0; i < std::min(background.size(), chebyshev->size()); ++i) background[i] += (*chebyshev)[i];
    }
    const std::vector<double>& observed = *pattern.observed_y();
    const std::vector<double> weights = bin_integration_weights(pattern.tof_us());
    const std::size_t points = std::min({weights.size(), background.size(), observed.size()});
    double area = 0.0;
    for (std::size_t i = 0; i < points; ++i) area += at_least(observed[i] - background[i], 0.0) * weights[i];
    // Each reflection gets the same part of the net area, so 120 over 4 reflections gives 30 each.
    // The max with 1 avoids a division by zero when there are no reflections.
    const double share = at_least(area / static_cast<double>(std::max<std::size_t>(*total, 1)), floor);
    values.assign(*total, share);
  }
  if (values.size() != *total) return fail(Kind::IntensityLength);
  return install_intensities(input.phases, values);
}

}  // namespace

bool blocks_fit(const profiles::Accumulation& accumulation, std::size_t points) {
  const auto& starts = accumulation.support_starts;
  const auto& offsets = accumulation.support_offsets;
  const std::size_t stride = accumulation.local_parameter_count;
  // Order matters: the size test ensures that offsets isn't empty before front() is read, and
  // stride is known to be nonzero before the division in the next check.
  if (offsets.size() != starts.size() + 1 || offsets.front() != 0 || stride == 0) return false;
  if (offsets.back() > accumulation.local_jacobian.size() / stride) return false;
  for (std::size_t r = 0; r < starts.size(); ++r) {
    if (offsets[r + 1] < offsets[r]) return false;
    const std::size_t length = offsets[r + 1] - offsets[r];
    // Testing the start first keeps the unsigned subtraction from wrapping. With 10 points, a
    // block at 8 may hold 2 rows but not 3.
    if (starts[r] > points || length > points - starts[r]) return false;
  }
  return true;
}

std::expected<TofLeBailCalculation, TofLeBailError> calculate_tof_lebail_pattern(
    const TofLeBailInput& input, const TofLeBailOptions& options, profiles::TofProfileMemo* memo) {
  try {
    return calculate(input, options, memo);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TofLeBailError::out_of_memory());
  }
}

// Trapezoidal rule: an inner point gets half the distance between its neighbours, an end point
// half its single interval. Times of 0, 1 and 3 give 0.5, 1.5 and 1, which add up to the span of
// 3. A lone point has no width and gets weight 1.
std::vector<double> bin_integration_weights(std::span<const double> tof_us) {
  const std::size_t n = tof_us.size();
  if (n == 0) return {};
  if (n == 1) return {1.0};
  std::vector<double> weights(n);
  weights[0] = (tof_us[1] - tof_us[0]) * 0.5;
  for (std::size_t i = 1; i + 1 < n; ++i) weights[i] = (tof_us[i + 1] - tof_us[i - 1]) * 0.5;
  weights[n - 1] = (tof_us[n - 1] - tof_us[n - 2]) * 0.5;
  return weights;
}

std::expected<std::vector<double>, TofLeBailError> redistribute(const TofLeBailInput& input,
                                                                const TofLeBailCalculation& calculation,
                                                                std::span<const double> intensities,
                                                                const TofLeBailOptions& options) {
  try {
    return partition(input, calculation, intensities, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TofLeBailError::out_of_memory());
  }
}

std::expected<std::vector<TofLeBailPhase>, TofLeBailError> initialize_intensities(const TofLeBailInput& input,
                                                                                  const TofLeBailOptions& options) {
  try {
    return starting_phases(input, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TofLeBailError::out_of_memory());
  }
}

std::expected<std::vector<TofLeBailPhase>, TofLeBailError> install_intensities(
    const std::vector<TofLeBailPhase>& phases, std::span<const double> intensities) {
  try {
    std::vector<TofLeBailPhase> out;
    out.reserve(phases.size());
    std::size_t next = 0;
    for (const TofLeBailPhase& phase : phases) {
      const std::size_t count = phase.reflection_count();
      // next never exceeds intensities.size(), so the subtraction can't wrap, and a short list
      // fails before the iterators run past its end.
      if (count > intensities.size() - next) return fail(Kind::IntensityLength);
      auto installed = phase.with_intensities(
          std::vector<double>(intensities.begin() + static_cast<std::ptrdiff_t>(next),
                              intensities.begin() + static_cast<std::ptrdiff_t>(next + count)));
      if (!installed) return std::unexpected(std::move(installed.error()));
      out.push_back(std::move(*installed));
      next += count;
    }
    if (next != intensities.size()) return fail(Kind::IntensityLength);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(TofLeBailError::out_of_memory());
  }
}

// Keeps the order that install_intensities expects when it splits the list again.
std::vector<double> flatten_intensities(const std::vector<TofLeBailPhase>& phases) {
  std::vector<double> out;
  for (const TofLeBailPhase& phase : phases) {
    out.insert(out.end(), phase.integrated_intensity.begin(), phase.integrated_intensity.end());
  }
  return out;
}

std::expected<std::size_t, TofLeBailError> total_reflection_count(const std::vector<TofLeBailPhase>& phases) {
  std::size_t total = 0;
  for (const TofLeBailPhase& phase : phases) {
    if (__builtin_add_overflow(total, phase.reflection_count(), &total)) return fail(Kind::AllocationOverflow);
  }
  return total;
}

std::expected<TofLeBailInput, TofLeBailError> state_input(const TofLeBailInput& input,
                                                          std::vector<TofLeBailPhase> phases,
                                                          std::optional<TofChebyshevBackground> background) {
  try {
    // create() leaves the background empty, so input.background isn't carried over: the state has
    // just the background passed in, or none. With one, validation runs twice, and the second pass
    // also covers the basis on the grid.
    auto state = TofLeBailInput::create(input.pattern, input.instrument, std::move(phases));
    if (!state || !background) return state;
    return std::move(*state).with_refinable_background(std::move(*background));
  } catch (const std::bad_alloc&) {
    return std::unexpected(TofLeBailError::out_of_memory());
  }
}

}  // namespace velkarinth::workflows
