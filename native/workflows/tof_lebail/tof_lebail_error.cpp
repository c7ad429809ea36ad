/*
 * Turns an error value into its readable text. The kind picks the branch: kinds that wrap another
 * module's error read inner_ and pass on that error's own message, InvalidInput and
 * InvalidCheckpoint return the text stored when the error was built, and the rest give a fixed
 * sentence.
 */
#include "workflows/tof_lebail/tof_lebail_error.hpp"

namespace velkarinth::workflows {

std::string TofLeBailError::message() const {
  switch (kind_) {
    // std::get throws std::bad_variant_access when inner_ holds another type, so a wrapping kind
    // must be built by its own factory, such as domain() or tof(), and not by of_kind().
    case Kind::Domain: return std::get<model::DomainError>(inner_).message();
    case Kind::MissingObservations: return "observed_y is required for TOF Le Bail extraction";
    case Kind::Tof: return std::get<profiles::TofError>(inner_).message();
    case Kind::InvalidInput:
    case Kind::InvalidCheckpoint: return std::string(text_);
    case Kind::InvalidOptions: return "invalid TOF Le Bail options";
    case Kind::InvalidBackground: return "invalid TOF Chebyshev background coefficients or domain";
    case Kind::InvalidBackgroundGrid: return "TOF Chebyshev background grid must be finite and increasing";
    case Kind::GridOutsideBackgroundDomain: return "TOF grid extends outside the Chebyshev background domain";
    case Kind::BackgroundCoefficientLength: return "TOF Chebyshev background coefficient length mismatch";
    case Kind::BackgroundBasisShape: return "TOF Chebyshev background basis shape mismatch";
    case Kind::TooFewBackgroundObservations:
      return "TOF Chebyshev refinement has fewer included observations than coefficients";
    case Kind::BackgroundSolveFailed: return "TOF Chebyshev weighted linear solve failed";
    case Kind::IntensityLength: return "TOF reflection intensity length mismatch";
    case Kind::DSpacingLength: return "TOF reflection d-spacing length mismatch";
    case Kind::AllocationOverflow: return "TOF Le Bail allocation overflow";
    case Kind::Residual: return std::get<ResidualError>(inner_).message();
    case Kind::Execution: return std::get<execution::ExecutionPolicyError>(inner_).message();
    case Kind::Runtime: return std::get<RuntimeError>(inner_).message();
  }
  // Reached only by a kind_ value outside the enumerators.
  return {};
}

}  // namespace velkarinth::workflows
