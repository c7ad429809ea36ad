#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <Eigen/Eigenvalues>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "execution/execution_policy.hpp"
#include "workflows/pawley/pawley_result.hpp"
#include "workflows/pawley/triangle_spectrum.hpp"
#include "workflows/refinement/svd.hpp"

namespace velkarinth::workflows {
namespace triangle_spectrum_test {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

struct PatternCase {
  unsigned seed;
  bool weighted;             // rows by 1/σ with σ = √y, else unit rows
  std::size_t background;    // dense columns: 1, x, x², … over every sample
  double separation_deg;     // of the second phase's overlapping peaks
};

// The column-scaled design of a pattern of normalised Gaussians (σ² =
// 0.0016 deg², windows of ±0.57°) on 10 to 40° at 0.01°: a first phase of 14
// peaks at random positions and a second of 10, half of them
// `separation_deg` from one of the first phase's, the other half at random;
// most peaks are isolated, and their scaled columns are unit vectors
// orthogonal to every other, so σ = 1 is a singular value many times over.
MatrixXd pattern_design(const PatternCase& c) {
  std::mt19937_64 generator(c.seed);
  std::uniform_real_distribution<double> where(11.0, 39.0);
  std::uniform_real_distribution<double> strength(50.0, 3000.0);
  std::vector<double> positions;
  for (int k = 0; k < 14; ++k) positions.push_back(where(generator));
  for (int k = 0; k < 5; ++k) positions.push_back(positions[static_cast<std::size_t>(2 * k)] + c.separation_deg);
  for (int k = 0; k < 5; ++k) positions.push_back(where(generator));
  constexpr Index samples = 3001;
  constexpr double variance = 0.0016;
  const auto peaks = static_cast<Index>(positions.size());
  const auto dense = static_cast<Index>(c.background);
  MatrixXd design = MatrixXd::Zero(samples, peaks + dense);
  VectorXd y = VectorXd::Constant(samples, 20.0);
  for (Index i = 0; i < samples; ++i) {
    const double x = 10.0 + 0.01 * static_cast<double>(i);
    for (Index p = 0; p < peaks; ++p) {
      const double d = x - positions[static_cast<std::size_t>(p)];
      if (std::abs(d) > 0.57) continue;
      design(i, p) = std::exp(-0.5 * d * d / variance) / std::sqrt(2.0 * M_PI * variance);
      y[i] += strength(generator) * design(i, p);
    }
    for (Index t = 0; t < dense; ++t) design(i, peaks + t) = std::pow((x - 25.0) / 15.0, static_cast<double>(t));
  }
  if (c.weighted) design.array().colwise() /= y.array().sqrt();
  for (Index j = 0; j < design.cols(); ++j) design.col(j) /= design.col(j).norm();
  return design;
}

MatrixXd correlation(const MatrixXd& covariance) {
  const VectorXd inverse_root = covariance.diagonal().cwiseSqrt().cwiseInverse();
  return inverse_root.asDiagonal() * covariance * inverse_root.asDiagonal();
}

class TriangleSpectrum : public testing::TestWithParam<PatternCase> {};

// The design's singular values against Eigen's one-sided Jacobi SVD of the
// design itself, and the covariance against the inverse of DᵀD: Eigen's
// divide-and-conquer SVD of the triangle got both wrong by 0.5 % to 23 % in
// the first four patterns (without background columns, whose coupling of
// every peak leaves no repeated singular value).
TEST_P(TriangleSpectrum, MatchesTheDesignsJacobiSpectrumAndInverseGram) {
  const MatrixXd design = pattern_design(GetParam());
  const auto n = static_cast<std::size_t>(design.cols());
  const auto spectrum = design_spectrum(design);
  ASSERT_TRUE(spectrum && *spectrum);
  const Eigen::JacobiSVD<MatrixXd> reference(design);
  const VectorXd& expected = reference.singularValues();
  ASSERT_EQ((*spectrum)->singular_values.size(), expected.size());
  for (Index k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR((*spectrum)->singular_values[k], expected[k], 1e-12 * expected[0]) << k;
  }

  const std::vector<double> scales(n, 1.0);
  const auto covariance = scaled_covariance(**spectrum, scales, 1.0);
  ASSERT_TRUE(covariance);
  const MatrixXd inverse = (design.transpose() * design).inverse();
  const MatrixXd actual = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
      covariance->values.data(), static_cast<Index>(n), static_cast<Index>(n));
  EXPECT_EQ(actual, actual.transpose());
  EXPECT_LT((correlation(actual) - correlation(inverse)).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LT((actual.diagonal().cwiseQuotient(inverse.diagonal()) - VectorXd::Ones(static_cast<Index>(n)))
                .cwiseAbs()
                .maxCoeff(),
            1e-9);
}

INSTANTIATE_TEST_SUITE_P(Patterns, TriangleSpectrum,
                         testing::Values(PatternCase{192, true, 0, 0.04}, PatternCase{88, true, 0, 0.10},
                                         PatternCase{18, false, 0, 0.10}, PatternCase{56, false, 0, 0.08},
                                         PatternCase{50, true, 3, 0.09}, PatternCase{39, false, 2, 0.03},
                                         PatternCase{5, true, 1, 0.12}));

// Scales and s² convert the inverse Gram matrix back to the free variables;
// a design with an unobserved column has a zero singular value and no
// covariance, and one with a NaN no spectrum.
TEST(TriangleSpectrum, ScalesTheCovarianceAndRefusesASingularDesign) {
  MatrixXd design = pattern_design({5, true, 2, 0.07});
  const auto n = static_cast<std::size_t>(design.cols());
  const auto spectrum = design_spectrum(design);
  ASSERT_TRUE(spectrum && *spectrum);
  std::vector<double> scales(n);
  for (std::size_t j = 0; j < n; ++j) scales[j] = 0.5 + static_cast<double>(j);
  const auto unit = scaled_covariance(**spectrum, std::vector<double>(n, 1.0), 1.0);
  const auto scaled = scaled_covariance(**spectrum, scales, 2.5);
  ASSERT_TRUE(unit && scaled);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_EQ(scaled->values[i * n + j], 2.5 * unit->values[i * n + j] / (scales[i] * scales[j]));
    }
  }

