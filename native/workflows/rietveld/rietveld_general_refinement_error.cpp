/*
 * Renders the error as text: a fixed sentence for plain kinds, one with the stored text or key
 * filled in, or the wrapped error's own message.
 */
#include "workflows/rietveld/rietveld_general_refinement_error.hpp"

#include <fmt/format.h>

namespace velkarinth::workflows {

std::string RietveldGeneralRefinementError::message() const {
  switch (kind_) {
    case Kind::InvalidCovarianceOptions: return "native Rietveld covariance options are invalid";
    case Kind::InvalidCheckpoint: return fmt::format("native complete Rietveld checkpoint is invalid: {}", text_);
    case Kind::DiagnosticAllocation: return "native Rietveld diagnostic allocation overflowed";
    case Kind::Invariant: return "native complete Rietveld invariant failed";
    // The key is optional, so an error made without one still renders, with nothing after "for".
    case Kind::InitialConstraint:
      return fmt::format("initial physical value does not satisfy the constraint for {}",
                         key_ ? key_->text() : std::string());
    case Kind::Refinement:
    case Kind::Parameters:
    case Kind::ConstraintFailure:
    case Kind::Rietveld:
    case Kind::Objective:
    case Kind::Runtime:
    case Kind::Residual:
      return rietveld::wrapped_message(inner_);
  }
  return {};
}

}  // namespace velkarinth::workflows
