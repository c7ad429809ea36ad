/*
 * Checks the linear design, the Jacobian with row weights, column scales and frozen columns, and
 * the block preconditioner built from it. A small input type is plugged into the problem traits,
 * so that a design can be made from a hand-written window Jacobian without computing a pattern.
 * The same Jacobian is offered as a dense matrix and as an operator, and the two resulting forms
 * must give the same products. The preconditioner tests build designs directly from weights,
 * compare the factored blocks with the dense Gram matrix, and then apply factored blocks to a
 * vector.
 */
#include "workflows/pawley/linear_design.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "window_jacobian.hpp"
#include "workflows/pawley/pawley_problem.hpp"
#include "workflows/pawley/product_step.hpp"

namespace velkarinth::workflows {

// A minimal input kind: observations with optional σ, evaluated by a fixed
// window Jacobian.
struct DesignTestInput {
  // Decides the row weights through the two uncertainty functions of the traits; without it each
  // included sample has weight 1.
  std::optional<std::vector<double>> sigma;
  // Stays empty in these tests, since the free variables exist only as columns of the Jacobian.
  ParameterSet parameters = ParameterSet::create({}).value();
  std::vector<Constraint> constraints;
  friend bool operator==(const DesignTestInput&, const DesignTestInput&) = default;
};

// Carries the Jacobian in up to two forms. When jacobian is set, the design has a dense matrix;
// when it is empty, the design works through jacobian_operator. The members are initialised by
// position in evaluation_of, so their order matters.
struct DesignTestEvaluation {
  std::vector<double> weighted_residual;
  std::vector<std::uint8_t> included;
  double chi_square = 0.0;
  std::vector<std::size_t> inactive_columns;
  std::vector<double> positions;
  std::optional<Eigen::MatrixXd> jacobian;
  testing::WindowJacobian jacobian_operator;
  double reduced_chi_square = 0.0;
};

// Gives the generic Pawley code what it needs to accept the test input. Only the parameter,
// constraint and uncertainty functions return data from the input; the others add no rows, guards
// or support windows.
template <>
struct PawleyProblemTraits<DesignTestInput> {
  using Evaluation = DesignTestEvaluation;
  struct Guards {};
  static std::expected<void, PawleyError> validate(const DesignTestInput&) { return {}; }
  static const ParameterSet& parameters(const DesignTestInput& input) { return input.parameters; }
  static const std::vector<Constraint>& constraints(const DesignTestInput& input) { return input.constraints; }
  static std::expected<Evaluation, PawleyError> evaluate(const DesignTestInput&, std::span<const double>,
                                                         const PawleyOptions&) {
    // An error instead of a made-up evaluation makes a test that gets here by mistake fail with a
    // clear message.
    return std::unexpected(PawleyError("not evaluated in these tests"));
  }
  static std::expected<void, PawleyError> append_width_rows(const DesignTestInput&, const ParameterValues&,
                                                            const RowMajorMatrix&, std::span<const double>,
                                                            std::span<const double>, InequalitySystem&) {
    return {};
  }
  static std::expected<std::optional<Guards>, PawleyError> support_guard(const DesignTestInput&,
                                                                         const ConstraintTransform&,
                                                                         std::span<const double>, const Evaluation&,
                                                                         const PawleyOptions&) {
    // This is a success that holds no guards, which differs from an error: the outer expected has
    // a value and the inner optional is empty.
    return std::nullopt;
  }
  static InequalitySystem constrain(const Guards&, InequalitySystem rows, std::span<const double>) { return rows; }
  static std::vector<GuardRow> guard_rows(const Guards&) { return {}; }
  static std::expected<void, PawleyError> retract(const Guards&, const DesignTestInput&, const ConstraintTransform&,
                                                  std::vector<double>&) {
    return {};
  }
  static std::expected<std::optional<SupportWindows>, PawleyError> support_membership(const DesignTestInput&,
                                                                                      const ConstraintTransform&,
                                                                                      std::span<const double>,
                                                                                      std::span<const double>,
                                                                                      const PawleyOptions&) {
    return std::nullopt;
  }
  // Returns σ itself, not a weight. The index isn't checked, so sample must be below the length of
  // sigma.
  static std::optional<double> sample_uncertainty(const DesignTestInput& input, std::size_t sample) {
    if (!input.sigma) return std::nullopt;
    return (*input.sigma)[sample];
  }
  static bool has_uncertainties(const DesignTestInput& input) { return input.sigma.has_value(); }
};

// Stops the build here, with the unmet requirement, if the traits no longer match the concept.
static_assert(PawleyProblem<DesignTestInput>);

namespace {

using testing::WindowColumn;
using testing::WindowEntry;
using testing::WindowJacobian;

// 12 samples, 6 free variables: peaks of five samples, a free variable
// mapped from two columns, a column mapped to two free variables, and free
// variable 5 seen only by sample 11, which is excluded.
WindowJacobian sample_operator() {
  // Each column is its first sample followed by its values, so {3, five values} covers samples 3
  // to 7. The constant column reaches every sample, the excluded one included.
  std::vector<WindowColumn> columns = {
      {0, {0.5, 1.0, 2.0, 1.0, 0.5}}, {3, {0.2, 1.5, 3.0, 1.5, 0.2}}, {6, {1.0, 2.0, 1.0}},
      {0, std::vector<double>(12, 0.25)}, {8, {0.1, 0.9, 0.3}},          {11, {4.0}}};
  // Each entry is column, free variable and factor. Free variable 2 is column 2 minus half of
  // column 1, so at sample 6 its derivative is 1.0 - 0.5 · 1.5 = 0.25.
  std::vector<WindowEntry> entries = {{0, 0, 1.0}, {1, 1, 1.0}, {2, 2, 1.0}, {1, 2, -0.5}, {3, 3, 2.0},
                                      {4, 4, 1.0}, {3, 4, 0.1}, {5, 5, 1.0}};
  return WindowJacobian(12, 6, std::move(columns), std::move(entries));
}

std::vector<std::uint8_t> included_all_but_last() {
  std::vector<std::uint8_t> included(12, 1);
  included[11] = 0;
  return included;
}

DesignTestEvaluation evaluation_of(WindowJacobian op, bool dense) {
  std::optional<Eigen::MatrixXd> jacobian;
  // The dense copy has to be taken before op is moved into the evaluation below.
  if (dense) jacobian = op.dense();
  return DesignTestEvaluation{std::vector<double>(12, 0.0), included_all_but_last(), 0.0, {}, {}, std::move(jacobian),
                              std::move(op)};
}

DesignTestInput input_with(std::optional<std::vector<double>> sigma) {
  DesignTestInput input;
  input.sigma = std::move(sigma);
  return input;
}

// The generator is passed by reference, so successive calls continue one sequence and give
// different vectors.
std::vector<double> random_vector(std::size_t n, std::mt19937_64& generator) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& value : v) value = uniform(generator);
  return v;
}

