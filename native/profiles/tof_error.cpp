/*
 * Turns a stored error into the text shown to a caller. A single switch on the kind picks a fixed
 * sentence, and three kinds add to it or replace it from the data stored beside the kind: the
 * reflection index, the wrapped width error or the wrapped profile error.
 */
#include "profiles/tof_error.hpp"

#include <fmt/format.h>

namespace velkarinth::profiles {

std::string TofError::message() const {
  switch (kind_) {
    case Kind::InvalidBankAngle:
      return "TOF bank two_theta_deg must be finite and strictly within (0, 180)";
    case Kind::NonFiniteCoefficients:
      return "TOF coefficients must be finite";
    case Kind::NonPositiveDifc:
      return "difC must be positive";
    case Kind::InvalidDSpacing:
      return "d-spacing must be positive and finite";
    case Kind::NonFinitePosition:
      return "derived TOF position must be finite";
    case Kind::InvalidAlpha:
      return "TOF alpha must be positive and finite";
    case Kind::InvalidBeta:
      return "TOF beta must be positive and finite";
    case Kind::InvalidGaussianVariance:
      return "derived TOF Gaussian variance must be positive and finite";
    case Kind::InvalidLorentzianFwhm:
      return "derived TOF Lorentzian FWHM must be non-negative and finite";
    case Kind::InvalidTailLog:
      return "tail_log must be positive and finite";
    case Kind::InvalidQuadratureNormalization:
      return "TOF quadrature normalization is invalid";
    case Kind::InvalidTchWidths:
      // The nested text comes from the free function for width errors; the qualified name is
      // needed because the member message() hides it here.
      return fmt::format("invalid TOF TCH widths: {}", velkarinth::profiles::message(tch_error_));
    case Kind::LengthMismatch:
      return "TOF reflection arrays must have equal length";
    case Kind::NonFiniteIntensity:
      // The index is printed as stored, with no offset added.
      return fmt::format("reflection {} intensity must be finite", reflection_);
    case Kind::AllocationOverflow:
      return "TOF allocation size overflow";
    case Kind::Interrupted:
      return "TOF accumulation interrupted";
    case Kind::Profile:
      return profile_error_.message();
  }
  // Reached only when kind_ holds none of the enumerators, since each case above returns.
  return {};
}

}  // namespace velkarinth::profiles
