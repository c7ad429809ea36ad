/*
 * Turns an error's kind into its message: the solver's own kinds have fixed texts, and the wrapped
 * kinds pass on the text of the error they hold.
 */
#include "workflows/tof_structural/tof_structural_refinement_error.hpp"

namespace velkarinth::workflows {

std::string StructuralTofMultiBankRefinementError::message() const {
  switch (kind_) {
    case Kind::InvalidOptions: return "structural TOF solver options are invalid";
    case Kind::NoParameters: return "structural TOF solver requires at least one selected parameter";
    case Kind::InvalidCheckpoint: return "structural TOF checkpoint is invalid";
    case Kind::NormalSystem: return "structural TOF normal system could not be solved";
    case Kind::OutOfMemory: return "structural TOF solver ran out of memory";
    case Kind::Structural:
    case Kind::Parameter:
    case Kind::Runtime: return rietveld::wrapped_message(inner_);
  }
  // There is no default case, so compilers can warn when a new kind lacks its text.
  return {};
}

}  // namespace velkarinth::workflows
