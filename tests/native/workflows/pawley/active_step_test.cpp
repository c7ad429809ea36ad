/*
 * Checks the active-set step, which minimises a quadratic model over rows G·z >= h. Random small
 * problems go through active_step_model with the dense, identity and product models, and each
 * result is compared with an independent minimiser that enumerates the sets of held rows. The
 * later tests use hand-worked targets, mostly with the identity model, whose unconstrained
 * minimiser is the target itself, so expected points and pass counts can be read off. Some of them
 * call ActiveSet directly to pin its clip, ratio and release rules, which act on a shared point
 * and list of held rows. The last ones cover the failure kinds and cancellation.
 */
#include "workflows/pawley/active_step.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "pawley_test_support.hpp"
#include "window_jacobian.hpp"
#include "workflows/pawley/dense_step.hpp"
#include "workflows/pawley/identity_step.hpp"
#include "workflows/pawley/product_step.hpp"

namespace velkarinth::workflows {
namespace {

using testing::system_of;

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using testing::WindowColumn;
using testing::WindowEntry;
using testing::WindowJacobian;

// Runs the active-set loop with a fresh runtime for each call. The cap bounds the number of
// passes; tests that assert on pass counts hand in their own counters, otherwise the counts go to
// a local that is dropped.
template <StepModel Model>
StepVector solve(Model& model, const InequalitySystem& system, std::uint64_t cap = 100,
                 PawleyDiagnostics* counters = nullptr) {
  PawleyDiagnostics local;
  auto runtime = testing::test_runtime();
  return active_step_model(model, system, cap, runtime, counters ? *counters : local);
}

// The minimiser of ½zᵀHz + gᵀz over G·z >= h (H positive definite) by
// enumerating every set of at most n rows held with equality: the point of
// the KKT system of that set that is feasible, has non-negative multipliers
// and the least objective.
VectorXd brute_force_minimiser(const MatrixXd& h, const VectorXd& g, const MatrixXd& rows, const VectorXd& values) {
  // Worked case: H = 1, g = 2 and the row z >= -1. The empty set gives z = -2, which is
  // infeasible. Holding the row gives z = -1 with multiplier Hz + g = 1, so it is accepted with
  // objective 0.5 - 2 = -1.5.
  const Index n = h.rows();
  const Index m = rows.rows();
  std::optional<VectorXd> best;
  double best_objective = std::numeric_limits<double>::infinity();
  // Each bit of the mask selects one row, so the cost is 2^m factorisations. With the at most 6
  // rows of random_problem that is 64; the shift also needs m to stay below the width of unsigned.
  for (unsigned mask = 0; mask < (1u << m); ++mask) {
    std::vector<Index> set;
    for (Index i = 0; i < m; ++i) {
      if (mask & (1u << i)) set.push_back(i);
    }
    const auto k = static_cast<Index>(set.size());
    // More than n rows in n dimensions are linearly dependent, so their KKT matrix would be
    // singular anyway.
    if (k > n) continue;
    MatrixXd kkt = MatrixXd::Zero(n + k, n + k);
    VectorXd rhs(n + k);
    kkt.topLeftCorner(n, n) = h;
    rhs.head(n) = -g;
    for (Index a = 0; a < k; ++a) {
      // The minus sign encodes the stationarity condition Hz + g - Gᵀλ = 0. With it, a row of the
      // form G·z >= h that pushes back on the minimiser has λ >= 0, which is the sign tested
      // below.
      kkt.block(0, n + a, n, 1) = -rows.row(set[static_cast<std::size_t>(a)]).transpose();
      kkt.block(n + a, 0, 1, n) = rows.row(set[static_cast<std::size_t>(a)]);
      rhs[n + a] = values[set[static_cast<std::size_t>(a)]];
    }
    const Eigen::FullPivLU<MatrixXd> lu(kkt);
    // Dependent rows, such as the same coordinate bound drawn twice, have no unique multipliers.
    // Skipping them loses nothing, because an independent subset of the same rows reaches the same
    // minimiser.
    if (lu.rank() < n + k) continue;
    const VectorXd solution = lu.solve(rhs);
    const VectorXd z = solution.head(n);
    // The tail holds the multipliers. The slack of 1e-10 here and in the feasibility test keeps
    // rounding from rejecting the true set when a row is just touched; for the empty set the tail
    // is empty and the test passes.
    if ((solution.tail(k).array() < -1e-10).any()) continue;
    if (((rows * z - values).array() < -1e-10).any()) continue;
    const double objective = 0.5 * z.dot(h * z) + g.dot(z);
    if (objective < best_objective) {
      best_objective = objective;
      best = z;
    }
  }
  // Needs at least one accepted set. A positive definite H and a non-empty feasible region
  // guarantee a minimiser, and random_problem provides the second by keeping z = 0 feasible.
  return *best;
}

// Holds the same rows and values twice, in the same order: as nested vectors for system_of and as
// Eigen matrices for the enumeration. Both copies must change together or the comparison is
// between different problems.
struct RandomProblem {
  std::size_t n;
  std::vector<std::vector<double>> rows;
  std::vector<double> values;
  MatrixXd dense_rows;
  VectorXd dense_values;
};

// Unit rows, on one coordinate or on several, with values at or below zero
// so that z = 0 is feasible.
RandomProblem random_problem(std::mt19937_64& generator) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  RandomProblem problem;
  // Draws 1 to 4 variables and 0 to 6 rows, so unconstrained problems and ones with more rows than
  // variables both occur.
  problem.n = 1 + static_cast<std::size_t>(pick(generator) % 4);
  const std::size_t m = static_cast<std::size_t>(pick(generator) % 7);
  problem.dense_rows = MatrixXd::Zero(static_cast<Index>(m), static_cast<Index>(problem.n));
  problem.dense_values = VectorXd::Zero(static_cast<Index>(m));
  for (std::size_t i = 0; i < m; ++i) {
    VectorXd row = VectorXd::Zero(static_cast<Index>(problem.n));
    if (pick(generator) < 40) {
      // The right side of an assignment is evaluated first, so the sign is drawn before the
      // coordinate. Splitting the statement the other way round would change the whole random
      // sequence that follows.
      row[pick(generator) % static_cast<int>(problem.n)] = pick(generator) < 50 ? 1.0 : -1.0;
    } else {
      for (Index j = 0; j < row.size(); ++j) row[j] = uniform(generator);
      row.normalize();
    }
    // About a fifth of the rows pass exactly through z = 0, so the origin already lies on them;
    // the others leave it a margin of up to 0.8.
    const double value = pick(generator) < 20 ? 0.0 : -0.8 * std::abs(uniform(generator));
    problem.rows.emplace_back(row.data(), row.data() + row.size());
    problem.values.push_back(value);
    problem.dense_rows.row(static_cast<Index>(i)) = row.transpose();
    problem.dense_values[static_cast<Index>(i)] = value;
  }
  return problem;
}

// The size assertion guards the indexing below. A fatal failure here returns from this helper but
// does not end the calling test.
void expect_near(const std::vector<double>& actual, const VectorXd& expected, double tolerance, int trial) {
  ASSERT_EQ(actual.size(), static_cast<std::size_t>(expected.size()));
  for (std::size_t j = 0; j < actual.size(); ++j) {
    EXPECT_NEAR(actual[j], expected[static_cast<Index>(j)], tolerance) << "trial " << trial << " coordinate " << j;
  }
}

TEST(ActiveStep, DenseModelMatchesKktEnumeration) {
  // The fixed seed repeats the same problems on each run, so the trial number in a failure message
  // is enough to find the failing one again.
  std::mt19937_64 generator(20250101);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int trial = 0; trial < 400; ++trial) {
    const RandomProblem problem = random_problem(generator);
    const auto n = static_cast<Index>(problem.n);
    MatrixXd r = MatrixXd::Zero(n, n);
    for (Index i = 0; i < n; ++i) {
      // A diagonal between 0.5 and 1.5 keeps R invertible, so RᵀR is positive definite, as the
      // enumeration requires.
      r(i, i) = 0.5 + std::abs(uniform(generator));
      for (Index j = i + 1; j < n; ++j) r(i, j) = uniform(generator);
    }
    std::vector<double> qtb(problem.n);
    for (double& q : qtb) q = 3.0 * uniform(generator);
    DenseStep model(r, qtb);
    const auto step = solve(model, system_of(problem.n, problem.rows, problem.values));
    ASSERT_TRUE(step) << trial;
    // The dense model minimises ½‖R·z - q‖², whose Hessian is RᵀR and whose gradient at z = 0 is
    // -Rᵀq.
    const VectorXd g = -r.transpose() * Eigen::Map<const VectorXd>(qtb.data(), n);
    expect_near(*step, brute_force_minimiser(r.transpose() * r, g, problem.dense_rows, problem.dense_values), 1e-9,
                trial);
  }
}