TEST(LinearDesign, DenseAndProductFormsAgreeAndAreAdjoint) {
  // Uneven σ values give uneven row weights 1/σ, from 0.25 for σ = 4 to 2 for σ = 0.5, so a weight
  // put on the wrong row shows up.
  const DesignTestInput input = input_with(std::vector<double>{1, 2, 0.5, 1, 1, 4, 1, 1, 2, 1, 1, 1});
  const DesignTestEvaluation dense_evaluation = evaluation_of(sample_operator(), true);
  const DesignTestEvaluation product_evaluation = evaluation_of(sample_operator(), false);
  // The second case freezes free variables 1 and 4, which share columns 1 and 3 with free
  // variables that stay active.
  for (const std::vector<std::size_t>& frozen : {std::vector<std::size_t>{}, std::vector<std::size_t>{1, 4}}) {
    const auto dense = make_linear_design(input, dense_evaluation, true, frozen);
    const auto product = make_linear_design(input, product_evaluation, true, frozen);
    ASSERT_TRUE(dense && product);
    ASSERT_TRUE(dense->dense_design());
    EXPECT_FALSE(product->dense_design());
    for (std::size_t j = 0; j < 6; ++j) {
      EXPECT_NEAR(dense->column_scales()[j], product->column_scales()[j], 1e-14 * dense->column_scales()[j]);
    }
    std::mt19937_64 generator(7);
    for (int trial = 0; trial < 10; ++trial) {
      const std::vector<double> z = random_vector(6, generator);
      const std::vector<double> r = random_vector(12, generator);
      const auto dz = dense->apply(z);
      const auto pz = product->apply(z);
      const auto dr = dense->transpose(r);
      const auto pr = product->transpose(r);
      ASSERT_TRUE(dz && pz && dr && pr);
      for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR((*dz)[i], (*pz)[i], 1e-12);
      for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR((*dr)[j], (*pr)[j], 1e-12);
      // Agreement between the two forms would not reveal a mistake they share. This checks each
      // form against itself: the product of Dz with r must equal that of z with Dᵀr.
      for (const auto* design : {&*dense, &*product}) {
        const auto applied = design->apply(z);
        const auto transposed = design->transpose(r);
        EXPECT_NEAR(step_dot(*applied, r), step_dot(z, *transposed), 1e-12);
      }
    }
  }
}

