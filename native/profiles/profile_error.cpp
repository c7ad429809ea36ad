/*
 * Maps error codes to English text. The TCH width reasons are fixed strings; the member function
 * adds the stored index for kinds that carry one, and for a bad TCH peak it nests the width reason
 * in its own sentence.
 */
#include "profiles/profile_error.hpp"

#include <fmt/format.h>

namespace velkarinth::profiles {

// The views point at string literals, so they stay valid for the life of the program.
std::string_view message(TchError error) {
  switch (error) {
    case TchError::NonFiniteGaussianFwhm: return "Gaussian FWHM must be finite";
    case TchError::NonFiniteLorentzianFwhm: return "Lorentzian FWHM must be finite";
    case TchError::NegativeGaussianFwhm: return "Gaussian FWHM must be non-negative";
    case TchError::NegativeLorentzianFwhm: return "Lorentzian FWHM must be non-negative";
    case TchError::ZeroComponentFwhms: return "at least one component FWHM must be positive";
    case TchError::NonFiniteTotalFwhm: return "transformed TCH width is outside finite range";
  }
  // Reached only when no case matches; running off the end here would be undefined behaviour.
  return "unknown TCH error";
}

std::string ProfileError::message() const {
  switch (kind_) {
    case Kind::NonFiniteGrid: return fmt::format("grid value at index {} is not finite", index_);
    case Kind::NonIncreasingGrid:
      return fmt::format("grid must be strictly increasing (violation at index {})", index_);
    case Kind::NonFinitePeak: return fmt::format("peak {} contains a non-finite parameter", index_);
    case Kind::NonPositiveFwhm: return fmt::format("peak {} has a non-positive FWHM", index_);
    case Kind::EtaOutOfRange: return fmt::format("peak {} has eta outside [0, 1]", index_);
    case Kind::InvalidSupport: return "support_fwhm must be positive and finite";
    case Kind::PeakLengthMismatch: return "positions, intensities, fwhms, and etas must have equal length";
    case Kind::TchPeakLengthMismatch:
      return "positions, intensities, Gaussian FWHMs, and Lorentzian FWHMs must have equal length";
    // The call is qualified because the member message() hides the free function. Peak 3 with
    // NegativeGaussianFwhm gives "TCH peak 3 has invalid widths: Gaussian FWHM must be
    // non-negative".
    case Kind::InvalidTchPeak:
      return fmt::format("TCH peak {} has invalid widths: {}", index_, profiles::message(tch_error_));
    // An out_of_memory() error has this kind too; its flag is not consulted here.
    case Kind::JacobianTooLarge: return "requested Jacobian is too large";
    case Kind::SupportOutsideGrid: return "support block lies outside the requested sample grid";
    case Kind::InvalidTailAreaTolerance: return "tail_area_tolerance must be finite and within [1e-8, 0.1]";
  }
  return "unknown profile error";
}

}  // namespace velkarinth::profiles
