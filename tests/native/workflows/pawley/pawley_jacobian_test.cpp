/*
 * Checks a Jacobian stored as short sample windows plus a sparse coefficient table against
 * ordinary dense algebra. The derivative for one free variable is the sum of the windows it
 * drives, each times its coefficient. A small operator is expanded with materialize(), and that
 * matrix is the reference for the forward and transposed products, the weighted column norms and
 * the Gram blocks. Other cases pin the messages for bad storage, bad vectors and an exceeded
 * element limit.
 */
#include "workflows/pawley/pawley_jacobian.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "cw_pawley_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using pawley_test::failure;
using pawley_test::value_of;

// 10 samples, 4 parameter columns (two windows, one full-length column and
// an empty one), 3 free variables; free 2 drives columns 1 and 2.
PawleyJacobian small_operator() {
  // Each column is its values and the sample where they start: the first covers samples 1 to 3,
  // the second 4 to 7, and the third all ten.
  std::vector<PawleyColumn> columns = {{{1.0, 2.0, 1.0}, 1},
                                       {{0.5, 3.0, 0.5, 0.25}, 4},
                                       {std::vector<double>(10, 0.1), 0},
                                       {{}, 0}};
  // Row-major, with one row for each stored column and one entry for each free variable, so the
  // second row makes column 1 feed variable 1 with 1 and variable 2 with -0.5.
  const std::vector<double> coefficients = {2.0, 0.0, 0.0,   //
                                            0.0, 1.0, -0.5,  //
                                            0.0, 0.0, 3.0,   //
                                            0.0, 0.0, 0.0};
  return value_of(PawleyJacobian::create(10, 3, std::move(columns), coefficients));
}

TEST(PawleyJacobian, KeepsOnlyTheNonZeroCoefficients) {
  const PawleyJacobian op = small_operator();
  ASSERT_EQ(op.entries().size(), 4u);
  // Entries are (column, free variable, coefficient) and follow the rows of the table, so the
  // third one is column 1 with variable 2.
  EXPECT_EQ(op.entries()[0], (PawleyJacobianEntry{0, 0, 2.0}));
  EXPECT_EQ(op.entries()[2], (PawleyJacobianEntry{1, 2, -0.5}));
  // The count is the stored samples plus the kept coefficients, 3 + 4 + 10 + 0 + 4 = 21, against
  // 30 elements for the dense form.
  EXPECT_EQ(op.storage_elements(), 3u + 4u + 10u + 4u);
  // -0 is zero and gives no entry; all-zero coefficients give zero products.
  const auto zero = value_of(PawleyJacobian::create(3, 1, {{{1.0, 1.0}, 0}}, std::vector<double>{-0.0}));
  EXPECT_TRUE(zero.entries().empty());
  EXPECT_EQ(value_of(zero.jvp(std::vector<double>{5.0})), std::vector<double>(3, 0.0));
}

TEST(PawleyJacobian, ConstructionChecksTheStorage) {
  const std::vector<double> one = {1.0};
  EXPECT_EQ(failure(PawleyJacobian::create(5, 1, {{{1.0, 1.0}, 3}}, one)), "ok");  // ends exactly at n
  // Two values from sample 4 would end at 6, one past the five samples.
  EXPECT_EQ(failure(PawleyJacobian::create(5, 1, {{{1.0, 1.0}, 4}}, one)), "invalid Pawley derivative storage");
  EXPECT_EQ(failure(PawleyJacobian::create(5, 1, {{{1.0}, 0}}, std::vector<double>{1.0, 2.0})),
            "invalid Pawley derivative storage");
  EXPECT_EQ(failure(PawleyJacobian::create(5, 1, {{{std::nan("")}, 0}}, one)), "invalid Pawley derivative storage");
  EXPECT_EQ(failure(PawleyJacobian::create(5, 1, {{{1.0}, 0}}, std::vector<double>{pawley_test::kInf})),
            "invalid Pawley derivative storage");
  // With the largest start, start + length wraps around to 0 in unsigned arithmetic, so a plain
  // sum compared with the sample count would let this window through.
  EXPECT_EQ(failure(PawleyJacobian::create(5, 1, {{{1.0}, std::numeric_limits<std::size_t>::max()}}, one)),
            "invalid Pawley derivative storage");
  // Two columns times the largest variable count overflows, and this has its own message, distinct
  // from a mere mismatch in the number of coefficients.
  EXPECT_EQ(failure(PawleyJacobian::create(5, std::numeric_limits<std::size_t>::max(), {{{1.0}, 0}, {{1.0}, 0}}, {})),
            "size overflow");
}

