/*
 * Checks how refinement recipes are planned, assembled and validated, without running the solver.
 * The planner tests give intelligent_rietveld_recipe a maximum selection and compare the stages,
 * reasons and notes it returns, word for word. Further tests take smaller functions one by one:
 * selected() cuts a request down to the maximum, append_stage() skips stages that add nothing,
 * validate() checks the texts, and stage_constraints() picks the constraints that apply to a
 * stage. The last test passes whole recipes to validate_rietveld_recipe, where such checks meet
 * the input, the bounds and the maximum.
 */
#include "workflows/rietveld/rietveld_recipe.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pbso4_general.hpp"
#include "rietveld_solver_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace solver_test;
using P = RietveldInstrumentParameter;

// These texts are compared exactly. In the plans below the notes keep a fixed order: the first two
// in each plan, then background, lattice, displacement and occupancy, each only when its case
// applies.
const char* const kAdvisory = "This plan is advisory workflow orchestration; the Rietveld solver remains general.";
const char* const kCumulative =
    "Every stage is cumulative and limited to parameter families authorized by the maximum selection.";
const char* const kBackgroundNote = "No differentiable background was authorized; the supplied background stays fixed.";
const char* const kLatticeNote = "Lattice refinement was unavailable or disabled and was not proposed.";
// Either displacement brings this note: the y-only case selects just DisplaceYMicrometre, the full
// case just DisplaceXMicrometre.
const char* const kDebyeScherrerNote =
    "Debye-Scherrer X/Y displacement was authorized and is proposed in the position-alignment stage before profile "
    "widths.";
const char* const kOccupancyNote = "Occupancy is delayed to the structural stage because it is strongly scale-correlated.";

const RietveldInput& silicon() {
  static const RietveldInput input = silicon_start(silicon_pattern());
  return input;
}

RietveldParameterSelection selection_of(RietveldStructuralSelection structural, std::vector<P> instrument,
                                        bool background, bool sample_physics = false) {
  return RietveldParameterSelection::create(structural, std::move(instrument), background, sample_physics).value();
}

std::vector<std::string> names_of(const RietveldRecipe& recipe) {
  std::vector<std::string> names;
  for (const auto& stage : recipe.stages) names.push_back(stage.name);
  return names;
}

ParameterKey key(const char* module, const char* owner, const char* name) {
  return ParameterKey::create(module, owner, name).value();
}

TEST(RietveldRecipePlanner, LeavesOutStagesThatAddNothing) {
  struct Case {
    std::string name;
    RietveldParameterSelection maximum;
    std::vector<std::string> stages;
    std::vector<std::string> notes;
  };
  // A stage appears only if it enlarges the selection reached so far. With scale, lattice and
  // background, the first stage takes scale and background, the second adds the lattice, and
  // nothing remains for the later two, so they are left out. With U alone the first three would
  // add nothing and only final_polish is left.
  const std::vector<Case> cases = {
      {"background only", selection_of({}, {}, true), {"scale_background"}, {kAdvisory, kCumulative, kLatticeNote}},
      {"empty", {}, {"evaluate_only"}, {kAdvisory, kCumulative, kBackgroundNote, kLatticeNote}},
      {"u only", selection_of({}, {P::UDeg2}, false), {"final_polish"}, {kAdvisory, kCumulative, kBackgroundNote,
                                                                         kLatticeNote}},
      {"scale, lattice, background",
       selection_of({.phase_scale = true, .lattice = true}, {}, true),
       {"scale_background", "positions"},
       {kAdvisory, kCumulative}},
      {"Debye-Scherrer y only",
       selection_of({}, {P::DisplaceYMicrometre}, false),
       {"positions"},
       {kAdvisory, kCumulative, kBackgroundNote, kLatticeNote, kDebyeScherrerNote}},
      {"occupancy",
       selection_of({.phase_scale = true, .occupancy = true}, {}, true),
       {"scale_background", "structure"},
       {kAdvisory, kCumulative, kLatticeNote, kOccupancyNote}},
  };
  for (const Case& c : cases) {
    const auto recipe = intelligent_rietveld_recipe(silicon(), c.maximum, "plan");
    ASSERT_TRUE(recipe) << c.name << ": " << failure(recipe);
    EXPECT_EQ(names_of(*recipe), c.stages) << c.name;
    EXPECT_EQ(recipe->planner_notes, c.notes) << c.name;
    for (const auto& stage : recipe->stages) {
      // A planned stage that runs into its iteration limit or is cancelled is therefore not
      // accepted.
      EXPECT_EQ(stage.accepted_terminations,
                (std::vector<TerminationReason>{TerminationReason::Converged, TerminationReason::Stagnated}));
      // Left empty so that a run applies its base options and covariance settings to planned
      // stages.
      EXPECT_FALSE(stage.options);
      EXPECT_FALSE(stage.covariance);
    }
  }
  // An empty maximum still gives one stage, since a recipe without stages does not pass
  // validation. That stage selects nothing and has a reason of its own.
  const auto empty = intelligent_rietveld_recipe(silicon(), {}, "plan").value();
  EXPECT_EQ(empty.stages[0].selection, RietveldParameterSelection{});
  EXPECT_EQ(empty.stages[0].rationale,
            std::vector<std::string>{"No refinable parameter family was authorized; evaluate the supplied state."});
}

