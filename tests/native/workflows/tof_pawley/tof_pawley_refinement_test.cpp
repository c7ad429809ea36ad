/*
 * Exercises the refinement loop end to end on small synthetic patterns: recovery of known
 * parameters, the covariance, the bounds on intensities, the stopping reasons and resuming from a
 * checkpoint. Except for the start and stop rules, the tests evaluate a model with known
 * parameters, use its calculated pattern as observations, usually with noise, and refine from
 * other starting values. The two-bank data set is shared by the tests that need it. The dense and
 * matrix-free solvers run on the same input where their answers can be compared.
 */
#include "workflows/tof_pawley/tof_pawley.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <optional>
#include <vector>

#include "tof_pawley_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_pawley_test;

// Two banks see one cubic cell (a = 4.003 Å in truth, 4.0 at the start);
// b1 has a two-term background. Intensities, backgrounds and the edge are
// refined; both DIFC are held. Observations carry Poisson-like noise.
struct Synthetic {
  TofPawleyInput input;
  double a = 4.003;
};

// The data are made on the first call and reused, so the tests see identical observations; they
// must copy the input before changing it.
const Synthetic& synthetic() {
  static const Synthetic made = [] {
    const std::vector<double> first = tof_grid(1000.0, 1100);
    const std::vector<double> second = tof_grid(1150.0, 1000, 2.5);
    const std::vector<crystallography::Hkl> hkl = {{2, 0, 0}, {2, 1, 0}, {2, 1, 1}, {2, 2, 0}, {3, 1, 0}};
    // Truth and start come from the same function, so they differ only in values and not in banks,
    // phases or parameter keys. The phases are always laid out for an edge of 4.0, and another
    // edge enters as a parameter value afterwards.
    const auto build = [&](double a, std::vector<double> i1, std::vector<double> i2, std::vector<double> background,
                           model::TofPatternRecord p1, model::TofPatternRecord p2) {
      TofPawleyInput input = input_of({bank_of("b1", std::move(p1), {cubic_phase("c", 4.0, hkl, std::move(i1))},
                                               chebyshev(std::move(background), first)),
                                       bank_of("b2", std::move(p2), {cubic_phase("c", 4.0, hkl, std::move(i2))},
                                               std::nullopt, instrument_of(1200.0, 1.0))},
                                      {cubic_cell("c", 4.0)});
      input.parameters = with_refined(input.parameters, [](const ParameterKey& key, bool refine) {
        return refine || key.module() == "pawley_lattice";
      });
      if (a != 4.0) input.parameters = with_values(input.parameters, {{key_of("lattice", "c", "a_angstrom"), a}});
      return input;
    };
    const TofPawleyInput truth = build(4.003, {900, 500, 700, 400, 300}, {600, 450, 800, 350, 200}, {20.0, -3.0},
                                       zero_pattern(first), zero_pattern(second));
    const auto e = value_of(evaluate_tof_pawley(truth, packed(truth), tof_options(PawleySolverKind::MatrixFree)));
    // calculated_y joins the banks in input order: samples 0 to 1099 belong to b1 and 1100 to 2099
    // to b2. The split must follow the length of the first grid.
    const std::vector<double> y1(e.calculated_y.begin(), e.calculated_y.begin() + 1100);
    const std::vector<double> y2(e.calculated_y.begin() + 1100, e.calculated_y.end());
    auto [o1, s1] = noisy(y1, 17);
    auto [o2, s2] = noisy(y2, 18);
    return Synthetic{build(4.0, {100, 100, 100, 100, 100}, {100, 100, 100, 100, 100}, {10.0, 0.0},
                           tof_pattern(first, o1, s1), tof_pattern(second, o2, s2))};
  }();
  return made;
}

TofPawleyResult refine(const TofPawleyInput& input, const PawleyOptions& options,
                       std::optional<TofPawleyCheckpoint> checkpoint = std::nullopt, std::uint64_t iterations = 200) {
  TofPawleyRuntime runtime = runtime_of(iterations);
  return value_of(refine_tof_pawley_with_runtime(input, options, std::move(checkpoint), runtime));
}

