// Checkpoints (their own rules and the rules that tie them to a resumed run)
// and the result: the covariance against an independent (AᵀA)⁻¹, its
// absence where it means nothing, coincident-reflection groups and the rank
// rule.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lebail_test_support.hpp"
#include "workflows/lebail/lebail_least_squares.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace velkarinth::workflows {
namespace {

using namespace lebail_test;

// These five names are also the free-parameter count that covariance_case assumes in its m − 5
// term, so adding or removing a width here breaks the expected reduced χ² of 2.5.
const std::vector<std::string> kWidths = {"u_deg2", "v_deg2", "w_deg2", "x_deg", "y_deg"};

ParameterKey key(const char* module, const char* owner, const char* name) {
  return value_of(ParameterKey::create(module, owner, name));
}

// A noise-free pattern of two fixed phases, refined in widths and (for the
// checkpoint rules) a Chebyshev background.
struct Fixture {
  std::vector<LeBailPhase> phases;
  // Held as an optional so that a Fixture can exist before its input is built; the tests
  // dereference it without a check because two_phase_fixture fills it before returning.
  std::optional<LeBailInput> input;
};

// Builds the observed pattern from instrument() and starts the refinement from instrument(0.0035).
// The phases are returned beside the input so that tests can build variants differing in a single
// respect.
Fixture two_phase_fixture() {
  std::vector<LeBailPhase> phases = {fixed_phase("p", {25.0, 33.0, 41.0}, {100.0, 50.0, 80.0}),
                                     fixed_phase("q", {29.0, 47.0}, {60.0, 30.0})};
  const auto x = grid(20.0, 50.0, 0.02);
  const auto pattern = exact_pattern(x, instrument(), phases, nullptr, std::vector<double>(x.size(), 5.0));
  // The set is built from the same instrument(0.0035) and the same phases as the input below,
  // because parameter values and live domain have to agree. It is moved into the input and not
  // used afterwards.
  auto set = value_of(build_lebail_parameter_set(instrument(0.0035), phases, kWidths, false, false));
  auto input = value_of(LeBailInput::create_with_parameters(pattern, instrument(0.0035), phases, std::move(set), {}));
  // Both coefficients start at zero although the pattern sits on a flat level of 5, so the
  // background has something to refine. Its range of 20 to 50 is that of the grid.
  input = value_of(std::move(input).with_refinable_background(
      BackgroundModel(value_of(ChebyshevBackground::create("bkg", {0.0, 0.0}, {20.0, 50.0})))));
  return {std::move(phases), std::move(input)};
}

// A runtime carries counters that a resumed run refuses once they have been used, so a test takes
// a new one wherever it needs untouched counts.
LeBailRuntime fresh_runtime(std::uint64_t max_iterations = 10) {
  return value_of(
      LeBailRuntime::create(value_of(RefinementLimits::create(std::nullopt, max_iterations, 1000, 1)), std::nullopt));
}

// Each case breaks a copy of one valid checkpoint and compares the exact message. The first case
// breaks two rules at once, which pins the order: the iteration count is reported before the NaN
// Rwp.
TEST(LeBailCheckpointRules, ReportTheFirstBrokenRule) {
  const Fixture f = two_phase_fixture();
  // Two completed iterations leave two history entries, which the cases below rely on: a count of
  // 3 no longer equals the length, and history[1] exists and should be numbered 2.
  const LeBailCheckpoint valid = value_of(refine_lebail(*f.input, options(2))).checkpoint;
  succeeds(valid.validate());
  struct Case {
    const char* what;
    // A plain function pointer is enough because none of the lambdas captures anything; a
    // capturing lambda would not convert to it.
    void (*change)(LeBailCheckpoint&);
    const char* message;
  };
  // The two phases hold 3 + 2 = 5 reflections. The "short" case leaves four flattened intensities
  // and so fails on length, while "disagree" keeps five but changes one without touching the
  // phase's own copy, so only the value comparison can catch it.
  const std::vector<Case> cases = {
      {"count first",
       [](LeBailCheckpoint& c) {
         c.completed_iterations = 3;
         c.previous_rwp = std::nan("");
       },
       "checkpoint iteration count must equal its history length"},
      {"NaN Rwp", [](LeBailCheckpoint& c) { c.previous_rwp = std::nan(""); },
       "checkpoint previous_rwp must be finite or positive infinity"},
      {"-inf Rwp", [](LeBailCheckpoint& c) { c.previous_rwp = -std::numeric_limits<double>::infinity(); },
       "checkpoint previous_rwp must be finite or positive infinity"},
      {"phase", [](LeBailCheckpoint& c) { c.phases[1].scale = -1.0; }, "phase scale must be non-negative and finite"},
      {"instrument", [](LeBailCheckpoint& c) { c.instrument.x_width_deg = std::nan(""); },
       "instrument parameter X must be finite"},
      {"parameters",
       [](LeBailCheckpoint& c) {
         // Only the parameter set receives the new width; the checkpoint's instrument keeps its
         // own, and that mismatch is what the rule detects.
         c.parameters = value_of(c.parameters->replace_values({{key("instrument", "cw", "w_deg2"), 0.004}}));
       },
       "checkpoint parameters disagree with its live domain"},
      {"short", [](LeBailCheckpoint& c) { c.intensities.pop_back(); }, "checkpoint intensities must match its phases"},
      {"disagree", [](LeBailCheckpoint& c) { c.intensities[1] += 1.0; },
       "checkpoint phase and flattened intensities disagree"},
      {"numbering", [](LeBailCheckpoint& c) { c.history[1].iteration = 3; },
       "checkpoint history iterations must be contiguous and one-based"},
  };
  for (const Case& c : cases) {
    LeBailCheckpoint changed = valid;
    c.change(changed);
    EXPECT_EQ(message_of(changed.validate()), c.message) << c.what;
  }
  LeBailCheckpoint zero = valid;
  // Zero is the lower edge of the accepted values: a perfect fit must remain a valid checkpoint.
  zero.previous_rwp = 0.0;
  succeeds(zero.validate());
}

TEST(LeBailCheckpointRules, DynamicWavelengthMustBeTheInstruments) {
  const auto domain = cubic_domain(4.0, {20.0, 60.0});
  const LeBailPhase phase = cubic_phase(domain, 4.0, {{"hkl:0,1,-1", 5.0}});
  // A checkpoint from before the first iteration: zero completed iterations match an empty
  // history, and positive infinity is the accepted Rwp when nothing has been measured yet.
  LeBailCheckpoint c{{phase}, phase.intensities, {}, std::nullopt, std::nullopt, 0, instrument(),
                     std::numeric_limits<double>::infinity()};
  succeeds(c.validate());
  // This is the closest double below 1.54, so the test requires an exact comparison; any tolerance
  // in the rule would let it pass.
  c.instrument.wavelength_angstrom = std::nextafter(1.54, 0.0);
  EXPECT_EQ(message_of(c.validate()), "checkpoint dynamic phase wavelength must match its instrument");
}

// Every rejected resume below differs from the checkpoint in one respect. The input variants run
// with a limit of 5, above the two completed iterations, so the iteration-limit rule cannot answer
// in place of the rule under test.
TEST(LeBailCheckpointRules, ResumeMatchesTheInputOptionsAndRuntime) {
  const Fixture f = two_phase_fixture();
  const LeBailCheckpoint two = value_of(refine_lebail(*f.input, options(2))).checkpoint;
  // Equality already counts as reached: two iterations are done and the limit is two, so there is
  // nothing left to run.
  EXPECT_EQ(message_of(refine_lebail(*f.input, options(2), &two)),
            "checkpoint already reached the configured maximum iteration");
  // The limit counts iterations over the whole refinement, not since the resume. With two done and
  // a limit of 3, one more runs, and the history holds the two old entries plus the new one.
  const auto one_more = value_of(refine_lebail(*f.input, options(3), &two));
  EXPECT_EQ(one_more.history.size(), 3u);

  // The swap keeps the same five reflections and changes only their order. Flattened intensities
  // are positional, so the old values would land on the wrong reflections if this were accepted.
  const std::vector<LeBailPhase> swapped = {f.phases[1], f.phases[0]};
  auto reordered = value_of(LeBailInput::create_with_parameters(
      f.input->pattern(), f.input->instrument(), swapped,
      value_of(build_lebail_parameter_set(instrument(0.0035), swapped, kWidths, false, false)), {}));
  // The background is put back so that the phase order stays the only difference from the
  // checkpoint.
  reordered = value_of(std::move(reordered).with_refinable_background(*f.input->background()));
  EXPECT_EQ(message_of(refine_lebail(reordered, options(5), &two)),
            "checkpoint phase/reflection domain does not match the input");

  auto without_background = value_of(LeBailInput::create_with_parameters(
      f.input->pattern(), f.input->instrument(), f.phases,
      value_of(build_lebail_parameter_set(instrument(0.0035), f.phases, kWidths, false, false)), {}));
  EXPECT_EQ(message_of(refine_lebail(without_background, options(5), &two)),
            "checkpoint background does not match the input");

  // Only u_deg2 is refined here, against five widths in the checkpoint, while phases and
  // background still match; the run therefore gets as far as comparing parameter identities.
  auto other_keys = value_of(LeBailInput::create_with_parameters(
      f.input->pattern(), f.input->instrument(), f.phases,
      value_of(build_lebail_parameter_set(instrument(0.0035), f.phases, {"u_deg2"}, false, false)), {}));
  other_keys = value_of(std::move(other_keys).with_refinable_background(*f.input->background()));
  EXPECT_EQ(message_of(refine_lebail(other_keys, options(5), &two)),
            "checkpoint parameter identities do not match the input");

  auto used = fresh_runtime();
  // One evaluation is enough to move the counters off their starting state. The assertion stops
  // the test if that fails, since the rejection below would then prove nothing.
  ASSERT_TRUE(used.begin_evaluation().has_value());
  EXPECT_EQ(message_of(refine_lebail_with_runtime(*f.input, options(5), &two, used)),
            "refinement counters cannot be resumed in this state");
}

// The working state of one fixed phase at its true widths, refining the
// given widths, over observed = calculated + ε.
struct CovarianceCase {
  std::optional<LeBailInput> input;
  LeBailWorkingState state;
};

// Calculates the model first, then makes the observations by adding a known residual to it, so the
// state is at its solution and the reduced χ² is known in advance. The residual assumes five free
// parameters and every point included; callers with other widths or a mask must not expect 2.5.
CovarianceCase covariance_case(const std::vector<std::string>& widths, bool with_scale, bool with_sigma,
                               std::optional<model::PatternMask> mask = std::nullopt) {
  const auto x = grid(20.0, 50.0, 0.02);
  const std::vector<LeBailPhase> phases = {fixed_phase("p", {25.0, 33.0, 41.0}, {100.0, 50.0, 80.0})};
  // The zero intensities are placeholders: this record only supplies the x grid for the
  // calculation.
  const auto bare = value_of(model::PatternRecord::create(x, std::vector<double>(x.size(), 0.0)));
  const auto model = value_of(calculate_lebail_pattern_with_background(bare, instrument(), phases, nullptr, 20.0,
                                                                       options(1)));
  // ±c alternating with Σε² = 2.5·(m − 5): an unweighted reduced χ² of 2.5
  // with five free parameters.
  const double m = static_cast<double>(x.size());
  // With m = 1000, for example, c² = 2.5 · 995 / 1000 = 2.4875, the squared residuals sum to
  // 2487.5, and dividing by 995 gives 2.5.
  const double c = std::sqrt(2.5 * (m - 5.0) / m);
  std::vector<double> observed = model.calculated_y;
  std::vector<double> sigma;
  for (std::size_t i = 0; i < x.size(); ++i) {
    observed[i] += i % 2 == 0 ? c : -c;
    // The values cycle through 0.5, 0.75 and 1.0. They must differ between points: equal
    // uncertainties would only rescale the inverse and could not show that each row gets its own
    // weight.
    sigma.push_back(0.5 + 0.25 * static_cast<double>(i % 3));
  }
  const auto pattern = value_of(model::PatternRecord::create(
      x, observed, with_sigma ? std::optional(sigma) : std::nullopt, std::move(mask)));
  auto set = value_of(build_lebail_parameter_set(instrument(), phases, widths, with_scale, false));
  auto input = value_of(LeBailInput::create_with_parameters(pattern, instrument(), phases, set, {}));
  // The set is copied into both the input and the state, and the calculation stored here is the
  // one without the added residual.
  LeBailWorkingState state{phases, flatten_intensities(phases), {}, set, model, std::nullopt, instrument(),
                           std::numeric_limits<double>::infinity(), 1};
  return {std::move(input), std::move(state)};
}

// (AᵀA)⁻¹ with A = W·J·D over the included points, from the dense Jacobian.
Eigen::MatrixXd independent_inverse(const CovarianceCase& c, bool weighted) {
  const LeBailInput& input = *c.input;
  // With no constraints given, the derivative matrix D only maps free parameters to the full
  // parameter list.
  const auto transform = value_of(ConstraintTransform::create(*c.state.parameters, {}));
  const auto d = value_of(transform.derivative_matrix());
  const auto j = value_of(parameter_columns(*c.state.calculation, c.state.parameters->specs(), c.state.phases, 1.54,
                                            nullptr, input.pattern().x_deg()));
  Eigen::MatrixXd dm(d.rows, d.columns);
  for (std::size_t r = 0; r < d.rows; ++r)
    for (std::size_t k = 0; k < d.columns; ++k) dm(r, k) = d(r, k);
  Eigen::MatrixXd a = j * dm;
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    const auto& mask = input.pattern().mask();
    // Rows are scaled by 1/σ, not 1/σ², because AᵀA multiplies the factor in twice: σ = 0.5
    // doubles the row and weighs the point by 4. The uncertainty is read only when weighted is
    // true, so such callers need a case built with sigma.
    const double w = weighted ? 1.0 / (*input.pattern().uncertainty())[i] : 1.0;
    // An excluded point keeps its row but as zeros, so it adds nothing to AᵀA and row indices
    // still match the pattern.
    a.row(i) *= (mask && (*mask)[i] == 0) ? 0.0 : w;
  }
  // The explicit inverse requires independent columns in A, so callers must pick widths and points
  // that determine every free parameter.
  return (a.transpose() * a).inverse();
}

