/*
 * Turns a parameter error into text: most kinds have a fixed sentence, and the rest pass on the
 * message of the error they wrap.
 */
#include "workflows/rietveld/rietveld_parameter_error.hpp"

namespace velkarinth::workflows {

std::string RietveldParameterError::message() const {
  switch (kind_) {
    case Kind::PhaseCountMismatch: return "Rietveld phase counts must match";
    case Kind::LatticeBoundsRequired: return "selected Rietveld lattices require finite bounds";
    case Kind::DirectionLengthMismatch: return "Rietveld parameter direction length mismatch";
    case Kind::NativeGradientLengthMismatch: return "Rietveld native gradient length mismatch";
    case Kind::DerivativeAllocationOverflow: return "Rietveld derivative allocation overflow";
    case Kind::PhysicalValueLengthMismatch: return "Rietveld physical value length mismatch";
    case Kind::PhaseIdentityMismatch: return "Rietveld parameter layout phase identities differ";
    case Kind::InvalidSiteCoordinateModel: return "Rietveld site coordinate model is invalid";
    // These kinds have no sentence of their own, so their text depends on what inner_ holds.
    case Kind::Parameter:
    case Kind::Lattice:
    case Kind::Rietveld:
      return rietveld::wrapped_message(inner_);
  }
  // Reached only if kind_ matches no label above.
  return {};
}

}  // namespace velkarinth::workflows