TEST(ActiveStep, IdentityAndProductModelsMatchKktEnumeration) {
  std::mt19937_64 generator(77);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  PawleyOptions options;
  // The product model solves iteratively, so its linear tolerance is set well below the 1e-9 used
  // to compare the steps; otherwise solver error could be mistaken for a wrong set of held rows.
  options.linear_tolerance = 1e-13;
  options.max_linear_iterations = 1000;
  for (int trial = 0; trial < 200; ++trial) {
    const RandomProblem problem = random_problem(generator);
    const auto n = static_cast<Index>(problem.n);
    const InequalitySystem system = system_of(problem.n, problem.rows, problem.values);

    std::vector<double> target(problem.n);
    for (double& t : target) t = 3.0 * uniform(generator);
    IdentityStep identity(target);
    const auto projected = solve(identity, system);
    ASSERT_TRUE(projected) << trial;
    expect_near(*projected,
                brute_force_minimiser(MatrixXd::Identity(n, n), -Eigen::Map<const VectorXd>(target.data(), n),
                                      problem.dense_rows, problem.dense_values),
                1e-9, trial);

    std::vector<WindowColumn> columns;
    for (std::size_t j = 0; j < problem.n; ++j) {
      WindowColumn column{0, std::vector<double>(8)};
      for (double& value : column.values) value = uniform(generator);
      columns.push_back(std::move(column));
    }
    const WindowJacobian op = WindowJacobian::identity(8, std::move(columns));
    const auto design = LinearDesign<WindowJacobian>::create(std::vector<double>(8, 1.0), std::nullopt, op, {});
    // A second design over the same operator, this time given its dense matrix. It serves to form
    // the reference Hessian, while the product model under test works from the design without one.
    const auto dense = LinearDesign<WindowJacobian>::create(std::vector<double>(8, 1.0), op.dense(), op, {});
    ASSERT_TRUE(design && dense);
    std::vector<double> residual(8);
    for (double& value : residual) value = 2.0 * uniform(generator);
    const double damping = 0.1;
    auto runtime = testing::test_runtime();
    PawleyDiagnostics counters;
    ProductStep<WindowJacobian> product(preconditioner(*design, damping), *design, residual, options, runtime,
                                        damping);
    const auto step = active_step_model(product, system, 100, runtime, counters);
    ASSERT_TRUE(step) << trial;
    const MatrixXd& d = *dense->dense_design();
    // The damping is added to the Hessian here just as it is passed to the preconditioner and the
    // model above; the three must agree for the minimisers to match.
    const MatrixXd h = d.transpose() * d + damping * MatrixXd::Identity(n, n);
    // The sign is opposite to the dense test's: this model minimises ½‖D·z + r‖² plus damping, so
    // the gradient at z = 0 is +Dᵀr.
    const VectorXd g = d.transpose() * Eigen::Map<const VectorXd>(residual.data(), 8);
    expect_near(*step, brute_force_minimiser(h, g, problem.dense_rows, problem.dense_values), 1e-9, trial);
  }
}

