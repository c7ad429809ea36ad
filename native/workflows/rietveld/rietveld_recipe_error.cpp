/*
 * Turns a recipe error into one line of text, chosen by its kind and filled in from the stage
 * name, keys or wrapped error stored with it.
 */
#include "workflows/rietveld/rietveld_recipe_error.hpp"

#include <fmt/format.h>

#include "crystallography/quoted_text.hpp"

namespace velkarinth::workflows {

std::string RietveldRecipeError::message() const {
  // Falls back to an empty name, since `of` accepts any kind, including those that normally carry
  // a stage.
  const auto stage = [&] { return crystallography::quoted(stage_ ? *stage_ : std::string()); };
  // The bounds check plays the same part for keys: a missing one renders as empty text instead of
  // reading past the vector.
  const auto key = [&](std::size_t i) { return i < keys_.size() ? keys_[i].text() : std::string(); };
  switch (kind_) {
    case Kind::RecipeNameInvalid: return "Rietveld recipe name is invalid";
    case Kind::StageNameInvalid: return "Rietveld stage name is invalid";
    case Kind::StageRationaleInvalid: return "Rietveld stage rationale is invalid";
    case Kind::StageTerminationsInvalid: return "Rietveld stage accepted terminations are invalid";
    case Kind::PlannerNoteInvalid: return "Rietveld planner note is invalid";
    case Kind::EmptyRecipe: return "Rietveld recipe must contain a stage";
    case Kind::DuplicateStageName: return fmt::format("Rietveld recipe stage name {} is duplicated", stage());
    case Kind::StageOutsideMaximum:
      return fmt::format("Rietveld stage {} selects parameters outside the authorized maximum", stage());
    case Kind::MissingConstraintDependency:
      return fmt::format("Rietveld stage {} selects constraint target {} without dependency {}", stage(), key(0),
                         key(1));
    case Kind::InitialConstraintViolation:
      return fmt::format("initial physical value does not satisfy the constraint for {}", key(0));
    case Kind::Invariant: return "native staged Rietveld invariant failed";
    case Kind::ConstraintFailure:
    case Kind::GeneralParameter:
    case Kind::Rietveld:
    case Kind::GeneralRefinement:
      return rietveld::wrapped_message(inner_);
  }
  // Each enumerator returns above, and leaving out a default lets compilers warn when a new kind
  // has no message.
  return {};
}

}  // namespace velkarinth::workflows
