// FcjError: an invalid position, axial geometry, TCH widths or
// normalization of the Finger-Cox-Jephcoat asymmetric profile.
#pragma once

#include <string>

#include "profiles/tch_error.hpp"

namespace velkarinth::profiles {

// Pairs a kind with a TCH error. The constructor is private, so the factories decide that only
// InvalidTchWidths carries a caller's TCH error.
class FcjError {
 public:
  enum class Kind {
    InvalidPosition,
    InvalidAxialRatios,
    AxialGeometryOutsideDomain,
    InvalidTchWidths,  // TchError
    InvalidNormalization,
  };

  static FcjError invalid_position() { return FcjError(Kind::InvalidPosition); }
  static FcjError invalid_axial_ratios() { return FcjError(Kind::InvalidAxialRatios); }
  static FcjError axial_geometry_outside_domain() { return FcjError(Kind::AxialGeometryOutsideDomain); }
  static FcjError invalid_tch_widths(TchError tch) { return FcjError(Kind::InvalidTchWidths, tch); }
  static FcjError invalid_normalization() { return FcjError(Kind::InvalidNormalization); }

  Kind kind() const { return kind_; }
  // Meaningful only for InvalidTchWidths; other kinds return the constructor's default.
  TchError tch_error() const { return tch_; }
  std::string message() const;

  friend bool operator==(const FcjError&, const FcjError&) = default;

 private:
  // The fixed default gives errors of the same kind equal tch_ values, so the memberwise
  // operator== does not tell them apart.
  explicit FcjError(Kind kind, TchError tch = TchError::NonFiniteGaussianFwhm) : kind_(kind), tch_(tch) {}
  Kind kind_;
  TchError tch_;
};

}  // namespace velkarinth::profiles