TEST(RietveldRecipePlanner, CumulativeStagesWithTheirReasons) {
  // YDeg and UDeg2 wait for the last stage, while the other two belong to positions. Filtering
  // this list without reordering it puts DisplaceXMicrometre before ZeroShiftDeg.
  const auto maximum =
      selection_of({.phase_scale = true, .lattice = true, .coordinates = true, .occupancy = true, .u_iso = true},
                   {P::YDeg, P::DisplaceXMicrometre, P::UDeg2, P::ZeroShiftDeg}, true, true);
  const auto recipe = intelligent_rietveld_recipe(silicon(), maximum, "full").value();
  EXPECT_EQ(recipe.name, "full");
  ASSERT_EQ(names_of(recipe), (std::vector<std::string>{"scale_background", "positions", "structure", "final_polish"}));
  EXPECT_EQ(recipe.stages[0].selection, selection_of({.phase_scale = true}, {}, true));
  // Instrument members keep the maximum's order.
  EXPECT_EQ(recipe.stages[1].selection,
            selection_of({.phase_scale = true, .lattice = true}, {P::DisplaceXMicrometre, P::ZeroShiftDeg}, true));
  // Coordinates, occupancy and u_iso join what the positions stage already released; YDeg, UDeg2
  // and sample physics are still held back.
  EXPECT_EQ(recipe.stages[2].selection,
            selection_of({.phase_scale = true, .lattice = true, .coordinates = true, .occupancy = true, .u_iso = true},
                         {P::DisplaceXMicrometre, P::ZeroShiftDeg}, true));
  EXPECT_EQ(recipe.stages[3].selection, maximum);
  EXPECT_EQ(recipe.stages[0].rationale,
            std::vector<std::string>{
                "Establish intensity scale and any differentiable background before correlated terms."});
  EXPECT_EQ(recipe.stages[1].rationale,
            std::vector<std::string>{
                "Align reflection positions before refining peak widths or structural intensities."});
  EXPECT_EQ(recipe.stages[2].rationale,
            (std::vector<std::string>{"Stabilize relative structural intensities after peak centers are aligned.",
                                      "Delay profile widths so they cannot initially mask intensity-model errors."}));
  EXPECT_EQ(recipe.stages[3].rationale,
            (std::vector<std::string>{
                "Release authorized profile and sample broadening after positions and intensities.",
                "Finish with every caller-authorized parameter active together."}));
  EXPECT_EQ(recipe.planner_notes,
            (std::vector<std::string>{kAdvisory, kCumulative, kDebyeScherrerNote, kOccupancyNote}));

  EXPECT_EQ(failure(intelligent_rietveld_recipe(silicon(), maximum, " full")), "Rietveld recipe name is invalid");
  RietveldInput invalid = silicon();
  // Changes a copy because silicon() is shared between tests. The negative wavelength makes the
  // input itself invalid, which the planner reports under the kind Rietveld.
  invalid.instrument.wavelength_angstrom = -1.0;
  const auto refused = intelligent_rietveld_recipe(invalid, maximum, "full");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RietveldRecipeError::Kind::Rietveld);
}