  design.col(3).setZero();
  const auto singular = design_spectrum(design);
  ASSERT_TRUE(singular && *singular);
  EXPECT_LT((*singular)->singular_values[static_cast<Index>(n) - 1], 1e-14);
  const auto refused = scaled_covariance(**singular, scales, 1.0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SpectrumFailure::NoValues);

  design(100, 4) = std::nan("");
  const auto undefined = design_spectrum(design);
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error().message(), "missing singular vectors");
}

bool same_bits(const VectorXd& a, const VectorXd& b) {
  if (a.size() != b.size()) return false;
  for (Index i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// The square matrices of the spectrum: the triangles of the pattern designs
// (banded columns and dense ones, several with repeated singular values) and
// random squares whose sizes take the bidiagonalisation through one to
// several panels of 32 columns and its unblocked tail below 48.
std::vector<MatrixXd> spectrum_squares() {
  std::vector<MatrixXd> squares;
  for (const PatternCase& c : {PatternCase{192, true, 0, 0.04}, PatternCase{50, true, 3, 0.09},
                               PatternCase{39, false, 2, 0.03}}) {
    const auto spectrum = design_spectrum(pattern_design(c));
    squares.push_back(dense_upper_triangle((*spectrum)->factor.triangle));
  }
  std::mt19937_64 generator(7);
  std::normal_distribution<double> normal;
  for (const Index n : {1, 2, 47, 48, 49, 80, 161, 300}) {
    MatrixXd square(n, n);
    for (Index i = 0; i < square.size(); ++i) square.data()[i] = normal(generator);
    squares.push_back(std::move(square));
  }
  return squares;
}

// With a clear stop flag the written-out loops give the bits of Eigen's own
// blocked bidiagonalisation and tridiagonal eigenvalue iteration; with the
// flag set every computation of the spectrum and of the inverse Gram matrix
// stops without values.
TEST(TriangleSpectrum, AClearStopFlagGivesEigensBitsAndASetOneStops) {
  const auto flag = std::make_shared<std::atomic<bool>>(false);
  const auto context = execution::ExecutionContext().with_stop_flag(flag);
  for (const MatrixXd& square : spectrum_squares()) {
    const Index n = square.cols();
    SCOPED_TRACE(n);
    auto reference = Eigen::internal::UpperBidiagonalization<MatrixXd>(square).bidiagonal();
    const auto reduced = bidiagonalize(square, context);
    ASSERT_TRUE(reduced);
    EXPECT_TRUE(same_bits(reduced->diagonal, reference.diagonal()));
    EXPECT_TRUE(same_bits(reduced->upper, reference.diagonal<1>()));

    VectorXd off(2 * n - 1);
    for (Index i = 0; i < n; ++i) {
      off[2 * i] = reduced->diagonal[i];
      if (i + 1 < n) off[2 * i + 1] = reduced->upper[i];
    }
    // The Golub-Kahan tridiagonal and one with a diagonal of its own.
    for (const VectorXd& diagonal : {VectorXd(VectorXd::Zero(2 * n)), VectorXd(VectorXd::LinSpaced(2 * n, -1.0, 3.0))}) {
      Eigen::SelfAdjointEigenSolver<MatrixXd> solver;
      solver.computeFromTridiagonal(diagonal, off, Eigen::EigenvaluesOnly);
      ASSERT_EQ(solver.info(), Eigen::Success);
      const auto values = tridiagonal_eigenvalues(diagonal, off, context);
      ASSERT_TRUE(values);
      EXPECT_TRUE(same_bits(*values, solver.eigenvalues()));
    }
  }

  const MatrixXd design = pattern_design({50, true, 3, 0.09});
  const auto spectrum = design_spectrum(design, context);
  ASSERT_TRUE(spectrum && *spectrum);
  const std::vector<double> scales(static_cast<std::size_t>(design.cols()), 1.0);
  ASSERT_TRUE(scaled_covariance(**spectrum, scales, 1.0, context));

  flag->store(true);
  const MatrixXd square = dense_upper_triangle((*spectrum)->factor.triangle);
  EXPECT_EQ(bidiagonalize(square, context).error(), SpectrumFailure::Stopped);
  EXPECT_EQ(tridiagonal_eigenvalues(VectorXd::Zero(3), VectorXd::Ones(2), context).error(), SpectrumFailure::Stopped);
  EXPECT_EQ(singular_values(square, context).error(), SpectrumFailure::Stopped);
  EXPECT_EQ(inverse_gram((*spectrum)->factor.triangle, context).error(), SpectrumFailure::Stopped);
  EXPECT_EQ(scaled_covariance(**spectrum, scales, 1.0, context).error(), SpectrumFailure::Stopped);
  const auto stopped = design_spectrum(design, context);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
}

}  // namespace triangle_spectrum_test
}  // namespace velkarinth::workflows