TEST(ActiveStep, IdentityModelOnBoxRowsClips) {
  const std::vector<double> target{-3.0, 0.5, 2.5, -0.2, 9.0};
  const std::vector<double> lower{-1.0, -1.0, -1.0, -1.0, 0.0};
  const std::vector<double> upper{1.0, 1.0, 2.0, 1.0, 0.0};
  InequalitySystem box(5);
  for (std::size_t j = 0; j < 5; ++j) {
    std::vector<double> row(5, 0.0);
    row[j] = 1.0;
    // A box becomes two rows per coordinate: z >= lower, and the upper bound negated into -z >=
    // -upper. For coordinate 2 the second row reads -z >= -2, which the target 2.5 violates. The
    // last coordinate has both bounds at 0 and is thereby frozen.
    box.add_row(row, lower[j]);
    row[j] = -1.0;
    box.add_row(row, -upper[j]);
  }
  IdentityStep model(target);
  PawleyDiagnostics counters;
  const auto clipped = solve(model, box, 100, &counters);
  ASSERT_TRUE(clipped);
  EXPECT_EQ(*clipped, (std::vector<double>{-1.0, 0.5, 2.0, -0.2, 0.0}));
  // Three violated coordinate rows are clipped at once; the second pass
  // confirms the face.
  EXPECT_EQ(counters.linear_iterations, 2u);
}