// The selections of the lead sulfate validations.
TEST(RietveldRecipePlanner, LeadSulfateSelections) {
  if (!pbso4::datasets_present()) GTEST_SKIP() << "PbSO4 dataset files absent";
  const auto xray = pbso4::xray_case().value();
  const auto xray_plan = intelligent_rietveld_recipe(xray.input, xray.selection, "pbso4-xray").value();
  ASSERT_EQ(names_of(xray_plan),
            (std::vector<std::string>{"scale_background", "positions", "structure", "final_polish"}));
  EXPECT_EQ(xray_plan.stages[0].selection, selection_of({.phase_scale = true}, {}, true));
  // The X-ray selection has no lattice, so the zero shift is all that this stage adds; the lattice
  // note below follows from the same gap.
  EXPECT_EQ(xray_plan.stages[1].selection, selection_of({.phase_scale = true}, {P::ZeroShiftDeg}, true));
  EXPECT_EQ(xray_plan.stages[2].selection,
            selection_of({.phase_scale = true, .coordinates = true, .u_iso = true}, {P::ZeroShiftDeg}, true));
  EXPECT_EQ(xray_plan.stages[3].selection, xray.selection);
  EXPECT_EQ(xray_plan.planner_notes, (std::vector<std::string>{kAdvisory, kCumulative, kLatticeNote}));

  const auto neutron = pbso4::neutron_case().value();
  const auto neutron_plan = intelligent_rietveld_recipe(neutron.input, neutron.selection, "pbso4-neutron").value();
  ASSERT_EQ(names_of(neutron_plan),
            (std::vector<std::string>{"scale_background", "positions", "structure", "final_polish"}));
  const std::vector<P> displacements{P::DisplaceXMicrometre, P::DisplaceYMicrometre};
  EXPECT_EQ(neutron_plan.stages[1].selection,
            selection_of({.phase_scale = true, .lattice = true}, displacements, true));
  EXPECT_EQ(neutron_plan.stages[2].selection,
            selection_of({.phase_scale = true, .lattice = true, .coordinates = true, .u_iso = true}, displacements,
                         true));
  EXPECT_EQ(neutron_plan.stages[3].selection, neutron.selection);
  EXPECT_EQ(neutron_plan.planner_notes, (std::vector<std::string>{kAdvisory, kCumulative, kDebyeScherrerNote}));
  for (const auto* plan : {&xray_plan, &neutron_plan}) {
    // The loop goes over pointers so that comparing addresses can pick the input, maximum and
    // bounds that belong to each plan.
    const auto& c = plan == &xray_plan ? xray : neutron;
    // Ties planner and validator together: a plan must pass validation against the maximum it was
    // made from.
    EXPECT_EQ(failure(validate_rietveld_recipe(c.input, c.selection, c.lattice_bounds, {}, *plan)), "ok");
  }
}

