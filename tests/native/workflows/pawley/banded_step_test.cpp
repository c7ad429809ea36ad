#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "pawley_test_support.hpp"
#include "workflows/pawley/banded_step.hpp"
#include "workflows/pawley/dense_step.hpp"
#include "workflows/pawley/triangle_spectrum.hpp"
#include "workflows/refinement/svd.hpp"

namespace velkarinth::workflows {
namespace banded_step_test {

using testing::system_of;
using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

VectorXd to_eigen(const std::vector<double>& v) {
  return Eigen::Map<const VectorXd>(v.data(), static_cast<Index>(v.size()));
}

// A design in the free variables' own order (not that of the peaks):
// `peaks` windowed columns of 6 to 20 samples over 400 samples, shuffled,
// with one column of zeros, two background-like columns over every sample
// and one over half of them; every 13th sample has weight 0 (a zero row).
struct BandedDesign {
  MatrixXd design;
  std::vector<double> residual;
  std::vector<std::size_t> window_columns;  // the free variables of the windows
};

BandedDesign banded_design(std::mt19937_64& generator, std::size_t peaks) {
  constexpr std::size_t samples = 400;
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::uniform_int_distribution<std::size_t> width(6, 20);
  std::vector<std::size_t> columns(peaks + 4);
  for (std::size_t c = 0; c < columns.size(); ++c) columns[c] = c;
  std::shuffle(columns.begin(), columns.end(), generator);
  BandedDesign fixture{MatrixXd::Zero(samples, static_cast<Index>(columns.size())), {}, {}};
  for (std::size_t p = 0; p < peaks; ++p) {
    const std::size_t w = width(generator);
    const std::size_t start = std::min(samples - w, p * (samples - 20) / peaks);
    const auto c = static_cast<Index>(columns[p]);
    for (std::size_t i = start; i < start + w; ++i) fixture.design(static_cast<Index>(i), c) = uniform(generator);
    fixture.window_columns.push_back(columns[p]);
  }
  // columns[peaks] stays zero.
  for (std::size_t i = 0; i < samples; ++i) {
    const auto row = static_cast<Index>(i);
    fixture.design(row, static_cast<Index>(columns[peaks + 1])) = 0.2 + 0.001 * static_cast<double>(i);
    fixture.design(row, static_cast<Index>(columns[peaks + 2])) = std::cos(0.05 * static_cast<double>(i));
    if (i >= samples / 2) fixture.design(row, static_cast<Index>(columns[peaks + 3])) = uniform(generator);
  }
  for (std::size_t i = 0; i < samples; i += 13) fixture.design.row(static_cast<Index>(i)).setZero();
  fixture.residual.resize(samples);
  for (double& r : fixture.residual) r = uniform(generator);
  return fixture;
}

void expect_close(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  double scale = 1.0;
  for (const double value : expected) scale = std::max(scale, std::abs(value));
  for (std::size_t j = 0; j < actual.size(); ++j) EXPECT_NEAR(actual[j], expected[j], tolerance * scale) << j;
}

TEST(BandedStep, HoldsTheDampedNormalEquationsInABand) {
  std::mt19937_64 generator(11);
  const BandedDesign fixture = banded_design(generator, 60);
  const double damping = 0.03;
  const BandedFactor factor = factor_banded_step(fixture.design, fixture.residual, damping);
  BandedStep step(factor);
  const auto n = static_cast<std::size_t>(fixture.design.cols());
  ASSERT_EQ(step.dimension(), n);
  // Windows first, the three wide columns last.
  EXPECT_EQ(factor.triangle.banded(), n - 3);
  for (std::size_t pos = 0; pos < n; ++pos) EXPECT_EQ(factor.position[factor.order[pos]], pos);

  // The gradient is (DᵀD + μI)z + Dᵀr at any z, so RᵀR and Rᵀq are the
  // damped normal equations.
  const MatrixXd& d = fixture.design;
  const VectorXd r = to_eigen(fixture.residual);
  for (int trial = 0; trial < 3; ++trial) {
    VectorXd z = VectorXd::Random(static_cast<Index>(n));
    const VectorXd expected = d.transpose() * (d * z) + damping * z + d.transpose() * r;
    const auto gradient = step.gradient(std::vector<double>(z.data(), z.data() + z.size()));
    ASSERT_TRUE(gradient);
    expect_close(*gradient, std::vector<double>(expected.data(), expected.data() + expected.size()), 1e-13);
  }
  // A row of R reaches no further than the windows that overlap its own.
  for (std::size_t j = 0; j < factor.triangle.banded(); ++j) EXPECT_LE(factor.triangle.banded_row(j).size(), 8u) << j;

  const auto free = step.candidate(InequalitySystem(n));
  ASSERT_TRUE(free);
  const MatrixXd h = d.transpose() * d + damping * MatrixXd::Identity(static_cast<Index>(n), static_cast<Index>(n));
  const VectorXd expected = h.ldlt().solve(-d.transpose() * r);
  expect_close(*free, std::vector<double>(expected.data(), expected.data() + expected.size()), 1e-11);
}

TEST(BandedStep, FaceCandidatesEqualTheDenseModels) {
  std::mt19937_64 generator(17);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int trial = 0; trial < 40; ++trial) {
    const BandedDesign fixture = banded_design(generator, 30 + static_cast<std::size_t>(trial));
    const auto n = static_cast<std::size_t>(fixture.design.cols());
    const double damping = trial % 2 == 0 ? 1e-3 : 1.0;
    const DenseFactor dense_factor = factor_dense_step(fixture.design, fixture.residual, damping);
    const DenseStep dense(dense_factor.r_factor, dense_factor.qtb);
    const BandedFactor banded_factor = factor_banded_step(fixture.design, fixture.residual, damping);
    BandedStep banded(banded_factor);

    // Coordinate rows on windows (bounds at zero and elsewhere, one pair
    // freezing a column), and on trial % 3 == 0 a general row over every
    // column that is not a window's.
    std::vector<std::vector<double>> rows;
    std::vector<double> values;
    for (std::size_t p = trial % 4; p < fixture.window_columns.size(); p += 3) {
      std::vector<double> row(n, 0.0);
      row[fixture.window_columns[p]] = p % 2 == 0 ? 1.0 : -2.0;
      rows.push_back(row);
      values.push_back(p % 5 == 0 ? 0.0 : uniform(generator));
    }
    std::vector<double> plus(n, 0.0);
    std::vector<double> minus(n, 0.0);
    plus[fixture.window_columns[1]] = 1.0;
    minus[fixture.window_columns[1]] = -1.0;
    rows.push_back(plus);
    rows.push_back(minus);
    values.insert(values.end(), {0.0, 0.0});
    if (trial % 3 == 0) {
      std::vector<double> general(n, 0.0);
      for (std::size_t c = 0; c < n; ++c) {
        if (std::find(fixture.window_columns.begin(), fixture.window_columns.end(), c) ==
            fixture.window_columns.end()) {
          general[c] = uniform(generator);
        }
      }
      rows.push_back(general);
      values.push_back(uniform(generator));
    }
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, rows.size()}) {
      const std::vector<std::vector<double>> face_rows(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
      const std::vector<double> face_values(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
      const InequalitySystem face = system_of(n, face_rows, face_values);
      const auto expected = dense.candidate(face);
      const auto actual = banded.candidate(face);
      ASSERT_TRUE(expected && actual) << trial << " " << count;
      expect_close(*actual, *expected, 1e-10);
      const auto dense_gradient = dense.gradient(*expected);
      const auto banded_gradient = banded.gradient(*expected);
      expect_close(*banded_gradient, *dense_gradient, 1e-11);
    }
  }
}

// The passes of an active-set step: bounds joining and leaving one at a
// time at random windows, a general row on the wide columns and a bound on
// one of them coming and going, the face point moving. A held model resumes each face from a
// snapshot of the last one's rotation and must give a fresh model's
// candidate bit for bit, while rotating far fewer rows.
TEST(BandedStep, ResumedFacesEqualFreshOnesBitForBit) {
  std::mt19937_64 generator(23);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const BandedDesign fixture = banded_design(generator, 150);
  const auto n = static_cast<std::size_t>(fixture.design.cols());
  const BandedFactor factor = factor_banded_step(fixture.design, fixture.residual, 1e-3);
  BandedStep held(factor);
  std::vector<double> general(n, 0.0);
  std::size_t wide = n;
  for (std::size_t c = 0; c < n; ++c) {
    if (std::find(fixture.window_columns.begin(), fixture.window_columns.end(), c) == fixture.window_columns.end()) {
      general[c] = uniform(generator);
      if ((fixture.design.col(static_cast<Index>(c)).array() != 0.0).count() > 100) wide = c;
    }
  }
  std::vector<double> wide_bound(n, 0.0);
  wide_bound[wide] = 1.0;

  std::vector<std::size_t> bounded;  // window indices, in the order they joined
  std::vector<double> values(fixture.window_columns.size(), 0.0);
  bool with_general = false;
  bool with_wide_bound = false;
  std::size_t fresh_rows = 0;
  std::uniform_int_distribution<std::size_t> window(0, fixture.window_columns.size() - 1);
  for (int pass = 0; pass < 120; ++pass) {
    const int move = pass % 10;
    if (move == 3 && !bounded.empty()) {
      bounded.erase(bounded.begin() + static_cast<std::ptrdiff_t>(window(generator) % bounded.size()));
    } else if (move == 7) {
      with_general = !with_general;
    } else if (move == 5 && pass % 20 == 5) {
      with_wide_bound = !with_wide_bound;
    } else if (move == 9 && !bounded.empty()) {
      values[bounded.back()] = uniform(generator);
    } else {
      const std::size_t w = window(generator);
      if (std::find(bounded.begin(), bounded.end(), w) == bounded.end()) bounded.push_back(w);
      values[w] = uniform(generator);
    }
    std::vector<std::vector<double>> rows;
    std::vector<double> face_values;
    for (const std::size_t w : bounded) {
      std::vector<double> row(n, 0.0);
      row[fixture.window_columns[w]] = 1.0;
      rows.push_back(row);
      face_values.push_back(values[w]);
    }
    if (with_general) {
      rows.push_back(general);
      face_values.push_back(0.5);
    }
    if (with_wide_bound) {
      rows.push_back(wide_bound);
      face_values.push_back(0.25);
    }
    const InequalitySystem face = system_of(n, rows, face_values);
    BandedStep fresh(factor);
    const auto expected = fresh.candidate(face);
    const auto actual = held.candidate(face);
    ASSERT_TRUE(expected && actual) << pass;
    EXPECT_EQ(*actual, *expected) << pass;
    fresh_rows += fresh.rotated_rows();
  }
  EXPECT_LT(10 * held.rotated_rows(), 7 * fresh_rows);
}

TEST(BandedStep, ASingularModelIsNumerical) {
  // Without damping the zero column leaves a row of R missing, where the
  // dense QR has a zero pivot: both fail.
  std::mt19937_64 generator(23);
  const BandedDesign fixture = banded_design(generator, 20);
  const auto n = static_cast<std::size_t>(fixture.design.cols());
  const DenseFactor dense_factor = factor_dense_step(fixture.design, fixture.residual, 0.0);
  const auto dense = DenseStep(dense_factor.r_factor, dense_factor.qtb).candidate(InequalitySystem(n));
  const BandedFactor banded_factor = factor_banded_step(fixture.design, fixture.residual, 0.0);
  const auto banded = BandedStep(banded_factor).candidate(InequalitySystem(n));
  ASSERT_FALSE(banded);
  EXPECT_EQ(banded.error().kind(), StepFailure::Kind::Numerical);
  EXPECT_FALSE(dense);
  // Holding the zero column at its bound leaves a regular face.
  const std::size_t zero_column = [&] {
    for (std::size_t c = 0; c < n; ++c) {
      if (fixture.design.col(static_cast<Index>(c)).isZero(0.0)) return c;
    }
    return n;
  }();
  ASSERT_LT(zero_column, n);
  std::vector<double> bound(n, 0.0);
  bound[zero_column] = 1.0;
  const InequalitySystem face = system_of(n, {bound}, {0.5});
  const auto held = BandedStep(banded_factor).candidate(face);
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)[zero_column], 0.5);
}

