// The joint objective of two synthetic banks: its gradient against central
// differences of ½ Σ χ², the adjointness of its forward and reverse products,
// the normal product against a dense JᵀWJ, and the bank-local columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "tof_structural_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_structural_test;

// One synthetic request is built for the whole suite and handed out as const. A test that needs a
// variant copies it first, so no test can disturb another.
class StructuralTofObjective : public testing::Test {
 protected:
  static void SetUpTestSuite() { input_ = new StructuralTofMultiBankInput(synthetic_input()); }
  static void TearDownTestSuite() {
    delete input_;
    input_ = nullptr;
  }
  static const StructuralTofMultiBankInput& input() { return *input_; }
  static StructuralTofMultiBankInput* input_;
};

StructuralTofMultiBankInput* StructuralTofObjective::input_ = nullptr;

// The length of a drives the loop, so b must be at least as long.
double dot(std::span<const double> a, std::span<const double> b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

// Vectors are positional, so this pins the order: structural parameters first, then per bank its
// scale, instrument coefficients and background terms. That makes 6 structural, 6 north and 2
// south entries, 14 in all.
TEST_F(StructuralTofObjective, LayoutListsStructureThenEachBank) {
  const auto objective = value_of(PreparedStructuralTofMultiBankObjective::create(input()));
  std::vector<std::string> keys;
  for (const auto& spec : objective.layout().parameters().specs()) keys.push_back(spec.key().text());
  const std::vector<std::string> expected = {
      "lattice[lab6].a_angstrom",           "site[lab6/La].occupancy",
      "site[lab6/La].u_iso_angstrom2",      "site[lab6/B].q0",
      "site[lab6/B].occupancy",             "site[lab6/B].u_iso_angstrom2",
      "tof_scale[north].scale",             "tof_instrument[north].zero",
      "tof_instrument[north].difc",         "tof_background[north].coefficient_0",
      "tof_background[north].coefficient_1", "tof_background[north].coefficient_2",
      "tof_scale[south].scale",             "tof_instrument[south].sigma1"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(objective.layout().structural_parameter_count(), 6u);
}

// Central differences with Richardson's extrapolation from steps h and h/2,
// h = 1e-4 of the parameter's scale: truncation O(h⁴).
TEST_F(StructuralTofObjective, GradientEqualsCentralDifferences) {
  const auto objective = value_of(PreparedStructuralTofMultiBankObjective::create(input()));
  const auto& layout = objective.layout();
  const auto gradient = value_of(objective.gradient());
  // Exact equality: asking for the gradient must not change the objective value that is reported
  // with it.
  EXPECT_EQ(gradient.calculation.objective, value_of(objective.calculate()).objective);
  const std::vector<double> x = layout.values();
  // Moves one parameter and evaluates the objective of the rewritten request, so the numeric
  // derivative uses neither the gradient nor the prepared objective under test.
  const auto f_at = [&](std::size_t i, double step) {
    std::vector<double> moved = x;
    moved[i] += step;
    return objective_at(value_of(layout.apply_value_change(input(), x, moved)));
  };
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Steps follow the parameter's scale, since the parameters have very different magnitudes: a
    // scale of 20 gives h = 0.002, a scale of 1 gives 1e-4.
    const double h = 1e-4 * layout.parameters().specs()[i].scale();
    const double d1 = (f_at(i, h) - f_at(i, -h)) / (2.0 * h);
    // The points lie h/2 to either side, so the divisor is 2·(h/2) = h.
    const double d2 = (f_at(i, h / 2) - f_at(i, -h / 2)) / h;
    // The error of d1 is c·h² and that of d2 is c·h²/4, so 4·d2 − d1 cancels it and leaves three
    // times the derivative. For f = x³ at 0, d1 = h² and d2 = h²/4 give exactly 0.
    const double numeric = (4.0 * d2 - d1) / 3.0;
    EXPECT_NEAR(gradient.gradient[i], numeric, 1e-6 * std::abs(numeric))
        << layout.parameters().specs()[i].key().text();
  }
}

// Checks ⟨w, J·v⟩ = ⟨Jᵀ·w, v⟩ for random v and w. The identity ties the two products together
// without forming J, but it would not notice an error that both share.
TEST_F(StructuralTofObjective, ForwardAndReverseProductsAreAdjoint) {
  const auto objective = value_of(PreparedStructuralTofMultiBankObjective::create(input()));
  const std::size_t p = objective.layout().parameter_count();
  // The fixed seed repeats the same directions on each run of a given standard library.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> v(p);
  // Scaling each component lets parameters of small magnitude contribute to the sum, so that an
  // error in them is not lost beside the large ones.
  for (std::size_t i = 0; i < p; ++i) v[i] = uniform(random) * objective.layout().parameters().specs()[i].scale();
  const auto products = value_of(objective.jvp(v));
  ASSERT_EQ(products.size(), 2u);
  std::vector<std::vector<double>> w;
  double forward = 0.0;
  for (const auto& product : products) {
    std::vector<double> weights(product.tangent.size());
    for (double& value : weights) value = uniform(random);
    // The inner product runs over both banks, because the reverse product takes one weight vector
    // per bank and returns a single parameter vector.
    forward += dot(weights, product.tangent);
    w.push_back(std::move(weights));
  }
  const auto reverse = value_of(objective.vjp(w));
  EXPECT_NEAR(dot(reverse, v), forward, 1e-12 * std::abs(forward));

  const auto calculation = value_of(objective.calculate());
  // The forward product also carries the calculated pattern, which must be identical to that of a
  // plain calculation.
  for (std::size_t b = 0; b < 2; ++b) EXPECT_EQ(products[b].y, calculation.banks[b].y);
}

// N = JᵀWJ column by column from P forward products and W itself, against
// the normal product of each unit vector and of a mixed direction with λ.
TEST_F(StructuralTofObjective, NormalProductEqualsDenseNormalMatrix) {
  const auto objective = value_of(PreparedStructuralTofMultiBankObjective::create(input()));
  const std::size_t p = objective.layout().parameter_count();
  std::vector<std::vector<std::vector<double>>> columns(p);  // [parameter][bank][point]
  for (std::size_t j = 0; j < p; ++j) {
    std::vector<double> e(p, 0.0);
    // The product with the j-th unit vector is column j of J, split by bank.
    e[j] = 1.0;
    for (auto& product : value_of(objective.jvp(e))) columns[j].push_back(std::move(product.tangent));
  }
  // W is diagonal with 1/σ² per point. No mask enters here, so the comparison relies on synthetic
  // patterns that have a σ and leave no point out.
  const auto weight = [&](std::size_t b, std::size_t i) {
    const auto& pattern = input().banks[b].pattern;
    const double sigma = (*pattern.uncertainty())[i];
    return 1.0 / (sigma * sigma);
  };
  std::vector<double> v(p);
  // The cosines 1, 0.54, −0.42, … mix signs and sizes, so a wrong off-diagonal term shows up in
  // the product.
  for (std::size_t j = 0; j < p; ++j) v[j] = std::cos(static_cast<double>(j));
  const double damping = 0.25;
  std::vector<double> dense(p, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      double n = 0.0;
      for (std::size_t b = 0; b < 2; ++b) {
        for (std::size_t t = 0; t < columns[i][b].size(); ++t) n += columns[i][b][t] * weight(b, t) * columns[j][b][t];
      }
      dense[i] += n * v[j];
    }
    // Damping adds λ·v itself, a multiple of the identity and not of the diagonal of N.
    dense[i] += damping * v[i];
  }
  const auto product = value_of(objective.normal_product(v, damping));
  for (std::size_t i = 0; i < p; ++i) {
    // The 1e-300 keeps the tolerance above zero when the dense entry is exactly 0.
    EXPECT_NEAR(product[i], dense[i], 1e-10 * std::max(std::abs(dense[i]), 1e-300)) << i;
  }
  // The solver's matrix S·JᵀWJ·S from forward products alone: symmetric bit
  // for bit, each column the normal product of s_j·e_j scaled by s_i.
  const auto& specs = objective.layout().parameters().specs();
  ScaledJacobianColumns builder(objective);
  std::vector<ScaledJacobianColumn> scaled;
  for (std::size_t j = 0; j < p; ++j) scaled.push_back(value_of(builder.column(j, specs[j].scale())));
  const auto matrix = scaled_normal_matrix(scaled);
  for (std::size_t j = 0; j < p; ++j) {
    std::vector<double> e(p, 0.0);
    // N·(s_j·e_j) is column j of N times s_j. Multiplying entry i by s_i then gives element (i, j)
    // of S·N·S, which the matrix stores row by row.
    e[j] = specs[j].scale();
    const auto column = value_of(objective.normal_product(e, 0.0));
    for (std::size_t i = 0; i < p; ++i) {
      const double expected = column[i] * specs[i].scale();
      // An off-diagonal element is at most √(M_ii·M_jj) by the Cauchy–Schwarz inequality, so the
      // tolerance is taken from there: diagonals 4 and 9 allow 6e-10. A tolerance relative to the
      // element would be too strict where its terms cancel.
      EXPECT_NEAR(matrix[i * p + j], expected, 1e-10 * std::sqrt(matrix[i * p + i] * matrix[j * p + j])) << i << " " << j;
      EXPECT_EQ(matrix[i * p + j], matrix[j * p + i]);
    }
  }
  // The damping is added, −0 is the undamped product; NaN or below 0 refused.
  const auto undamped = value_of(objective.normal_product(v, 0.0));
  // −0 is not less than 0, so it passes the sign rule and must reproduce the undamped product
  // exactly.
  EXPECT_EQ(value_of(objective.normal_product(v, -0.0)), undamped);
  // Infinity is refused as well, with the same message.
  for (double bad : {-1e-300, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const auto refused = objective.normal_product(v, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "structural TOF damping must be finite and non-negative");
  }
}

TEST_F(StructuralTofObjective, BankParametersMoveOnlyTheirBank) {
  const auto objective = value_of(PreparedStructuralTofMultiBankObjective::create(input()));
  const auto& mappings = objective.layout().bank_mappings();
  const std::size_t p = objective.layout().parameter_count();
  // Returns the derivative of both bank patterns with respect to parameter j alone.
  const auto unit = [&](std::size_t j) {
    std::vector<double> e(p, 0.0);
    e[j] = 1.0;
    return value_of(objective.jvp(e));
  };
  // The south scale: zero in the north bank, the unit-scale pattern in the
  // south one.
  const auto south_scale = unit(*mappings[1].scale_parameter);
  EXPECT_TRUE(std::ranges::all_of(south_scale[0].tangent, [](double v) { return v == 0.0; }));
  const auto calculation = value_of(objective.calculate());
  const double scale = input().banks[1].scale;
  for (std::size_t i = 0; i < south_scale[1].tangent.size(); i += 97) {
    // The profile is linear in the scale, so derivative times scale gives the profile back. It is
    // compared with profile_y because y also contains the background. The added 1e-300 covers
    // points where the profile is 0.
    EXPECT_NEAR(south_scale[1].tangent[i] * scale, calculation.banks[1].profile_y[i],
                1e-12 * std::abs(calculation.banks[1].profile_y[i]) + 1e-300);
  }
  // A background coefficient: its basis column in its bank, zero elsewhere.
  const auto coefficient = unit(mappings[0].background_parameters[1]);
  const auto basis = value_of(input().banks[0].background->basis(input().banks[0].pattern.tof_us()));
  // The pattern is linear in each coefficient, so the derivative is column 1 of the Chebyshev
  // basis, with no rounding allowed.
  for (std::size_t i = 0; i < coefficient[0].tangent.size(); ++i) ASSERT_EQ(coefficient[0].tangent[i], basis(i, 1));
  EXPECT_TRUE(std::ranges::all_of(coefficient[1].tangent, [](double v) { return v == 0.0; }));
}

TEST_F(StructuralTofObjective, ExcludedBankAndWeightsCount) {
  auto masked = input();
  auto arrays = model::TofPatternRecord(masked.banks[1].pattern).release();
  // A mask of zeros leaves out each point of the south bank while its parameters stay in the
  // layout. The bank then adds nothing to χ², and its gradient entries are exactly 0.
  masked.banks[1].pattern = value_of(model::TofPatternRecord::create(
      arrays.coordinates, arrays.observed_y, arrays.uncertainty, model::PatternMask(arrays.coordinates.size(), 0),
      arrays.background_y));
  const auto objective = value_of(PreparedStructuralTofMultiBankObjective::create(masked));
  const auto gradient = value_of(objective.gradient());
  EXPECT_EQ(gradient.calculation.banks[1].residuals.chi_square, 0.0);
  EXPECT_EQ(gradient.calculation.objective, 0.5 * gradient.calculation.banks[0].residuals.chi_square);
  const auto& south = objective.layout().bank_mappings()[1];
  EXPECT_EQ(gradient.gradient[*south.scale_parameter], 0.0);
  EXPECT_EQ(gradient.gradient[south.instrument_parameters[0].second], 0.0);

  // The vector has the right length for the first bank, so only the number of vectors, one for two
  // banks, can be at fault.
  const std::vector<std::vector<double>> one(1, std::vector<double>(masked.banks[0].pattern.sample_count(), 1.0));
  const auto refused = objective.vjp(one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StructuralTofMultiBankError::Kind::WeightVectorCount);
  // Three entries are fewer than the layout has parameters.
  const auto short_direction = objective.jvp(std::vector<double>(3, 0.0));
  ASSERT_FALSE(short_direction);
  EXPECT_EQ(short_direction.error().kind(), StructuralTofMultiBankError::Kind::VectorLength);
}

// Without use_uncertainty σ takes no part: χ² is the plain sum of squares.
TEST_F(StructuralTofObjective, UnweightedObjectiveIgnoresSigma) {
  auto plain = input();
  plain.use_uncertainty = false;
  const auto calculation = value_of(value_of(PreparedStructuralTofMultiBankObjective::create(plain)).calculate());
  double expected = 0.0;
  for (std::size_t b = 0; b < 2; ++b) {
    const auto& observed = *plain.banks[b].pattern.observed_y();
    double sum = 0.0;
    for (std::size_t i = 0; i < observed.size(); ++i) {
      // With unit weights, residuals of 3 and 4 contribute ½·(9 + 16) = 12.5. The tolerance below
      // leaves room for a different order of summation.
      const double r = calculation.banks[b].y[i] - observed[i];
      sum += r * r;
    }
    expected += 0.5 * sum;
  }
  EXPECT_NEAR(calculation.objective, expected, 1e-12 * expected);
}

}  // namespace
}  // namespace velkarinth::workflows
