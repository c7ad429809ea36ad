/*
 * Renders a parameter error as text, from a fixed sentence, from a sentence built around the
 * stored phase id, or from the wrapped error in inner_. The general objective error passes this
 * text on when its kind is Parameter, so wording changed here shows there too.
 */
#include "workflows/rietveld/rietveld_general_parameter_error.hpp"

#include <fmt/format.h>

#include "crystallography/quoted_text.hpp"

namespace velkarinth::workflows {

std::string RietveldGeneralParameterError::message() const {
  switch (kind_) {
    case Kind::InstrumentNotUnique: return "Rietveld instrument selections must be unique";
    case Kind::SamplePhysicsChanged:
      // The one text that depends on phase_id_, so this kind needs the id set when the error is
      // made.
      return fmt::format("sample-physics model for phase {} changed under the parameter layout",
                         crystallography::quoted(phase_id_));
    case Kind::BackgroundNotAnalytical: return "background refinement requires an analytical background";
    case Kind::PositionGeometryMismatch: return "selected Rietveld position parameter does not match the geometry";
    case Kind::FixedSpectrumWavelength: return "fixed-spectrum component wavelengths cannot be refined";
    case Kind::FixedSpectrumLattice: return "fixed-spectrum Rietveld lattice refinement is not supported";
    case Kind::BackgroundIdentityChanged: return "Rietveld background identity changed under the layout";
    case Kind::CompleteLengthMismatch: return "complete Rietveld value/direction length is wrong";
    case Kind::StructuralGradientLengthMismatch: return "structural Rietveld gradient length is wrong";
    // These kinds share one return because the text depends on what inner_ holds, not on kind_.
    case Kind::Parameter:
    case Kind::Structural:
    case Kind::Rietveld:
    case Kind::Background:
    case Kind::SamplePhysics:
      return rietveld::wrapped_message(inner_);
  }
  return {};
}

}  // namespace velkarinth::workflows
