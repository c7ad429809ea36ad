#include "workflows/pawley/pawley_inequalities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cw_pawley_test_support.hpp"
#include "workflows/lattice/lattice_geometry.hpp"
#include "workflows/pawley/pawley_width_rows.hpp"

namespace velkarinth::workflows {
namespace {

using namespace pawley_test;

std::vector<double> dense_row(const InequalitySystem& system, std::size_t row) {
  std::vector<double> out(system.columns(), 0.0);
  for (std::size_t e = 0; e < system.indices(row).size(); ++e) out[system.indices(row)[e]] = system.coefficients(row)[e];
  return out;
}

std::vector<double> normalized(std::vector<double> row) {
  double sum = 0.0;
  for (const double value : row) sum += value * value;
  for (double& value : row) value /= std::sqrt(sum);
  return row;
}

double norm(const std::vector<double>& row) {
  double sum = 0.0;
  for (const double value : row) sum += value * value;
  return std::sqrt(sum);
}

bool refine_profile(const ParameterKey& key, bool) { return key.module() == "pawley_profile"; }

InequalitySystem system_of(const PawleyInput& input, const std::vector<double>& scales,
                           const std::vector<double>& positions) {
  const auto transform = value_of(ConstraintTransform::create(input.parameters, input.constraints));
  return value_of(inequalities(input, transform, value_of(transform.pack()), scales, positions));
}

// One reflection at 2θ = 60° (θ = 30°, tanθ = 1/√3, secθ = 2/√3), U … Y
// free with scales 0.01, 0.005, 0.004, 0.02, 0.003 and column scales 2, 1,
// 0.5, 4, 1: the Gaussian row holds (t²·0.01/2, t·0.005/1, 0.004/0.5, 0, 0)
// and the Lorentzian row (0, 0, 0, sec·0.02/4, t·0.003/1), each normalised
// with its value −σ² or −γ.
TEST(PawleyWidthRows, SixtyDegreesByHand) {
  PawleyInput input = input_of(pattern_of(grid(50.0, 70.0, 0.1), std::vector<double>(201, 1.0)),
                               instrument_of(0.01, -0.005, 0.004, 0.02, 0.003), {fixed_phase("p", {60.0}, {5.0})});
  input.parameters = with_refined(input.parameters, refine_profile);
  const std::vector<double> scales = {2.0, 1.0, 0.5, 4.0, 1.0};
  const InequalitySystem rows = system_of(input, scales, {60.0});
  ASSERT_EQ(rows.rows(), 2u);
  const double t = 1.0 / std::sqrt(3.0);
  const double sec = 2.0 / std::sqrt(3.0);
  const std::vector<double> gaussian = {t * t * 0.01 / 2.0, t * 0.005, 0.004 / 0.5, 0.0, 0.0};
  const std::vector<double> lorentzian = {0.0, 0.0, 0.0, sec * 0.02 / 4.0, t * 0.003};
  const double variance = 0.01 * t * t - 0.005 * t + 0.004;
  const double width = 0.02 * sec + 0.003 * t;
  const std::vector<std::vector<double>> expected = {normalized(gaussian), normalized(lorentzian)};
  const std::vector<double> values = {-variance / norm(gaussian), -width / norm(lorentzian)};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::vector<double> row = dense_row(rows, i);
    for (std::size_t j = 0; j < 5; ++j) EXPECT_NEAR(row[j], expected[i][j], 1e-15) << i << ", " << j;
    EXPECT_NEAR(rows.value(i), values[i], 1e-15 * std::abs(values[i])) << i;
  }
}

TEST(PawleyWidthRows, RowsVanishWithTheirCoefficients) {
  // Only X free: the Gaussian rows have nothing to move and are left out.
  PawleyInput input = input_of(pattern_of(grid(20.0, 80.0, 0.1), std::vector<double>(601, 1.0)),
                               instrument_of(0.01, -0.005, 0.004, 0.02, 0.003),
                               {fixed_phase("p", {30.0, 60.0}, {5.0, 6.0})});
  input.parameters = with_refined(input.parameters, [](const ParameterKey& key, bool) { return key.name() == "x_deg"; });
  const InequalitySystem lorentzian = system_of(input, {1.0}, {30.0, 60.0});
  ASSERT_EQ(lorentzian.rows(), 2u);
  EXPECT_EQ(dense_row(lorentzian, 0), std::vector<double>{1.0});

  // A second line beyond its Bragg limit at 150° (λ₁/λ₀·sin 75° > 1) gives
  // NaN rows that are left out; the reference line keeps its two rows.
  PawleyInput doublet = input_of(pattern_of(grid(120.0, 160.0, 0.1), std::vector<double>(401, 1.0)),
                                 instrument_of(0.01, -0.005, 0.004, 0.02, 0.003), {fixed_phase("p", {150.0}, {5.0})},
                                 std::nullopt, false,
                                 value_of(model::FixedWavelengthSpectrum::create({kCuKa1, 1.7}, {1.0, 0.5})));
  doublet.parameters = with_refined(doublet.parameters, refine_profile);
  const InequalitySystem rows = system_of(doublet, std::vector<double>(5, 1.0), {150.0});
  EXPECT_EQ(rows.rows(), 2u);

  // The table must hold the profile keys.
  PawleyInput bare = input;
  bare.parameters = value_of(ParameterSet::create({}));
  InequalitySystem none(1);
  EXPECT_EQ(failure(append_cw_width_rows(bare, {}, RowMajorMatrix{}, {}, std::vector<double>{30.0, 60.0}, none)),
            "missing profile parameter");
}

TEST(PawleyBoundRows, FollowTheDerivativesOfTheFreeVariables) {
  PawleyInput input = input_of(pattern_of(grid(20.0, 80.0, 0.1), std::vector<double>(601, 1.0)),
                               instrument_of(0.01, -0.005, 0.004, 0.02, 0.003),
                               {fixed_phase("p", {30.0, 60.0, 70.0}, {10.0, 20.0, 4.0})});
  // r1 = 2·r0: its lower bound acts through r0; r2 is held; the profile is
  // held, so no width row is left.
  input.parameters = with_refined(input.parameters, [](const ParameterKey& key, bool) { return key.name() == "r0"; });
  input.constraints = {value_of(AffineConstraint::create(key_of("intensity", "p", "r1"), key_of("intensity", "p", "r0"),
                                                         2.0, 0.0))};
  const InequalitySystem rows = system_of(input, {2.0}, {30.0, 60.0, 70.0});
  ASSERT_EQ(rows.rows(), 2u);
  // r0 = 10·z/2·… : a = 10/2, so 1·z >= (0 − 10)/5; r1: a = 20/2, 1·z >= (0 − 20)/10.
  EXPECT_EQ(dense_row(rows, 0), std::vector<double>{1.0});
  EXPECT_EQ(rows.value(0), -2.0);
  EXPECT_EQ(dense_row(rows, 1), std::vector<double>{1.0});
  EXPECT_EQ(rows.value(1), -2.0);

  // Both bounds finite: the lower row, then the negated upper row.
  auto specs = input.parameters.specs();
  specs[0] = value_of(ParameterSpec::create(specs[0].key(), specs[0].unit(), 10.0, 4.0, 16.0, 10.0, true));
  input.parameters = value_of(ParameterSet::create(specs));
  const InequalitySystem boxed = system_of(input, {2.0}, {30.0, 60.0, 70.0});
  ASSERT_EQ(boxed.rows(), 3u);
  EXPECT_EQ(boxed.value(0), (4.0 - 10.0) / 5.0);
  EXPECT_EQ(dense_row(boxed, 1), std::vector<double>{-1.0});
  EXPECT_EQ(boxed.value(1), -(16.0 - 10.0) / 5.0);
}

// The lattice share of a width row is the derivative of σ² (or γ) through
// the reflection's 2θ, also at a second line (θc by Bragg's law from θ0).
TEST(PawleyWidthRows, LatticeEntriesAreTheChainRuleThroughTwoTheta) {
  const crystallography::UnitCell cell{3.165, 3.165, 3.165, 90, 90, 90};
  auto domain = domain_of("I m -3 m", cell, {30.0, 90.0});
  auto phase = value_of(PawleyPhase::from_domain("W", domain));
  const double u = 0.01, v = -0.005, w = 0.004, x = 0.02, y = 0.003;
  const auto spectrum = value_of(model::FixedWavelengthSpectrum::create({kCuKa1, kCuKa2}, {1.0, 0.5}));
  PawleyInput input = input_of(pattern_of(grid(30.0, 90.0, 0.1), std::vector<double>(601, 1.0)),
                               instrument_of(u, v, w, x, y), {phase}, std::nullopt, false, spectrum);
  input.parameters = with_refined(input.parameters, [](const ParameterKey& key, bool) {
    return key.module() == "pawley_profile" || key.module() == "pawley_lattice";
  });
  const std::vector<double> scales(6, 1.0);
  const auto geometry = value_of(cw_lattice_geometry(domain.parameterization(), cell, phase.hkl, kCuKa1));
  const InequalitySystem rows = system_of(input, scales, geometry.two_theta_deg);
  // The two bound rows of a (its domain's box) come first.
  ASSERT_EQ(rows.rows(), 2 + 4 * phase.reflection_count());

  // σ² and γ of the line λ at the cell edge a, and their central differences.
  const auto widths = [&](double a, std::size_t r, double lambda) {
    const auto shifted = value_of(cw_lattice_geometry(domain.parameterization(), {a, a, a, 90, 90, 90},
                                                      std::vector<crystallography::Hkl>{phase.hkl[r]}, kCuKa1));
    const double theta0 = shifted.two_theta_deg[0] * crystallography::kRadiansPerDegree * 0.5;
    const double theta = std::asin(lambda / kCuKa1 * std::sin(theta0));
    const double t = std::tan(theta);
    return std::pair{u * t * t + v * t + w, x / std::cos(theta) + y * t};
  };
  const double h = 1e-6;
  for (std::size_t r = 0; r < phase.reflection_count(); ++r) {
    for (std::size_t line = 0; line < 2; ++line) {
      const double lambda = line == 0 ? kCuKa1 : kCuKa2;
      const auto up = widths(3.165 + h, r, lambda);
      const auto down = widths(3.165 - h, r, lambda);
      const auto at = widths(3.165, r, lambda);
      const double theta0 = geometry.two_theta_deg[r] * crystallography::kRadiansPerDegree * 0.5;
      const double t = std::tan(std::asin(lambda / kCuKa1 * std::sin(theta0)));
      // Unnormalised: the U entry of the Gaussian row is t²·scale(U), the a
      // entry dσ²/da·scale(a); scale(a) = a, scale(U) = U.
      const std::size_t gaussian_row = 2 + 4 * r + 2 * line;
      const std::vector<double> g = dense_row(rows, gaussian_row);
      const double expected_ratio = ((up.first - down.first) / (2.0 * h) * 3.165) / (t * t * u);
      EXPECT_NEAR(g[5] / g[0], expected_ratio, 1e-6 * std::abs(expected_ratio)) << r << ", " << line;
      EXPECT_NEAR(rows.value(gaussian_row) / g[0], -at.first / (t * t * u), 1e-12 * std::abs(at.first / (t * t * u)));
      const std::vector<double> l = dense_row(rows, gaussian_row + 1);
      const double sec = 1.0 / std::cos(std::asin(lambda / kCuKa1 * std::sin(theta0)));
      const double lorentz_ratio = ((up.second - down.second) / (2.0 * h) * 3.165) / (sec * x);
      EXPECT_NEAR(l[5] / l[3], lorentz_ratio, 1e-6 * std::abs(lorentz_ratio)) << r << ", " << line;
    }
  }
}

}  // namespace
}  // namespace velkarinth::workflows