TEST(ActiveStep, WithoutRowsTheFirstCandidateIsTheStep) {
  IdentityStep model({1.0, -2.0});
  PawleyDiagnostics counters;
  // A cap of 1 is enough here: with no rows to violate or release, the first pass already ends the
  // loop.
  EXPECT_EQ(*solve(model, InequalitySystem(2), 1, &counters), (std::vector<double>{1.0, -2.0}));
  EXPECT_EQ(counters.linear_iterations, 1u);
  EXPECT_GE(counters.face_seconds, 0.0);
  EXPECT_GE(counters.multiplier_seconds, 0.0);
}

TEST(ActiveStep, OneViolatedCoordinateRowBlocksInsteadOfClipping) {
  IdentityStep model({-2.0, 1.0});
  PawleyDiagnostics counters;
  const auto step = solve(model, system_of(2, {{1.0, 0.0}}, {-1.0}), 100, &counters);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, (std::vector<double>{-1.0, 1.0}));
  EXPECT_EQ(counters.linear_iterations, 2u);

  // The ratio test stops halfway, at the row.
  const InequalitySystem rows = system_of(2, {{1.0, 0.0}}, {-1.0});
  ActiveSet set(rows);
  std::vector<double> z{0.0, 0.0};
  // The move changes z in place and returns true when a row blocks. The first coordinate goes from
  // 0 towards -2 and meets its row at -1, a fraction of 1/2, so the second coordinate also covers
  // half its way, to 0.5.
  EXPECT_TRUE(set.move_towards(std::vector<double>{-2.0, 1.0}, z));
  EXPECT_EQ(z, (std::vector<double>{-1.0, 0.5}));
  EXPECT_EQ(set.active(), (std::vector<std::size_t>{0}));
}

