/*
 * Checks which saved refinement states may be resumed, and how the covariance diagnostics behave
 * at their limits. A short silicon refinement is run once and its request and checkpoint are
 * shared; tests copy them, alter a value and compare the resulting message. Because the shared
 * pair is constant, its tests do not depend on the order in which they run. The covariance tests
 * first feed small hand-made matrices to the rank and correlation helpers, then run the full
 * diagnostics on a nine-parameter silicon layout, where the runtime's evaluation counter shows
 * whether work was charged.
 */
#include "workflows/rietveld/rietveld_checkpoint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "rietveld_solver_test_support.hpp"
#include "workflows/rietveld/rietveld_covariance.hpp"

namespace velkarinth::workflows {
namespace {

using namespace solver_test;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps the starting request beside the checkpoint made from it, since validation always needs
// both: the checkpoint holds refined values, the request the values from before the run.
struct Resumable {
  RietveldInput request;
  RietveldGeneralCheckpoint checkpoint;
};

// Two accepted steps of the silicon refinement from its start.
const Resumable& resumable() {
  // The lambda runs on the first call and its result lives until the program ends, so the costly
  // refinement happens once. Callers get a const reference and must copy the checkpoint or request
  // before changing it.
  static const Resumable made = [] {
    auto request = silicon_start(silicon_pattern(3));
    const auto options = refinement_options({.max_iterations = 2});
    RecordingRuntime recording(options);
    auto result = refine_general_rietveld_with_runtime(
        {request, silicon_selection(), silicon_bounds(request), {}, options, covariance_on()}, nullptr,
        recording.runtime);
    EXPECT_TRUE(result) << failure(result);
    return Resumable{std::move(request), std::move(result->checkpoint)};
  }();
  return made;
}

// The lattice bounds are built from the shared, unaltered request, not from the argument. A test
// that alters its request therefore still passes matching bounds, and the refusal it sees comes
// from the request comparison. The constraint list is empty, as it was in the run.
std::string validate(const RietveldGeneralCheckpoint& checkpoint, const RietveldInput& request,
                     const RietveldParameterSelection& selection = silicon_selection()) {
  return failure(checkpoint.validate_for(request, selection, silicon_bounds(resumable().request), {}));
}

TEST(RietveldGeneralCheckpoint, AcceptsItsOwnRequest) {
  const auto& [request, checkpoint] = resumable();
  // Later cases write to history[1], so two entries are a precondition and not just an expected
  // count.
  ASSERT_EQ(checkpoint.history.size(), 2u);
  // The checkpoint's input differs from the request in refined values only.
  EXPECT_NE(checkpoint.input->phases[0].definition().scale, request.phases[0].definition().scale);
  EXPECT_EQ(validate(checkpoint, request), "ok");
  auto negative_zero = checkpoint;
  // A negative zero compares equal to zero, so a check for a negative objective must not look at
  // the sign bit.
  negative_zero.objective = -0.0;
  EXPECT_EQ(validate(negative_zero, request), "ok");
  auto infinite = checkpoint;
  // An infinite reduced chi-square is a legal history value; NaN in the same field is refused in
  // the next test.
  infinite.history[1].reduced_chi_square = kInf;
  EXPECT_EQ(validate(infinite, request), "ok");
}

TEST(RietveldGeneralCheckpoint, RefusalsInOrder) {
  const auto& [request, checkpoint] = resumable();
  const auto text = [](const char* what) {
    return std::string("native complete Rietveld checkpoint is invalid: ") + what;
  };
  // Each case starts again from the valid checkpoint or request and alters one thing, so the
  // message identifies the check that caught it.
  auto accuracy = checkpoint;
  accuracy.accuracy.tail_area_tolerance = 0.5;
  EXPECT_EQ(validate(accuracy, request), text("profile accuracy is invalid"));
  using P = RietveldInstrumentParameter;
  EXPECT_EQ(validate(checkpoint, request,
                     RietveldParameterSelection::create({.phase_scale = true}, {P::UDeg2, P::VDeg2, P::WDeg2,
                                                                                P::ZeroShiftDeg},
                                                        true, false)
                         .value()),
            text("parameter selection changed"));
  EXPECT_EQ(failure(checkpoint.validate_for(request, silicon_selection(),
                                            std::vector<std::optional<LatticeBounds>>{std::nullopt}, {})),
            text("lattice bounds changed"));
  const auto a = ParameterKey::create("lattice", "Si", "a_angstrom").value();
  // The run had no constraints, so even one well-formed constraint on a known parameter makes the
  // checkpoint unusable for this problem.
  const std::vector<Constraint> fixed{FixedConstraint::create(a, 5.0).value()};
  EXPECT_EQ(failure(checkpoint.validate_for(request, silicon_selection(), silicon_bounds(request), fixed)),
            text("constraints changed"));
  // X is not refined: one unit in the last place changes the request.
  auto nudged = request;
  nudged.instrument.x_width_deg = std::nextafter(nudged.instrument.x_width_deg, 1.0);
  EXPECT_EQ(validate(checkpoint, nudged), text("request contract changed"));
  auto count = checkpoint;
  // The count becomes 3 while the history still has two entries; the two must agree.
  ++count.completed_iterations;
  EXPECT_EQ(validate(count, request), text("accepted iteration count does not match history"));
  auto objective = checkpoint;
  objective.objective = kNaN;
  EXPECT_EQ(validate(objective, request), text("objective is invalid"));
  auto damping = checkpoint;
  // Zero is outside the allowed range: damping has to be strictly positive, here and in the
  // history entries.
  damping.damping = 0.0;
  EXPECT_EQ(validate(damping, request), text("damping is invalid"));
  auto renumbered = checkpoint;
  // With two entries, number 3 on the second one breaks the sequence of iteration numbers,
  // although the entry count still matches.
  renumbered.history[1].iteration = 3;
  EXPECT_EQ(validate(renumbered, request), text("history is invalid"));
  auto not_a_number = checkpoint;
  not_a_number.history[0].reduced_chi_square = kNaN;
  EXPECT_EQ(validate(not_a_number, request), text("history is invalid"));
  auto values = checkpoint;
  // The set keeps its keys and only the stored lattice value moves, so the comparison has to cover
  // values as well as names.
  values.parameters = values.parameters.replace_values({{a, 5.43}}).value();
  EXPECT_EQ(validate(values, request), text("parameter contract changed"));
}

TEST(RietveldGeneralCheckpoint, HistoryRules) {
  const auto& [request, checkpoint] = resumable();
  EXPECT_TRUE(valid_history(checkpoint.history, request.phases));
  // An empty history is valid, and then no phases are needed to check it against.
  EXPECT_TRUE(valid_history({}, {}));
  auto history = checkpoint.history;
  // A topology change names a phase and two lists of reflection keys. It is valid while the phase
  // is among those passed in, no key appears twice in a list and no key is in both lists; the
  // cases below break these rules one at a time.
  history[0].topology_changes.push_back({id("Si"), {"hkl:1,1,1"}, {"hkl:2,2,0"}, 3});
  EXPECT_TRUE(valid_history(history, request.phases));
  EXPECT_FALSE(valid_history(history, {}));
  history[0].topology_changes[0].phase_id = id("other");
  EXPECT_FALSE(valid_history(history, request.phases));
  history[0].topology_changes[0] = {id("Si"), {"hkl:1,1,1"}, {"hkl:1,1,1"}, 3};
  EXPECT_FALSE(valid_history(history, request.phases));
  history[0].topology_changes[0] = {id("Si"), {"hkl:1,1,1", "hkl:1,1,1"}, {}, 3};
  EXPECT_FALSE(valid_history(history, request.phases));
  history = checkpoint.history;
  // Parameter changes must be finite, in contrast to the reduced chi-square, which may be
  // infinite.
  history[0].parameter_changes[0].scaled_change = kInf;
  EXPECT_FALSE(valid_history(history, request.phases));
  history = checkpoint.history;
  history[0].damping = 0.0;
  EXPECT_FALSE(valid_history(history, request.phases));
}

TEST(RietveldGeneralCheckpoint, PositionCorrections) {
  // The predicate tells the comparison which instrument parameters are refined. Refined values may
  // differ between the two corrections, the others must match; these two lambdas give the
  // extremes.
  const auto none = [](RietveldInstrumentParameter) { return false; };
  const auto all = [](RietveldInstrumentParameter) { return true; };
  engine::PositionCorrection a;
  a.debye_scherrer = engine::DebyeScherrerDisplacement{1.0, 2.0, 650.0};
  auto b = a;
  EXPECT_TRUE(position_correction_compatible(a, b, none));
  b.debye_scherrer->displace_x_micrometre = 1.5;
  EXPECT_FALSE(position_correction_compatible(a, b, none));
  EXPECT_TRUE(position_correction_compatible(a, b, all));
  // The radius has to match even when the predicate accepts everything, because it is not a
  // refinable value. The displacement of 1.5 left in b was already accepted one line earlier, so
  // the radius alone causes the refusal.
  b.debye_scherrer->goniometer_radius_mm = 651.0;
  EXPECT_FALSE(position_correction_compatible(a, b, all));
  b = a;
  // A displacement kind present on one side and absent on the other is a different geometry,
  // whatever is refined.
  b.bragg_brentano = engine::BraggBrentanoDisplacement{0.0, 200.0};
  EXPECT_FALSE(position_correction_compatible(a, b, all));
  b = a;
  b.zero_shift_deg = -0.0;
  EXPECT_FALSE(position_correction_compatible(a, b, none));  // bit for bit
  EXPECT_TRUE(position_correction_compatible(a, b, all));
}

TEST(RietveldGeneralCheckpoint, ConstraintStateWithinTwoPicoUnits) {
  const auto key = [](const char* name) { return ParameterKey::create("instrument", "cw", name).value(); };
  const auto spec = [&](const char* name, double value) {
    return ParameterSpec::create(key(name), "degree", value, -1.0, 1.0, 1.0, true).value();
  };
  // The constraint asks for y = 1·x + 0. With x at 0 the stated y is itself the deviation, so
  // 2e-12 sits exactly on the limit and passes, while 2.1e-12 fails.
  const std::vector<Constraint> same{AffineConstraint::create(key("y_deg"), key("x_deg"), 1.0, 0.0).value()};
  for (const auto& [stated, ok] : std::vector<std::pair<double, bool>>{{0.0, true}, {2e-12, true}, {2.1e-12, false}}) {
    const auto set = ParameterSet::create({spec("x_deg", 0.0), spec("y_deg", stated)}).value();
    const auto transform = ConstraintTransform::create(set, same).value();
    const auto checked = validate_constraint_state(set.specs(), transform);
    const std::string refused = "initial physical value does not satisfy the constraint for instrument[cw].y_deg";
    EXPECT_EQ(failure(checked), ok ? std::string("ok") : refused) << stated;
  }
}

TEST(RietveldCovariance, OptionsRankAndCorrelations) {
  // These two lines take the ends of the ranges: thresholds 0 and 1 are both allowed, and 1 is an
  // accepted parameter count. The loop then steps just outside, to a count of 0, thresholds below
  // 0 and above 1, and NaN.
  EXPECT_TRUE((RietveldCovarianceOptions{true, 1, 0.0}.validate()));
  EXPECT_TRUE((RietveldCovarianceOptions{false, 5, 1.0}.validate()));
  for (const auto& [count, threshold] : std::vector<std::pair<std::uint64_t, double>>{
           {1, -0.1}, {1, 1.1}, {1, kNaN}, {0, 0.5}}) {
    EXPECT_EQ(failure(RietveldCovarianceOptions{true, count, threshold}.validate()),
              "native Rietveld covariance options are invalid");
  }

  EXPECT_EQ(matrix_rank(RowMajorMatrix{{2, 0, 0, 0, 3, 0, 0, 0, 4}, 3, 3}), 3u);
  // The second row is twice the first, which leaves one independent direction.
  EXPECT_EQ(matrix_rank(RowMajorMatrix{{1, 2, 2, 4}, 2, 2}), 1u);
  // The rank is relative to the size of the matrix: 1e-17 beside 1 counts as zero.
  EXPECT_EQ(matrix_rank(RowMajorMatrix{{1, 0, 0, 1e-17}, 2, 2}), 1u);
  EXPECT_EQ(matrix_rank(RowMajorMatrix{}), 0u);
  // A matrix with a NaN entry reports rank 0 instead of failing.
  EXPECT_EQ(matrix_rank(RowMajorMatrix{{1, kNaN, 0, 1}, 2, 2}), 0u);

  // Columns (row-major, 3 rows × 5): c, 2c, −c, 0, one with a NaN.
  const std::vector<double> jw{1, 2, -1, 0, 1,  //
                               2, 4, -2, 0, kNaN,  //
                               3, 6, -3, 0, 0};
  std::vector<ParameterKey> keys;
  for (const char* name : {"a", "b", "c", "d", "e"}) keys.push_back(ParameterKey::create("m", "o", name).value());
  // The threshold applies to the absolute cosine, so −1 is reported as well as 1. The zero column
  // has no direction and the column with NaN no usable cosine; both are left out, which leaves the
  // three pairs of c, 2c and −c in key order.
  const auto pairs = unresolved_correlations(0.5, jw, 3, keys, 5);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (RietveldParameterCorrelation{keys[0], keys[1], 1.0}));
  EXPECT_EQ(pairs[1], (RietveldParameterCorrelation{keys[0], keys[2], -1.0}));
  EXPECT_EQ(pairs[2], (RietveldParameterCorrelation{keys[1], keys[2], -1.0}));
  const std::vector<double> two{1, 0, 0, 1, 1, 1};  // (1, 0, 1) and (0, 1, 1): cosine ½
  // Orthogonal columns have cosine 0. A threshold of 0 still reports them, so the comparison
  // includes equality, while 0.1 drops them.
  EXPECT_EQ(unresolved_correlations(0.0, std::vector<double>{1, 0, 0, 1}, 2, keys, 2).size(), 1u);
  EXPECT_TRUE(unresolved_correlations(0.1, std::vector<double>{1, 0, 0, 1}, 2, keys, 2).empty());
  EXPECT_NEAR(unresolved_correlations(0.0, two, 3, keys, 2).at(0).correlation, 0.5, 1e-15);
}

// The diagnostics run for at most max_parameters free parameters and
// charge their objective to the runtime.
TEST(RietveldCovariance, RunsUpToTheBound) {
  const auto input = silicon_start(silicon_pattern());
  const auto layout = RietveldParameterLayout::create(input, silicon_selection(), silicon_bounds(input)).value();
  const auto transform = ConstraintTransform::create(layout.parameters(), {}).value();
  auto runtime = RietveldGeneralRuntime::create(RefinementLimits::create(std::nullopt, 10, 100, 10).value(),
                                                std::nullopt)
                     .value();
  const auto run = [&](std::uint64_t bound) {
    return covariance_diagnostics(2.0, input, layout, transform, calculation_options(), covariance_on(bound), runtime,
                                  nullptr);
  };
  // The layout has nine free parameters. A bound of 8 skips the work and still returns success,
  // with an empty rank and nothing charged, so callers must test the optional fields.
  const auto skipped = run(8);
  ASSERT_TRUE(skipped) << failure(skipped);
  EXPECT_EQ(skipped->jacobian_rank, std::nullopt);
  EXPECT_EQ(runtime.evaluations(), 0u);
  // The bound is inclusive: nine parameters with a bound of 9 are computed, and full rank 9 is
  // needed for the covariance checked below.
  const auto made = run(9);
  ASSERT_TRUE(made) << failure(made);
  EXPECT_EQ(made->jacobian_rank, 9u);
  EXPECT_EQ(runtime.evaluations(), 1u);  // a dense objective
  ASSERT_TRUE(made->covariance);
  // Uncertainty weights: the plain inverse, whatever the reduced χ².
  const auto again = covariance_diagnostics(1.0, input, layout, transform, calculation_options(), covariance_on(),
                                            runtime, nullptr);
  EXPECT_EQ(again->covariance->values, made->covariance->values);
  // Without uncertainty weights the covariance is scaled by the reduced chi-square given as first
  // argument. An infinite one cannot serve as a factor, so that result equals the one for 1.0.
  const auto unit = covariance_diagnostics(2.0, input, layout, transform, calculation_options(1, false),
                                           covariance_on(), runtime, nullptr);
  const auto unit_one = covariance_diagnostics(1.0, input, layout, transform, calculation_options(1, false),
                                               covariance_on(), runtime, nullptr);
  const auto unscaled = covariance_diagnostics(kInf, input, layout, transform, calculation_options(1, false),
                                               covariance_on(), runtime, nullptr);
  // 81 is the 9 × 9 matrix. Doubling is exact in binary floating point, which is why the
  // comparison needs no tolerance.
  for (std::size_t i = 0; i < 81; ++i) {
    EXPECT_EQ(unit->covariance->values[i], 2.0 * unit_one->covariance->values[i]);
    EXPECT_EQ(unscaled->covariance->values[i], unit_one->covariance->values[i]);
  }
}

}  // namespace
}  // namespace velkarinth::workflows
