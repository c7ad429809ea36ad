// The lead sulfate reports on hand-made results: a one-stage recipe run on a
// written orthorhombic model (the reference cell) gives a real result, whose
// pattern arrays, residual, terminations and stages the tests then set.
#include "validation/pbso4_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "validation/pbso4_runner.hpp"
#include "validation/support.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"
#include "pbso4_test_support.hpp"
#include "validation_test_support.hpp"
#include "workflows/background/background_model.hpp"

namespace velkarinth::validation {
namespace {

using test::find_check;
using workflows::RietveldInput;
using workflows::RietveldWorkflowResult;
using workflows::TerminationReason;

// Stands in the tests for a Rwp before refinement and for a cell edge. Comparisons with NaN are
// false, so a rule written as "the drop is at least x" rejects it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The two arguments that the statistics and both reports take. They are kept together because a
// test has to edit them in step: the observations live in the input, the calculated arrays in the
// last stage of the result.
struct Staged {
  RietveldInput input;
  RietveldWorkflowResult result;
};

// Observed = 3 × the unit-scale phase + 50 on 20–60°, refined for scale
// and a three-term background in one planned stage.
const Staged& staged_template() {
  // The refinement runs once, on the first call, and later calls return the same const object.
  // Tests that edit a result must therefore work on a copy, as fixture() does.
  static const Staged staged = [] {
    const auto structure = io::parse_cif_text(test::reference_cell_cif(), std::nullopt, true, kPbso4CifLimits).value();
    const auto phase = fixed_xray_phase(structure.structure).value();
    const auto policy = execution::ExecutionPolicy::bounded_default().value();
    const profiles::ConstantWavelengthInstrument instrument{1.5405, 2e-4, -2e-4, 5e-4, 1e-3, 0.0};
    std::vector<double> grid;
    // The angle is computed from the integer index, so rounding does not build up along the grid.
    // It has 801 samples, and the last is 20 + 0.05 · 800 = 60.
    for (int i = 0; i <= 800; ++i) grid.push_back(20.0 + 0.05 * i);
    // The calculation needs a pattern for its grid, so the observations of 1.0 only fill the
    // place. What is used from this input is the phase profile at unit scale.
    const auto unit = RietveldInput::create(model::PatternRecord::create(grid, std::vector<double>(grid.size(), 1.0),
                                                                         std::nullopt)
                                                .value(),
                                            instrument, std::nullopt, {}, {phase})
                          .value();
    const auto profile =
        workflows::calculate_rietveld_pattern(unit, pbso4_calculation_options(policy).value()).value().profile_y;
    // The observations are made from the model itself, without noise, so a refinement can reach an
    // almost perfect fit. The constant 50 also keeps σ = √observed above zero where the profile
    // has no intensity.
    std::vector<double> observed;
    std::vector<double> sigma;
    for (const double p : profile) {
      observed.push_back(3.0 * p + 50.0);
      sigma.push_back(std::sqrt(observed.back()));
    }
    // The last argument is the fixed background, set to the same 50 that was added above. The
    // Chebyshev terms then have nothing left to describe, and the refinement mainly has to move
    // the scale from 1 to 3.
    auto pattern = model::PatternRecord::create(grid, observed, sigma, std::nullopt,
                                                std::vector<double>(grid.size(), 50.0))
                       .value();
    // The domain matches the ends of the grid, and the zero coefficients start the residual term
    // at its true value.
    auto chebyshev = workflows::ChebyshevBackground::create("pbso4_residual", {0.0, 0.0, 0.0}, {20.0, 60.0}).value();
    auto input = RietveldInput::create(std::move(pattern), instrument, std::nullopt, {}, {phase},
                                       {.background = workflows::BackgroundModel(std::move(chebyshev)),
                                        .fixed_spectrum = std::nullopt})
                     .value();
    const auto selection = workflows::RietveldParameterSelection::create({.phase_scale = true}, {}, true, false).value();
    auto result = pbso4_staged_refinement(input, selection, "template", {std::nullopt}, policy);
    // A throw fails the calling test with the refinement's own message. The static stays
    // uninitialized in that case, so the next caller runs the initializer again.
    if (!result) throw std::runtime_error(result.error().message());
    return Staged{std::move(input), std::move(*result)};
  }();
  return staged;
}

// n samples from `first` to `last`: observation 100 at the first, 0
// elsewhere (Σ o² = 10,000); the last stage calculates the observations
// plus `misfit` at the second sample, no background, and the observations
// as its profile.
Staged fixture(std::size_t n, double first, double last, double misfit, double poisson_rwp) {
  // A copy, so the edits below never reach the shared template.
  Staged out = staged_template();
  std::vector<double> grid(n);
  // Needs n ≥ 2: n − 1 is the divisor here, and the misfit goes into the second sample further
  // down.
  for (std::size_t i = 0; i < n; ++i) grid[i] = first + (last - first) * double(i) / double(n - 1);
  // The interpolation can miss `last` by a rounding error, and the observed-grid check depends on
  // the end point, so the exact value is written over it.
  grid.back() = last;
  std::vector<double> observed(n, 0.0);
  observed[0] = 100.0;
  // Only the outer input gets the new grid. The last stage's own input stays as the refinement
  // left it, so each array the report compares with these observations has to be given n values by
  // hand below.
  out.input.pattern = model::PatternRecord::create(grid, observed, std::nullopt).value();
  auto& calculation = out.result.stages.back().result.calculation;
  calculation.calculated_y = observed;
  // With Σ o² = 10,000 the unit-weight Rwp becomes √(misfit² / 10,000) = |misfit| / 100, so a
  // misfit of 10 gives 0.1.
  calculation.calculated_y[1] += misfit;
  calculation.background_y.assign(n, 0.0);
  // Equal to the observations over a zero background, so the profile correlation passes whatever
  // the misfit is. The misfit moves only the unit-weight gate.
  calculation.profile_y = observed;
  // The reports take the Poisson Rwp from this field and do not recompute it from the arrays, so
  // it can be set independently of the misfit.
  calculation.residuals.rwp = poisson_rwp;
  return out;
}

// The defaults lie exactly on both X-ray limits, 10 / 100 = 0.1 and 0.11, and still pass. The 5697
// samples give a step of 142.4 / 5696 = 0.025°. A test that changes one thing from here sees only
// that change.
Staged xray_fixture(double misfit = 10.0, double poisson_rwp = 0.11) {
  return fixture(5697, 16.0, 158.4, misfit, poisson_rwp);
}

// The defaults lie exactly on the neutron limits, 6 / 100 = 0.06 and 0.05. The step is 134 / 2000
// = 0.067°.
Staged neutron_fixture(double misfit = 6.0, double poisson_rwp = 0.05) {
  Staged out = fixture(2001, 19.0, 153.0, misfit, poisson_rwp);
  // neutron_report reads the radius and the two displacements from the last stage's input and
  // returns an error without them. The values are exact in binary, so they print without rounding
  // in the notes.
  out.result.stages.back().result.input.position_correction.debye_scherrer =
      engine::DebyeScherrerDisplacement{1.5, -2.25, 650.0};
  return out;
}

ValidationStatus status_of(const RealDataValidationReport& report, std::string_view id) {
  return find_check(report, id).status;
}

// Guards what the other tests take for granted about the template: one stage, completed, named
// scale_background, with the cell unchanged. If this fails, look here before the report tests.
TEST(Pbso4Report, TemplateIsOneConvergedStageAtTheReferenceCell) {
  const Staged& staged = staged_template();
  ASSERT_EQ(staged.result.stages.size(), 1u);
  EXPECT_EQ(staged.result.stages[0].stage.name, "scale_background");
  EXPECT_TRUE(staged.result.completed);
  const auto statistics = pbso4_statistics(staged.input, staged.result);
  ASSERT_TRUE(statistics.has_value()) << statistics.error().message();
  // Exact equality is right because only the scale and the background are refined, so the cell
  // keeps the reference values bit for bit.
  EXPECT_EQ(statistics->cell_error, 0.0);
  // The observations carry no noise, so what is left is the convergence error of the refinement.
  EXPECT_LT(statistics->poisson_rwp, 1e-6);
  EXPECT_GT(statistics->correlation, 0.999999);
}

// A fixture's misfit and Poisson Rwp, with the statuses its Rwp gates give.
struct GateCase {
  double misfit;
  double poisson_rwp;
  ValidationStatus poisson;
  ValidationStatus unit_weight;
};

// Walks both Rwp gates from the limit to just above it. The limits are inclusive: 0.11 passes and
// the next double after it fails.
TEST(Pbso4Report, XrayGatesHoldAtTheirThresholds) {
  // √(10² / 10⁴) = 0.1 and √(10.001² / 10⁴) > 0.1.
  const GateCase cases[] = {
      {10.0, 0.11, ValidationStatus::Passed, ValidationStatus::Passed},
      {10.001, std::nextafter(0.11, 1.0), ValidationStatus::Failed, ValidationStatus::Failed},
  };
  for (const GateCase& c : cases) {
    const Staged staged = xray_fixture(c.misfit, c.poisson_rwp);
    const auto report = xray_report(staged.input, staged.result, 1.5);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->dataset_id, "gsasii-pbso4-cw-x-ray");
    EXPECT_EQ(report->sample_count, 5697u);
    EXPECT_EQ(report->elapsed_seconds, 1.5);
    EXPECT_EQ(status_of(*report, "observed_grid"), ValidationStatus::Passed);
    EXPECT_EQ(status_of(*report, "refinement_termination"), ValidationStatus::Passed);
    EXPECT_EQ(status_of(*report, "poisson_rwp"), c.poisson);
    EXPECT_EQ(status_of(*report, "unit_weight_rwp"), c.unit_weight);
    // Passes in both cases because the misfit touches calculated_y and not profile_y.
    EXPECT_EQ(status_of(*report, "profile_correlation"), ValidationStatus::Passed);
    EXPECT_EQ(*find_check(*report, "reference_cell_relative_error").measured, 0.0);
    // Both gates of a case have the same expected status and the other checks pass, so the Poisson
    // status is also that of the whole report. One failed check is enough to fail it.
    EXPECT_EQ(report->status, c.poisson);
    ASSERT_EQ(report->checks.size(), 6u);
    EXPECT_EQ(report->checks[0].check_id, "observed_grid");
    EXPECT_EQ(report->checks[5].check_id, "reference_cell_relative_error");
    // Termination is a yes-or-no rule, so its check carries no measured number.
    EXPECT_FALSE(find_check(*report, "refinement_termination").measured.has_value());
  }
}

TEST(Pbso4Report, XrayNotesAndGrid) {
  Staged staged = xray_fixture();
  auto& stage = staged.result.stages.back();
  // 0.5 and 0.125 are exact in binary, so their eight printed decimals are certain.
  stage.rwp_before = 0.5;
  stage.result.calculation.residuals.rwp = 0.125;
  stage.result.evaluations = 9;
  // The note takes its iteration count from the number of history records, and its CG iterations
  // and backtracks are sums over them: 4 + 5 = 9 and 3. The first record's backtracks are left as
  // they are, so the sum of 3 counts on that record having none.
  stage.result.history.resize(2);
  stage.result.history[0].cg_iterations = 4;
  stage.result.history[1].cg_iterations = 5;
  stage.result.history[1].backtracks = 3;
  const auto report = xray_report(staged.input, staged.result, 0.0);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  const std::vector<std::string> notes = {
      "Final cell a=8.48000000, b=5.39800000, c=6.95800000 angstrom.",
      "Cu K-alpha is evaluated as the exact fixed 1.5405/1.5443 angstrom doublet with relative intensity 0.5.",
      "Background is a fixed native Smooth Bruckner estimate plus a refined three-term Chebyshev residual "
      "correction.",
      "Stage scale_background: Rwp 0.50000000 -> 0.12500000; termination=converged; iterations=2; evaluations=9; "
      "CG iterations=9; backtracks=3.",
  };
  // Compares the whole vector, so a change in the wording, the order or the number of notes fails
  // here.
  EXPECT_EQ(report->notes, notes);
  EXPECT_EQ(report->reflection_count, staged.result.stages[0].result.input.phases[0].reflection_count());

  // 5696 or 5698 samples, or a last sample off 158.4, fail the grid.
  for (const auto& [n, last] : {std::pair<std::size_t, double>{5696, 158.4}, {5698, 158.4}, {5697, 158.39}}) {
    const Staged off = fixture(n, 16.0, last, 10.0, 0.1);
    // A wrong grid is a failed check inside a complete report, not an error, so the other
    // measurements stay available.
    const auto failed = xray_report(off.input, off.result, 0.0);
    ASSERT_TRUE(failed.has_value()) << failed.error().message();
    EXPECT_EQ(status_of(*failed, "observed_grid"), ValidationStatus::Failed);
    // The measured value is the sample count even when the end point is at fault: the last case
    // reports 5697 and still fails.
    EXPECT_EQ(*find_check(*failed, "observed_grid").measured, double(n));
  }
}

// Three reasons pass with no improvement at all (0.2 to 0.2), and three fail even when Rwp halves.
// Repeated rejections lie between: they pass only with a drop of at least 1e-4 and at least one
// history record.
TEST(Pbso4Report, XrayTerminationRule) {
  struct Case {
    TerminationReason reason;
    double before;
    double after;
    std::size_t records;
    bool passed;
  };
  const Case cases[] = {
      {TerminationReason::Converged, 0.2, 0.2, 0, true},
      {TerminationReason::Stagnated, 0.2, 0.2, 1, true},
      {TerminationReason::MaxEvaluations, 0.2, 0.2, 1, true},
      {TerminationReason::MaxIterations, 0.2, 0.1, 1, false},
      {TerminationReason::Diverged, 0.2, 0.1, 1, false},
      {TerminationReason::NumericalFailure, 0.2, 0.1, 1, false},
      // 0.125 − 0.1249 ≥ 1e-4 in doubles; 0.99e-4 is not enough.
      {TerminationReason::RepeatedRejections, 0.125, 0.1249, 1, true},
      {TerminationReason::RepeatedRejections, 0.125, 0.125 - 0.99e-4, 1, false},
      {TerminationReason::RepeatedRejections, 0.125, 0.1249, 0, false},
      {TerminationReason::RepeatedRejections, kNaN, 0.1249, 1, false},
  };
  // The fixture has a single stage, so editing the last one sets the outcome of the whole rule. In
  // the last case a NaN Rwp before the stage must not count as an improvement.
  for (const Case& c : cases) {
    Staged staged = xray_fixture();
    auto& stage = staged.result.stages.back();
    stage.result.termination_reason = c.reason;
    stage.rwp_before = c.before;
    stage.result.calculation.residuals.rwp = c.after;
    stage.result.history.resize(c.records);
    // The rule is checked directly and again through the report, so the two cannot drift apart.
    EXPECT_EQ(xray_termination_passed(staged.result), c.passed) << workflows::name(c.reason) << " " << c.after;
    const auto report = xray_report(staged.input, staged.result, 0.0);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(status_of(*report, "refinement_termination"),
              c.passed ? ValidationStatus::Passed : ValidationStatus::Failed);
  }
  // Fewer stage results than planned stages fail whatever their ends.
  Staged short_run = xray_fixture();
  // The recipe now plans two stages while the result holds one. The stage that did run still ends
  // as converged, so the count alone must cause the failure.
  workflows::RietveldStage planned = short_run.result.recipe.stages[0];
  planned.name = "positions";
  short_run.result.recipe.stages.push_back(planned);
  EXPECT_FALSE(xray_termination_passed(short_run.result));
}

TEST(Pbso4Report, NeutronGatesTerminationAndNotes) {
  // √(6² / 10⁴) = 0.06.
  const GateCase cases[] = {
      {6.0, 0.05, ValidationStatus::Passed, ValidationStatus::Passed},
      {6.001, 0.051, ValidationStatus::Failed, ValidationStatus::Failed},
  };
  // Same walk as for the X-ray gates with tighter limits: 0.06 and 0.05 pass, 0.06001 and 0.051
  // fail.
  for (const GateCase& c : cases) {
    const Staged staged = neutron_fixture(c.misfit, c.poisson_rwp);
    const auto report = neutron_report(staged.input, staged.result, 0.25);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->dataset_id, "gsasii-pbso4-cw-neutron");
    EXPECT_EQ(status_of(*report, "observed_grid"), ValidationStatus::Passed);
    EXPECT_EQ(status_of(*report, "refinement_termination"), ValidationStatus::Passed);
    EXPECT_EQ(status_of(*report, "poisson_rwp"), c.poisson);
    EXPECT_EQ(status_of(*report, "unit_weight_rwp"), c.unit_weight);
    EXPECT_EQ(report->status, c.poisson);
  }

