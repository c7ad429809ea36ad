/*
 * Plans, builds and checks staged Rietveld refinements without running them. The planner narrows
 * the caller's maximum selection into growing subsets and offers each to append_stage, which drops
 * empty and repeated ones; the survivors are validated first as stages, then together as a recipe.
 * The check before a run starts from a finished recipe instead: it builds the parameter layout of
 * the maximum and of each stage, and tests selections and constraints against them. Errors travel
 * as std::expected values and the first one ends the work.
 */
#include "workflows/rietveld/rietveld_recipe.hpp"

#include <algorithm>
#include <new>
#include <set>
#include <utility>

#include "crystallography/unicode_text.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/rietveld/rietveld_checkpoint.hpp"

namespace velkarinth::workflows {

namespace {

using Error = RietveldRecipeError;
using P = RietveldInstrumentParameter;

std::unexpected<Error> fail(Error::Kind kind) { return std::unexpected(Error::of(kind)); }

// Non-empty, and neither the first nor the last character is Unicode white
// space (a byte that is not UTF-8 counts as content).
bool is_well_formed(std::string_view text) {
  // Besides rejecting empty text, this guarantees that the loop below runs at least once, so
  // `last` holds a decoded character when it is tested.
  if (text.empty()) return false;
  bool first = true;
  char32_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    const crystallography::CodePoint c = crystallography::decode_utf8(text, i);
    // Only the two ends matter: " a" fails here, "a " fails at the final return, and "a b" passes.
    if (first && crystallography::is_white_space(c.value)) return false;
    first = false;
    last = c.value;
    // Steps by the decoded length, not by one byte: U+00A0 takes two bytes in UTF-8, and stopping
    // between them would judge a fragment instead of the character.
    i += c.length;
  }
  return !crystallography::is_white_space(last);
}

bool is_empty(const RietveldParameterSelection& selection) {
  return selection == RietveldParameterSelection{};
}

// Subset test, flag by flag. A flag fails only when the stage sets it and the maximum does not:
// !true || false is false, while an unset stage flag passes whatever the maximum says. Instrument
// members are looked up one by one, so their order and repeats are irrelevant and an empty list
// passes. A flag added to the selection types must be added here too, or a stage could exceed the
// maximum unnoticed.
bool within(const RietveldParameterSelection& stage, const RietveldParameterSelection& maximum) {
  const auto implied = [](bool a, bool b) { return !a || b; };
  const RietveldStructuralSelection& s = stage.structural;
  const RietveldStructuralSelection& m = maximum.structural;
  return implied(s.phase_scale, m.phase_scale) && implied(s.lattice, m.lattice) &&
         implied(s.coordinates, m.coordinates) && implied(s.occupancy, m.occupancy) && implied(s.u_iso, m.u_iso) &&
         implied(stage.background, maximum.background) && implied(stage.sample_physics, maximum.sample_physics) &&
         std::ranges::all_of(stage.instrument, [&](P p) { return std::ranges::find(maximum.instrument, p) !=
                                                                 maximum.instrument.end(); });
}

// The constraint transform over the maximum layout gives back every initial
// value within 2e-12 (a NaN difference fails).
std::expected<void, Error> validate_initial_values(const RietveldParameterLayout& layout,
                                                   std::span<const Constraint> constraints) {
  auto transform = ConstraintTransform::create(layout.parameters(),
                                               std::vector<Constraint>(constraints.begin(), constraints.end()));
  // Constraints that cannot form a transform at all are reported here as ConstraintFailure; those
  // that form one but disagree with the initial values are sorted out below.
  if (!transform) return std::unexpected(Error::constraint(std::move(transform.error())));
  auto state = validate_constraint_state(layout.parameters().specs(), *transform);
  if (state) return {};
  const RietveldGeneralRefinementError& error = state.error();
  // Tested before the kind, because a wrapped ConstraintError would otherwise reach the default
  // branch and lose its detail to a bare Invariant.
  if (const auto* inner = error.inner<ConstraintError>()) return std::unexpected(Error::constraint(*inner));
  switch (error.kind()) {
    case RietveldGeneralRefinementError::Kind::InitialConstraint:
      // Dereferencing the key relies on InitialConstraint errors carrying one.
      return std::unexpected(Error::initial_constraint_violation(*error.key()));
    case RietveldGeneralRefinementError::Kind::DiagnosticAllocation:
      return std::unexpected(Error::allocation_failure());
    default:
      return fail(Error::Kind::Invariant);
  }
}

// A stage that ends for any other reason is not accepted, and the runner then stops with the
// workflow still incomplete.
std::vector<TerminationReason> planned_terminations() {
  return {TerminationReason::Converged, TerminationReason::Stagnated};
}

std::expected<RietveldRecipe, Error> plan(const RietveldInput& input, const RietveldParameterSelection& maximum,
                                          std::string name) {
  if (auto valid = input.validate(); !valid) return std::unexpected(Error::rietveld(std::move(valid.error())));
  // A filter, not a request: selected() keeps those of these members that the maximum also lists.
  // Authorised instrument members missing here first become active in final_polish.
  const std::vector<P> positions{P::WavelengthAngstrom, P::ZeroShiftDeg, P::SampleDisplacementMm,
                                 P::DisplaceXMicrometre, P::DisplaceYMicrometre};
  std::vector<RietveldStage> stages;
  // Shared by all append calls below; it stays unset until a stage is really added, so skipped
  // stages leave no trace in it.
  std::optional<RietveldParameterSelection> previous;
  const auto append = [&](const char* stage, const RietveldParameterSelection& selection,
                          std::vector<std::string> rationale) {
    return append_stage(stages, previous, stage, selection, std::move(rationale));
  };
  // No instrument member is allowed and sample physics is off, so at most scale and background are
  // free. Example for the whole plan: a maximum of phase scale and lattice gives scale_background
  // with scale alone and positions with both; structure and final_polish then equal positions and
  // are skipped, leaving two stages.
  if (auto added = append("scale_background", selected(maximum, {.phase_scale = true}, false, {}, true),
                          {"Establish intensity scale and any differentiable background before correlated terms."});
      !added) {
    return std::unexpected(std::move(added.error()));
  }
  // Selections are not merged between stages, so scale and background must be requested again
  // here; leaving them out would fix them during this stage.
  if (auto added = append("positions", selected(maximum, {.phase_scale = true, .lattice = true}, false, positions, true),
                          {"Align reflection positions before refining peak widths or structural intensities."});
      !added) {
    return std::unexpected(std::move(added.error()));
  }
  const RietveldStructuralSelection structure{
      .phase_scale = true, .lattice = true, .coordinates = true, .occupancy = true, .u_iso = true};
  if (auto added = append("structure", selected(maximum, structure, false, positions, true),
                          {"Stabilize relative structural intensities after peak centers are aligned.",
                           "Delay profile widths so they cannot initially mask intensity-model errors."});
      !added) {
    return std::unexpected(std::move(added.error()));
  }
  // Passes the maximum itself rather than a filtered copy, so whatever the earlier stages held
  // back, sample physics included, is released here.
  if (auto added = append("final_polish", maximum,
                          {"Release authorized profile and sample broadening after positions and intensities.",
                           "Finish with every caller-authorized parameter active together."});
      !added) {
    return std::unexpected(std::move(added.error()));
  }
  // Reached only with an empty maximum, since append_stage would have added any other as
  // final_polish. The stage is created directly because append_stage drops empty selections, and
  // without it the recipe would fail as EmptyRecipe.
  if (stages.empty()) {
    auto stage = RietveldStage::create("evaluate_only", maximum,
                                       {"No refinable parameter family was authorized; evaluate the supplied state."});
    if (!stage) return std::unexpected(std::move(stage.error()));
    stages.push_back(std::move(*stage));
  }
  std::vector<std::string> notes{
      "This plan is advisory workflow orchestration; the Rietveld solver remains general.",
      "Every stage is cumulative and limited to parameter families authorized by the maximum selection."};
  if (!maximum.background) notes.emplace_back("No differentiable background was authorized; the supplied background stays fixed.");
  if (!maximum.structural.lattice) notes.emplace_back("Lattice refinement was unavailable or disabled and was not proposed.");
  const auto authorised = [&](P p) { return std::ranges::find(maximum.instrument, p) != maximum.instrument.end(); };
  // Chosen from the maximum alone, yet in step with the stages: either displacement member makes
  // the positions selection differ from scale_background, which allows no instrument members, so
  // that stage exists whenever this note does.
  if (authorised(P::DisplaceXMicrometre) || authorised(P::DisplaceYMicrometre)) {
    notes.emplace_back(
        "Debye-Scherrer X/Y displacement was authorized and is proposed in the position-alignment stage before "
        "profile widths.");
  }
  if (maximum.structural.occupancy) {
    notes.emplace_back("Occupancy is delayed to the structural stage because it is strongly scale-correlated.");
  }
  // The caller's name is first checked here, so an invalid input is reported ahead of an invalid
  // name.
  return RietveldRecipe::create(std::move(name), std::move(stages), std::move(notes));
}

}  // namespace