// Turns the free vector back into named parameters with the input and constraints stored in the
// same checkpoint, because the flags and constraints decide which parameter each free entry stands
// for.
double value_at(const TofPawleyResult& result, const ParameterKey& key) {
  const auto transform =
      value_of(ConstraintTransform::create(result.checkpoint.input.parameters, result.checkpoint.input.constraints));
  return value_of(transform.unpack(result.checkpoint.free, false)).at(key);
}

TEST(TofPawleyRefinement, SharedCellIsRecoveredByBothStepModels) {
  const Synthetic& s = synthetic();
  const TofPawleyResult dense = refine(s.input, tof_options(PawleySolverKind::Dense));
  const TofPawleyResult product = refine(s.input, tof_options(PawleySolverKind::MatrixFree));
  for (const TofPawleyResult* result : {&dense, &product}) {
    EXPECT_EQ(result->termination_reason, TerminationReason::Converged);
    EXPECT_NEAR(value_at(*result, key_of("lattice", "c", "a_angstrom")), s.a, 1e-4);
    EXPECT_NEAR(result->evaluation.reduced_chi_square, 1.0, 0.1);
    EXPECT_TRUE(result->checkpoint.linear_initialized);
    EXPECT_FALSE(result->checkpoint.support_local);
    EXPECT_FALSE(result->active_width_bounds);
    EXPECT_TRUE(result->active_bounds.empty());
    ASSERT_TRUE(result->diagnostics.convergence_criterion);
    EXPECT_FALSE(result->diagnostics.convergence_criterion->starts_with("support_"));
    // The history holds accepted points, so each entry must be below the one before. The loop
    // starts at 1, so a history of one value passes.
    for (std::size_t k = 1; k < result->checkpoint.chi_square_history.size(); ++k) {
      EXPECT_LT(result->checkpoint.chi_square_history[k], result->checkpoint.chi_square_history[k - 1]);
    }
  }
  EXPECT_NEAR(dense.evaluation.chi_square, product.evaluation.chi_square, 1e-6 * dense.evaluation.chi_square);
  EXPECT_EQ(product.covariance_limitation, "matrix-free solve: exact rank and full covariance not computed");
  EXPECT_FALSE(product.rank);
  EXPECT_EQ(product.observed_free_parameters, product.checkpoint.free.size());
  ASSERT_TRUE(dense.covariance) << dense.covariance_limitation.value_or("");
  EXPECT_EQ(dense.rank, dense.checkpoint.free.size());
  // The edge within three standard deviations of the truth (a is the last
  // free variable, scale 4 Å).
  const std::size_t f = dense.checkpoint.free.size();
  // With 5 + 2 + 5 intensities and background terms and one edge, f is 13, and the edge's variance
  // is the last diagonal entry, 12 · 13 + 12 = 168 = f² − 1. The factor 4.0 turns the deviation of
  // the scaled variable into Å.
  const double sigma_a = 4.0 * std::sqrt(dense.covariance->values[f * f - 1]);
  EXPECT_LT(std::abs(value_at(dense, key_of("lattice", "c", "a_angstrom")) - s.a), 3.0 * sigma_a) << sigma_a;
}

// cov = s²·pinv(JᵀW²J) over the free variables, J the dense Jacobian of the
// final evaluation; s² = 1 with σ weights, the reduced χ² with unit weights.
TEST(TofPawleyRefinement, DenseCovarianceIsTheScaledPseudoInverse) {
  const Synthetic& s = synthetic();
  for (const bool weighted : {true, false}) {
    const TofPawleyResult result = refine(s.input, tof_options(PawleySolverKind::Dense, weighted));
    ASSERT_EQ(result.termination_reason, TerminationReason::Converged);
    ASSERT_TRUE(result.covariance) << result.covariance_limitation.value_or("");
    const Eigen::MatrixXd& j = *result.evaluation.jacobian;
    Eigen::MatrixXd weighted_j = j;
    // Counts on across the banks without a reset, because the Jacobian stacks their samples in
    // input order.
    std::size_t row = 0;
    for (const TofPawleyBank& bank : s.input.banks) {
      for (std::size_t i = 0; i < bank.pattern.sample_count(); ++i, ++row) {
        // Scaling each row by 1/σ gives WJ, so that (WJ)ᵀ(WJ) below equals JᵀW²J. With unit
        // weights the rows stay as they are.
        weighted_j.row(Eigen::Index(row)) /= weighted ? (*bank.pattern.uncertainty())[i] : 1.0;
      }
    }
    const Eigen::MatrixXd normal = weighted_j.transpose() * weighted_j;
    const Eigen::MatrixXd expected = normal.completeOrthogonalDecomposition().pseudoInverse() *
                                     (weighted ? 1.0 : result.evaluation.reduced_chi_square);
    const std::size_t f = result.checkpoint.free.size();
    ASSERT_EQ(result.covariance->rows, f);
    for (std::size_t a = 0; a < f; ++a) {
      for (std::size_t b = 0; b < f; ++b) {
        // An off-diagonal covariance can't exceed the product of the two standard deviations, so
        // this product is a fair size for the tolerance. A covariance close to zero would make a
        // tolerance relative to itself too strict.
        const double scale = std::sqrt(expected(Eigen::Index(a), Eigen::Index(a)) * expected(Eigen::Index(b), Eigen::Index(b)));
        EXPECT_NEAR(result.covariance->values[a * f + b], expected(Eigen::Index(a), Eigen::Index(b)), 1e-7 * scale)
            << a << ", " << b;
      }
    }
  }
}

