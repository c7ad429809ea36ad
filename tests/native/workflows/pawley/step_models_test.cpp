/*
 * Checks three step models that each minimise a quadratic on the face where the rows of an
 * InequalitySystem hold with equality. The expected values come from hand-worked cases, from a
 * dense KKT solve, and, for the iterative ProductStep, from DenseStep fed with the same design,
 * residual and damping. A step takes its data at construction, then candidate() gives a minimiser
 * or a StepFailure whose kind tells a numerical breakdown from a runtime stop. Random inputs use
 * fixed seeds, so the order of the draws decides the data.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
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

using testing::WindowColumn;
using testing::WindowEntry;
using testing::WindowJacobian;
using Eigen::MatrixXd;
using Eigen::VectorXd;

std::vector<double> to_std(const VectorXd& v) { return {v.data(), v.data() + v.size()}; }
// The map is a view of the vector's memory; returning it as a VectorXd copies the values, so the
// result may outlive a temporary argument.
VectorXd to_eigen(const std::vector<double>& v) { return Eigen::Map<const VectorXd>(v.data(), static_cast<Eigen::Index>(v.size())); }

// The minimiser of ½zᵀHz + gᵀz on {C·z = c} from the dense KKT system.
VectorXd face_minimiser(const MatrixXd& h, const VectorXd& g, const MatrixXd& c, const VectorXd& values) {
  // Stationarity Hz + Cᵀμ = -g fills the first n rows and Cz = c the last k; the zero block at the
  // lower right is what makes the matrix indefinite.
  const Eigen::Index n = h.rows();
  const Eigen::Index k = c.rows();
  MatrixXd kkt = MatrixXd::Zero(n + k, n + k);
  kkt.topLeftCorner(n, n) = h;
  kkt.topRightCorner(n, k) = c.transpose();
  kkt.bottomLeftCorner(k, n) = c;
  VectorXd rhs(n + k);
  rhs << -g, values;
  // The complete orthogonal decomposition copes with a rank-deficient matrix, as linearly
  // dependent rows of C would give. head(n) keeps z and drops the k multipliers.
  return kkt.completeOrthogonalDecomposition().solve(rhs).head(n);
}

// The width is passed in because an empty row list has none to read. Each row must hold n values
// to fit its matrix row.
MatrixXd dense_rows(const std::vector<std::vector<double>>& rows, std::size_t n) {
  MatrixXd c(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < rows.size(); ++i) c.row(static_cast<Eigen::Index>(i)) = to_eigen(rows[i]).transpose();
  return c;
}

// The model is ½‖z - t‖² with t = (3, 1), so the free candidate is t itself. On z₀ + z₁ = 2 the
// target's sum 4 is 2 too large; taking 1 off each coordinate gives (2, 0). The gradient is z - t,
// at (1, 1) therefore (-2, 0).
TEST(IdentityStep, CandidateIsTheProjectionOfTheTarget) {
  const IdentityStep step({3.0, 1.0});
  EXPECT_EQ(step.dimension(), 2u);
  EXPECT_EQ(*step.candidate(InequalitySystem(2)), (std::vector<double>{3.0, 1.0}));
  const auto on_line = step.candidate(system_of(2, {{1.0, 1.0}}, {2.0}));
  ASSERT_TRUE(on_line);
  EXPECT_NEAR((*on_line)[0], 2.0, 1e-15);
  EXPECT_NEAR((*on_line)[1], 0.0, 1e-15);
  EXPECT_EQ(*step.gradient(std::vector<double>{1.0, 1.0}), (std::vector<double>{-2.0, 0.0}));
  const auto failed = step.candidate(system_of(2, {{std::numeric_limits<double>::quiet_NaN(), 1.0}}, {1.0}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StepFailure::Kind::Numerical);
}

// The factor stands for ½‖Rz - q‖² with RᵀR = DᵀD + λI and Rᵀq = -Dᵀr. The test compares these
// products, not R itself, because the signs of R's rows are not fixed by them. The gradient Rᵀ(Rz
// - q) then has to vanish at the unconstrained candidate.
TEST(DenseStep, FactorHoldsTheDampedNormalEquations) {
  std::mt19937_64 generator(11);
  std::normal_distribution<double> normal;
  MatrixXd design(9, 4);
  for (Eigen::Index i = 0; i < design.size(); ++i) design.data()[i] = normal(generator);
  std::vector<double> residual(9);
  for (double& r : residual) r = normal(generator);
  const double damping = 0.3;
  const DenseFactor factor = factor_dense_step(design, residual, damping);
  const MatrixXd normal_matrix = design.transpose() * design + damping * MatrixXd::Identity(4, 4);
  EXPECT_LT((factor.r_factor.transpose() * factor.r_factor - normal_matrix).cwiseAbs().maxCoeff(), 1e-12);
  // Entries below the diagonal must be exact zeros, not rounding leftovers.
  EXPECT_EQ(factor.r_factor(3, 0), 0.0);
  const VectorXd rhs = factor.r_factor.transpose() * to_eigen(factor.qtb);
  EXPECT_LT((rhs + design.transpose() * to_eigen(residual)).cwiseAbs().maxCoeff(), 1e-12);

  const DenseStep step(factor.r_factor, factor.qtb);
  const auto unconstrained = step.candidate(InequalitySystem(4));
  ASSERT_TRUE(unconstrained);
  const auto gradient = step.gradient(*unconstrained);
  for (const double g : *gradient) EXPECT_NEAR(g, 0.0, 1e-12);
}

TEST(DenseStep, FacesWithoutGeneralRows) {
  const MatrixXd identity = MatrixXd::Identity(3, 3);
  const std::vector<double> qtb{1.0, -2.0, 0.5};
  EXPECT_EQ(*DenseStep(identity, qtb).candidate(InequalitySystem(3)), qtb);

  MatrixXd singular = identity;
  // A zero on the diagonal leaves z₁ undetermined, which must come back as a numerical failure and
  // not as infinite values.
  singular(1, 1) = 0.0;
  const auto failed = DenseStep(singular, qtb).candidate(InequalitySystem(3));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StepFailure::Kind::Numerical);

  MatrixXd r(3, 3);
  r << 2.0, 1.0, -1.0, 0.0, 1.5, 0.5, 0.0, 0.0, 3.0;
  const DenseStep step(r, qtb);
  // Coordinate 0 frozen: the others solve ½‖R[:,1:]·z - q‖².
  const auto frozen = step.candidate(system_of(3, {{1.0, 0.0, 0.0}, {-1.0, 0.0, 0.0}}, {0.0, 0.0}));
  ASSERT_TRUE(frozen);
  EXPECT_EQ((*frozen)[0], 0.0);
  // The two rows give 0 / 1 = +0 and 0 / -1 = -0. The sign bit shows that the later row sets the
  // coordinate, which the equality above cannot tell, since -0 equals 0.
  EXPECT_TRUE(std::signbit((*frozen)[0]));
  // With z₀ = 0 three equations remain for two unknowns, so the reference is a least-squares solve
  // by QR.
  const VectorXd rest = r.rightCols(2).colPivHouseholderQr().solve(to_eigen(qtb));
  EXPECT_NEAR((*frozen)[1], rest[0], 1e-14);
  EXPECT_NEAR((*frozen)[2], rest[1], 1e-14);

  // Every coordinate is fixed by its own row, value over coefficient: 1 / 2 = 0.5, 0.3 / 1 = 0.3
  // and 1 / -4 = -0.25. Nothing is left for R and q to decide.
  const auto pinned =
      step.candidate(system_of(3, {{2.0, 0.0, 0.0}, {0.0, 0.0, -4.0}, {0.0, 1.0, 0.0}}, {1.0, 1.0, 0.3}));
  EXPECT_EQ(*pinned, (std::vector<double>{0.5, 0.3, -0.25}));
}

TEST(DenseStep, CandidatesEqualTheFaceMinimiser) {
  std::mt19937_64 generator(3);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  for (int trial = 0; trial < 200; ++trial) {
    // Sizes run from 2 to 6, and the row count below from 0 to n, so the faces range from the
    // whole space to a single point.
    const std::size_t n = 2 + static_cast<std::size_t>(pick(generator) % 5);
    MatrixXd r = MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    for (Eigen::Index i = 0; i < r.rows(); ++i) {
      // A diagonal of at least 0.5 keeps R invertible, so the minimiser is unique and the two
      // solvers can be compared.
      r(i, i) = 0.5 + std::abs(uniform(generator));
      for (Eigen::Index j = i + 1; j < r.cols(); ++j) r(i, j) = uniform(generator);
    }
    std::vector<double> qtb(n);
    for (double& q : qtb) q = uniform(generator);
    const std::size_t k = static_cast<std::size_t>(pick(generator)) % (n + 1);
    std::vector<std::vector<double>> rows;
    std::vector<double> values;
    std::vector<char> used(n, 0);
    for (std::size_t i = 0; i < k; ++i) {
      std::vector<double> row(n, 0.0);
      const auto column = static_cast<std::size_t>(pick(generator)) % n;
      // A column gets at most one coordinate row, since a second with another random value would
      // contradict the first and leave the face empty. A draw that hits a used column falls
      // through to a general row.
      if (pick(generator) < 50 && !used[column]) {
        row[column] = 1.0 + std::abs(uniform(generator));
        used[column] = 1;
      } else {
        for (double& value : row) value = uniform(generator);
      }
      rows.push_back(row);
      values.push_back(uniform(generator));
    }
    const auto candidate = DenseStep(r, qtb).candidate(system_of(n, rows, values));
    ASSERT_TRUE(candidate) << trial;
    const MatrixXd h = r.transpose() * r;
    const VectorXd g = -r.transpose() * to_eigen(qtb);
    // Without rows there is no face to impose, and the minimiser solves Hz = -g directly.
    const VectorXd expected = k == 0 ? VectorXd(h.ldlt().solve(-g))
                                     : face_minimiser(h, g, dense_rows(rows, n), to_eigen(values));
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR((*candidate)[j], expected[static_cast<Eigen::Index>(j)], 1e-9) << trial;
  }
}

// Put z = (2 - t, t): Rz - q = (1 - t/2, 2t - 1), and the derivative 4.25t - 2.5 vanishes at t =
// 10/17, so the candidate is about (1.412, 0.588).
TEST(DenseStep, GeneralRowOnTheLine) {
  MatrixXd r(2, 2);
  r << 1.0, 0.5, 0.0, 2.0;
  const std::vector<double> qtb{1.0, 1.0};
  const auto candidate = DenseStep(r, qtb).candidate(system_of(2, {{1.0, 1.0}}, {2.0}));
  ASSERT_TRUE(candidate);
  EXPECT_NEAR((*candidate)[0] + (*candidate)[1], 2.0, 1e-14);
  const MatrixXd h = r.transpose() * r;
  const VectorXd expected = face_minimiser(h, -r.transpose() * to_eigen(qtb), dense_rows({{1.0, 1.0}}, 2),
                                           VectorXd::Constant(1, 2.0));
  EXPECT_NEAR((*candidate)[0], expected[0], 1e-14);
  EXPECT_NEAR((*candidate)[1], expected[1], 1e-14);
}

// Banded peaks on 60 samples with a background column, 12 free variables.
WindowJacobian banded_operator(std::mt19937_64& generator) {
  std::uniform_real_distribution<double> uniform(0.1, 1.0);
  std::vector<WindowColumn> columns;
  std::vector<WindowEntry> entries;
  // Peak p covers samples 5p to 5p + 8, so it shares four samples with the next peak and none with
  // the one after. The last ends at sample 58, inside the 60.
  for (std::size_t p = 0; p < 11; ++p) {
    WindowColumn column{p * 5, {}};
    for (int i = 0; i < 9; ++i) column.values.push_back(uniform(generator));
    columns.push_back(std::move(column));
    entries.push_back({p, p, 1.0});
  }
  columns.push_back({0, std::vector<double>(60, 0.2)});
  entries.push_back({11, 11, 1.0});
  return WindowJacobian(60, 12, std::move(columns), std::move(entries));
}

// The fixed seed gives each fixture the same operator, weights and residual, so tests differ by
// the solver options they pass. The operator must be drawn before the residual, as both use one
// generator.
struct ProductFixture {
  explicit ProductFixture(double linear_tolerance = 1e-12, std::uint64_t max_linear_iterations = 500) {
    std::mt19937_64 generator(5);
    op = banded_operator(generator);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    weights.assign(60, 1.0);
    // Samples 0, 9, …, 54 get weight zero, seven in all, so both kinds of design also have to
    // agree on samples that count for nothing.
    for (std::size_t i = 0; i < 60; i += 9) weights[i] = 0.0;
    residual.resize(60);
    for (double& r : residual) r = uniform(generator);
    options.linear_tolerance = linear_tolerance;
    options.max_linear_iterations = max_linear_iterations;
  }
  WindowJacobian op = WindowJacobian(0, 0, {}, {});
  std::vector<double> weights;
  std::vector<double> residual;
  PawleyOptions options;
  RefinementRuntime<int> runtime = testing::test_runtime();
};

TEST(ProductStep, CandidateEqualsTheDenseCandidate) {
  ProductFixture fixture;
  const double damping = 0.05;
  // One design is created without a dense matrix and the other with one; the second gives the
  // reference for products, gradients and candidates.
  const auto product_design = LinearDesign<WindowJacobian>::create(fixture.weights, std::nullopt, fixture.op, {});
  const auto dense_design = LinearDesign<WindowJacobian>::create(fixture.weights, fixture.op.dense(), fixture.op, {});
  ASSERT_TRUE(product_design && dense_design);
  const DenseFactor factor = factor_dense_step(*dense_design->dense_design(), fixture.residual, damping);
  const DenseStep dense(factor.r_factor, factor.qtb);
  ProductStep<WindowJacobian> product(preconditioner(*product_design, damping), *product_design, fixture.residual,
                                      fixture.options, fixture.runtime, damping);

  const MatrixXd& d = *dense_design->dense_design();
  const VectorXd v = VectorXd::LinSpaced(12, -1.0, 2.0);
  const auto hessian = product.hessian(to_std(v));
  ASSERT_TRUE(hessian);
  const VectorXd expected_hessian = d.transpose() * (d * v) + damping * v;
  for (std::size_t j = 0; j < 12; ++j) EXPECT_NEAR((*hessian)[j], expected_hessian[static_cast<Eigen::Index>(j)], 1e-12);
  const auto product_gradient = product.gradient(to_std(v));
  const auto dense_gradient = dense.gradient(to_std(v));
  for (std::size_t j = 0; j < 12; ++j) EXPECT_NEAR((*product_gradient)[j], (*dense_gradient)[j], 1e-12);

  std::vector<double> general(12, 0.0);
  general[0] = general[1] = general[11] = 1.0 / std::sqrt(3.0);
  std::vector<double> first(12, 0.0);
  first[4] = 1.0;
  std::vector<double> frozen_plus(12, 0.0);
  frozen_plus[7] = 1.0;
  std::vector<double> frozen_minus(12, 0.0);
  frozen_minus[7] = -1.0;
  // The faces are the whole space, then z₄ = -0.25 with z₇ frozen at 0 by two opposite rows, then
  // a unit-length row over columns 0, 1 and 11 beside two coordinate rows.
  const std::vector<InequalitySystem> faces = {
      InequalitySystem(12),
      system_of(12, {first, frozen_plus, frozen_minus}, {-0.25, 0.0, 0.0}),
      system_of(12, {general, first, frozen_plus}, {0.1, 0.3, 0.0}),
  };
  for (std::size_t f = 0; f < faces.size(); ++f) {
    const auto expected = dense.candidate(faces[f]);
    const auto candidate = product.candidate(faces[f]);
    ASSERT_TRUE(expected && candidate) << f;
    for (std::size_t j = 0; j < 12; ++j) EXPECT_NEAR((*candidate)[j], (*expected)[j], 1e-9) << f << " " << j;
  }
  // A positive count shows that the agreement was reached by iterating.
  EXPECT_GT(product.krylov_iterations(), 0u);
}

TEST(ProductStep, StopsBeforeIteratingWhenTheResidualIsSmall) {
  ProductFixture fixture(1e-8);
  const auto design = LinearDesign<WindowJacobian>::create(fixture.weights, std::nullopt, fixture.op, {});
  ASSERT_TRUE(design);
  // A zero residual makes the gradient at z = 0 exactly zero, so the starting point is already the
  // answer.
  const std::vector<double> zero(60, 0.0);
  ProductStep<WindowJacobian> at_rest(preconditioner(*design, 0.1), *design, zero, fixture.options, fixture.runtime,
                                      0.1);
  EXPECT_EQ(*at_rest.candidate(InequalitySystem(12)), std::vector<double>(12, 0.0));
  EXPECT_EQ(at_rest.krylov_iterations(), 0u);

  // The largest gradient entry is the background's, about 0.2 · 53 · 1e-12 = 1.1e-11, far below
  // the tolerance 1e-8. A test relative only to the starting gradient would not stop here.
  std::vector<double> tiny(60, 1e-12);
  ProductStep<WindowJacobian> nearly(preconditioner(*design, 0.1), *design, tiny, fixture.options, fixture.runtime, 0.1);
  EXPECT_EQ(*nearly.candidate(InequalitySystem(12)), std::vector<double>(12, 0.0));
  EXPECT_EQ(nearly.krylov_iterations(), 0u);
}

// Two unit columns at an angle: without a preconditioner the solve needs
// two conjugate-gradient iterations.
TEST(ProductStep, IterationCapAndCurvatureFailures) {
  // The Gram matrix [[2, 0.5], [0.5, 1.25]] has eigenvalues 2.25 and 1 with eigenvectors (2, 1)
  // and (1, -2). The gradient (1.25, 0.875) from the residual below has a part along both, so one
  // iteration cannot finish.
  const WindowJacobian op(2, 2, {{0, {1.0, 1.0}}, {0, {1.0, -0.5}}}, {{0, 0, 1.0}, {1, 1, 1.0}});
  const auto design = LinearDesign<WindowJacobian>::create({1.0, 1.0}, std::nullopt, op, {});
  ASSERT_TRUE(design);
  const std::vector<double> residual{1.0, 0.25};
  for (const auto& [cap, succeeds] : {std::pair{std::uint64_t{1}, false}, std::pair{std::uint64_t{2}, true}}) {
    ProductFixture fixture(1e-12, cap);
    ProductStep<WindowJacobian> step({}, *design, residual, fixture.options, fixture.runtime, 1e-3);
    const auto candidate = step.candidate(InequalitySystem(2));
    EXPECT_EQ(candidate.has_value(), succeeds) << cap;
    if (!candidate) {
      EXPECT_EQ(candidate.error().kind(), StepFailure::Kind::Numerical);
    }
    EXPECT_EQ(step.krylov_iterations(), cap);
  }
  // With no iterations allowed and a gradient that is not small, the solve must fail rather than
  // return its starting point.
  ProductFixture fixture(1e-12, 0);
  ProductStep<WindowJacobian> no_iterations({}, *design, residual, fixture.options, fixture.runtime, 1e-3);
  EXPECT_FALSE(no_iterations.candidate(InequalitySystem(2)));

  // A negative damping makes the curvature negative along the second
  // eigenvector.
  ProductFixture negative(1e-12, 10);
  // The eigenvalues become 0.25 and -1. Along the first search direction (1.25, 0.875) the
  // curvature is still about 0.52, so the breakdown shows up at the second, conjugate direction. A
  // cap of 10 leaves room for it.
  ProductStep<WindowJacobian> indefinite({}, *design, residual, negative.options, negative.runtime, -2.0);
  const auto failed = indefinite.candidate(InequalitySystem(2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StepFailure::Kind::Numerical);
}

TEST(ProductStep, CancellationIsSeenAtTheNextIteration) {
  ProductFixture fixture(1e-14);
  const CancellationToken token;
  // The fixture's own runtime has no token, so the step gets one that shares this token's state.
  auto runtime = testing::test_runtime(token);
  int products = 0;
  // The hook counts operator products and requests the stop from inside the fourth, which places
  // the cancellation in the middle of an iteration.
  fixture.op.on_product = [&] {
    if (++products == 4) (void)token.request("stop the solve");
  };
  const auto design = LinearDesign<WindowJacobian>::create(fixture.weights, std::nullopt, fixture.op, {});
  ASSERT_TRUE(design);
  ProductStep<WindowJacobian> step({}, *design, fixture.residual, fixture.options, runtime, 1e-4);
  const auto stopped = step.candidate(InequalitySystem(12));
  ASSERT_FALSE(stopped);
  // A stop must arrive as a runtime failure that carries the reason and the request's message,
  // distinct from a numerical one.
  ASSERT_EQ(stopped.error().kind(), StepFailure::Kind::Runtime);
  const RuntimeError& error = *stopped.error().runtime_error();
  EXPECT_TRUE(error.is_stop());
  EXPECT_EQ(error.termination_reason(), TerminationReason::Cancelled);
  EXPECT_EQ(error.message(), "stop the solve");
  // Products 1-3 form the starting gradient; the cancellation comes during
  // the first iteration's Hessian product and stops the second iteration.
  EXPECT_EQ(step.krylov_iterations(), 1u);
}

}  // namespace
}  // namespace velkarinth::workflows