TEST(RietveldRecipe, SelectedAndAppendedStages) {
  const auto maximum = selection_of({.phase_scale = true, .u_iso = true}, {P::WDeg2, P::UDeg2, P::ZeroShiftDeg}, false,
                                    true);
  const std::vector<P> allowed{P::ZeroShiftDeg, P::UDeg2, P::XDeg};
  // A member survives only if both the maximum and the request have it. Lattice and background are
  // requested but not in the maximum; u_iso is in the maximum but not requested. The allowed list
  // lacks W, and the maximum lacks XDeg. What remains keeps the maximum's order, U before zero
  // shift, although the allowed list has them the other way round.
  EXPECT_EQ(selected(maximum, {.phase_scale = true, .lattice = true, .u_iso = false}, true, allowed, true),
            selection_of({.phase_scale = true}, {P::UDeg2, P::ZeroShiftDeg}, false, true));

  std::vector<RietveldStage> stages;
  std::optional<RietveldParameterSelection> previous;
  const auto scale = selection_of({.phase_scale = true}, {}, false);
  ASSERT_TRUE(append_stage(stages, previous, "first", scale, {"Scale."}));
  // A repeated selection and an empty one are skipped but still count as success, so success alone
  // does not tell the caller that a stage was added.
  ASSERT_TRUE(append_stage(stages, previous, "same", scale, {"Scale again."}));
  ASSERT_TRUE(append_stage(stages, previous, "nothing", {}, {"Nothing."}));
  EXPECT_EQ(failure(append_stage(stages, previous, "bad", maximum, {"Trailing blank "})),
            "Rietveld stage rationale is invalid");
  // Four calls leave one stage, and previous is still scale. Had the refused stage changed
  // previous, "second", which has the same selection, would be skipped below as a repeat.
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(previous, scale);
  ASSERT_TRUE(append_stage(stages, previous, "second", maximum, {"All."}));
  EXPECT_EQ(stages.size(), 2u);
  EXPECT_EQ(previous, maximum);
}