// With the canonical flags the problem is linear with intensities ≥ 0: the
// result must satisfy the Karush-Kuhn-Tucker conditions of that bounded
// least-squares problem, g = Jᵀ W² (calculated − observed): g = 0 for a free
// coefficient or a positive intensity, g ≥ 0 for an intensity at 0.
TEST(TofPawleyRefinement, BoundedLinearSolutionSatisfiesItsOptimalityConditions) {
  const std::vector<double> t = tof_grid(1000.0, 1200);
  const std::vector<double> d = {1.2, 1.25, 1.5, 1.9, 1.95, 2.6};
  TofPawleyInput truth = input_of({bank_of("b1", zero_pattern(t), {phase_of("p", d, {400, 0, 300, 500, 0, 200})},
                                           chebyshev({30.0, 2.0, -1.0}, t))},
                                  {}, true);
  auto calculated = value_of(evaluate_tof_pawley(truth, packed(truth), tof_options(PawleySolverKind::Dense))).calculated_y;
  // Dips where families 1 and 4 sit push their free solution below 0.
  for (std::size_t i = 0; i < t.size(); ++i) {
    // At 1000 µs/Å the spacings 1.25 and 1.95 Å fall at 1250 and 1950 µs. Each dip is 40 deep and
    // shrinks to 1/e of that 4 µs from its centre.
    calculated[i] -= 40.0 * (std::exp(-std::pow((t[i] - 1250.0) / 4.0, 2)) + std::exp(-std::pow((t[i] - 1950.0) / 4.0, 2)));
  }
  auto [observed, sigma] = noisy(calculated, 5);
  const TofPawleyInput input = input_of({bank_of("b1", tof_pattern(t, observed, sigma),
                                                 {phase_of("p", d, {100, 100, 100, 100, 100, 100})},
                                                 chebyshev({0.0, 0.0, 0.0}, t))});
  for (const PawleySolverKind solver : {PawleySolverKind::Dense, PawleySolverKind::MatrixFree}) {
    const TofPawleyResult result = refine(input, tof_options(solver));
    ASSERT_EQ(result.termination_reason, TerminationReason::Converged);
    const PawleyEvaluation& e = result.evaluation;
    std::vector<double> weighted(e.weighted_residual.size());
    // The residual already holds one factor 1/σ; the second division gives W²(calculated −
    // observed), and its product with Jᵀ is the gradient g of half of χ².
    for (std::size_t i = 0; i < weighted.size(); ++i) weighted[i] = e.weighted_residual[i] / sigma[i];
    const auto gradient = value_of(e.jacobian_operator.vjp(weighted));
    double largest = 0.0;
    for (const double g : gradient) largest = std::max(largest, std::abs(g));
    const double scale = std::sqrt(e.chi_square) * 1e-5;
    for (std::size_t k = 0; k < gradient.size(); ++k) {
      // The intensities come first in the free vector, so entries 0 to 5 are families and 6 to 8
      // the three background coefficients.
      const bool family = k < d.size();
      if (family && e.intensities[k] <= 1e-9) {
        // At the bound a positive gradient is right: χ² would fall only by going below 0. The
        // allowance of −scale covers rounding and the finite convergence tolerance.
        EXPECT_GE(gradient[k], -scale) << k;
      } else {
        EXPECT_NEAR(gradient[k], 0.0, scale) << k;
      }
    }
    EXPECT_LE(e.intensities[1], 1e-9);
    EXPECT_LE(e.intensities[4], 1e-9);
    EXPECT_EQ(result.active_bounds, (std::vector<std::size_t>{1, 4}));
    EXPECT_TRUE(result.checkpoint.linear_initialized);
  }
}

