/*
 * Builds the errors that carry a contributions record and words the message of each kind.
 */
#include "workflows/sample_physics/sample_physics_error.hpp"

namespace velkarinth::workflows {

SamplePhysicsError SamplePhysicsError::contributions(profiles::CwContributionsError error) {
  SamplePhysicsError wrapped(Kind::Contributions);
  wrapped.contributions_ = std::move(error);
  return wrapped;
}

SamplePhysicsError SamplePhysicsError::allocation_failure() {
  return contributions(profiles::CwContributionsError::out_of_memory());
}

std::string SamplePhysicsError::message() const {
  switch (kind_) {
    case Kind::InvalidModel: return "native sample-physics model is invalid";
    case Kind::InvalidInput: return "native sample-physics input is invalid";
    case Kind::EmptyComposite: return "sample-physics composite is empty";
    case Kind::DuplicateParameterNames: return "sample-physics parameter names are duplicated";
    case Kind::ParameterMismatch: return "sample-physics replacement parameters do not match";
    // The optional is filled whenever this kind is set: the constructor is private and only
    // contributions() passes this kind.
    case Kind::Contributions: return contributions_->message();
  }
  // Reached only by a value outside the enumerators; without a default label compilers can warn
  // about an unhandled kind.
  return "unknown sample-physics error";
}

}  // namespace velkarinth::workflows