TEST(LinearDesign, WeightsScalesAndFrozenColumns) {
  const DesignTestEvaluation evaluation = evaluation_of(sample_operator(), false);
  const DesignTestInput with_sigma = input_with(std::vector<double>(12, 2.0));
  const DesignTestInput without_sigma = input_with(std::nullopt);
  // An included sample without a used σ has weight 1 and an excluded one has weight 0, whether σ
  // is absent or switched off by the flag.
  std::vector<double> expected_weights(12, 1.0);
  expected_weights[11] = 0.0;
  EXPECT_EQ(design_row_weights(without_sigma, evaluation, true), expected_weights);
  EXPECT_EQ(design_row_weights(with_sigma, evaluation, false), expected_weights);
  // With σ = 2 the weight is 1/σ = 0.5, not 1/σ². Both numbers are exact in binary, so plain
  // equality works, and the excluded sample stays at 0.
  for (double& w : expected_weights) w *= 0.5;
  EXPECT_EQ(design_row_weights(with_sigma, evaluation, true), expected_weights);

  const std::vector<std::size_t> frozen{2};
  for (const bool dense : {true, false}) {
    const DesignTestEvaluation current = evaluation_of(sample_operator(), dense);
    const auto design = make_linear_design(without_sigma, current, true, frozen);
    ASSERT_TRUE(design);
    const auto& scales = design->column_scales();
    // Free variable 5 moves only the excluded sample; 2 is frozen.
    EXPECT_EQ(scales[5], 1.0);
    // A column that is zero after weighting or freezing gets scale 1 instead of its zero norm,
    // which keeps a division by the scale finite.
    EXPECT_EQ(scales[2], 1.0);
    // The scale is the Euclidean norm of the weighted column, here √6.5, about 2.55, from the five
    // values of column 0.
    EXPECT_NEAR(scales[0], std::sqrt(0.25 + 1.0 + 4.0 + 1.0 + 0.25), 1e-15);
    EXPECT_TRUE(design->is_frozen(2));
    std::vector<double> z(6, 0.0);
    // Only the frozen variable and the one seen by the excluded sample are set, so the product
    // must be exactly zero everywhere.
    z[2] = 5.0;
    z[5] = 3.0;
    const auto applied = design->apply(z);
    ASSERT_TRUE(applied);
    for (const double value : *applied) EXPECT_EQ(value, 0.0);
    std::vector<double> r(12, 1.0);
    const auto transposed = design->transpose(r);
    ASSERT_TRUE(transposed);
    EXPECT_EQ((*transposed)[2], 0.0);
    EXPECT_EQ((*transposed)[5], 0.0);
    // Free variables 3, 4 and 5 all reach sample 11, so its zero comes from the weight and not
    // from an empty row.
    z.assign(6, 1.0);
    EXPECT_EQ((*design->apply(z))[11], 0.0);  // excluded sample
  }
}

