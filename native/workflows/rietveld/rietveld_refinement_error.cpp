/*
 * Turns an error's kind into its text: a fixed sentence for four kinds, the stored text for
 * Message, and for the wrapping kinds what rietveld::wrapped_message makes of the held error.
 */
#include "workflows/rietveld/rietveld_refinement_error.hpp"

namespace velkarinth::workflows {

std::string RietveldRefinementError::message() const {
  switch (kind_) {
    case Kind::OptionsInvalid: return "native Rietveld options are invalid";
    case Kind::CheckpointInvalid: return "native Rietveld checkpoint is invalid";
    case Kind::NotPositiveDefinite: return "native Rietveld normal operator is not positive definite";
    case Kind::NonFinite: return "native Rietveld solve became non-finite";
    case Kind::Message: return text_;
    case Kind::Rietveld:
    case Kind::Parameter:
    case Kind::GeneralParameter:
    case Kind::Objective:
    case Kind::GeneralObjective:
    case Kind::ConstraintFailure:
    case Kind::Runtime:
    case Kind::Residual:
      return rietveld::wrapped_message(inner_);
  }
  // The switch has no default and each enumerator returns, so only a value outside the enumeration
  // gets here.
  return {};
}

}  // namespace velkarinth::workflows