// The dimension is asserted first because the element loop indexes values on the strength of it.
// The expected matrix must not be empty, since maxCoeff needs at least one element.
void expect_matrix(const LeBailCovariance& covariance, const Eigen::MatrixXd& expected) {
  ASSERT_EQ(covariance.dimension, static_cast<std::size_t>(expected.rows()));
  // The tolerance is relative to the largest element, so tiny entries are not held to a relative
  // accuracy that the inversion cannot give.
  const double size = expected.cwiseAbs().maxCoeff();
  for (Eigen::Index r = 0; r < expected.rows(); ++r)
    for (Eigen::Index k = 0; k < expected.cols(); ++k) {
      // Values are stored row by row: in a 5 × 5 matrix, element (1, 2) is at 1 · 5 + 2 = 7.
      EXPECT_NEAR(covariance.values[static_cast<std::size_t>(r * expected.cols() + k)], expected(r, k), 1e-7 * size)
          << r << "," << k;
    }
}

TEST(LeBailCovariance, IsTheScaledInverseNormalMatrixWithoutUncertainties) {
  CovarianceCase c = covariance_case(kWidths, false, false);
  const Eigen::MatrixXd inverse = independent_inverse(c, false);
  auto runtime = fresh_runtime();
  const auto result = value_of(finish_result(*c.input, options(1, 1, 1e-9, 1e-12, false), c.state,
                                             TerminationReason::Converged, runtime));
  // Checked separately so that a wrong scale factor shows up here and not only as a mismatch of
  // the whole matrix below.
  EXPECT_NEAR(result.statistics.reduced_chi_square, 2.5, 1e-9);
  ASSERT_TRUE(result.covariance.has_value());
  expect_matrix(*result.covariance, result.statistics.reduced_chi_square * inverse);
}

