/*
 * Renders a general objective error as text: five kinds have a fixed sentence, and the four
 * wrapping kinds take theirs from the error held in inner_.
 */
#include "workflows/rietveld/rietveld_general_objective_error.hpp"

namespace velkarinth::workflows {

std::string RietveldGeneralObjectiveError::message() const {
  switch (kind_) {
    case Kind::MissingGlobalDerivatives: return "native engine omitted Rietveld global derivatives";
    case Kind::GlobalDerivativeShape: return "native Rietveld global derivative shape is invalid";
    case Kind::BackgroundDerivativeShape: return "native Rietveld background derivative shape is invalid";
    case Kind::SampleWeightLength: return "native Rietveld sample weight length is wrong";
    case Kind::InvalidDamping: return "native Rietveld damping must be finite and non-negative";
    case Kind::Parameter:
    case Kind::Objective:
    case Kind::Rietveld:
    case Kind::Lattice:
      return rietveld::wrapped_message(inner_);
  }
  // Without a default label, compilers that warn about unhandled enumerators can point out a kind
  // added without a case.
  return {};
}

}  // namespace velkarinth::workflows
