/*
 * Turns an error into readable text by switching on its kind. Wrapped kinds forward to the message
 * of the error they carry, text kinds return or embed the stored text, and the rest have a fixed
 * sentence.
 */
#include "workflows/lebail/lebail_error.hpp"

#include <fmt/format.h>

namespace velkarinth::workflows {

std::string LeBailError::message() const {
  switch (kind_) {
    // std::get throws if the variant holds another type, so each wrapped kind must be built by its
    // own factory; of_kind would leave the variant empty.
    case Kind::Domain: return std::get<model::DomainError>(inner_).message();
    case Kind::MissingObserved: return "observed_y is required for Le Bail extraction";
    case Kind::Parameter: return std::get<ParameterError>(inner_).message();
    case Kind::ConstraintSet: return std::get<ConstraintError>(inner_).message();
    case Kind::Lattice: return std::get<LatticeError>(inner_).message();
    case Kind::Background: return std::get<BackgroundError>(inner_).message();
    case Kind::UnsupportedParameter: return fmt::format("unsupported Le Bail parameter {}", text_);
    case Kind::DomainValueOutOfBounds: return fmt::format("domain value for {} lies outside its bounds", text_);
    case Kind::ProfileSolveFailed: return "profile least-squares solve failed";
    case Kind::InvalidPhase:
    case Kind::InvalidOptions:
    case Kind::InvalidCheckpoint:
    case Kind::InvalidInstrument: return text_;
    case Kind::IntensityCountMismatch: return "current intensities must match the reflection count";
    case Kind::PreserveMaskMismatch: return "preserve_unobserved must match the reflection count";
    case Kind::Profile: return std::get<profiles::ProfileError>(inner_).message();
    case Kind::CwContributions: return std::get<profiles::CwContributionsError>(inner_).message();
    case Kind::Residual: return std::get<ResidualError>(inner_).message();
    case Kind::Runtime: return std::get<RuntimeError>(inner_).message();
    case Kind::Execution: return std::get<execution::ExecutionPolicyError>(inner_).message();
    // A failed allocation shows this text too; is_resource_failure tells the two apart.
    case Kind::BudgetOverflow: return "Le Bail workflow size or budget overflowed";
    case Kind::InconsistentState: return "internal Le Bail workflow state is inconsistent";
  }
  // Reached just for a value outside the enumeration; without a default label, compilers can warn
  // about an unhandled kind.
  return {};
}

}  // namespace velkarinth::workflows