TEST(ActiveStep, TwoViolatedCoordinateRowsAreClippedInOnePass) {
  IdentityStep model({-2.0, -3.0, 1.0});
  PawleyDiagnostics counters;
  const auto step = solve(model, system_of(3, {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}}, {-1.0, -1.0}), 100, &counters);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, (std::vector<double>{-1.0, -1.0, 1.0}));
  EXPECT_EQ(counters.linear_iterations, 2u);

  // A clipped point that violates a row of value 0 is projected onto it too.
  const InequalitySystem rows = system_of(3, {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, M_SQRT1_2, M_SQRT1_2}},
                                          {-1.0, -1.0, 0.0});
  ActiveSet set(rows);
  std::vector<double> z(3, 0.0);
  // Clipping to the two bounds gives (-1, -1, 0.5), where the last row evaluates to -0.5·√½, below
  // its value 0. Holding that row as well forces the third coordinate to 1.
  ASSERT_TRUE(set.clip(std::vector<double>{-2.0, -3.0, 0.5}, z));
  EXPECT_EQ(set.active(), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_NEAR(z[0], -1.0, 1e-15);
  EXPECT_NEAR(z[1], -1.0, 1e-15);
  EXPECT_NEAR(z[2], 1.0, 1e-15);
  IdentityStep projected_model({-2.0, -3.0, 0.5});
  // The full solve keeps all three rows, since their multipliers at (-1, -1, 1) are 1, 1.5 and
  // about 0.71, none of them negative.
  const auto step_with_row = solve(projected_model, rows);
  ASSERT_TRUE(step_with_row);
  EXPECT_NEAR((*step_with_row)[2], 1.0, 1e-15);
}

TEST(ActiveStep, RatioTestRules) {
  // Row 0 holds column 1, row 1 column 0; both are reached at fraction 0.5:
  // the lower index blocks.
  const InequalitySystem tie = system_of(2, {{0.0, 1.0}, {1.0, 0.0}}, {-1.0, -1.0});
  ActiveSet tied(tie);
  std::vector<double> z{0.0, 0.0};
  EXPECT_TRUE(tied.move_towards(std::vector<double>{-2.0, -2.0}, z));
  EXPECT_EQ(tied.active(), (std::vector<std::size_t>{0}));

  // A row that the current point violates more than the candidate does not
  // block; one that the candidate violates further blocks at fraction 0.
  const InequalitySystem violated = system_of(1, {{1.0}}, {1.0});
  ActiveSet away(violated);
  z = {0.0};
  // The shortfall drops from 1 to 0.5, so z takes the whole move although it is still outside the
  // row. Blocking here would stop a point from moving back towards feasibility.
  EXPECT_FALSE(away.move_towards(std::vector<double>{0.5}, z));
  EXPECT_EQ(z, (std::vector<double>{0.5}));
  ActiveSet further(violated);
  z = {0.0};
  // Here the shortfall would grow from 1 to 2, so the row joins the active set and z stays where
  // it is.
  EXPECT_TRUE(further.move_towards(std::vector<double>{-1.0}, z));
  EXPECT_EQ(z, (std::vector<double>{0.0}));
  EXPECT_EQ(further.active(), (std::vector<std::size_t>{0}));
}

