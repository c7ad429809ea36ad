/*
 * Builds the wrapping variants of the error and turns an error of either sort into text. A factory
 * first fixes the kind through the private constructor, then fills the one optional that belongs
 * to that kind, leaving the other payloads empty. message() relies on this pairing: it picks the
 * payload by kind and dereferences it without testing it. A new wrapped error therefore needs its
 * kind, its optional, its factory and its case here changed together.
 */
#include "engine/structural_pattern_error.hpp"

namespace velkarinth::engine {

StructuralPatternError StructuralPatternError::cell(crystallography::CellError error) {
  StructuralPatternError result(Kind::Cell);
  result.cell_ = error;
  return result;
}

StructuralPatternError StructuralPatternError::scattering(crystallography::ScatteringError error) {
  StructuralPatternError result(Kind::Scattering);
  // Moved rather than copied: the parameter is taken by value and not used again after this line.
  result.scattering_ = std::move(error);
  return result;
}

StructuralPatternError StructuralPatternError::intensity_correction(
    crystallography::IntegratedIntensityCorrectionError error) {
  StructuralPatternError result(Kind::IntensityCorrection);
  result.correction_ = error;
  return result;
}

StructuralPatternError StructuralPatternError::structure_factor(crystallography::StructureFactorBatchError error) {
  StructuralPatternError result(Kind::StructureFactor);
  result.structure_factor_ = error;
  return result;
}

StructuralPatternError StructuralPatternError::profile(profiles::ProfileError error) {
  StructuralPatternError result(Kind::Profile);
  result.profile_ = error;
  return result;
}

StructuralPatternError StructuralPatternError::cw_contributions(profiles::CwContributionsError error) {
  StructuralPatternError result(Kind::CwContributions);
  result.contributions_ = error;
  return result;
}

StructuralPatternError StructuralPatternError::cw(profiles::CwError error) {
  StructuralPatternError result(Kind::Cw);
  result.cw_ = error;
  return result;
}

std::string StructuralPatternError::message() const {
  // Has no default label, so a compiler that warns about unhandled enumerators can point out a
  // kind added without its text. Kinds without a payload return a fixed sentence; the others
  // delegate to the error they wrap.
  switch (kind_) {
    // The explicit std::string gives the caller an owned text whatever string form the free
    // message function returns; the same holds for IntensityCorrection below.
    case Kind::Cell: return std::string(crystallography::message(*cell_));
    case Kind::ReflectionCountMismatch: return "hkl and multiplicity must have the same reflection count";
    case Kind::SiteCountMismatch: return "all structural site arrays must have the same site count";
    case Kind::SpeciesCountMismatch: return "scattering species must contain one key per asymmetric site";
    case Kind::OffsetCountMismatch: return "scattering offset vectors must both be empty or match the site count";
    case Kind::NonFiniteOffset: return "scattering offsets must be finite";
    case Kind::NeutronOffset: return "fixed scattering offsets are supported only for X-ray scattering";
    case Kind::Scattering: return scattering_->message();
    case Kind::IntensityCorrection: return std::string(crystallography::message(*correction_));
    case Kind::TofCorrection: return "TOF neutron Lorentz correction is not valid for a constant-wavelength pattern";
    case Kind::StructureFactor: return structure_factor_->message();
    case Kind::Profile: return profile_->message();
    case Kind::CwContributions: return contributions_->message();
    case Kind::ReflectionOutOfRange:
      return "structural CW reflections must lie strictly within 0 < 2theta < 180 degrees";
    case Kind::Cw: return cw_->message();
    case Kind::InvalidPositionCorrections:
      return "position corrections must be finite and goniometer radius must be positive";
    case Kind::ReverseWeightsLength: return "pattern reverse weights must match the sample count";
    case Kind::NonFiniteReverseWeights: return "pattern reverse weights must be finite";
    case Kind::Stopped: return "structural pattern calculation stopped";
  }
  // Reached when kind_ holds a value outside the listed enumerators, since every case above
  // returns; it also keeps control from running off the end of a function that returns a value.
  return "unknown structural pattern error";
}

}  // namespace velkarinth::engine