TEST(PawleyJacobian, ProductsAgreeWithTheDenseMatrix) {
  const PawleyJacobian op = small_operator();
  // The limit is inclusive: 10 × 3 = 30 elements just fit, and 29 is refused further down.
  const Eigen::MatrixXd dense = value_of(op.materialize(30));
  // Sample 2 is the second value of the window starting at 1, so the element is 2 × 2 = 4.
  EXPECT_EQ(dense(2, 0), 4.0);
  EXPECT_EQ(dense(5, 1), 3.0);
  // Two columns meet here: -0.5 × 3 from column 1 plus 3 × 0.1 from column 2 gives -1.2, with
  // rounding because 0.1 is not exact.
  EXPECT_NEAR(dense(5, 2), -1.2, 1e-15);
  const std::vector<double> x = {0.3, -1.2, 2.5};
  const std::vector<double> y = value_of(op.jvp(x));
  const Eigen::VectorXd expected = dense * Eigen::Map<const Eigen::VectorXd>(x.data(), 3);
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(y[static_cast<std::size_t>(i)], expected[i], 1e-14);
  std::vector<double> v(10);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<double>(i) + 0.5);
  const std::vector<double> g = value_of(op.vjp(v));
  const Eigen::VectorXd expected_g = dense.transpose() * Eigen::Map<const Eigen::VectorXd>(v.data(), 10);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(g[static_cast<std::size_t>(j)], expected_g[j], 1e-14);

  EXPECT_EQ(failure(op.materialize(29)), "Pawley dense Jacobian element limit exceeded");
  EXPECT_EQ(failure(op.jvp(std::vector<double>{1.0, 2.0})), "Pawley JVP requires a finite free-coordinate vector");
  EXPECT_EQ(failure(op.jvp(std::vector<double>{1.0, pawley_test::kNaN, 0.0})),
            "Pawley JVP requires a finite free-coordinate vector");
  EXPECT_EQ(failure(op.vjp(std::vector<double>(9, 1.0))), "Pawley VJP requires a finite sample vector");
  // The vector is finite, but the coefficient 2 turns 1e308 into 2e308, beyond the range of a
  // double, so the result needs its own check.
  EXPECT_EQ(failure(op.jvp(std::vector<double>{1e308, 1e308, 0.0})), "nonfinite Pawley derivative product");
  const auto empty = value_of(PawleyJacobian::create(4, 0, {}, {}));
  EXPECT_EQ(value_of(empty.jvp({})), std::vector<double>(4, 0.0));
}

TEST(PawleyJacobian, ColumnNormsAndGramBlocksWeightTheRows) {
  const PawleyJacobian op = small_operator();
  std::vector<double> weights(10, 1.0);
  // A negative zero is a valid weight and removes sample 5, unlike the tiny negative values tried
  // below.
  weights[5] = -0.0;
  weights[0] = 2.0;
  const Eigen::MatrixXd dense = value_of(op.materialize(30));
  const Eigen::VectorXd w = Eigen::Map<const Eigen::VectorXd>(weights.data(), 10);
  const std::vector<double> norms = value_of(op.column_norms(weights));
  for (int j = 0; j < 3; ++j) {
    // Weights multiply the rows directly, with no square root taken, so the norm squares them.
    EXPECT_NEAR(norms[static_cast<std::size_t>(j)], (w.asDiagonal() * dense.col(j)).norm(), 1e-14);
  }
  for (const double bad : {-1e-300, -std::numeric_limits<double>::denorm_min(), pawley_test::kNaN}) {
    weights[3] = bad;
    EXPECT_EQ(failure(op.column_norms(weights)), "invalid Pawley row weights");
  }
  // The loop left NaN here, which would spoil the Gram blocks below.
  weights[3] = 1.0;

  const std::vector<double> scales = {2.0, 0.5, 4.0};
  const std::vector<std::size_t> frozen = {1};
  // Three variables in blocks of two give variables 0 and 1, then variable 2 alone. The frozen
  // variable keeps its place, with its row, column and diagonal set to zero.
  const std::vector<GramBlock> blocks = op.gram_blocks(weights, scales, frozen, 2);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].start, 2u);
  // Scales divide the columns, so 2, 0.5 and 4 become the factors 0.5, 2 and 0.25.
  const Eigen::MatrixXd scaled = w.asDiagonal() * dense * Eigen::Vector3d(0.5, 2.0, 0.25).asDiagonal();
  const Eigen::MatrixXd gram = scaled.transpose() * scaled;
  EXPECT_NEAR(blocks[0].matrix(0, 0), gram(0, 0), 1e-13);
  EXPECT_EQ(blocks[0].matrix(1, 1), 0.0);  // frozen
  EXPECT_EQ(blocks[0].matrix(0, 1), 0.0);
  EXPECT_NEAR(blocks[1].matrix(0, 0), gram(2, 2), 1e-13);
}

TEST(PawleyJacobian, GramBlocksCoverTheFreeVariablesInBlocksOf32) {
  std::vector<PawleyColumn> columns;
  std::vector<double> coefficients(70 * 70, 0.0);
  for (std::size_t j = 0; j < 70; ++j) {
    // Window j covers samples j and j + 1, so the last one ends exactly at sample 71 and
    // neighbours share one sample.
    columns.push_back({{1.0, 0.5}, j});
    coefficients[j * 70 + j] = 1.0;
  }
  const auto op = value_of(PawleyJacobian::create(71, 70, std::move(columns), coefficients));
  const std::vector<GramBlock> blocks = op.gram_blocks(std::vector<double>(71, 1.0), std::vector<double>(70, 1.0), {}, 32);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].start, 0u);
  EXPECT_EQ(blocks[1].start, 32u);
  EXPECT_EQ(blocks[2].start, 64u);
  // The last block takes what remains, 70 - 64 = 6 variables.
  EXPECT_EQ(blocks[2].matrix.rows(), 6);
  EXPECT_EQ(blocks[0].matrix(1, 0), 0.5);  // windows overlap by one sample
  // The diagonal is 1² + 0.5² = 1.25, and the neighbour term above is 0.5 × 1.
  EXPECT_EQ(blocks[0].matrix(1, 1), 1.25);

  // Identical columns mapped with +1 and −1 cancel.
  const auto cancel =
      value_of(PawleyJacobian::create(3, 1, {{{1.0, 2.0}, 0}, {{1.0, 2.0}, 0}}, std::vector<double>{1.0, -1.0}));
  // The two columns must be summed before squaring; adding their separate norms would not give
  // zero.
  EXPECT_EQ(value_of(cancel.column_norms(std::vector<double>(3, 1.0)))[0], 0.0);
  EXPECT_EQ(cancel.gram_blocks(std::vector<double>(3, 1.0), std::vector<double>{1.0}, {}, 32)[0].matrix(0, 0), 0.0);
}

}  // namespace
}  // namespace velkarinth::workflows
