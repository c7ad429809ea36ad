/*
 * Computes one intensity factor per reflection from q², with its slopes in q² and wavelength, for
 * whichever model the variant holds. evaluate() checks the q² values first, answers the neutral
 * and time-of-flight models directly, and reduces the remaining three to a wavelength, a
 * polarisation fraction and a scale for one shared routine. That routine finds each Bragg angle
 * and stops at the first reflection out of reach. The models do not change once built:
 * at_wavelength() returns another value, whose parameters are checked only on evaluation.
 */
#include "crystallography/intensity_correction.hpp"

#include <cmath>

#include "crystallography/cell.hpp"

namespace velkarinth::crystallography {
namespace {

using Error = IntegratedIntensityCorrectionError;
using Model = IntegratedIntensityCorrectionModel;

// (f + (1 - f)·cos² 2θ)·g/(sin² θ·cos θ) with its q² and λ derivatives; f is
// the polarisation fraction and g a scale (0.5 for the neutron Lorentz form).
std::expected<IntegratedIntensityCorrection, Error> lorentz_polarisation(std::span<const double> q_squared,
                                                                         double wavelength, double f, double g) {
  IntegratedIntensityCorrection result;
  result.correction.reserve(q_squared.size());
  result.d_correction_d_q_squared.reserve(q_squared.size());
  result.d_correction_d_wavelength.reserve(q_squared.size());
  for (const double q : q_squared) {
    const double r = std::sqrt(q);
    // Bragg's law with r = 1/d. For λ = 1 and q² = 1 this is 0.5, so θ is 30°; with f = 0.5, p is
    // 0.625 and the base about 2.887.
    const double sin_theta = (0.5 * wavelength) * r;
    // Written as a negated range so that NaN fails too. A sine of 1 is excluded because cos θ, a
    // divisor below, would vanish.
    if (!(sin_theta >= 0.0 && sin_theta < 1.0)) return std::unexpected(Error::ReflectionOutsideAngularRange);
    const double theta = std::asin(sin_theta);
    const double c = std::cos(theta);
    const double two_theta = 2.0 * theta;
    const double sin_2theta = std::sin(two_theta);
    const double cos_2theta = std::cos(two_theta);
    const double t = std::tan(theta);
    const double p = (1.0 - f) * cos_2theta * cos_2theta + f;
    const double base = p / (sin_theta * sin_theta * c);
    // Half of d(base)/dθ.
    const double w = base * (t * 0.5 + (-1.0 / t + cos_2theta * (sin_2theta * (-2.0 * (1.0 - f))) / p));
    result.correction.push_back(g * base);
    // The chain rule with dθ/dq² = λ/(4·r·cos θ); the missing factor of two is the half left out
    // of w. The wavelength line below does the same with dθ/dλ = r/(2·cos θ).
    result.d_correction_d_q_squared.push_back((wavelength / (2.0 * r * c)) * w * g);
    result.d_correction_d_wavelength.push_back((r / c) * w * g);
  }
  return result;
}

}  // namespace

std::string_view message(IntegratedIntensityCorrectionError error) {
  switch (error) {
    case Error::InvalidWavelength: return "correction wavelength must be positive and finite";
    case Error::InvalidPolarization: return "Bragg-Brentano polarization must be finite and within [0, 1]";
    case Error::InvalidTofTwoTheta: return "TOF neutron Lorentz correction requires finite 0 < 2theta < 180 degrees";
    case Error::InvalidQSquared: return "correction q_squared must be positive and finite";
    case Error::ReflectionOutsideAngularRange:
      return "Bragg-Brentano LP requires reflections strictly within 0 < 2theta < 180 degrees";
  }
  // Reached only by a value that is not one of the enumerators; the view is then empty.
  return {};
}

std::string_view Model::name() const {
  // The numbers are positions in Variant, so reordering its alternatives would change the names
  // without a compile error.
  switch (model_.index()) {
    case 0: return "neutral";
    case 1: return "bragg_brentano_unpolarized_lp";
    case 2: return "bragg_brentano_polarized_lp";
    case 3: return "constant_wavelength_neutron_lorentz";
    default: return "time_of_flight_neutron_lorentz";
  }
}

std::optional<double> Model::wavelength_angstrom() const {
  if (const auto* m = std::get_if<BraggBrentanoUnpolarizedLp>(&model_)) return m->wavelength_angstrom;
  if (const auto* m = std::get_if<BraggBrentanoPolarizedLp>(&model_)) return m->wavelength_angstrom;
  if (const auto* m = std::get_if<ConstantWavelengthNeutronLorentz>(&model_)) return m->wavelength_angstrom;
  return std::nullopt;
}

// Rebuilds the model through its factory, which accepts any number; a bad wavelength shows up as
// an error in evaluate().
Model Model::at_wavelength(double wavelength_angstrom) const {
  if (std::holds_alternative<BraggBrentanoUnpolarizedLp>(model_)) {
    return bragg_brentano_unpolarized_lp(wavelength_angstrom);
  }
  if (const auto* m = std::get_if<BraggBrentanoPolarizedLp>(&model_)) {
    return bragg_brentano_polarized_lp(wavelength_angstrom, m->polarization);
  }
  if (std::holds_alternative<ConstantWavelengthNeutronLorentz>(model_)) {
    return constant_wavelength_neutron_lorentz(wavelength_angstrom);
  }
  return *this;
}

std::expected<IntegratedIntensityCorrection, Error> Model::evaluate(
    std::span<const double> q_squared_inverse_angstrom2) const {
  // Runs ahead of the model dispatch, so even the neutral model refuses a bad q². An empty list
  // passes, but the parameters below are still checked for the other models.
  for (const double q : q_squared_inverse_angstrom2) {
    if (!(std::isfinite(q) && q > 0.0)) return std::unexpected(Error::InvalidQSquared);
  }
  const std::size_t n = q_squared_inverse_angstrom2.size();
  if (std::holds_alternative<Neutral>(model_)) {
    return IntegratedIntensityCorrection{std::vector<double>(n, 1.0), std::vector<double>(n, 0.0),
                                         std::vector<double>(n, 0.0)};
  }
  if (const auto* tof = std::get_if<TimeOfFlightNeutronLorentz>(&model_)) {
    const double two_theta = tof->two_theta_deg;
    if (!(std::isfinite(two_theta) && two_theta > 0.0 && two_theta < 180.0)) {
      return std::unexpected(Error::InvalidTofTwoTheta);
    }
    const double sin_theta = std::sin(two_theta * 0.5 * kRadiansPerDegree);
    // The wavelength slopes stay zero because this factor depends only on the bank angle and q².
    IntegratedIntensityCorrection result{std::vector<double>(n), std::vector<double>(n),
                                         std::vector<double>(n, 0.0)};
    for (std::size_t i = 0; i < n; ++i) {
      const double q = q_squared_inverse_angstrom2[i];
      // For 2θ = 90° and q² = 2 the factor is 0.7071/4, about 0.177, and its slope -1.4142/8,
      // about -0.177.
      result.correction[i] = sin_theta / (q * q);
      result.d_correction_d_q_squared[i] = (-2.0 * sin_theta) / (q * (q * q));
    }
    return result;
  }
  double wavelength = 0.0;
  // One half is the unpolarised case, giving (1 + cos² 2θ)/2 in the numerator; that model sets
  // only the wavelength.
  double fraction = 0.5;
  double scale = 1.0;
  if (const auto* unpolarized = std::get_if<BraggBrentanoUnpolarizedLp>(&model_)) {
    wavelength = unpolarized->wavelength_angstrom;
  } else if (const auto* polarized = std::get_if<BraggBrentanoPolarizedLp>(&model_)) {
    wavelength = polarized->wavelength_angstrom;
    fraction = polarized->polarization;
  } else {
    // The only alternative left at this point; std::get would throw for a newly added one that is
    // not handled above.
    wavelength = std::get<ConstantWavelengthNeutronLorentz>(model_).wavelength_angstrom;
    // A fraction of 1 cancels the cos² 2θ term and its derivative, and the scale turns the rest
    // into 1/(sin θ·sin 2θ).
    fraction = 1.0;
    scale = 0.5;
  }
  if (!(std::isfinite(wavelength) && wavelength > 0.0)) return std::unexpected(Error::InvalidWavelength);
  if (!(std::isfinite(fraction) && fraction >= 0.0 && fraction <= 1.0)) {
    return std::unexpected(Error::InvalidPolarization);
  }
  return lorentz_polarisation(q_squared_inverse_angstrom2, wavelength, fraction, scale);
}

}  // namespace velkarinth::crystallography
