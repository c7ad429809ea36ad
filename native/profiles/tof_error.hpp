// TofError: the one error of the TOF instrument, profile and accumulation.
// It wraps a TCH width error behind its own prefix and a profile error
// (grid, support, allocation) unchanged.
#pragma once

#include <cstddef>
#include <string>

#include "profiles/profile_error.hpp"
#include "profiles/tch_error.hpp"

namespace velkarinth::profiles {

class TofError {
 public:
  enum class Kind {
    InvalidBankAngle,
    NonFiniteCoefficients,
    NonPositiveDifc,
    InvalidDSpacing,
    NonFinitePosition,
    InvalidAlpha,
    InvalidBeta,
    InvalidGaussianVariance,
    InvalidLorentzianFwhm,
    InvalidTailLog,
    InvalidQuadratureNormalization,
    InvalidTchWidths,    // TchError
    LengthMismatch,
    NonFiniteIntensity,  // reflection index
    AllocationOverflow,
    Interrupted,         // the context's stop flag was set (ExecutionContext::with_stop_flag)
    Profile,             // ProfileError
  };

  static TofError invalid_bank_angle() { return TofError(Kind::InvalidBankAngle); }
  static TofError non_finite_coefficients() { return TofError(Kind::NonFiniteCoefficients); }
  static TofError non_positive_difc() { return TofError(Kind::NonPositiveDifc); }
  static TofError invalid_d_spacing() { return TofError(Kind::InvalidDSpacing); }
  static TofError non_finite_position() { return TofError(Kind::NonFinitePosition); }
  static TofError invalid_alpha() { return TofError(Kind::InvalidAlpha); }
  static TofError invalid_beta() { return TofError(Kind::InvalidBeta); }
  static TofError invalid_gaussian_variance() { return TofError(Kind::InvalidGaussianVariance); }
  static TofError invalid_lorentzian_fwhm() { return TofError(Kind::InvalidLorentzianFwhm); }
  static TofError invalid_tail_log() { return TofError(Kind::InvalidTailLog); }
  static TofError invalid_quadrature_normalization() { return TofError(Kind::InvalidQuadratureNormalization); }
  static TofError invalid_tch_widths(TchError error) {
    TofError out(Kind::InvalidTchWidths);
    out.tch_error_ = error;
    return out;
  }
  static TofError length_mismatch() { return TofError(Kind::LengthMismatch); }
  static TofError non_finite_intensity(std::size_t reflection) {
    TofError out(Kind::NonFiniteIntensity);
    out.reflection_ = reflection;
    return out;
  }
  static TofError allocation_overflow() { return TofError(Kind::AllocationOverflow); }
  // AllocationOverflow, its message too, when the allocation itself failed.
  static TofError out_of_memory() {
    TofError out(Kind::AllocationOverflow);
    out.out_of_memory_ = true;
    return out;
  }
  static TofError interrupted() { return TofError(Kind::Interrupted); }
  static TofError profile(ProfileError error) {
    TofError out(Kind::Profile);
    out.profile_error_ = error;
    return out;
  }

  Kind kind() const { return kind_; }
  // The reflection index of NonFiniteIntensity, else 0.
  std::size_t reflection() const { return reflection_; }
  // The wrapped errors of InvalidTchWidths and Profile.
  TchError tch_error() const { return tch_error_; }
  const ProfileError& profile_error() const { return profile_error_; }
  std::string message() const;
  bool is_resource_failure() const {
    return out_of_memory_ || (kind_ == Kind::Profile && profile_error_.is_resource_failure());
  }

  friend bool operator==(const TofError&, const TofError&) = default;

 private:
  explicit TofError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::size_t reflection_ = 0;
  TchError tch_error_ = TchError::NonFiniteGaussianFwhm;
  ProfileError profile_error_ = ProfileError::invalid_support();
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::profiles