  Staged staged = neutron_fixture();
  // Planner notes are expected word for word and in order, after the stage note and before the two
  // fixed background notes.
  staged.result.recipe.planner_notes = {"Planner note one.", "Planner note two."};
  const auto report = neutron_report(staged.input, staged.result, 0.0);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // The iteration and evaluation counts come from the real template refinement, so the expected
  // text is built from them. The Rwp after the stage is written out because the fixture sets it to
  // 0.05.
  const auto& stage = staged.result.stages[0];
  const std::vector<std::string> notes = {
      "Final cell a=8.48000000, b=5.39800000, c=6.95800000 angstrom.",
      "Termination=converged; iterations=" + std::to_string(stage.result.history.size()) +
          "; evaluations=" + std::to_string(stage.result.evaluations) + ".",
      "Debye-Scherrer geometry: fixed radius=650.000 mm; refined X=1.500000 micrometre, Y=-2.250000 micrometre.",
      "Stage scale_background: Rwp " + fixed_decimal(stage.rwp_before, 8) + " -> 0.05000000; termination=converged; "
          "iterations=" + std::to_string(stage.result.history.size()) + ".",
      "Planner note one.",
      "Planner note two.",
      "The residual background coefficients are initialized by weighted linear least squares against the starting "
      "structural profile.",
      "Background is a fixed native Smooth Bruckner estimate plus a refined three-term Chebyshev residual "
      "correction.",
  };
  EXPECT_EQ(report->notes, notes);

