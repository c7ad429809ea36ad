/*
 * Checks the analytic anisotropic-strain widths and their derivatives for an orthorhombic cell
 * against fixed numbers, central differences and closed forms. A call to stephens_orthorhombic
 * takes six coefficients, a Lorentzian fraction, reflections, positions and a cell, and returns a
 * Gaussian variance, a Lorentzian width and 13 parameter columns per reflection. Columns 0 to 5
 * belong to the coefficients, 6 to the fraction, 7 to 9 to the cell lengths and 10 to 12 to the
 * cell angles, and the tests address them by these numbers. Accepted calls pass through must,
 * while most refusals pass through failure, which turns the outcome into text.
 */
#include "workflows/sample_physics/stephens_strain.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <vector>

#include "sample_physics_test_support.hpp"

namespace velkarinth::workflows::sample_physics {
namespace {

using crystallography::Hkl;
using crystallography::UnitCell;
using testing::column_of;
using testing::expect_central_differences;
using testing::kPbso4Cell;
using testing::position_derivatives_of;
using testing::Quantity;
using testing::values_of;

using Coefficients = std::array<double, 6>;
// Order matters: the entries multiply h⁴, k⁴, l⁴, h²k², h²l² and k²l². At (2, 1, 1) the sum is 16
// + 2 + 0.5 + 0.8 + 0.4 + 0.3 = 20, in units of 1e-7, so Γ = 2e-6.
const Coefficients kCoefficients = {1e-7, 2e-7, 0.5e-7, 0.2e-7, 0.1e-7, 0.3e-7};
// Paired by index with kPositions, so both lists must change together. The axis reflections reduce
// Γ to one term, (0, 2, 0) giving 16·S040, and (-2, 1, -4) brings in negative indices, whose signs
// the even powers cancel.
const std::vector<Hkl> kReflections = {{2, 1, 1}, {1, 0, 0}, {0, 2, 0}, {1, 2, 3}, {3, 0, 1}, {-2, 1, -4}, {0, 1, 1}};
const std::vector<double> kPositions = {29.68636, 10.4, 32.9, 48.2, 40.1, 57.3, 20.3};

// The message is streamed only when the expectation fails, which matters because error() may not
// be called on a result that holds a value. The parameter is taken by value so that the record can
// be moved out of it.
EvaluatedSamplePhysics must(std::expected<EvaluatedSamplePhysics, SamplePhysicsError> result) {
  EXPECT_TRUE(result) << result.error().message();
  return std::move(*result);
}

// Folds acceptance and refusal into one string, so a single comparison also tells which refusal
// came back. Successful calls give "evaluated".
std::string failure(const Coefficients& s, double zeta, const std::vector<Hkl>& hkl, const UnitCell& cell = kPbso4Cell) {
  // Sized from the reflections, so a length mismatch can never be the reason for a refusal seen
  // through this helper.
  const std::vector<double> positions(hkl.size(), 30.0);
  const auto result = stephens_orthorhombic(s, zeta, hkl, positions, cell);
  return result ? "evaluated" : result.error().message();
}

// σ² and L from their definitions with d from an inverted direct metric:
// the reference of the cell-angle columns, whose right angles the model
// itself does not let move.
std::array<double, 2> reference_widths(const Coefficients& s, double zeta, const Hkl& hkl, double two_theta,
                                       const UnitCell& cell) {
  const double rad = M_PI / 180.0;
  const double a = cell.a_angstrom, b = cell.b_angstrom, c = cell.c_angstrom;
  // Metric of the direct cell, entry ij being the dot product of axes i and j. Its inverse gives
  // 1/d² = hᵀg⁻¹h for arbitrary angles; at right angles this is h²/a² + k²/b² + l²/c², so a 5.64 Å
  // cube has d = 5.64/√3 ≈ 3.256 Å at (1, 1, 1).
  Eigen::Matrix3d g;
  g << a * a, a * b * std::cos(cell.gamma_deg * rad), a * c * std::cos(cell.beta_deg * rad),
      a * b * std::cos(cell.gamma_deg * rad), b * b, b * c * std::cos(cell.alpha_deg * rad),
      a * c * std::cos(cell.beta_deg * rad), b * c * std::cos(cell.alpha_deg * rad), c * c;
  const Eigen::Vector3d h(hkl[0], hkl[1], hkl[2]);
  const double d = 1.0 / std::sqrt(h.dot(g.inverse() * h));
  const double h2 = h[0] * h[0], k2 = h[1] * h[1], l2 = h[2] * h[2];
  const double gamma =
      s[0] * h2 * h2 + s[1] * k2 * k2 + s[2] * l2 * l2 + s[3] * h2 * k2 + s[4] * h2 * l2 + s[5] * k2 * l2;
  // Dividing by 360 halves 2θ and converts to radians in one step: 2θ = 30° gives tan 15° ≈ 0.268.
  const double t = std::tan(two_theta * M_PI / 360.0);
  // The squared 180/π turns a variance in rad² into deg². It belongs inside base because the
  // Lorentzian width takes the square root of base and so gets the factor once.
  const double base = t * t * std::pow(d, 4) * std::pow(180.0 / M_PI, 2);
  // The fraction enters the variance as (1 − ζ)² but the Lorentzian width linearly, since a
  // variance is a squared width. At ζ = 0.3 the variance keeps 0.49 of its full value and the
  // width gets 0.3 of the full FWHM √(8 ln 2 · base · Γ).
  return {gamma * (1.0 - zeta) * (1.0 - zeta) * base, zeta * std::sqrt(8.0 * std::log(2.0) * base * gamma)};
}

TEST(StephensStrain, AnglesiteReflection) {
  const std::vector<Hkl> hkl = {{2, 1, 1}};
  const std::vector<double> at = {29.68636};
  const auto e = must(stephens_orthorhombic(kCoefficients, 0.3, hkl, at, kPbso4Cell));
  ASSERT_EQ(e.parameter_names.size(), 13u);
  EXPECT_EQ(e.parameter_names[0], "stephens.S400");
  EXPECT_EQ(e.parameter_names[5], "stephens.S022");
  EXPECT_EQ(e.parameter_names[6], "stephens.lorentzian_fraction");
  EXPECT_EQ(e.parameter_names[7], "stephens.cell.a_angstrom");
  EXPECT_EQ(e.parameter_names[12], "stephens.cell.gamma_deg");
  // Tolerances are relative, 1e-6 of the expected number, because the checked values range from
  // about 5e-4 to 0.14 and one absolute bound would not suit them equally.
  EXPECT_NEAR(values_of(e, Quantity::GaussianVariance)[0], 1.847220e-2, 1e-6 * 1.847220e-2);
  EXPECT_NEAR(values_of(e, Quantity::LorentzianFwhm)[0], 0.1371641, 1e-6 * 0.1371641);
  EXPECT_NEAR(column_of(e, Quantity::GaussianVariance, 7)[0], 4.382277e-3, 1e-6 * 4.382277e-3);
  EXPECT_NEAR(column_of(e, Quantity::GaussianVariance, 12)[0], -5.094552e-4, 1e-6 * 5.094552e-4);
  EXPECT_EQ(values_of(e, Quantity::IntensityMultiplier)[0], 1.0);
  // Strain broadens a peak without changing its intensity, so the multiplier stays exactly 1 and
  // its 13 derivatives are exactly 0.
  for (std::size_t j = 0; j < 13; ++j) EXPECT_EQ(column_of(e, Quantity::IntensityMultiplier, j)[0], 0.0);
}

TEST(StephensStrain, EveryColumnMatchesCentralDifferences) {
  // The end values switch off one width each: ζ = 0 leaves no Lorentzian part and ζ = 1 no
  // Gaussian variance. The value between them exercises both together.
  for (double zeta : {0.0, 0.35, 1.0}) {
    // Mixed signs with a positive variance at every listed reflection.
    const Coefficients s = {1.2e-7, 2e-7, 0.5e-7, -0.4e-7, 0.3e-7, -0.2e-7};
    const auto base = must(stephens_orthorhombic(s, zeta, kReflections, kPositions, kPbso4Cell));
    for (Quantity q : {Quantity::GaussianVariance, Quantity::LorentzianFwhm}) {
      for (std::size_t j = 0; j < 6; ++j) {
        // The 1e-11 passed as last argument has to stay far below the coefficients, the smallest
        // being 2e-8 in size, or the shifted sets could no longer count as small changes.
        expect_central_differences(base.parameter_names[j], q, column_of(base, q, j), [&](double h) {
          Coefficients moved = s;
          moved[j] += h;
          return must(stephens_orthorhombic(moved, zeta, kReflections, kPositions, kPbso4Cell));
        }, 1e-11);
      }
      // A central difference needs a fraction on both sides of ζ. At 0 or 1 one of them would
      // leave the range from 0 to 1, and the model refuses fractions such as 1.2.
      if (zeta > 0.0 && zeta < 1.0) {
        expect_central_differences("fraction", q, column_of(base, q, 6), [&](double h) {
          return must(stephens_orthorhombic(s, zeta + h, kReflections, kPositions, kPbso4Cell));
        }, 1e-6);
      }
      // Shifting the whole position list at once is enough, because a reflection's widths depend
      // on its own position and on no other.
      expect_central_differences("position", q, position_derivatives_of(base, q), [&](double h) {
        std::vector<double> moved = kPositions;
        for (double& x : moved) x += h;
        return must(stephens_orthorhombic(s, zeta, kReflections, moved, kPbso4Cell));
      }, 1e-5);
      for (std::size_t p = 0; p < 3; ++p) {
        // Positions stay at kPositions while a length moves, so the column is the partial
        // derivative through d alone, without the shift in 2θ that a changed d would cause. Moving
        // a length keeps the right angles, so the model itself can be called here.
        expect_central_differences(base.parameter_names[7 + p], q, column_of(base, q, 7 + p), [&](double h) {
          UnitCell moved = kPbso4Cell;
          (p == 0 ? moved.a_angstrom : p == 1 ? moved.b_angstrom : moved.c_angstrom) += h;
          return must(stephens_orthorhombic(s, zeta, kReflections, kPositions, moved));
        }, 1e-5);
      }
    }
    // Cell angles against the reference definition.
    for (std::size_t p = 0; p < 3; ++p) {
      for (std::size_t i = 0; i < kReflections.size(); ++i) {
        const auto widths_at = [&](double h) {
          UnitCell moved = kPbso4Cell;
          (p == 0 ? moved.alpha_deg : p == 1 ? moved.beta_deg : moved.gamma_deg) += h;
          return reference_widths(s, zeta, kReflections[i], kPositions[i], moved);
        };
        // Far beyond the 1e-10 degree deviation the model tolerates, which is why reference_widths
        // and not stephens_orthorhombic is evaluated at the two shifted angles.
        const double step = 1e-4;
        const auto up = widths_at(step), down = widths_at(-step);
        for (std::size_t w = 0; w < 2; ++w) {
          const Quantity q = w == 0 ? Quantity::GaussianVariance : Quantity::LorentzianFwhm;
          const double analytic = column_of(base, q, 10 + p)[i];
          const double difference = (up[w] - down[w]) / (2.0 * step);
          // The absolute 1e-15 covers columns that are exactly 0, where a relative bound would
          // shrink to nothing. For (1, 0, 0) the angle columns vanish because 1/d² has its minimum
          // at right angles.
          EXPECT_NEAR(analytic, difference, 1e-6 * std::abs(analytic) + 1e-15)
              << "angle " << p << ", reflection " << i << ", zeta " << zeta;
        }
      }
    }
  }
}

TEST(StephensStrain, SingleCoefficientAndZeroFraction) {
  const Coefficients only_s400 = {3e-7, 0, 0, 0, 0, 0};
  const std::vector<Hkl> axis_a = {{1, 0, 0}, {2, 0, 0}};
  const std::vector<double> at = {10.4, 20.9};
  const auto e = must(stephens_orthorhombic(only_s400, 0.4, axis_a, at, kPbso4Cell));
  for (std::size_t i = 0; i < 2; ++i) {
    // The variance is linear in the lone coefficient, so its slope is σ²/S400. The width below
    // goes with the square root of S400, which halves the slope to L/(2·S400) and explains the
    // 6e-7.
    EXPECT_DOUBLE_EQ(column_of(e, Quantity::GaussianVariance, 0)[i], values_of(e, Quantity::GaussianVariance)[i] / 3e-7);
    EXPECT_DOUBLE_EQ(column_of(e, Quantity::LorentzianFwhm, 0)[i], values_of(e, Quantity::LorentzianFwhm)[i] / 6e-7);
  }

  const std::vector<Hkl> other_axes = {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
  const std::vector<double> three = {16.4, 12.7, 10.4};
  const auto zero_fraction = must(stephens_orthorhombic(only_s400, 0.0, other_axes, three, kPbso4Cell));
  // With S400 alone, Γ = S400·h⁴ vanishes at (0, 1, 0) and (0, 0, 1), the first two entries. The
  // third, (1, 0, 0), keeps a positive variance.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(values_of(zero_fraction, Quantity::GaussianVariance)[i], 0.0);
  EXPECT_GT(values_of(zero_fraction, Quantity::GaussianVariance)[2], 0.0);
  // ζ = 0: no Lorentzian width and no Lorentzian derivative but ∂L/∂ζ = F.
  const auto variance = values_of(zero_fraction, Quantity::GaussianVariance);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(values_of(zero_fraction, Quantity::LorentzianFwhm)[i], 0.0);
    EXPECT_EQ(position_derivatives_of(zero_fraction, Quantity::LorentzianFwhm)[i], 0.0);
    for (std::size_t j = 0; j < 13; ++j) {
      if (j != 6) {
        EXPECT_EQ(column_of(zero_fraction, Quantity::LorentzianFwhm, j)[i], 0.0);
      }
    }
    // With ζ = 0 the variance is the whole width's: F² = 8 ln 2 · σ².
    EXPECT_NEAR(column_of(zero_fraction, Quantity::LorentzianFwhm, 6)[i], std::sqrt(8.0 * std::log(2.0) * variance[i]),
                1e-15);
  }
  // With a nonzero fraction the coefficient columns of L contain 1/√Γ, which has no finite value
  // at Γ = 0. The same reflections are accepted at ζ = 0.
  EXPECT_EQ(failure(only_s400, 0.2, other_axes), "native sample-physics model is invalid");
}

TEST(StephensStrain, ZeroCoefficientsKeepTheirColumns) {
  const Coefficients zero{};
  const auto e = must(stephens_orthorhombic(zero, 0.0, kReflections, kPositions, kPbso4Cell));
  EXPECT_EQ(e.contributions.parameter_count(), 13u);
  for (std::size_t i = 0; i < kReflections.size(); ++i) {
    EXPECT_EQ(values_of(e, Quantity::GaussianVariance)[i], 0.0);
    // Zero coefficients do not zero the columns: the slopes are h⁴, k⁴ and l⁴ times a positive
    // factor. Their sum is tested because a single one may vanish, as the second and third do at
    // (1, 0, 0).
    EXPECT_GT(column_of(e, Quantity::GaussianVariance, 0)[i] + column_of(e, Quantity::GaussianVariance, 1)[i] +
                  column_of(e, Quantity::GaussianVariance, 2)[i],
              0.0);
  }
  EXPECT_EQ(failure(zero, 0.5, kReflections), "native sample-physics model is invalid");
}

TEST(StephensStrain, NegativeVariancesBeyondRoundingAreInvalid) {
  const std::vector<Hkl> diagonal = {{1, 1, 0}};
  // Γ = S400 + S040 + S220 at (1, 1, 0); Σ|terms| = 4, so −2⁻⁵¹ is rounding
  // and −2⁻⁴⁰ is not.
  const Coefficients rounding = {1.0, 1.0, 0.0, -2.0 - std::ldexp(1.0, -51), 0.0, 0.0};
  // Doubles just above 2 are spaced 2⁻⁵¹ apart, so the first set misses a perfect cancellation by
  // one last digit, Γ ≈ −4.4e-16. This one gives −9.1e-13, 2048 times as much.
  const Coefficients negative = {1.0, 1.0, 0.0, -2.0 - std::ldexp(1.0, -40), 0.0, 0.0};
  const std::vector<double> at = {20.0};
  const auto treated_as_zero = must(stephens_orthorhombic(rounding, 0.0, diagonal, at, kPbso4Cell));
  EXPECT_EQ(values_of(treated_as_zero, Quantity::GaussianVariance)[0], 0.0);
  // A variance treated as zero follows the rules for zero, so a nonzero fraction is refused here
  // too.
  EXPECT_EQ(failure(rounding, 0.1, diagonal), "native sample-physics model is invalid");
  EXPECT_EQ(failure(negative, 0.0, diagonal), "native sample-physics model is invalid");
}

TEST(StephensStrain, ModelCellAndReflectionChecks) {
  const std::vector<Hkl> one = {{1, 1, 1}};
  UnitCell near = kPbso4Cell;
  // Brackets the right-angle tolerance: a deviation of 0.9999e-10 degrees passes on both sides of
  // 90, while 1.0001e-10 above it does not.
  near.gamma_deg = 90.0 + 0.9999e-10;
  EXPECT_EQ(failure(kCoefficients, 0.3, one, near), "evaluated");
  near.gamma_deg = 90.0 - 0.9999e-10;
  EXPECT_EQ(failure(kCoefficients, 0.3, one, near), "evaluated");
  UnitCell off = kPbso4Cell;
  off.alpha_deg = 90.0 + 1.0001e-10;
  EXPECT_EQ(failure(kCoefficients, 0.3, one, off), "native sample-physics model is invalid");
  off.alpha_deg = 90.5;
  EXPECT_EQ(failure(kCoefficients, 0.3, one, off), "native sample-physics model is invalid");
  // Cubic and tetragonal cells are accepted as they are.
  EXPECT_EQ(failure(kCoefficients, 0.3, one, UnitCell{5.64, 5.64, 5.64, 90, 90, 90}), "evaluated");

  EXPECT_EQ(failure({1e-7, 0, 0, 0, 0, std::nan("")}, 0.3, one), "native sample-physics model is invalid");
  EXPECT_EQ(failure(kCoefficients, 1.2, one), "native sample-physics model is invalid");
  // Model checks come before the cell; a bad length with right angles is the input's fault.
  EXPECT_EQ(failure(kCoefficients, 1.2, one, UnitCell{-1.0, 5, 5, 90, 90, 90}), "native sample-physics model is invalid");
  EXPECT_EQ(failure(kCoefficients, 0.3, one, UnitCell{-1.0, 5, 5, 90, 90, 90}), "native sample-physics input is invalid");

  const std::vector<Hkl> origin = {{1, 0, 0}, {0, 0, 0}};
  // (0, 0, 0) gives Γ = 0, and with ζ > 0 that already counts against the model. At ζ = 0 a zero
  // variance is allowed, so the next obstacle shows: the reflection has no d-spacing, which is
  // reported as invalid input.
  EXPECT_EQ(failure(kCoefficients, 0.3, origin), "native sample-physics model is invalid");
  EXPECT_EQ(failure(kCoefficients, 0.0, origin), "native sample-physics input is invalid");

  // At 2θ = 0 the position factor is infinite: the record refuses it.
  const auto at_zero = stephens_orthorhombic(kCoefficients, 0.3, one, std::vector<double>{0.0}, kPbso4Cell);
  ASSERT_FALSE(at_zero);
  EXPECT_EQ(at_zero.error().kind(), SamplePhysicsError::Kind::Contributions);
  // Calls the model directly because failure would size the positions to match. Two positions for
  // one reflection are an input error.
  const auto unequal = stephens_orthorhombic(kCoefficients, 0.3, one, std::vector<double>{20.0, 30.0}, kPbso4Cell);
  ASSERT_FALSE(unequal);
  EXPECT_EQ(unequal.error().message(), "native sample-physics input is invalid");
}

}  // namespace
}  // namespace velkarinth::workflows::sample_physics
