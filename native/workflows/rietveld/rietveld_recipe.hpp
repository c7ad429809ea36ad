// Staged CW Rietveld refinements: a recipe is a named, ordered list of
// stages, each refining a part of what the caller authorised (the maximum
// selection) and naming the termination reasons that count as success; the
// planner of the standard cumulative plan (scale and background, positions,
// structure, final polish) with its reasons and notes; the checks of a
// recipe against an input, bounds and constraints before anything runs.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/termination_reason.hpp"
#include "workflows/rietveld/rietveld_covariance.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_recipe_error.hpp"
#include "workflows/rietveld/rietveld_solver_kernels.hpp"

namespace velkarinth::workflows {

// Only intelligent_rietveld_recipe and the runner's entries catch
// std::bad_alloc (the Rietveld allocation failure); the constructors and
// checks below throw it to them.

// Well-formed text: non-empty, without leading or trailing Unicode white
// space.
struct RietveldStage {
  std::string name;  // well-formed, unique within its recipe
  RietveldParameterSelection selection;
  std::vector<std::string> rationale;  // one or more well-formed sentences
  std::vector<TerminationReason> accepted_terminations;
  std::optional<RietveldRefinementOptions> options;      // replaces the run's options in this stage
  std::optional<RietveldCovarianceOptions> covariance;   // replaces the run's covariance options

  // Accepting "converged" and "stagnated", without options of its own;
  // then validate.
  static std::expected<RietveldStage, RietveldRecipeError> create(std::string name,
                                                                  RietveldParameterSelection selection,
                                                                  std::vector<std::string> rationale);

  // In order: the name (StageNameInvalid), the rationale, non-empty and
  // every entry well-formed (StageRationaleInvalid), the accepted
  // terminations, non-empty without a repeat (StageTerminationsInvalid).
  std::expected<void, RietveldRecipeError> validate() const;
};

struct RietveldRecipe {
  std::string name;
  std::vector<RietveldStage> stages;  // in run order
  std::vector<std::string> planner_notes;

  static std::expected<RietveldRecipe, RietveldRecipeError> create(std::string name,
                                                                   std::vector<RietveldStage> stages,
                                                                   std::vector<std::string> planner_notes);

  // In order: the name (RecipeNameInvalid), a stage at all (EmptyRecipe),
  // each stage valid with a name unlike every earlier one, byte for byte
  // (DuplicateStageName), every planner note well-formed
  // (PlannerNoteInvalid).
  std::expected<void, RietveldRecipeError> validate() const;
};

// What the maximum authorises of a request: each flag the requested one and
// the maximum's; the maximum's instrument members, in its order, that
// `allowed` holds.
RietveldParameterSelection selected(const RietveldParameterSelection& maximum,
                                    const RietveldStructuralSelection& requested, bool sample_physics,
                                    std::span<const RietveldInstrumentParameter> allowed, bool background);

// Appends a stage of the planner's kind unless its selection is empty or
// equal to `previous` (the selection of the last appended stage, which an
// appended stage becomes). A stage that fails validation changes nothing.
std::expected<void, RietveldRecipeError> append_stage(std::vector<RietveldStage>& stages,
                                                      std::optional<RietveldParameterSelection>& previous,
                                                      std::string name, const RietveldParameterSelection& selection,
                                                      std::vector<std::string> rationale);

// The standard cumulative plan within `maximum`: "scale_background",
// "positions", "structure" and "final_polish", each left out when it would
// refine nothing or nothing new, or "evaluate_only" when no stage remains;
// its notes explain what was not proposed and why. The input must be valid
// (Rietveld).
std::expected<RietveldRecipe, RietveldRecipeError> intelligent_rietveld_recipe(
    const RietveldInput& input, const RietveldParameterSelection& maximum, std::string name);

// The keys of the layout's parameters, in layout order.
std::vector<ParameterKey> parameter_keys(const RietveldParameterLayout& layout);

// The constraints, in their order, whose targets are among `selected_keys`;
// each of them must have every source selected too
// (MissingConstraintDependency naming the first missing one).
std::expected<std::vector<Constraint>, RietveldRecipeError> stage_constraints(
    std::span<const Constraint> constraints, std::span<const ParameterKey> selected_keys, const std::string& stage);

// Before anything runs, in order: the input (Rietveld); the recipe; the
// maximum layout (GeneralParameter); its constraint transform (Constraint)
// giving back every initial value within 2e-12 (InitialConstraintViolation;
// Invariant for a value it does not give back); per stage, a selection
// within the maximum (StageOutsideMaximum), its layout and its stage
// constraints.
std::expected<void, RietveldRecipeError> validate_rietveld_recipe(
    const RietveldInput& input, const RietveldParameterSelection& maximum,
    std::span<const std::optional<LatticeBounds>> lattice_bounds, std::span<const Constraint> constraints,
    const RietveldRecipe& recipe);

}  // namespace velkarinth::workflows