TEST(TofPawleyRefinement, StartAndStopRules) {
  const std::vector<double> t = tof_grid(1000.0, 400);
  // Zero intensities and background: χ² is exactly the five unit residuals.
  std::vector<double> y(t.size(), 0.0);
  for (std::size_t i = 0; i < 5; ++i) y[i] = 1.0;
  const TofPawleyInput input = input_of({bank_of("b1", tof_pattern(t, y), {phase_of("p", {1.3}, {0.0})})});
  const PawleyOptions options = tof_options(PawleySolverKind::Dense, false);

  TofPawleyInput held = input;
  // Clears every flag, so that the run has one evaluation to do and no step to take.
  held.parameters = with_refined(held.parameters, [](const ParameterKey&, bool) { return false; });
  const TofPawleyResult none = refine(held, options);
  EXPECT_EQ(none.termination_reason, TerminationReason::Converged);
  EXPECT_EQ(none.diagnostics.convergence_criterion, "no_free_parameters");
  EXPECT_EQ(none.diagnostics.evaluations, 1u);
  EXPECT_EQ(none.rank, 0u);
  EXPECT_EQ(none.covariance_limitation, "no free parameters");

  // Resumed histories: the last value must be re-evaluated bit for bit and the
  // history strictly decreasing.
  const auto resumed = [&](std::vector<double> history) {
    TofPawleyCheckpoint checkpoint{input, packed(input), std::move(history), options, 1e-3, true, false};
    TofPawleyRuntime runtime = runtime_of();
    return failure(refine_tof_pawley_with_runtime(input, options, checkpoint, runtime));
  };
  EXPECT_EQ(resumed({6.0, 5.0}), "ok");
  EXPECT_EQ(resumed({5.0, 5.0}), "stale or corrupt Pawley checkpoint");
  // This history ends in 6 and not in the true 5, yet the message is about the history: its order
  // is checked before the objective is compared.
  EXPECT_EQ(resumed({5.0, 6.0}), "stale or corrupt Pawley checkpoint");
  EXPECT_EQ(resumed({6.0, 4.0}), "Pawley checkpoint objective mismatch");

  // One evaluation allowed: the start uses it up.
  TofPawleyRuntime one = value_of(
      TofPawleyRuntime::create(value_of(RefinementLimits::create(std::nullopt, 10, 1, 10)), std::nullopt));
  // The starting point needs the single evaluation, so the run ends with the start as its
  // checkpoint and χ² = 5 as the only history entry.
  const TofPawleyResult stopped = value_of(refine_tof_pawley_with_runtime(input, options, std::nullopt, one));
  EXPECT_EQ(stopped.termination_reason, TerminationReason::MaxEvaluations);
  EXPECT_EQ(stopped.checkpoint.chi_square_history, (std::vector<double>{5.0}));
  EXPECT_EQ(stopped.diagnostics.evaluations, 1u);

  model::PatternMask nothing(t.size(), 0);
  const TofPawleyInput masked = input_of({bank_of("b1", tof_pattern(t, y, std::nullopt, nothing),
                                                  {phase_of("p", {1.3}, {0.0})})});
  TofPawleyRuntime runtime = runtime_of();
  EXPECT_EQ(failure(refine_tof_pawley_with_runtime(masked, options, std::nullopt, runtime)),
            "Pawley has no included observations");
  PawleyOptions bad = options;
  bad.damping = 0.0;
  TofPawleyRuntime second = runtime_of();
  EXPECT_EQ(failure(refine_tof_pawley_with_runtime(input, bad, std::nullopt, second)), "invalid Pawley controls");
}