TEST(LinearDesign, RefusedInputsAndOperatorErrors) {
  const WindowJacobian op = sample_operator();
  std::vector<double> weights(12, 1.0);
  // The tiny size shows that the sign is tested without a tolerance: a barely negative weight is
  // refused too.
  weights[3] = -1e-300;
  const auto refused = LinearDesign<WindowJacobian>::create(weights, std::nullopt, op, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid Pawley row weights");

  const auto design = LinearDesign<WindowJacobian>::create(std::vector<double>(12, 1.0), std::nullopt, op, {});
  ASSERT_TRUE(design);
  std::vector<double> z(6, 0.0);
  z[0] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(design->apply(z).error().message(), "Pawley JVP requires a finite free-coordinate vector");
  // The vector is finite but has 11 values for 12 samples; a wrong length and a non-finite value
  // share one message.
  EXPECT_EQ(design->transpose(std::vector<double>(11, 0.0)).error().message(),
            "Pawley VJP requires a finite sample vector");

  const auto short_weights = LinearDesign<WindowJacobian>::create(std::vector<double>(11, 1.0), op.dense(), op, {});
  ASSERT_FALSE(short_weights);
  EXPECT_EQ(short_weights.error().message(), "invalid Pawley row weights");
  // Index 6 is the first one past the free variables 0 to 5, and both forms must refuse it.
  for (const bool dense : {true, false}) {
    const auto outside = LinearDesign<WindowJacobian>::create(
        std::vector<double>(12, 1.0), dense ? std::optional(op.dense()) : std::nullopt, op, {6});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "invalid Pawley frozen column");
  }
}

// 200 samples, 70 free variables: 68 peaks, a background column on every
// sample shared by free variables 68 and 69, and peak 3 also feeding 69.
WindowJacobian seventy_columns() {
  std::vector<WindowColumn> columns;
  std::vector<WindowEntry> entries;
  for (std::size_t p = 0; p < 68; ++p) {
    // Peak p covers 13 samples from 2p + 20, so the last one, p = 67, ends at sample 166 of 200.
    // Starts are two samples apart, so each peak overlaps up to six neighbours on either side,
    // also across the edges of the preconditioner's blocks.
    WindowColumn column{p * 2 + 20, {}};
    for (int i = -6; i <= 6; ++i) column.values.push_back(std::exp(-0.1 * i * i) * (1.0 + 0.01 * static_cast<double>(p)));
    columns.push_back(std::move(column));
    entries.push_back({p, p, 1.0});
  }
  columns.push_back({0, std::vector<double>(200, 0.3)});
  // Free variable 69 becomes 0.25 times peak 3 minus twice the background, which ties it closely
  // to free variable 68 in the same block and loosely to free variable 3 in another.
  entries.push_back({3, 69, 0.25});
  entries.push_back({68, 68, 1.0});
  entries.push_back({68, 69, -2.0});
  // Orders the entries by column and then by free variable, which moves {3, 69} from behind the
  // peaks to its place right after {3, 3}.
  std::sort(entries.begin(), entries.end(), [](const WindowEntry& a, const WindowEntry& b) {
    return a.column != b.column ? a.column < b.column : a.free < b.free;
  });
  return WindowJacobian(200, 70, std::move(columns), std::move(entries));
}

