/*
 * Turns three isotropic broadening models into per-reflection peak widths with analytic
 * derivatives by 2θ and by the one model parameter. Each writer rejects bad model values before
 * touching its output, clears the shared slots, then walks the reflections through one helper that
 * supplies tanθ and cosθ. The one-call functions wrap a writer in evaluate_alone with a single
 * parameter name, so the formulas live in one place. A separate path packs width lists the caller
 * has already computed.
 */
#include "workflows/sample_physics/isotropic_broadening.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "profiles/cw_instrument.hpp"

namespace velkarinth::workflows::sample_physics {

namespace {

using profiles::kThetaRadiansPerTwoThetaDegree;

constexpr double kDegreesPerRadian = 57.29577951308232;
// (360/π)²: the Gaussian 2θ variance of an rms strain, in degrees², and its double.
constexpr double kStrainVariancePerSquareDegree = 13131.225400046977;
constexpr double kTwiceStrainVariancePerSquareDegree = 26262.450800093953;

// Nothing added and intensities untouched; each contribution then writes its
// own width.
void clear_widths_and_intensity(const ContributionSlots& out) {
  // Only values and position derivatives are reset here. The parameter-derivative slots are left
  // as they arrive, and a writer fills at most the block of the width it models.
  std::ranges::fill(out.gaussian_variance_deg2, 0.0);
  std::ranges::fill(out.lorentzian_fwhm_deg, 0.0);
  std::ranges::fill(out.intensity_multiplier, 1.0);
  std::ranges::fill(out.d_gaussian_variance_d_position, 0.0);
  std::ranges::fill(out.d_lorentzian_fwhm_d_position, 0.0);
  std::ranges::fill(out.d_intensity_multiplier_d_position, 0.0);
}

std::vector<std::string> one_name(std::string_view name) { return {std::string(name)}; }

// `write(i, tanθ, cosθ)` for each reflection i, θ half its 2θ.
template <class Write>
void for_each_angle(std::span<const double> two_theta_deg, Write&& write) {
  for (std::size_t i = 0; i < two_theta_deg.size(); ++i) {
    // With 2θ in [0, 180) θ stays below 90°, so tanθ is finite and cosθ positive, which the
    // writers' divisions by the cosine rely on.
    const double theta = two_theta_deg[i] * kThetaRadiansPerTwoThetaDegree;
    write(i, std::tan(theta), std::cos(theta));
  }
}

}  // namespace

std::expected<void, SamplePhysicsError> write_size(const IsotropicSize& model, std::span<const double> two_theta_deg,
                                                   double wavelength_angstrom, const ContributionSlots& out) {
  const double k = model.shape_factor;
  const double d = model.crystallite_size_nm;
  // Negated comparisons make NaN fail as well. An infinite size passes, and returns after the
  // clearing with zero widths.
  if (!(std::isfinite(k) && k > 0.0) || !(d > 0.0)) return std::unexpected(SamplePhysicsError::invalid_model());
  clear_widths_and_intensity(out);
  // An infinite crystallite does not broaden.
  if (std::isinf(d)) return {};
  // 10·D: nanometres to ångström.
  const double c = ((k * kDegreesPerRadian) * wavelength_angstrom) / (10.0 * d);
  for_each_angle(two_theta_deg, [&](std::size_t i, double t, double cos_theta) {
    // Scherrer width K·λ/(D·cosθ) in degrees. For K = 0.9, λ = 1.5 Å and D = 10 nm, c is
    // 0.9·57.2958·1.5/100 ≈ 0.7735, and at 2θ = 60° the width is 0.7735/0.8660 ≈ 0.893°.
    const double width = c / cos_theta;
    out.lorentzian_fwhm_deg[i] = width;
    // d(1/cosθ)/dθ is tanθ/cosθ, so the slope is the width times tanθ; the constant converts from
    // per radian of θ to per degree of 2θ.
    out.d_lorentzian_fwhm_d_position[i] = width * kThetaRadiansPerTwoThetaDegree * t;
    // The width goes as 1/D, hence −width/D, about −0.0893° per nm in the same example.
    out.d_lorentzian_fwhm_d_parameters[i] = -width / d;
  });
  return {};
}

std::expected<void, SamplePhysicsError> write_microstrain(const IsotropicMicrostrain& model,
                                                          std::span<const double> two_theta_deg,
                                                          const ContributionSlots& out) {
  const double strain = model.rms_microstrain;
  if (!is_valid_strain(strain)) return std::unexpected(SamplePhysicsError::invalid_model());
  clear_widths_and_intensity(out);
  for_each_angle(two_theta_deg, [&](std::size_t i, double t, double cos_theta) {
    // For ε = 0.001 at 2θ = 90°, tanθ is 1 and the variance is 13131.2·10⁻⁶ ≈ 0.01313 deg², a
    // standard deviation near 0.1146°.
    out.gaussian_variance_deg2[i] = kStrainVariancePerSquareDegree * (strain * strain) * (t * t);
    out.d_gaussian_variance_d_parameters[i] = kTwiceStrainVariancePerSquareDegree * strain * (t * t);
    // Chain rule on tan²θ: 2·tanθ/cos²θ per radian of θ, rescaled to degrees of 2θ.
    out.d_gaussian_variance_d_position[i] = t * (kTwiceStrainVariancePerSquareDegree * (strain * strain)) /
                                            (cos_theta * cos_theta) * kThetaRadiansPerTwoThetaDegree;
  });
  return {};
}

std::expected<void, SamplePhysicsError> write_lorentzian_microstrain(const IsotropicLorentzianMicrostrain& model,
                                                                     std::span<const double> two_theta_deg,
                                                                     const ContributionSlots& out) {
  const double strain = model.microstrain;
  if (!is_valid_strain(strain)) return std::unexpected(SamplePhysicsError::invalid_model());
  clear_widths_and_intensity(out);
  for_each_angle(two_theta_deg, [&](std::size_t i, double t, double cos_theta) {
    out.lorentzian_fwhm_deg[i] = kDegreesPerRadian * strain * t;
    // The width is linear in the strain, so this slope does not contain it, whereas the Gaussian
    // variance slope is proportional to the strain.
    out.d_lorentzian_fwhm_d_parameters[i] = t * kDegreesPerRadian;
    // The 0.5 is (180/π)·(π/360), two unit conversions folded together. For ε = 0.002 at 2θ = 90°
    // the slope is 0.5·0.002/0.5 = 0.002.
    out.d_lorentzian_fwhm_d_position[i] = (0.5 * strain) / (cos_theta * cos_theta);
  });
  return {};
}

std::expected<EvaluatedSamplePhysics, SamplePhysicsError> size(std::span<const double> two_theta_deg,
                                                               double crystallite_size_nm, double shape_factor,
                                                               double wavelength_angstrom) {
  return evaluate_alone(two_theta_deg.size(), one_name(kSizeParameterName), [&](const ContributionSlots& out) {
    // The braces fill the model by position, size first and shape factor second. Both are doubles,
    // so exchanging them would still compile.
    return write_size({crystallite_size_nm, shape_factor}, two_theta_deg, wavelength_angstrom, out);
  });
}

std::expected<EvaluatedSamplePhysics, SamplePhysicsError> microstrain(std::span<const double> two_theta_deg,
                                                                      double rms_microstrain) {
  return evaluate_alone(two_theta_deg.size(), one_name(kMicrostrainParameterName), [&](const ContributionSlots& out) {
    return write_microstrain({rms_microstrain}, two_theta_deg, out);
  });
}

std::expected<EvaluatedSamplePhysics, SamplePhysicsError> lorentzian_microstrain(
    std::span<const double> two_theta_deg, double microstrain) {
  return evaluate_alone(two_theta_deg.size(), one_name(kLorentzianMicrostrainParameterName),
                        [&](const ContributionSlots& out) {
                          return write_lorentzian_microstrain({microstrain}, two_theta_deg, out);
                        });
}

// The lists come by value and are moved on without copying. The try covers the body only; an
// allocation made while passing the arguments fails in the caller.
std::expected<EvaluatedSamplePhysics, SamplePhysicsError> width_result(
    std::vector<double> gaussian_variance, std::vector<double> lorentzian_fwhm,
    std::vector<double> d_gaussian_variance_d_position, std::vector<double> d_lorentzian_fwhm_d_position,
    std::string name, std::vector<double> d_gaussian_variance_d_parameter,
    std::vector<double> d_lorentzian_fwhm_d_parameter) try {
  // Read before the list is moved away, because the three constant blocks below need the length.
  const std::size_t n = gaussian_variance.size();
  profiles::OwnedCwContributionArrays arrays;
  arrays.gaussian_variance_deg2 = std::move(gaussian_variance);
  arrays.lorentzian_fwhm_deg = std::move(lorentzian_fwhm);
  arrays.intensity_multiplier.assign(n, 1.0);
  arrays.d_gaussian_variance_d_position = std::move(d_gaussian_variance_d_position);
  arrays.d_lorentzian_fwhm_d_position = std::move(d_lorentzian_fwhm_d_position);
  arrays.d_intensity_multiplier_d_position.assign(n, 0.0);
  arrays.d_gaussian_variance_d_parameters = std::move(d_gaussian_variance_d_parameter);
  arrays.d_lorentzian_fwhm_d_parameters = std::move(d_lorentzian_fwhm_d_parameter);
  arrays.d_intensity_multiplier_d_parameters.assign(n, 0.0);
  std::vector<std::string> names;
  names.push_back(std::move(name));
  return make_evaluation(n, std::move(names), std::move(arrays));
} catch (const std::bad_alloc&) {
  return std::unexpected(SamplePhysicsError::allocation_failure());
}

}  // namespace velkarinth::workflows::sample_physics