  // 2000 samples, or a grid ending at 152.95, fail the grid; 2001 pass.
  for (const auto& [n, last, passed] :
       {std::tuple<std::size_t, double, bool>{2000, 153.0, false}, {2001, 152.95, false}, {2001, 153.0, true}}) {
    Staged grid = fixture(n, 19.0, last, 6.0, 0.05);
    // fixture() alone sets no geometry, and without it neutron_report would return an error before
    // the grid status could be read.
    grid.result.stages.back().result.input.position_correction = staged.result.stages.back().result.input.position_correction;
    const auto built = neutron_report(grid.input, grid.result, 0.0);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ(status_of(*built, "observed_grid"), passed ? ValidationStatus::Passed : ValidationStatus::Failed);
    EXPECT_EQ(*find_check(*built, "observed_grid").measured, double(n));
  }

  // Repeated rejections fail even with an improvement; so does a recipe
  // that did not complete.
  Staged rejected = neutron_fixture();
  // The drop from 0.5 to 0.05 is far above the 1e-4 that the X-ray rule asks for after repeated
  // rejections. The neutron rule gives no such credit.
  rejected.result.stages.back().result.termination_reason = TerminationReason::RepeatedRejections;
  rejected.result.stages.back().rwp_before = 0.5;
  EXPECT_FALSE(neutron_termination_passed(rejected.result));
  Staged incomplete = neutron_fixture();
  // The stage itself still says converged, so only the recipe's completed flag can cause this
  // failure.
  incomplete.result.completed = false;
  EXPECT_FALSE(neutron_termination_passed(incomplete.result));
  const auto failed = neutron_report(incomplete.input, incomplete.result, 0.0);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(status_of(*failed, "refinement_termination"), ValidationStatus::Failed);
}