TEST(Preconditioner, BlocksAreTheShiftedDenseGramBlocks) {
  const WindowJacobian op = seventy_columns();
  std::vector<double> weights(200, 1.0);
  for (std::size_t i = 0; i < 200; i += 7) weights[i] = 0.0;
  // Runs after the zeros and overwrites some of them: sample 21 is a multiple of 7 but ends with
  // weight 0.5.
  for (std::size_t i = 1; i < 200; i += 5) weights[i] = 0.5;
  const std::vector<std::size_t> frozen{5, 40};
  const auto product = LinearDesign<WindowJacobian>::create(weights, std::nullopt, op, frozen);
  const auto dense = LinearDesign<WindowJacobian>::create(weights, op.dense(), op, frozen);
  ASSERT_TRUE(product && dense);
  // Reference for the blocks, which are computed from the product form that has no dense matrix.
  const Eigen::MatrixXd gram = dense->dense_design()->transpose() * *dense->dense_design();

  // The shift is the damping, but at least 0.01: 0.5 stays 0.5, 1e-4 is raised to 0.01, and a NaN
  // damping also gives 0.01.
  for (const auto& [damping, shift] : {std::pair{0.5, 0.5}, std::pair{1e-4, 0.01},
                                       std::pair{std::numeric_limits<double>::quiet_NaN(), 0.01}}) {
    const std::vector<PreconditionerBlock> blocks = preconditioner(*product, damping);
    // The 70 free variables are split into blocks of 32, 32 and the remaining 6.
    ASSERT_EQ(blocks.size(), 3u);
    const std::size_t starts[] = {0, 32, 64};
    const Eigen::Index sizes[] = {32, 32, 6};
    for (std::size_t b = 0; b < 3; ++b) {
      EXPECT_EQ(blocks[b].start, starts[b]);
      const Eigen::MatrixXd l = blocks[b].factor.matrixL();
      ASSERT_EQ(l.rows(), sizes[b]);
      const Eigen::MatrixXd expected =
          gram.block(static_cast<Eigen::Index>(starts[b]), static_cast<Eigen::Index>(starts[b]), sizes[b], sizes[b]) +
          shift * Eigen::MatrixXd::Identity(sizes[b], sizes[b]);
      // Multiplying the Cholesky factor by its transpose restores the shifted block, so the
      // comparison covers the Gram entries and the shift together.
      EXPECT_LT((l * l.transpose() - expected).cwiseAbs().maxCoeff(), 1e-12);
    }
    // A frozen column's diagonal element is the shift alone.
    const Eigen::MatrixXd first = blocks[0].factor.matrixL();
    EXPECT_NEAR((first * first.transpose())(5, 5), shift, 1e-15);
  }
}

TEST(Preconditioner, BlocksThatAreNotPositiveDefiniteAreLeftOut) {
  Eigen::MatrixXd indefinite(2, 2);
  // The shift of 0.5 doesn't rescue this block: its eigenvalues 4 and -2 become 4.5 and -1.5, so
  // the Cholesky factorisation fails.
  indefinite << 1.0, 3.0, 3.0, 1.0;
  std::vector<GramBlock> blocks = {{0, Eigen::MatrixXd::Identity(2, 2)}, {2, indefinite},
                                   {4, Eigen::MatrixXd::Constant(1, 1, std::numeric_limits<double>::quiet_NaN())}};
  const auto factored = factor_gram_blocks(std::move(blocks), 0.5);
  // Only the identity block is left; the indefinite block and the NaN block are dropped without an
  // error.
  ASSERT_EQ(factored.size(), 1u);
  EXPECT_EQ(factored[0].start, 0u);

  // Coordinates of no block keep their value before the projection.
  const std::vector<double> s{3.0, 1.5, 7.0, -2.0, 4.0};
  const auto y = apply_preconditioner(factored, s, Tangent(Tangent::Whole{}));
  // The shifted identity has 1.5 on its diagonal, so 3.0 / 1.5 = 2 and 1.5 / 1.5 = 1.
  EXPECT_DOUBLE_EQ(y[0], 2.0);
  EXPECT_DOUBLE_EQ(y[1], 1.0);
  EXPECT_EQ(y[2], 7.0);
  EXPECT_EQ(y[3], -2.0);
  EXPECT_EQ(y[4], 4.0);
  // The projection keeps coordinates 1 and 4 and sets the rest to zero. It comes after the block
  // solve, so coordinate 1 holds the solved value and coordinate 4, which has no block, its input.
  const auto projected = apply_preconditioner(factored, s, Tangent(Tangent::Coordinates{{1, 4}}));
  EXPECT_EQ(projected, (std::vector<double>{0.0, y[1], 0.0, 0.0, 4.0}));
}

}  // namespace
}  // namespace velkarinth::workflows
