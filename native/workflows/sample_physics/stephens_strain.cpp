/*
 * Computes strain broadening per reflection from a quartic form in h, k and l, together with its
 * analytic derivatives. check_stephens holds the rules that depend on the model and cell alone,
 * and write_stephens relies on it having run, adding the checks that need a reflection. The
 * standalone entry point checks the model, obtains the cell geometry and passes the writer as a
 * callback to evaluate_alone, which receives the column names in the order the writer fills them.
 */
#include "workflows/sample_physics/stephens_strain.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "profiles/cw_instrument.hpp"

namespace velkarinth::workflows::sample_physics {

namespace {

using crystallography::kRadiansPerDegree;
using profiles::kThetaRadiansPerTwoThetaDegree;

// (180/π)²: d⁴·tan²θ in radians² to degrees².
constexpr double kSquareDegreesPerSquareRadian = 3282.806350011744;
// 8 ln 2: the squared FWHM of a Gaussian over its variance.
constexpr double kFwhmSquaredPerVariance = 5.545177444479562;
// 2⁻⁴⁶: a variance this far below zero, relative to the sum of the absolute
// terms, is rounding and counts as zero.
constexpr double kNegativeVarianceAllowance = 1.4210854715202004e-14;
constexpr double kRightAngleTolerance = 1e-10;

}  // namespace

std::expected<void, SamplePhysicsError> check_stephens(const StephensOrthorhombic& model,
                                                       const crystallography::UnitCell& cell) {
  if (!has_valid_values(model)) return std::unexpected(SamplePhysicsError::invalid_model());
  for (double angle : {cell.alpha_deg, cell.beta_deg, cell.gamma_deg}) {
    // Written as a negated comparison so that a NaN angle is rejected too.
    if (!(std::abs(angle - 90.0) <= kRightAngleTolerance)) return std::unexpected(SamplePhysicsError::invalid_model());
  }
  return {};
}

std::expected<void, SamplePhysicsError> write_stephens(const StephensOrthorhombic& model,
                                                       const crystallography::CellGeometry& geometry,
                                                       std::span<const crystallography::Hkl> hkl,
                                                       std::span<const double> two_theta_deg,
                                                       const ContributionSlots& out) {
  const std::size_t n = hkl.size();
  const auto& s = model.coefficients_angstrom_minus4;
  const double zeta = model.lorentzian_fraction;
  // The Gaussian part takes the share 1 - ζ of the width, and a variance goes with the square of a
  // width: ζ = 0.5 leaves a quarter of the variance.
  const double gaussian_share = (1.0 - zeta) * (1.0 - zeta);
  // Strain changes widths and not intensities, so the multiplier is neutral and its position
  // derivative zero.
  std::ranges::fill(out.intensity_multiplier, 1.0);
  std::ranges::fill(out.d_intensity_multiplier_d_position, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double h = hkl[i][0], k = hkl[i][1], l = hkl[i][2];
    const double h2 = h * h, k2 = k * k, l2 = l * l;
    const std::array<double, 6> terms = {h2 * h2, k2 * k2, l2 * l2, h2 * k2, h2 * l2, k2 * l2};
    double gamma = 0.0;
    double absolute = 0.0;
    for (std::size_t j = 0; j < 6; ++j) {
      gamma += s[j] * terms[j];
      // The sum of magnitudes sets the rounding scale for the sign test below: terms adding up to
      // 2 in magnitude tolerate a sum down to about -2.8e-14.
      absolute += std::abs(s[j] * terms[j]);
    }
    if (gamma < -kNegativeVarianceAllowance * absolute) return std::unexpected(SamplePhysicsError::invalid_model());
    const double g = std::max(gamma, 0.0);
    // The coefficient derivative of the Lorentzian width divides by g, so a zero g is refused once
    // ζ is positive. With ζ = 0 it is accepted and gives zero widths.
    if (zeta > 0.0 && g == 0.0) return std::unexpected(SamplePhysicsError::invalid_model());
    const auto d = geometry.d_spacing_and_derivatives(hkl[i]);
    if (!d) return std::unexpected(SamplePhysicsError::invalid_input());

    const double theta = two_theta_deg[i] * kThetaRadiansPerTwoThetaDegree;
    const double t = std::tan(theta);
    const double d2 = d->value * d->value;
    // The variance is (1 - ζ)²·g·b and the squared full width 8 ln 2·g·b, so the derivatives below
    // can all be built from b, g and ζ.
    const double b = (t * t) * ((d2 * d2) * kSquareDegreesPerSquareRadian);
    const double variance_per_gamma = gaussian_share * b;
    const double variance = g * variance_per_gamma;
    const double full_width = std::sqrt(kFwhmSquaredPerVariance * b * g);
    const double lorentzian = zeta * full_width;
    // d ln tan²θ / d(2θ in degrees)
    const double position_factor = kRadiansPerDegree / (std::sin(theta) * std::cos(theta));

    out.gaussian_variance_deg2[i] = variance;
    out.lorentzian_fwhm_deg[i] = lorentzian;
    out.d_gaussian_variance_d_position[i] = position_factor * variance;
    // The width goes as the square root of tan²θ, so its logarithmic derivative is half that of
    // the variance.
    out.d_lorentzian_fwhm_d_position[i] = position_factor * (0.5 * lorentzian);
    for (std::size_t j = 0; j < 6; ++j) {
      // Columns are contiguous blocks of n values: with n = 100, reflection 5 of column 2 sits at
      // index 205.
      out.d_gaussian_variance_d_parameters[j * n + i] = variance_per_gamma * terms[j];
      // The width goes as √g, whose derivative is √g / (2g). The test on ζ also avoids 0/0 when g
      // is zero.
      out.d_lorentzian_fwhm_d_parameters[j * n + i] = zeta > 0.0 ? terms[j] * lorentzian / (2.0 * g) : 0.0;
    }
    out.d_gaussian_variance_d_parameters[6 * n + i] = g * b * (-2.0 * (1.0 - zeta));
    // The width is linear in ζ, so this derivative is the full width even where ζ, and with it the
    // width itself, is zero.
    out.d_lorentzian_fwhm_d_parameters[6 * n + i] = full_width;
    for (std::size_t p = 0; p < 6; ++p) {
      const double dd = d->derivatives[p];
      // With θ held fixed, the cell acts through d alone: the variance goes as d⁴ and the width as
      // d², hence the factors 4 and 2 over d.
      out.d_gaussian_variance_d_parameters[(7 + p) * n + i] = (dd * (4.0 * variance)) / d->value;
      out.d_lorentzian_fwhm_d_parameters[(7 + p) * n + i] = (dd * (2.0 * lorentzian)) / d->value;
    }
  }
  return {};
}

std::expected<EvaluatedSamplePhysics, SamplePhysicsError> stephens_orthorhombic(
    const std::array<double, 6>& coefficients_angstrom_minus4, double lorentzian_fraction,
    std::span<const crystallography::Hkl> hkl, std::span<const double> two_theta_deg,
    const crystallography::UnitCell& cell) {
  // The writer runs over hkl.size() and indexes the positions with the same i, so the lengths must
  // agree first.
  if (hkl.size() != two_theta_deg.size()) return std::unexpected(SamplePhysicsError::invalid_input());
  const StephensOrthorhombic model{coefficients_angstrom_minus4, lorentzian_fraction};
  if (auto checked = check_stephens(model, cell); !checked) return std::unexpected(checked.error());
  const auto geometry = cell.geometry();
  if (!geometry) return std::unexpected(SamplePhysicsError::invalid_input());
  std::vector<std::string> names(kStephensColumnNames.begin(), kStephensColumnNames.end());
  return evaluate_alone(hkl.size(), std::move(names), [&](const ContributionSlots& out) {
    return write_stephens(model, *geometry, hkl, two_theta_deg, out);
  });
}

}  // namespace velkarinth::workflows::sample_physics