TEST(ActiveStep, ReleaseRules) {
  const InequalitySystem rows = system_of(2, {{1.0, 0.0}, {0.0, 1.0}}, {-1.0, -1.0});
  ActiveSet set(rows);
  std::vector<double> z(2, 0.0);
  ASSERT_TRUE(set.clip(std::vector<double>{-2.0, -2.0}, z));
  ASSERT_EQ(set.active(), (std::vector<std::size_t>{0, 1}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Multipliers are given in the order of the active rows. Values this close to zero count as
  // rounding, and a NaN does not release a row either; without such a tolerance a row could leave
  // and rejoin without end.
  EXPECT_FALSE(set.release(std::vector<double>{-1e-11, -0.0}));
  EXPECT_FALSE(set.release(std::vector<double>{nan, 0.0}));
  // Both multipliers are equally negative, and the row listed first is released. One call drops a
  // single row, so the next call passes one multiplier.
  EXPECT_TRUE(set.release(std::vector<double>{-0.5, -0.5}));
  EXPECT_EQ(set.active(), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(set.release(std::vector<double>{-2e-10}));
  EXPECT_TRUE(set.active().empty());
}

TEST(ActiveStep, RowsWithNegativeMultipliersAreReleased) {
  // The target lies inside the first row and outside the second: the first
  // is clipped and then released, the second stays.
  IdentityStep model({0.5, -2.0});
  // Holding the first row at 0 would need a multiplier of 0 - 0.5 = -0.5, so it must go. The
  // second needs -1 + 2 = 1 and stays.
  InequalitySystem rows = system_of(2, {{1.0, 0.0}, {0.0, 1.0}}, {0.0, -1.0});
  const auto step = solve(model, rows);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, (std::vector<double>{0.5, -1.0}));
}

TEST(ActiveStep, ConvergedPointsSnapOntoTheirCoordinateRows) {
  // The target misses its row by one floating-point step, about 2.2e-16, which is within
  // tolerance. The exact comparison below requires the result to be the bound itself, not a
  // neighbour of it.
  const double below = std::nextafter(-1.0, -2.0);
  IdentityStep model({below, 3.0});
  const auto step = solve(model, system_of(2, {{1.0, 0.0}}, {-1.0}));
  ASSERT_TRUE(step);
  EXPECT_EQ((*step)[0], -1.0);
  EXPECT_EQ((*step)[1], 3.0);
}

TEST(ActiveStep, NumericalFailures) {
  IdentityStep model({-2.0, -2.0});
  const InequalitySystem general = system_of(2, {{M_SQRT1_2, M_SQRT1_2}}, {-1.0});
  PawleyDiagnostics counters;
  // The target gives the row a value of about -2.83 against -1, so the first pass cannot finish. A
  // cap of 1 therefore runs out, while 2 passes suffice for the same model.
  const auto capped = solve(model, general, 1, &counters);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind(), StepFailure::Kind::Numerical);
  EXPECT_EQ(counters.linear_iterations, 1u);
  EXPECT_TRUE(solve(model, general, 2));

  // A converged point outside a row beyond the tolerance.
  IdentityStep inside({0.5});
  // Moving from 0 to 0.5 lessens the violation of z >= 1, so by the ratio rule nothing blocks and
  // the loop converges outside the row. The final feasibility check has to turn that into a
  // failure.
  const auto infeasible = solve(inside, system_of(1, {{1.0}}, {1.0}));
  ASSERT_FALSE(infeasible);
  EXPECT_EQ(infeasible.error().kind(), StepFailure::Kind::Numerical);

  // A candidate that is not finite.
  IdentityStep huge({std::numeric_limits<double>::infinity()});
  EXPECT_FALSE(solve(huge, InequalitySystem(1)));
}

TEST(ActiveStep, CancellationStopsAtTheFirstPass) {
  const CancellationToken token;
  // The request precedes the solve, so the check at the start of the first pass sees it and no
  // pass is counted. Its text must come back unchanged as the error's message.
  ASSERT_TRUE(token.request("user pressed stop"));
  auto runtime = testing::test_runtime(token);
  PawleyDiagnostics counters;
  IdentityStep model({1.0});
  const auto stopped = active_step_model(model, InequalitySystem(1), 10, runtime, counters);
  ASSERT_FALSE(stopped);
  ASSERT_EQ(stopped.error().kind(), StepFailure::Kind::Runtime);
  EXPECT_EQ(stopped.error().runtime_error()->termination_reason(), TerminationReason::Cancelled);
  EXPECT_EQ(stopped.error().runtime_error()->message(), "user pressed stop");
  EXPECT_EQ(counters.linear_iterations, 0u);

  // A cap of zero fails before the boundary check.
  const auto no_pass = active_step_model(model, InequalitySystem(1), 0, runtime, counters);
  ASSERT_FALSE(no_pass);
  EXPECT_EQ(no_pass.error().kind(), StepFailure::Kind::Numerical);
}

}  // namespace
}  // namespace velkarinth::workflows