TEST(RietveldRecipe, ChecksItsTexts) {
  // Fills the aggregate directly and not through create(), so that the cases can put invalid
  // values into a recipe and leave the checking to validate().
  const auto stage = [](std::string name) {
    return RietveldStage{std::move(name), {}, {"Why."}, {TerminationReason::Converged}, std::nullopt, std::nullopt};
  };
  struct Case {
    std::string name;
    std::function<void(RietveldRecipe&)> change;
    std::string message;
  };
  // The quoted duplicate also fixes how names appear in messages: a quote and a backslash each
  // gain a backslash, and the combining accent U+0301 is written as its code point in braces.
  const std::vector<Case> cases = {
      {"valid", [](RietveldRecipe&) {}, "ok"},
      {"recipe name", [](RietveldRecipe& r) { r.name = ""; }, "Rietveld recipe name is invalid"},
      // U+2003 EM SPACE is Unicode white space; U+200B ZERO WIDTH SPACE is not.
      {"recipe name em space", [](RietveldRecipe& r) { r.name = "plan\u2003"; }, "Rietveld recipe name is invalid"},
      {"recipe name zero width", [](RietveldRecipe& r) { r.name = "plan\u200b"; }, "ok"},
      {"no stages", [](RietveldRecipe& r) { r.stages.clear(); }, "Rietveld recipe must contain a stage"},
      {"stage name blank start", [](RietveldRecipe& r) { r.stages[1].name = " positions"; },
       "Rietveld stage name is invalid"},
      {"stage name no-break space", [](RietveldRecipe& r) { r.stages[1].name = "positions\u00a0"; },
       "Rietveld stage name is invalid"},
      {"no rationale", [](RietveldRecipe& r) { r.stages[0].rationale.clear(); }, "Rietveld stage rationale is invalid"},
      {"blank rationale", [](RietveldRecipe& r) { r.stages[0].rationale.push_back("\t"); },
       "Rietveld stage rationale is invalid"},
      {"no terminations", [](RietveldRecipe& r) { r.stages[0].accepted_terminations.clear(); },
       "Rietveld stage accepted terminations are invalid"},
      {"repeated termination",
       [](RietveldRecipe& r) {
         // The repeat is not adjacent: Converged stands first and third, so a check that compared
         // only neighbours would miss it.
         r.stages[0].accepted_terminations = {TerminationReason::Converged, TerminationReason::MaxIterations,
                                              TerminationReason::Converged};
       },
       "Rietveld stage accepted terminations are invalid"},
      {"duplicate", [](RietveldRecipe& r) { r.stages[1].name = "scale_background"; },
       "Rietveld recipe stage name \"scale_background\" is duplicated"},
      {"duplicate quoted", [](RietveldRecipe& r) { r.stages[0].name = r.stages[1].name = "a\"b\\c\u0301"; },
       "Rietveld recipe stage name \"a\\\"b\\\\c\\u{301}\" is duplicated"},
      // The stage checks come before the notes.
      {"note", [](RietveldRecipe& r) { r.planner_notes = {"Fine.", ""}; }, "Rietveld planner note is invalid"},
      {"note after stage",
       [](RietveldRecipe& r) {
         r.planner_notes = {""};
         r.stages[1].name = "";
       },
       "Rietveld stage name is invalid"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one change cannot affect the next. Unchanged it is valid, as
    // the first case shows.
    RietveldRecipe recipe{"plan", {stage("scale_background"), stage("positions")}, {"A note."}};
    c.change(recipe);
    EXPECT_EQ(failure(recipe.validate()), c.message) << c.name;
  }
  // The factories apply these checks too, so a stage without a rationale or a recipe with a
  // repeated name does not come out of create().
  EXPECT_EQ(failure(RietveldStage::create("x", {}, {})), "Rietveld stage rationale is invalid");
  EXPECT_EQ(failure(RietveldRecipe::create("plan", {stage("p"), stage("p")}, {})),
            "Rietveld recipe stage name \"p\" is duplicated");
}

TEST(RietveldRecipe, StageConstraints) {
  const auto a = key("lattice", "Si", "a_angstrom");
  const auto scale = key("phase", "Si", "scale");
  const auto zero = key("instrument", "cw", "zero_shift_deg");
  const auto w = key("instrument", "cw", "w_deg2");
  // By their dependencies: w needs nothing, the zero shift needs the scale, and a needs both the
  // scale and w.
  const std::vector<Constraint> constraints{
      FixedConstraint::create(w, 0.003).value(),
      AffineConstraint::create(zero, scale, 1.0, 0.0).value(),
      LinearConstraint::create(a, {LinearTerm::create(scale, 1.0).value(), LinearTerm::create(w, 2.0).value()}, 0.0)
          .value(),
  };
  // Targets not selected are left out; a selected fixed target is kept.
  const std::vector<ParameterKey> scale_and_w{scale, w};
  // The zero shift and a are not selected, so their constraints are dropped although the scale
  // they depend on is selected.
  const auto kept = stage_constraints(constraints, scale_and_w, "positions").value();
  EXPECT_EQ(kept, (std::vector<Constraint>{constraints[0]}));
  const std::vector<ParameterKey> zero_only{zero};
  // The target is selected but its dependency is not. This is an error and not a reason to drop
  // the constraint.
  EXPECT_EQ(failure(stage_constraints(constraints, zero_only, "positions")),
            "Rietveld stage \"positions\" selects constraint target instrument[cw].zero_shift_deg without dependency "
            "phase[Si].scale");
  const std::vector<ParameterKey> a_and_scale{a, scale};
  // a needs the scale, which is selected, and w, which is not. That the first constraint fixes w
  // does not help: a dependency has to be selected itself.
  const auto missing = stage_constraints(constraints, a_and_scale, "structure");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), RietveldRecipeError::Kind::MissingConstraintDependency);
  EXPECT_EQ(missing.error().keys(), (std::vector<ParameterKey>{a, w}));
  const std::vector<ParameterKey> every{a, scale, zero, w};
  EXPECT_EQ(stage_constraints(constraints, every, "final_polish").value(), constraints);
}