TEST(LeBailCovariance, IsTheInverseNormalMatrixWithUncertainties) {
  CovarianceCase c = covariance_case(kWidths, false, true);
  auto runtime = fresh_runtime();
  const auto result = value_of(finish_result(*c.input, options(1), c.state, TerminationReason::Converged, runtime));
  ASSERT_TRUE(result.covariance.has_value());
  // No reduced χ² factor appears here: the uncertainties already put the inverse on an absolute
  // scale.
  expect_matrix(*result.covariance, independent_inverse(c, true));
  // The uncertainties are not used when the options say so.
  auto plain = fresh_runtime();
  const auto unweighted = value_of(finish_result(*c.input, options(1, 1, 1e-9, 1e-12, false), c.state,
                                                 TerminationReason::Converged, plain));
  expect_matrix(*unweighted.covariance, unweighted.statistics.reduced_chi_square * independent_inverse(c, false));
}

TEST(LeBailCovariance, IsAbsentWhereItMeansNothing) {
  auto runtime = fresh_runtime();
  // A free phase scale trades off against the extracted intensities.
  CovarianceCase scaled = covariance_case(kWidths, true, false);
  EXPECT_FALSE(value_of(finish_result(*scaled.input, options(1), scaled.state, TerminationReason::Converged, runtime))
                   .covariance.has_value());
  // Two included points, two free widths: no degree of freedom left to
  // scale an unweighted inverse; weighted, the inverse itself stands.
  model::PatternMask two(grid(20.0, 50.0, 0.02).size(), 0);
  // The grid starts at 20 with a step of 0.02, so index 250 is 20 + 5 = 25° and index 262 is
  // 25.24°. All other points keep mask 0 and are excluded.
  two[250] = two[262] = 1;  // the peak at 25° and 0.24° off it
  CovarianceCase exact = covariance_case({"w_deg2", "x_deg"}, false, true, two);
  auto r1 = fresh_runtime();
  const auto unweighted = value_of(finish_result(*exact.input, options(1, 1, 1e-9, 1e-12, false), exact.state,
                                                 TerminationReason::Converged, r1));
  EXPECT_EQ(unweighted.statistics.reduced_chi_square, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(unweighted.covariance.has_value());
  auto r2 = fresh_runtime();
  const auto weighted = value_of(finish_result(*exact.input, options(1), exact.state, TerminationReason::Converged, r2));
  ASSERT_TRUE(weighted.covariance.has_value());
  expect_matrix(*weighted.covariance, independent_inverse(exact, true));
  // Without parameters there is none; with no free one it is empty.
  CovarianceCase none = covariance_case({}, false, false);
  // Dropping the set altogether differs from keeping one with no free width, as the next case
  // does: the first yields no covariance, the second one of dimension 0.
  none.state.parameters.reset();
  auto r3 = fresh_runtime();
  EXPECT_FALSE(value_of(finish_result(*none.input, options(1), none.state, TerminationReason::Converged, r3))
                   .covariance.has_value());
  CovarianceCase fixed = covariance_case({}, false, false);
  auto r4 = fresh_runtime();
  const auto empty = value_of(finish_result(*fixed.input, options(1), fixed.state, TerminationReason::Converged, r4));
  ASSERT_TRUE(empty.covariance.has_value());
  EXPECT_EQ(empty.covariance->dimension, 0u);
}

TEST(LeBailResultGroups, CoincidentProfilesFormOneGroupOfRankOne) {
  const auto x = grid(20.0, 50.0, 0.02);
  const auto pattern = value_of(model::PatternRecord::create(x, std::vector<double>(x.size(), 1.0)));
  // Reflection names repeat between the phases, so a group member is identified by phase and
  // reflection together. Both r0 reflections lie at 30°.
  const std::vector<LeBailPhase> phases = {fixed_phase("p", {30.0, 40.0}, {10.0, 10.0}),
                                           fixed_phase("q", {30.0, 45.0}, {5.0, 5.0})};
  const auto calculation =
      value_of(calculate_lebail_pattern_with_background(pattern, instrument(), phases, nullptr, 20.0, options(1)));
  const auto groups = coincident_reflection_groups(calculation, 0.99);
  // A reflection without a partner forms no group: at this threshold the ones at 40° and 45° are
  // left out.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].reflections, (std::vector<ReflectionKey>{{"p", "r0"}, {"q", "r0"}}));
  EXPECT_EQ(groups[0].rank, 1u);
  // 40° and 45° overlap in their long windows but correlate far below
  // 0.99; any overlap counts at 0, and their profiles stay independent.
  const auto loose = coincident_reflection_groups(calculation, 0.0);
  // The second group holds just the two r1 reflections, so even at threshold 0 the pair at 30° is
  // not merged with them.
  ASSERT_EQ(loose.size(), 2u);
  EXPECT_EQ(loose[1].reflections, (std::vector<ReflectionKey>{{"p", "r1"}, {"q", "r1"}}));
  EXPECT_EQ(loose[1].rank, 2u);

  const auto input = value_of(LeBailInput::create(exact_pattern(x, instrument(), phases, nullptr), instrument(), phases));
  LeBailOptions diagnosed = options(1);
  diagnosed.diagnose_rank_deficiency = true;
  // The groups reach the result only when the option is set; the same input with plain options(1)
  // reports none, although the reflections still coincide.
  EXPECT_EQ(value_of(refine_lebail(input, diagnosed)).coincident_groups.size(), 1u);
  EXPECT_TRUE(value_of(refine_lebail(input, options(1))).coincident_groups.empty());
}

TEST(LeBailResultGroups, MatrixRank) {
  EXPECT_EQ(matrix_rank(Eigen::MatrixXd::Zero(3, 3)), 0u);
  // An empty matrix has no singular values, so the rank must come out as 0 without reading a
  // largest one.
  EXPECT_EQ(matrix_rank(Eigen::MatrixXd(0, 0)), 0u);
  Eigen::MatrixXd equal(3, 2);
  // The values fill the matrix row by row, giving (1, 1), (2, 2), (3, 3): both columns are
  // identical and only one is independent.
  equal << 1, 1, 2, 2, 3, 3;
  EXPECT_EQ(matrix_rank(equal), 1u);
  EXPECT_EQ(matrix_rank(Eigen::MatrixXd::Identity(4, 4)), 4u);
  Eigen::MatrixXd tiny = Eigen::MatrixXd::Identity(2, 2);
  // The threshold is about 2 · 2.2e-16 = 4.4e-16, so this nonzero diagonal entry counts as zero
  // and one independent direction remains.
  tiny(1, 1) = 1e-17;  // below 2·ε·1
  EXPECT_EQ(matrix_rank(tiny), 1u);
}

}  // namespace
}  // namespace velkarinth::workflows