// DIFC sits a hair above the value at which the calibration stops rising at
// the shortest d-spacing, and the observations pull it down: every trial
// point of the line search fails the calibration test.
TEST(TofPawleyRefinement, ThirtyRefusedTrialsEndWithRepeatedRejections) {
  const std::vector<double> t = tof_grid(700.0, 1500);
  // With a term 250/d in the calibration its slope is DIFC − 250/d². At 0.5 Å this is 1000 + 1e-9
  // − 1000 = 1e-9, just above zero; with DIFC 995 it is −5.
  const auto instrument = instrument_of(1000.0 + 1e-9, 0.0, 250.0);
  // The observations: DIFC 995 µs/Å, without the family at 0.5 Å, where
  // that calibration falls.
  const TofPawleyInput shifted = input_of(
      {bank_of("b1", zero_pattern(t), {phase_of("p", {1.0, 1.5}, {200, 300})}, std::nullopt,
               instrument_of(995.0, 0.0, 250.0))});
  const auto calculated =
      value_of(evaluate_tof_pawley(shifted, packed(shifted), tof_options(PawleySolverKind::Dense))).calculated_y;
  // The family at 0.5 Å has zero intensity: it adds nothing to the calculated pattern but extends
  // the d-spacing range over which the calibration must rise.
  TofPawleyInput input = input_of({bank_of("b1", tof_pattern(t, calculated), {phase_of("p", {0.5, 1.0, 1.5}, {0, 200, 300})},
                                           std::nullopt, instrument)});
  // The old flag is ignored, so DIFC is the only free parameter and no other one can lower χ² in
  // its place.
  input.parameters = with_refined(input.parameters, [](const ParameterKey& key, bool) {
    return key.module() == "pawley_profile" && key.name() == "difc";
  });
  TofPawleyRuntime runtime = value_of(
      TofPawleyRuntime::create(value_of(RefinementLimits::create(std::nullopt, 10, 1000, 1)), std::nullopt));
  const TofPawleyResult result =
      value_of(refine_tof_pawley_with_runtime(input, tof_options(PawleySolverKind::Dense, false), std::nullopt, runtime));
  EXPECT_EQ(result.termination_reason, TerminationReason::RepeatedRejections);
  // Every trial is counted both as infeasible and as a backtrack rejection, and no accepted point
  // joins the history after the start.
  EXPECT_EQ(result.diagnostics.infeasible_trials, 30u);
  EXPECT_EQ(result.diagnostics.backtrack_rejections, 30u);
  EXPECT_EQ(result.diagnostics.last_rejected_error,
            "TOF calibration must be increasing over the retained d-spacing domain");
  EXPECT_EQ(result.checkpoint.chi_square_history.size(), 1u);
}

TEST(TofPawleyRefinement, ResumingContinuesBitForBit) {
  const Synthetic& s = synthetic();
  const PawleyOptions options = tof_options(PawleySolverKind::Dense);
  const TofPawleyResult whole = refine(s.input, options);
  // Stops after 3 iterations, and the rest starts from that checkpoint. Exact equality below means
  // that the checkpoint carries everything the next step depends on, damping and history included.
  const TofPawleyResult part = refine(s.input, options, std::nullopt, 3);
  EXPECT_EQ(part.termination_reason, TerminationReason::MaxIterations);
  const TofPawleyResult rest = refine(s.input, options, part.checkpoint);
  EXPECT_EQ(rest.checkpoint.free, whole.checkpoint.free);
  EXPECT_EQ(rest.checkpoint.chi_square_history, whole.checkpoint.chi_square_history);
  EXPECT_EQ(rest.evaluation.calculated_y, whole.evaluation.calculated_y);

  TofPawleyInput other = s.input;
  // A checkpoint belongs to one input and one set of controls, so a change of either, here the
  // tail length and then the solver, must be refused.
  other.tail_log = 19.0;
  TofPawleyRuntime runtime = runtime_of();
  EXPECT_EQ(failure(refine_tof_pawley_with_runtime(other, options, part.checkpoint, runtime)),
            "stale or corrupt Pawley checkpoint");
  PawleyOptions matrix_free = options;
  matrix_free.solver = PawleySolverKind::MatrixFree;
  TofPawleyRuntime second = runtime_of();
  EXPECT_EQ(failure(refine_tof_pawley_with_runtime(s.input, matrix_free, part.checkpoint, second)),
            "stale or corrupt Pawley checkpoint");
}

}  // namespace
}  // namespace velkarinth::workflows
