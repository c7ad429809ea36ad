#include "profiles/cw_contribution_accumulation.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "profiles/pseudo_voigt.hpp"

namespace velkarinth::profiles::cw_contributions {
namespace {

using Unexpected = std::unexpected<CwContributionsError>;

constexpr double kTwoOverPi = 0.6366197723675814;

Unexpected profile_failure(ProfileError error) { return Unexpected(CwContributionsError::profile(error)); }
Unexpected batch_failure(CwBatchError error) { return Unexpected(CwContributionsError::batch(error)); }
Unexpected reflection_failure(std::size_t reflection, CwError error) {
  return batch_failure(CwBatchError::reflection(reflection, error));
}

}  // namespace

double tail_area_support_multiple(double eta, double tolerance) {
  double lo = 0.0;
  double hi = 1.0 / (std::numbers::pi * tolerance) + 3.0;
  for (int step = 0; step < 48; ++step) {
    const double mid = lo + (hi - lo) * 0.5;
    const double tail = eta * kTwoOverPi * std::atan(0.5 / mid) + (1.0 - eta) * std::exp(-kFourLn2 * mid * mid);
    if (tolerance >= tail) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

FcjProfilePoint PreparedProfile::evaluate(double x, bool axial_derivatives) const {
  if (fcj) {
    return axial_derivatives ? fcj->evaluate_with_radius(x, half_width)
                             : fcj->evaluate_with_radius_without_ratios(x, half_width);
  }
  const auto terms = evaluate_pseudo_voigt(x - position_deg, 1.0 / tch.fwhm, tch.eta);
  FcjProfilePoint point;
  point.value = terms.value;
  point.d_position = terms.d_position;
  point.d_gaussian_fwhm = terms.d_eta * tch.d_eta_d_gaussian + terms.d_fwhm * tch.d_fwhm_d_gaussian;
  point.d_lorentzian_fwhm = terms.d_eta * tch.d_eta_d_lorentzian + terms.d_fwhm * tch.d_fwhm_d_lorentzian;
  return point;
}

std::expected<PreparedBatch, CwContributionsError> prepare_batch(const GridView& grid,
                                                                 std::span<const double> two_theta,
                                                                 double support_fwhm,
                                                                 const ConstantWavelengthInstrument& instrument,
                                                                 const CwContributionsView& contributions,
                                                                 const std::optional<AxialGeometry>& axial_geometry,
                                                                 const ProfileAccuracy& accuracy) {
  const std::size_t n = two_theta.size();
  PreparedBatch batch;
  try {
    if (n >= kMaximumElementCount) return Unexpected(CwContributionsError::allocation_overflow());
    batch.profiles.reserve(n);
    batch.starts.reserve(n);
    batch.offsets.reserve(n + 1);
  } catch (const std::bad_alloc&) {
    return Unexpected(CwContributionsError::allocation_overflow());
  } catch (const std::length_error&) {
    return Unexpected(CwContributionsError::allocation_overflow());
  }
  batch.offsets.push_back(0);

  const auto& tolerance = accuracy.tail_area_tolerance;
  for (std::size_t i = 0; i < n; ++i) {
    const double position = two_theta[i];
    const auto instrument_profile = CwProfileParameters::from_validated_instrument(instrument, position);
    if (!instrument_profile) return reflection_failure(i, instrument_profile.error());
    const double variance = instrument_profile->gaussian_variance_deg2 + contributions.gaussian_variance_deg2()[i];
    if (!(variance > 0.0) || !std::isfinite(variance)) {
      return reflection_failure(i, CwError::invalid_gaussian_variance());
    }
    const double sigma = std::sqrt(variance);
    const double gaussian = kGaussianFwhmPerSigma * sigma;
    const double lorentzian = instrument_profile->lorentzian_fwhm_deg + contributions.lorentzian_fwhm_deg()[i];
    const auto tch = TchShape::from_component_fwhm(gaussian, lorentzian);
    if (!tch) return reflection_failure(i, CwError::tch_transform_failed());

    PreparedProfile profile;
    profile.tch = *tch;
    profile.position_deg = position;
    const double multiple = tolerance ? tail_area_support_multiple(tch->eta, *tolerance) : support_fwhm;
    if (axial_geometry) {
      auto fcj = FcjProfile::new_with_accuracy(accuracy.fast_fcj, position, gaussian, lorentzian,
                                               axial_geometry->sample_over_radius,
                                               axial_geometry->detector_over_radius);
      if (!fcj) return Unexpected(CwContributionsError::invalid_fcj_geometry(i, fcj.error()));
      profile.fcj = std::move(*fcj);
    }
    const double k = kGaussianFwhmPerSigma / (2.0 * sigma);
    const double ratio = instrument_profile->gaussian_fwhm_deg / gaussian;
    for (std::size_t c = 0; c < kCwProfileCoefficientCount; ++c) {
      profile.d_gaussian_fwhm_d_instrument[c] = instrument_profile->d_gaussian_fwhm_d_parameters[c] * ratio;
      profile.d_lorentzian_fwhm_d_instrument[c] = instrument_profile->d_lorentzian_fwhm_d_parameters[c];
    }
    profile.d_gaussian_fwhm_d_position =
        ratio * instrument_profile->d_gaussian_fwhm_d_position + k * contributions.d_gaussian_variance_d_position()[i];
    profile.d_lorentzian_fwhm_d_position =
        instrument_profile->d_lorentzian_fwhm_d_position + contributions.d_lorentzian_fwhm_d_position()[i];
    profile.d_gaussian_fwhm_d_variance = k;

    const double h = multiple * tch->fwhm;
    profile.half_width = h;
    double range_start = position;
    double range_end = position;
    if (profile.fcj) {
      range_start = std::min(profile.fcj->position_deg, profile.fcj->minimum_angle_deg);
      range_end = std::max(profile.fcj->position_deg, profile.fcj->minimum_angle_deg);
    }
    const SampleWindow window = find_window(grid, range_start - h, range_end + h);
    std::size_t next = 0;
    if (__builtin_add_overflow(batch.offsets.back(), window.size(), &next)) {
      return Unexpected(CwContributionsError::allocation_overflow());
    }
    batch.offsets.push_back(next);
    batch.profiles.push_back(std::move(profile));
    batch.starts.push_back(window.start);
  }
  return batch;
}

namespace {

struct Request {
  const GridView& grid;
  std::span<const double> two_theta;
  std::span<const double> base_intensities;
  const CwContributionsView& contributions;
  const PreparedBatch& batch;
  std::size_t provider_row;  // b: 5, or 7 with an axial geometry
  bool with_axial_rows;
};

// Adds reflection i's products to the outputs: values[k] and row c at
// global[c·stride + k] for window point k, local pairs at local[2k], local[2k + 1].
template <bool AxialDerivatives>
void fill_reflection(const Request& request, std::size_t i, double* values, double* local, double* global,
                     std::size_t stride) {
  const PreparedProfile& profile = request.batch.profiles[i];
  const std::size_t start = request.batch.starts[i];
  const std::size_t width = request.batch.offsets[i + 1] - request.batch.offsets[i];
  const CwContributionsView& contributions = request.contributions;
  const std::size_t n = request.two_theta.size();
  const std::size_t p = contributions.parameter_count();
  const double intensity = request.base_intensities[i];
  const double multiplier = contributions.intensity_multiplier()[i];
  const double effective = intensity * multiplier;
  const double d_multiplier_d_position = contributions.d_intensity_multiplier_d_position()[i];
  const double k_variance = profile.d_gaussian_fwhm_d_variance;
  const auto d_variance = contributions.d_gaussian_variance_d_parameters();
  const auto d_lorentzian = contributions.d_lorentzian_fwhm_d_parameters();
  const auto d_multiplier = contributions.d_intensity_multiplier_d_parameters();
  const double* grid = request.grid.values().data() + start;

  const auto store = [&](std::size_t k, const FcjProfilePoint& point) {
    const double P = point.value;
    values[k] += effective * P;
    local[2 * k] = multiplier * P;
    local[2 * k + 1] = ((point.d_position + point.d_gaussian_fwhm * profile.d_gaussian_fwhm_d_position +
                         point.d_lorentzian_fwhm * profile.d_lorentzian_fwhm_d_position) *
                            multiplier +
                        d_multiplier_d_position * P) *
                       intensity;
    for (std::size_t c = 0; c < kCwProfileCoefficientCount; ++c) {
      global[c * stride + k] += (profile.d_lorentzian_fwhm_d_instrument[c] * point.d_lorentzian_fwhm +
                                 profile.d_gaussian_fwhm_d_instrument[c] * point.d_gaussian_fwhm) *
                                effective;
    }
    if (request.with_axial_rows) {
      global[5 * stride + k] += point.d_sample_over_radius * effective;
      global[6 * stride + k] += point.d_detector_over_radius * effective;
    }
    for (std::size_t j = 0; j < p; ++j) {
      const std::size_t a = j * n + i;
      global[(request.provider_row + j) * stride + k] +=
          ((d_lorentzian[a] * point.d_lorentzian_fwhm + k_variance * d_variance[a] * point.d_gaussian_fwhm) *
               multiplier +
           d_multiplier[a] * P) *
          intensity;
    }
  };

  for (std::size_t k = 0; k < width; k += 4) {
    const std::size_t lanes = std::min<std::size_t>(4, width - k);
    if (profile.fcj) {
      std::array<double, 4> x{};
      for (std::size_t l = 0; l < 4; ++l) x[l] = grid[k + std::min(l, lanes - 1)];
      const auto points = AxialDerivatives ? profile.fcj->evaluate_batch(x, profile.half_width)
                                           : profile.fcj->evaluate_batch_without_ratios(x, profile.half_width);
      for (std::size_t l = 0; l < lanes; ++l) store(k + l, points[l]);
    } else {
      for (std::size_t l = 0; l < lanes; ++l) store(k + l, profile.evaluate(grid[k + l], AxialDerivatives));
    }
  }
}

std::expected<void, CwContributionsError> check_effective_intensity(const Request& request, std::size_t i) {
  const double effective = request.base_intensities[i] * request.contributions.intensity_multiplier()[i];
  if (!std::isfinite(effective)) {
    return Unexpected(CwContributionsError::invalid_contribution(i, kEffectiveIntensityName));
  }
  return {};
}

std::expected<std::vector<double>, CwContributionsError> zeroed(std::size_t length) {
  auto values = zeroed_f64_vec(length);
  if (!values) return profile_failure(values.error());
  return std::move(*values);
}

template <bool AxialDerivatives>
std::expected<Accumulation, CwContributionsError> accumulate_impl(
    const GridView& grid, std::span<const double> two_theta, std::span<const double> base_intensities,
    double support_fwhm, const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const std::optional<AxialGeometry>& axial_geometry, const ProfileAccuracy& accuracy,
    const execution::ExecutionContext& context) {
  if (auto valid = validate_support_fwhm(support_fwhm); !valid) return profile_failure(valid.error());
  if (auto valid = accuracy.validate(); !valid) return profile_failure(valid.error());
  if (two_theta.size() != base_intensities.size()) {
    return batch_failure(CwBatchError::reflection_length_mismatch());
  }
  const std::size_t n = two_theta.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_valid_two_theta(two_theta[i])) return reflection_failure(i, CwError::invalid_two_theta());
    if (!std::isfinite(base_intensities[i])) return batch_failure(CwBatchError::non_finite_intensity(i));
  }
  if (auto valid = instrument.validate(); !valid) return batch_failure(CwBatchError::instrument(valid.error()));
  if (contributions.reflection_count() != n) {
    return Unexpected(CwContributionsError::inconsistent_length(kContributionReflectionCountName));
  }
  const std::size_t base_rows = axial_geometry ? 7 : 5;
  std::size_t row_count = 0;
  if (__builtin_add_overflow(base_rows, contributions.parameter_count(), &row_count)) {
    return Unexpected(CwContributionsError::allocation_overflow());
  }
  auto batch = prepare_batch(grid, two_theta, support_fwhm, instrument, contributions, axial_geometry, accuracy);
  if (!batch) return Unexpected(batch.error());

  const std::size_t samples = grid.size();
  std::size_t local_count = 0;
  std::size_t global_count = 0;
  if (__builtin_mul_overflow(std::size_t{2}, batch->offsets.back(), &local_count) ||
      __builtin_mul_overflow(row_count, samples, &global_count)) {
    return Unexpected(CwContributionsError::allocation_overflow());
  }
  auto values = zeroed(samples);
  if (!values) return Unexpected(values.error());
  auto local = zeroed(local_count);
  if (!local) return Unexpected(local.error());
  auto global = zeroed(global_count);
  if (!global) return Unexpected(global.error());

  const Request request{grid, two_theta, base_intensities, contributions, *batch, base_rows,
                        axial_geometry.has_value()};
  const auto& starts = batch->starts;
  const auto& offsets = batch->offsets;
  if (n >= kMinimumParallelReflections && context.workers() > 1) {
    auto blocks = context.map_ordered(
        n, kMinimumParallelReflections, [&](std::size_t i) -> std::expected<ReflectionBlock, CwContributionsError> {
          if (auto valid = check_effective_intensity(request, i); !valid) return Unexpected(valid.error());
          const std::size_t width = offsets[i + 1] - offsets[i];
          std::size_t block_global = 0;
          if (__builtin_mul_overflow(row_count, width, &block_global)) {
            return Unexpected(CwContributionsError::allocation_overflow());
          }
          ReflectionBlock block;
          block.start = starts[i];
          auto block_values = zeroed(width);
          if (!block_values) return Unexpected(block_values.error());
          auto block_local = zeroed(2 * width);
          if (!block_local) return Unexpected(block_local.error());
          auto block_rows = zeroed(block_global);
          if (!block_rows) return Unexpected(block_rows.error());
          block.values = std::move(*block_values);
          block.local_derivatives = std::move(*block_local);
          block.global_derivatives = std::move(*block_rows);
          fill_reflection<AxialDerivatives>(request, i, block.values.data(), block.local_derivatives.data(),
                                            block.global_derivatives.data(), width);
          return block;
        });
    for (std::size_t i = 0; i < n; ++i) {
      if (!blocks[i]) return Unexpected(blocks[i].error());
    }
    for (std::size_t i = 0; i < n; ++i) {
      const ReflectionBlock& block = *blocks[i];
      const std::size_t width = block.values.size();
      std::copy(block.local_derivatives.begin(), block.local_derivatives.end(),
                local->begin() + static_cast<std::ptrdiff_t>(2 * offsets[i]));
      for (std::size_t k = 0; k < width; ++k) (*values)[block.start + k] += block.values[k];
      for (std::size_t c = 0; c < row_count; ++c) {
        double* row = global->data() + c * samples + block.start;
        const double* source = block.global_derivatives.data() + c * width;
        for (std::size_t k = 0; k < width; ++k) row[k] += source[k];
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (auto valid = check_effective_intensity(request, i); !valid) return Unexpected(valid.error());
      fill_reflection<AxialDerivatives>(request, i, values->data() + starts[i], local->data() + 2 * offsets[i],
                                        global->data() + starts[i], samples);
    }
  }

  Accumulation result;
  result.values = std::move(*values);
  result.support_starts = std::move(batch->starts);
  result.support_offsets = std::move(batch->offsets);
  result.local_jacobian = std::move(*local);
  result.local_parameter_count = kCwLocalParameterCount;
  result.global_jacobian = GlobalJacobian{std::move(*global), row_count, samples};
  result.sample_count = samples;
  return result;
}

}  // namespace

std::expected<Accumulation, CwContributionsError> accumulate_cw_contributions_with_accuracy(
    const GridView& grid, std::span<const double> two_theta, std::span<const double> base_intensities,
    double support_fwhm, const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const std::optional<AxialGeometry>& axial_geometry, const ProfileAccuracy& accuracy, bool axial_derivatives,
    const execution::ExecutionContext& context) {
  try {
    return axial_derivatives ? accumulate_impl<true>(grid, two_theta, base_intensities, support_fwhm, instrument,
                                                     contributions, axial_geometry, accuracy, context)
                             : accumulate_impl<false>(grid, two_theta, base_intensities, support_fwhm, instrument,
                                                      contributions, axial_geometry, accuracy, context);
  } catch (const std::bad_alloc&) {
    return profile_failure(ProfileError::jacobian_too_large());
  } catch (const std::length_error&) {
    return profile_failure(ProfileError::jacobian_too_large());
  }
}

std::expected<Accumulation, CwContributionsError> accumulate_cw_contributions_batch_with_context(
    const GridView& grid, std::span<const double> two_theta, std::span<const double> base_intensities,
    double support_fwhm, const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const execution::ExecutionContext& context) {
  return accumulate_cw_contributions_with_accuracy(grid, two_theta, base_intensities, support_fwhm, instrument,
                                                   contributions, std::nullopt, ProfileAccuracy{}, true, context);
}

}  // namespace velkarinth::profiles::cw_contributions
