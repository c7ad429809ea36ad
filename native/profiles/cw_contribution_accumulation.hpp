// Constant-wavelength accumulation with sample-physics contributions: each
// reflection (final position 2θ, base integrated intensity) becomes a TCH
// peak whose widths are the instrument's plus the contributions', optionally
// convolved with the FCJ axial asymmetry, and whose intensity is scaled by
// the contribution multiplier. Local columns "intensity" (the base intensity)
// and "position"; global rows "u", "v", "w", "x", "y", with an axial geometry
// "sample_over_radius" and "detector_over_radius", then the provider
// parameters of the contributions.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "execution/execution_policy.hpp"
#include "profiles/accumulation.hpp"
#include "profiles/accuracy.hpp"
#include "profiles/cw_contributions.hpp"
#include "profiles/cw_instrument.hpp"
#include "profiles/fcj.hpp"
#include "profiles/grid.hpp"
#include "profiles/tch_shape.hpp"

namespace velkarinth::profiles {

inline constexpr std::array<std::string_view, 2> kCwLocalParameterOrder = {"intensity", "position"};
inline constexpr std::array<std::string_view, 5> kCwGlobalParameterOrder = {"u", "v", "w", "x", "y"};
inline constexpr std::array<std::string_view, 7> kCwFcjGlobalParameterOrder = {
    "u", "v", "w", "x", "y", "sample_over_radius", "detector_over_radius"};

// The two FCJ axial-divergence ratios S/L and H/L.
struct AxialGeometry {
  double sample_over_radius = 0.0;
  double detector_over_radius = 0.0;
  friend bool operator==(const AxialGeometry&, const AxialGeometry&) = default;
};

namespace cw_contributions {

// Reflections from this count on go through the context's ordered map.
inline constexpr std::size_t kMinimumParallelReflections = 16;

struct PreparedProfile {
  std::optional<FcjProfile> fcj;  // present exactly with an axial geometry
  TchShape tch;                   // of the total widths
  double half_width = 0.0;        // support multiple × Γ, degrees
  std::array<double, kCwProfileCoefficientCount> d_gaussian_fwhm_d_instrument{};
  std::array<double, kCwProfileCoefficientCount> d_lorentzian_fwhm_d_instrument{};
  double d_gaussian_fwhm_d_position = 0.0;
  double d_lorentzian_fwhm_d_position = 0.0;
  double d_gaussian_fwhm_d_variance = 0.0;  // K = ∂H_G/∂σ²
  double position_deg = 0.0;

  // The six numbers of an FcjProfilePoint at x: value, ∂/∂position, ∂/∂H_G,
  // ∂/∂H_L and the two axial-ratio derivatives (0 without FCJ, or when
  // `axial_derivatives` is off).
  FcjProfilePoint evaluate(double x, bool axial_derivatives) const;
};

struct PreparedBatch {
  std::vector<PreparedProfile> profiles;
  std::vector<std::size_t> starts;
  std::vector<std::size_t> offsets;  // n + 1 entries, offsets[0] = 0
};

// The result of one reflection on a worker of the parallel path.
struct ReflectionBlock {
  std::vector<double> values;              // window length
  std::vector<double> local_derivatives;   // 2 per window point, point-major
  std::vector<double> global_derivatives;  // C × window length, parameter-major
  std::size_t start = 0;
};

// Support multiple m for a unit-area pseudo-Voigt of mixing η so that at most
// `tolerance` of its area lies beyond ±m·Γ (48 bisection steps).
double tail_area_support_multiple(double eta, double tolerance);

// Windows and peak records of every reflection; validation of the request
// (support, accuracy, lengths, positions, instrument, counts) is the caller's.
std::expected<PreparedBatch, CwContributionsError> prepare_batch(
    const GridView& grid, std::span<const double> two_theta, double support_fwhm,
    const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const std::optional<AxialGeometry>& axial_geometry, const ProfileAccuracy& accuracy);

std::expected<Accumulation, CwContributionsError> accumulate_cw_contributions_with_accuracy(
    const GridView& grid, std::span<const double> two_theta, std::span<const double> base_intensities,
    double support_fwhm, const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const std::optional<AxialGeometry>& axial_geometry, const ProfileAccuracy& accuracy, bool axial_derivatives,
    const execution::ExecutionContext& context);

// No axial geometry, the default accuracy, axial derivatives on.
std::expected<Accumulation, CwContributionsError> accumulate_cw_contributions_batch_with_context(
    const GridView& grid, std::span<const double> two_theta, std::span<const double> base_intensities,
    double support_fwhm, const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const execution::ExecutionContext& context);

}  // namespace cw_contributions
}  // namespace velkarinth::profiles