std::expected<RietveldStage, RietveldRecipeError> RietveldStage::create(std::string name,
                                                                        RietveldParameterSelection selection,
                                                                        std::vector<std::string> rationale) {
  // Positional initialisation must follow the member order of the struct. The two trailing nullopt
  // are the stage's options and covariance, which leaves the run's own in force.
  RietveldStage stage{std::move(name), std::move(selection), std::move(rationale), planned_terminations(),
                      std::nullopt, std::nullopt};
  if (auto valid = stage.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return stage;
}

std::expected<void, RietveldRecipeError> RietveldStage::validate() const {
  if (!is_well_formed(name)) return fail(Error::Kind::StageNameInvalid);
  if (rationale.empty() || !std::ranges::all_of(rationale, is_well_formed)) {
    return fail(Error::Kind::StageRationaleInvalid);
  }
  if (accepted_terminations.empty()) return fail(Error::Kind::StageTerminationsInvalid);
  for (std::size_t i = 0; i < accepted_terminations.size(); ++i) {
    // Compares each entry with those after it: in {A, B, A} the search from index 1 finds the
    // second A. For the last entry the range is empty and nothing is found.
    if (std::find(accepted_terminations.begin() + static_cast<std::ptrdiff_t>(i) + 1, accepted_terminations.end(),
                  accepted_terminations[i]) != accepted_terminations.end()) {
      return fail(Error::Kind::StageTerminationsInvalid);
    }
  }
  return {};
}

std::expected<RietveldRecipe, RietveldRecipeError> RietveldRecipe::create(std::string name,
                                                                          std::vector<RietveldStage> stages,
                                                                          std::vector<std::string> planner_notes) {
  RietveldRecipe recipe{std::move(name), std::move(stages), std::move(planner_notes)};
  if (auto valid = recipe.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return recipe;
}

std::expected<void, RietveldRecipeError> RietveldRecipe::validate() const {
  if (!is_well_formed(name)) return fail(Error::Kind::RecipeNameInvalid);
  if (stages.empty()) return fail(Error::Kind::EmptyRecipe);
  // Views into the stages' own names, valid because the stages stay unchanged while the set lives.
  std::set<std::string_view> names;
  for (const RietveldStage& stage : stages) {
    // Runs before the duplicate test, so two stages sharing a malformed name yield
    // StageNameInvalid, not DuplicateStageName.
    if (auto valid = stage.validate(); !valid) return valid;
    if (!names.insert(stage.name).second) return std::unexpected(Error::duplicate_stage_name(stage.name));
  }
  // Unlike a stage's rationale, the notes may be absent: all_of accepts an empty list.
  if (!std::ranges::all_of(planner_notes, is_well_formed)) return fail(Error::Kind::PlannerNoteInvalid);
  return {};
}

RietveldParameterSelection selected(const RietveldParameterSelection& maximum,
                                    const RietveldStructuralSelection& requested, bool sample_physics,
                                    std::span<const RietveldInstrumentParameter> allowed, bool background) {
  const RietveldStructuralSelection& m = maximum.structural;
  RietveldParameterSelection selection;
  selection.structural = {.phase_scale = requested.phase_scale && m.phase_scale,
                          .lattice = requested.lattice && m.lattice,
                          .coordinates = requested.coordinates && m.coordinates,
                          .occupancy = requested.occupancy && m.occupancy,
                          .u_iso = requested.u_iso && m.u_iso};
  // Walks the maximum's list rather than `allowed` to keep its order. When nothing is filtered out
  // the two lists are then identical, which lets append_stage recognise a final_polish that adds
  // nothing.
  for (P p : maximum.instrument) {
    if (std::ranges::find(allowed, p) != allowed.end()) selection.instrument.push_back(p);
  }
  selection.background = background && maximum.background;
  selection.sample_physics = sample_physics && maximum.sample_physics;
  return selection;
}

std::expected<void, RietveldRecipeError> append_stage(std::vector<RietveldStage>& stages,
                                                      std::optional<RietveldParameterSelection>& previous,
                                                      std::string name, const RietveldParameterSelection& selection,
                                                      std::vector<std::string> rationale) {
  // Comparing with the last added selection is enough for the planner, whose selections only grow
  // from stage to stage.
  if (previous && *previous == selection) return {};
  if (is_empty(selection)) return {};
  auto stage = RietveldStage::create(std::move(name), selection, std::move(rationale));
  if (!stage) return std::unexpected(std::move(stage.error()));
  stages.push_back(std::move(*stage));
  previous = selection;
  return {};
}

// The function-level try turns std::bad_alloc from any string or vector built during planning into
// an error value; other exceptions pass through.
std::expected<RietveldRecipe, RietveldRecipeError> intelligent_rietveld_recipe(
    const RietveldInput& input, const RietveldParameterSelection& maximum, std::string name) try {
  return plan(input, maximum, std::move(name));
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::allocation_failure());
}

std::vector<ParameterKey> parameter_keys(const RietveldParameterLayout& layout) {
  std::vector<ParameterKey> keys;
  keys.reserve(layout.parameter_count());
  for (const ParameterSpec& spec : layout.parameters().specs()) keys.push_back(spec.key());
  return keys;
}

// Take an affine constraint with target b and source a. With only a selected it is dropped, with
// both it is kept, and with only b it is an error, because b would have to follow a parameter the
// stage does not have.
std::expected<std::vector<Constraint>, RietveldRecipeError> stage_constraints(
    std::span<const Constraint> constraints, std::span<const ParameterKey> selected_keys,
    const std::string& stage) {
  const std::set<ParameterKey> keys(selected_keys.begin(), selected_keys.end());
  std::vector<Constraint> kept;
  for (const Constraint& constraint : constraints) {
    const ParameterKey& target = constraint_target(constraint);
    // Skips before the sources are looked at, so a constraint on an unselected target never fails
    // for a missing source.
    if (!keys.contains(target)) continue;
    // Pointers into the caller's constraints, which outlive the loop body. A constraint that is
    // neither affine nor linear adds none and is kept once its target is selected.
    std::vector<const ParameterKey*> dependencies;
    if (const auto* affine = std::get_if<AffineConstraint>(&constraint)) dependencies.push_back(&affine->source());
    if (const auto* linear = std::get_if<LinearConstraint>(&constraint)) {
      for (const LinearTerm& term : linear->terms()) dependencies.push_back(&term.source());
    }
    for (const ParameterKey* dependency : dependencies) {
      if (!keys.contains(*dependency)) {
        return std::unexpected(Error::missing_constraint_dependency(stage, target, *dependency));
      }
    }
    kept.push_back(constraint);
  }
  return kept;
}

std::expected<void, RietveldRecipeError> validate_rietveld_recipe(
    const RietveldInput& input, const RietveldParameterSelection& maximum,
    std::span<const std::optional<LatticeBounds>> lattice_bounds, std::span<const Constraint> constraints,
    const RietveldRecipe& recipe) {
  if (auto valid = input.validate(); !valid) return std::unexpected(Error::rietveld(std::move(valid.error())));
  if (auto valid = recipe.validate(); !valid) return valid;
  auto layout = RietveldParameterLayout::create(input, maximum, lattice_bounds);
  if (!layout) return std::unexpected(Error::general_parameter(std::move(layout.error())));
  // Checked once, over the maximum layout with the full constraint set; the stages below are only
  // tested for missing sources.
  if (auto valid = validate_initial_values(*layout, constraints); !valid) return valid;
  for (const RietveldStage& stage : recipe.stages) {
    // Comes before the stage layout is built, so an unauthorised selection is named as such and
    // not as a layout error.
    if (!within(stage.selection, maximum)) return std::unexpected(Error::stage_outside_maximum(stage.name));
    // Built from the caller's input, whereas the runner builds it again from the input that
    // earlier stages have refined.
    auto stage_layout = RietveldParameterLayout::create(input, stage.selection, lattice_bounds);
    if (!stage_layout) return std::unexpected(Error::general_parameter(std::move(stage_layout.error())));
    // Only success matters here: the kept constraints are discarded and worked out again when the
    // stage runs.
    if (auto kept = stage_constraints(constraints, parameter_keys(*stage_layout), stage.name); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
  }
  return {};
}

}  // namespace velkarinth::workflows