TEST(Pbso4Report, Failures) {
  // A report built by mistake turns into the text "a report", so the comparison fails with a
  // readable message instead of reading the error of a successful result.
  const auto message = [](const std::expected<RealDataValidationReport, Pbso4ValidationError>& built) {
    return built ? std::string("a report") : built.error().message();
  };
  // Without the Debye-Scherrer geometry the neutron report cannot be written.
  const Staged plain = xray_fixture();
  EXPECT_EQ(message(neutron_report(plain.input, plain.result, 0.0)), "PbSO4 Debye-Scherrer geometry is missing");

  Staged no_stages = xray_fixture();
  no_stages.result.stages.clear();
  EXPECT_EQ(message(xray_report(no_stages.input, no_stages.result, 0.0)), "PbSO4 recipe result is incomplete");

  Staged no_phases = xray_fixture();
  // Only the last stage loses its phases. The report takes its cell and reflection count from
  // there, so this counts as an incomplete result just as having no stages does.
  no_phases.result.stages.back().result.input.phases.clear();
  EXPECT_EQ(message(xray_report(no_phases.input, no_phases.result, 0.0)), "PbSO4 recipe result is incomplete");

  Staged no_observations = xray_fixture();
  // Created from the angles alone, the pattern has a grid but no observed values.
  no_observations.input.pattern = model::PatternRecord::create(no_observations.input.pattern.x_deg()).value();
  EXPECT_EQ(message(xray_report(no_observations.input, no_observations.result, 0.0)),
            "PbSO4 observations are missing");

  Staged flat = xray_fixture();
  // A constant profile has zero variance, which would put a zero in the denominator of the
  // correlation. The report gives an error here, not a failed check.
  flat.result.stages.back().result.calculation.profile_y.assign(5697, 1.0);
  EXPECT_EQ(message(xray_report(flat.input, flat.result, 0.0)), "PbSO4 profile correlation is undefined");
  flat.result.stages.back().result.calculation.profile_y.resize(5696);
  EXPECT_EQ(message(xray_report(flat.input, flat.result, 0.0)), "PbSO4 profile correlation is undefined");

  // All-zero observations make the unit-weight Rwp 0/0.
  Staged zero = xray_fixture();
  zero.input.pattern =
      model::PatternRecord::create(zero.input.pattern.x_deg(), std::vector<double>(5697, 0.0), std::nullopt).value();
  // Observed minus background is now 5 at the first sample and 0 elsewhere. Without this it would
  // be constant and the correlation would be undefined, so the test would stop at that error and
  // never reach the unit-weight Rwp.
  zero.result.stages.back().result.calculation.background_y[0] = -5.0;
  EXPECT_EQ(message(xray_report(zero.input, zero.result, 0.0)), "validation measurement must be finite");

  // A NaN edge makes the cell error NaN, which no check may measure.
  EXPECT_TRUE(std::isnan(reference_cell_error({kNaN, 5.398, 6.958, 90.0, 90.0, 90.0})));
  EXPECT_EQ(reference_cell_error({8.48, 5.398, 6.958, 90.0, 90.0, 90.0}), 0.0);
  // The result is the largest relative error over the edges: b is off by 0.5 and c by 0.1, so b
  // decides. The expected value repeats the same arithmetic, which makes exact equality possible.
  EXPECT_EQ(reference_cell_error({8.48, 5.398 * 1.5, 6.958 * 0.9, 90.0, 90.0, 90.0}), std::abs(5.398 * 1.5 - 5.398) / 5.398);
  // A NaN is refused even for a check already marked as not passed, so a report cannot carry a
  // measurement that is not finite.
  const auto refused = check("reference_cell_relative_error", false, "Detail.", kNaN, "criterion");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "validation measurement must be finite");
}

}  // namespace
}  // namespace velkarinth::validation
