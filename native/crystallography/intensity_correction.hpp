// Integrated-intensity corrections: the per-reflection Lorentz or
// Lorentz-polarisation factor of a phase or bank, evaluated from q² = 1/d²
// with its derivatives with respect to q² and to the wavelength.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace velkarinth::crystallography {

enum class IntegratedIntensityCorrectionError {
  InvalidWavelength,
  InvalidPolarization,
  InvalidTofTwoTheta,
  InvalidQSquared,
  ReflectionOutsideAngularRange,
};
std::string_view message(IntegratedIntensityCorrectionError error);

// Three lists of one entry per reflection, in input order.
struct IntegratedIntensityCorrection {
  std::vector<double> correction;
  std::vector<double> d_correction_d_q_squared;   // Å²
  std::vector<double> d_correction_d_wavelength;  // per Å
};

// A plain value; its parameters are checked when it is evaluated.
class IntegratedIntensityCorrectionModel {
 public:
  struct Neutral {
    friend bool operator==(const Neutral&, const Neutral&) = default;
  };
  struct BraggBrentanoUnpolarizedLp {
    double wavelength_angstrom;
    friend bool operator==(const BraggBrentanoUnpolarizedLp&, const BraggBrentanoUnpolarizedLp&) = default;
  };
  struct BraggBrentanoPolarizedLp {
    double wavelength_angstrom;
    double polarization;
    friend bool operator==(const BraggBrentanoPolarizedLp&, const BraggBrentanoPolarizedLp&) = default;
  };
  struct ConstantWavelengthNeutronLorentz {
    double wavelength_angstrom;
    friend bool operator==(const ConstantWavelengthNeutronLorentz&,
                           const ConstantWavelengthNeutronLorentz&) = default;
  };
  struct TimeOfFlightNeutronLorentz {
    double two_theta_deg;  // the bank's scattering angle
    friend bool operator==(const TimeOfFlightNeutronLorentz&, const TimeOfFlightNeutronLorentz&) = default;
  };
  using Variant = std::variant<Neutral, BraggBrentanoUnpolarizedLp, BraggBrentanoPolarizedLp,
                               ConstantWavelengthNeutronLorentz, TimeOfFlightNeutronLorentz>;

  IntegratedIntensityCorrectionModel() = default;  // neutral
  IntegratedIntensityCorrectionModel(Variant model) : model_(model) {}

  static IntegratedIntensityCorrectionModel neutral() { return {Neutral{}}; }
  static IntegratedIntensityCorrectionModel bragg_brentano_unpolarized_lp(double wavelength_angstrom) {
    return {BraggBrentanoUnpolarizedLp{wavelength_angstrom}};
  }
  static IntegratedIntensityCorrectionModel bragg_brentano_polarized_lp(double wavelength_angstrom,
                                                                        double polarization) {
    return {BraggBrentanoPolarizedLp{wavelength_angstrom, polarization}};
  }
  static IntegratedIntensityCorrectionModel constant_wavelength_neutron_lorentz(double wavelength_angstrom) {
    return {ConstantWavelengthNeutronLorentz{wavelength_angstrom}};
  }
  static IntegratedIntensityCorrectionModel time_of_flight_neutron_lorentz(double two_theta_deg) {
    return {TimeOfFlightNeutronLorentz{two_theta_deg}};
  }

  const Variant& model() const { return model_; }
  // "neutral", "bragg_brentano_unpolarized_lp", "bragg_brentano_polarized_lp",
  // "constant_wavelength_neutron_lorentz", "time_of_flight_neutron_lorentz".
  std::string_view name() const;

  // The wavelength of the Bragg-Brentano and CW neutron models; none for the
  // neutral and TOF models.
  std::optional<double> wavelength_angstrom() const;
  // The same model at another wavelength: those that carry one take it (the
  // polarized one keeps its polarisation), the others are unchanged.
  IntegratedIntensityCorrectionModel at_wavelength(double wavelength_angstrom) const;

  // Checks every q² (positive, finite), then the parameters, then each
  // reflection's angle; the first failure ends the call with nothing else.
  std::expected<IntegratedIntensityCorrection, IntegratedIntensityCorrectionError> evaluate(
      std::span<const double> q_squared_inverse_angstrom2) const;

  // Same variant and IEEE-equal parameters (NaN never equal, -0 == 0).
  friend bool operator==(const IntegratedIntensityCorrectionModel&,
                         const IntegratedIntensityCorrectionModel&) = default;

 private:
  Variant model_;
};

}  // namespace velkarinth::crystallography