TEST(RietveldRecipe, ValidatedAgainstTheRequest) {
  // Zero shift 0 at the start, so a fixed constraint's difference is its
  // value exactly.
  const RietveldInput input = silicon_input(silicon_pattern(), kSiliconA, 0.0, silicon_scale(), kW);
  const auto bounds = silicon_bounds(input);
  const auto maximum = silicon_selection();
  const auto recipe = intelligent_rietveld_recipe(input, maximum, "silicon").value();
  const auto zero = key("instrument", "cw", "zero_shift_deg");
  const auto validate = [&](const std::vector<Constraint>& constraints, const RietveldRecipe& r,
                            const RietveldParameterSelection& m) {
    return failure(validate_rietveld_recipe(input, m, bounds, constraints, r));
  };
  EXPECT_EQ(validate({}, recipe, maximum), "ok");
  // The tolerance includes its limit. The start value is 0, so 2e-12 is the whole difference and
  // passes, while 2.0000000000001e-12 in the next check is refused.
  EXPECT_EQ(validate({FixedConstraint::create(zero, 2e-12).value()}, recipe, maximum), "ok");
  EXPECT_EQ(validate({FixedConstraint::create(zero, 2.0000000000001e-12).value()}, recipe, maximum),
            "initial physical value does not satisfy the constraint for instrument[cw].zero_shift_deg");
  EXPECT_EQ(validate({FixedConstraint::create(key("lattice", "X", "a_angstrom"), 5.0).value()}, recipe, maximum),
            "constraint target lattice[X].a_angstrom is not a parameter");
  // The zero shift follows the scale: "positions" refines both, but the
  // final stage of this recipe refines the shift without the scale.
  auto tied = recipe;
  // Only the last stage loses the scale; the earlier ones still satisfy the constraint's
  // dependency, so validation has to look at each stage and not just the first.
  tied.stages.back().selection.structural.phase_scale = false;
  // With both numbers 0 the constraint asks for a zero shift of 0 whatever the scale is, and the
  // start satisfies that. Only a missing dependency can then make it fail, as it does for the tied
  // recipe.
  EXPECT_EQ(validate({AffineConstraint::create(zero, key("phase", "Si", "scale"), 0.0, 0.0).value()}, recipe, maximum),
            "ok");
  EXPECT_EQ(
      validate({AffineConstraint::create(zero, key("phase", "Si", "scale"), 0.0, 0.0).value()}, tied, maximum),
      "Rietveld stage \"final_polish\" selects constraint target instrument[cw].zero_shift_deg without dependency "
      "phase[Si].scale");
  // Coordinates lie outside the maximum even though silicon has none to
  // refine and the stage's layout could be built.
  auto outside = recipe;
  outside.stages[1].selection.structural.coordinates = true;
  EXPECT_EQ(validate({}, outside, maximum),
            "Rietveld stage \"positions\" selects parameters outside the authorized maximum");
  auto displaced = recipe;
  displaced.stages[0].selection.instrument = {P::DisplaceXMicrometre};
  auto with_displacement = maximum;
  // The maximum is widened by the same member, so the check against the maximum passes and the
  // error comes from a later step, under the kind GeneralParameter.
  with_displacement.instrument.push_back(P::DisplaceXMicrometre);
  const auto layout_error = validate_rietveld_recipe(input, with_displacement, bounds, {}, displaced);
  ASSERT_FALSE(layout_error);
  EXPECT_EQ(layout_error.error().kind(), RietveldRecipeError::Kind::GeneralParameter);
  auto unnamed = recipe;
  // The recipe's own texts are checked here too, so a caller need not call validate() first.
  unnamed.name = "";
  EXPECT_EQ(validate({}, unnamed, maximum), "Rietveld recipe name is invalid");
}

}  // namespace
}  // namespace velkarinth::workflows