// R·P as a dense free × free matrix in the free variables' order: RᵀR is
// the factored matrix's Gram matrix, so the two share their singular values
// and right singular vectors.
MatrixXd dense_triangle(const BandedFactor& factor) {
  const MatrixXd upper = dense_upper_triangle(factor.triangle);
  MatrixXd dense(upper.rows(), upper.cols());
  for (std::size_t pos = 0; pos < factor.order.size(); ++pos) {
    dense.col(static_cast<Index>(factor.order[pos])) = upper.col(static_cast<Index>(pos));
  }
  return dense;
}

TEST(BandedStep, TheDenseTriangleSharesTheDesignsSpectrum) {
  std::mt19937_64 generator(29);
  const BandedDesign fixture = banded_design(generator, 40);
  const auto n = static_cast<Index>(fixture.design.cols());
  const MatrixXd triangle =
      dense_triangle(factor_banded_step(fixture.design, std::vector<double>(fixture.residual.size(), 0.0), 0.0));
  ASSERT_EQ(triangle.rows(), n);
  EXPECT_LT((triangle.transpose() * triangle - fixture.design.transpose() * fixture.design).cwiseAbs().maxCoeff(),
            1e-12);
  // The zero column's singular value is zero in both; the others agree, and
  // so does Σ v·vᵀ/σ² over them (the covariance's sum).
  const Eigen::JacobiSVD<MatrixXd> of_design(fixture.design, Eigen::ComputeThinV);
  const Eigen::JacobiSVD<MatrixXd> of_triangle(triangle, Eigen::ComputeThinV);
  const VectorXd& a = of_design.singularValues();
  const VectorXd& b = of_triangle.singularValues();
  ASSERT_EQ(a.size(), b.size());
  for (Index k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-13 * a[0]) << k;
  EXPECT_EQ(b[n - 1], 0.0);
  const Index rank = n - 1;
  const auto inverse_gram = [&](const Eigen::JacobiSVD<MatrixXd>& svd) {
    const MatrixXd v = svd.matrixV().leftCols(rank);
    return MatrixXd(v * svd.singularValues().head(rank).cwiseAbs2().cwiseInverse().asDiagonal() * v.transpose());
  };
  const MatrixXd expected = inverse_gram(of_design);
  EXPECT_LT((inverse_gram(of_triangle) - expected).cwiseAbs().maxCoeff(), 1e-10 * expected.cwiseAbs().maxCoeff());
}

}  // namespace banded_step_test
}  // namespace velkarinth::workflows
