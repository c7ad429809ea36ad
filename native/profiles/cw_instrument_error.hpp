// CwError: an invalid wavelength, instrument coefficient, 2θ or peak width
// of the constant-wavelength instrument.
#pragma once

#include <string>
#include <string_view>

namespace velkarinth::profiles {

class CwError {
 public:
  enum class Kind {
    InvalidWavelength,
    NonFiniteInstrumentParameter,  // coefficient name "U" … "Y"
    InvalidTwoTheta,
    InvalidGaussianVariance,
    InvalidLorentzianFwhm,
    TchTransformFailed,
  };

  static CwError invalid_wavelength() { return CwError(Kind::InvalidWavelength); }
  static CwError non_finite_instrument_parameter(std::string_view name) {
    return CwError(Kind::NonFiniteInstrumentParameter, name);
  }
  static CwError invalid_two_theta() { return CwError(Kind::InvalidTwoTheta); }
  static CwError invalid_gaussian_variance() { return CwError(Kind::InvalidGaussianVariance); }
  static CwError invalid_lorentzian_fwhm() { return CwError(Kind::InvalidLorentzianFwhm); }
  static CwError tch_transform_failed() { return CwError(Kind::TchTransformFailed); }

  Kind kind() const { return kind_; }
  // "U", "V", "W", "X" or "Y" for NonFiniteInstrumentParameter, else empty.
  std::string_view parameter_name() const { return parameter_name_; }
  std::string message() const;

  friend bool operator==(const CwError&, const CwError&) = default;

 private:
  explicit CwError(Kind kind, std::string_view name = {}) : kind_(kind), parameter_name_(name) {}
  Kind kind_;
  std::string_view parameter_name_;  // always one of the static names
};

}  // namespace velkarinth::profiles
