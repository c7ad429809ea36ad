/*
 * Renders a Rietveld error as text by switching on its kind, not on what the variant holds. Kinds
 * without a payload end in a literal, while the wrapping kinds share one exit that visits the
 * stored error.
 */
#include "workflows/rietveld/rietveld_error.hpp"

namespace velkarinth::workflows {

std::string RietveldError::message() const {
  // There is no default case, so a compiler that warns about unhandled enumerators can point at a
  // Kind added to the header without a text here.
  switch (kind_) {
    case Kind::ObservationsRequired: return "observed_y is required for Rietveld";
    case Kind::InvalidInstrument: return "Rietveld instrument is invalid";
    case Kind::InvalidAxialGeometry: return "Rietveld axial geometry is invalid";
    case Kind::InvalidPositionCorrection: return "Rietveld position correction is invalid";
    case Kind::NoPhases: return "at least one Rietveld phase is required";
    case Kind::EmptyPhaseName: return "Rietveld phase names must be non-empty";
    case Kind::DuplicatePhaseId: return "Rietveld phase IDs must be unique";
    case Kind::ContributionCountMismatch: return "sample-physics contributions must match the phase reflection count";
    case Kind::InvalidReflectionIdentities: return "Rietveld reflection identities are invalid";
    case Kind::TopologyMismatch: return "Rietveld reflection topology does not match the current cell/domain";
    case Kind::DomainWavelengthMismatch: return "Rietveld reflection domain wavelength differs from the instrument";
    case Kind::CorrectionWavelengthMismatch:
      return "Rietveld intensity-correction wavelength differs from the instrument";
    case Kind::SpectrumReferenceMismatch:
      return "fixed spectrum reference wavelength differs from the Rietveld instrument";
    case Kind::DynamicDomainWithFixedSpectrum:
      return "fixed-spectrum Rietveld inputs cannot use dynamic reflection domains";
    case Kind::FixedPhaseRegeneration: return "fixed Rietveld phases cannot regenerate topology";
    case Kind::SiteCountMismatch: return "Rietveld site IDs must match the asymmetric-site count";
    case Kind::DuplicateSiteId: return "Rietveld site IDs must be unique within a phase";
    case Kind::InvalidOptions: return "Rietveld calculation options are invalid";
    case Kind::NonFinitePattern: return "Rietveld calculated pattern is non-finite";
    case Kind::PhaseShapeMismatch: return "Rietveld phase calculation shape mismatch";
    // The named factories set these kinds together with their payload, so the visitor finds a
    // module error to ask. of() stores std::monostate whatever kind it is given, and one of these
    // kinds built that way would render as an empty string.
    case Kind::Domain:
    case Kind::StructuralPattern:
    case Kind::StructuralSpectrum:
    case Kind::StructuralMultiphase:
    case Kind::Lattice:
    case Kind::CwContributions:
    case Kind::SamplePhysics:
    case Kind::Residual:
    case Kind::Background:
      return rietveld::wrapped_message(inner_);
  }
  // Each enumerator returns above, so this is reached only when kind_ holds a value outside the
  // enumeration.
  return {};
}

}  // namespace velkarinth::workflows
