// RietveldRecipeError: the one error of Rietveld recipes, their planner and
// their checks, and of running a recipe. Stage names appear quoted,
// parameter keys as module[owner].name; the wrapping variants render the
// wrapped error's message unchanged.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "execution/resource_failure.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_general_parameter_error.hpp"
#include "workflows/rietveld/rietveld_general_refinement_error.hpp"

namespace velkarinth::workflows {

class RietveldRecipeError {
 public:
  enum class Kind {
    RecipeNameInvalid,
    StageNameInvalid,
    StageRationaleInvalid,
    StageTerminationsInvalid,
    PlannerNoteInvalid,
    EmptyRecipe,
    DuplicateStageName,           // stage name
    StageOutsideMaximum,          // stage name
    MissingConstraintDependency,  // stage name, target key, dependency key
    InitialConstraintViolation,   // parameter key
    Invariant,
    ConstraintFailure,            // ConstraintError
    GeneralParameter,             // RietveldGeneralParameterError
    Rietveld,                     // RietveldError
    GeneralRefinement,            // RietveldGeneralRefinementError
  };

  // The variants without a stage, key or wrapped error.
  static RietveldRecipeError of(Kind kind) { return RietveldRecipeError(kind, std::monostate{}); }
  static RietveldRecipeError duplicate_stage_name(std::string stage) {
    return with_stage(Kind::DuplicateStageName, std::move(stage));
  }
  static RietveldRecipeError stage_outside_maximum(std::string stage) {
    return with_stage(Kind::StageOutsideMaximum, std::move(stage));
  }
  static RietveldRecipeError missing_constraint_dependency(std::string stage, ParameterKey target,
                                                          ParameterKey dependency) {
    RietveldRecipeError error = with_stage(Kind::MissingConstraintDependency, std::move(stage));
    error.keys_ = {std::move(target), std::move(dependency)};
    return error;
  }
  static RietveldRecipeError initial_constraint_violation(ParameterKey key) {
    RietveldRecipeError error(Kind::InitialConstraintViolation, std::monostate{});
    error.keys_ = {std::move(key)};
    return error;
  }
  static RietveldRecipeError constraint(ConstraintError error) {
    return RietveldRecipeError(Kind::ConstraintFailure, std::move(error));
  }
  static RietveldRecipeError general_parameter(RietveldGeneralParameterError error) {
    return RietveldRecipeError(Kind::GeneralParameter, std::move(error));
  }
  static RietveldRecipeError rietveld(RietveldError error) {
    return RietveldRecipeError(Kind::Rietveld, std::move(error));
  }
  static RietveldRecipeError general_refinement(RietveldGeneralRefinementError error) {
    return RietveldRecipeError(Kind::GeneralRefinement, std::move(error));
  }
  // Memory ran out: reported as the Rietveld allocation failure.
  static RietveldRecipeError allocation_failure() { return rietveld(RietveldError::allocation_failure()); }

  Kind kind() const { return kind_; }
  // The stage of DuplicateStageName, StageOutsideMaximum and
  // MissingConstraintDependency.
  const std::optional<std::string>& stage() const { return stage_; }
  // Target then dependency (MissingConstraintDependency), or the parameter
  // (InitialConstraintViolation).
  const std::vector<ParameterKey>& keys() const { return keys_; }
  // The wrapped error of the matching variant, else nullptr.
  template <class Inner>
  const Inner* inner() const {
    return std::get_if<Inner>(&inner_);
  }
  std::string message() const;
  bool is_resource_failure() const { return execution::is_resource_failure(inner_); }

 private:
  using Inner = std::variant<std::monostate, ConstraintError, RietveldGeneralParameterError, RietveldError,
                             RietveldGeneralRefinementError>;

  RietveldRecipeError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}
  static RietveldRecipeError with_stage(Kind kind, std::string stage) {
    RietveldRecipeError error(kind, std::monostate{});
    error.stage_ = std::move(stage);
    return error;
  }

  Kind kind_;
  Inner inner_;
  std::optional<std::string> stage_;
  std::vector<ParameterKey> keys_;
};

}  // namespace velkarinth::workflows
