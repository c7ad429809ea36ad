/*
 * Checks the March-Dollase intensity factor for preferred orientation and its derivatives by the
 * ratio and the six cell parameters. The tests call march with a ratio, an axis, reflections, a
 * cell and optionally a list of rotations; factor reduces this to one multiplier and failure to an
 * error text. Results are held against closed forms, an integral over orientations and central
 * differences. With rotations the factor becomes a mean over the symmetry images of a reflection,
 * which has tests of its own. The remaining tests cover refused input and rounding at exact
 * parallelism.
 */
#include "workflows/sample_physics/march_dollase.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "profiles/gauss_legendre.hpp"
#include "sample_physics_test_support.hpp"

namespace velkarinth::workflows::sample_physics {
namespace {

using crystallography::Hkl;
using crystallography::IntegerRotation;
using crystallography::UnitCell;
using namespace testing;

using Axis = std::array<double, 3>;
// In a cubic cell the angle between two index vectors does not depend on the cell length, so
// expected cosines can be read from the indices. The triclinic cell has no right angle or equal
// edges that could make a derivative vanish by symmetry.
const UnitCell kCubicCell{5.64, 5.64, 5.64, 90.0, 90.0, 90.0};
const UnitCell kTriclinicCell{6.1, 7.3, 8.2, 82.0, 97.5, 104.0};

EvaluatedSamplePhysics must(std::expected<EvaluatedSamplePhysics, SamplePhysicsError> result) {
  EXPECT_TRUE(result) << result.error().message();
  return std::move(*result);
}

double factor(double r, const Axis& axis, const Hkl& hkl, const UnitCell& cell,
              std::span<const IntegerRotation> rotations = {}) {
  // An empty rotation list gives the factor of the listed reflection alone, without averaging.
  const std::vector<Hkl> one = {hkl};
  return values_of(must(march(r, axis, one, cell, rotations)), Quantity::IntensityMultiplier)[0];
}

std::string failure(double r, const Axis& axis, const std::vector<Hkl>& hkl, const UnitCell& cell = kPbso4Cell,
                    std::span<const IntegerRotation> rotations = {}) {
  const auto result = march(r, axis, hkl, cell, rotations);
  // Success is turned into a text that matches no error message, so input accepted by mistake
  // fails the string comparison instead of reading a missing error.
  return result ? "evaluated" : result.error().message();
}

TEST(MarchDollase, FactorAndRatioDerivativeAcrossTheAngle) {
  // On a cubic cell with axis (0, 0, 1): (1, 0, 0) is perpendicular (m = 0),
  // (0, 0, 1) parallel (m = 1) and (1, 0, 1) at 45° (m = 0.5).
  const std::vector<Hkl> hkl = {{1, 0, 0}, {1, 0, 1}, {0, 0, 1}};
  const auto e = must(march(0.8, {0, 0, 1}, hkl, kCubicCell));
  // Column 0 belongs to the ratio and columns 1 to 6 to a, b, c, alpha, beta and gamma; the tests
  // below index the columns in this order.
  ASSERT_EQ(e.parameter_names.size(), 7u);
  EXPECT_EQ(e.parameter_names[0], "march_dollase.ratio");
  EXPECT_EQ(e.parameter_names[1], "march_dollase.cell.a_angstrom");
  EXPECT_EQ(e.parameter_names[6], "march_dollase.cell.gamma_deg");
  // With m the squared cosine to the axis, the factor is (r²m + (1 − m)/r)^(−3/2). For r = 0.8 and
  // m = 0.5 the bracket is 0.32 + 0.625 = 0.945, which gives 1.088560. The slope by r is
  // −1.5·0.945^(−2.5)·(2rm − (1 − m)/r²), where the last bracket is 0.8 − 0.78125, hence the small
  // −0.0324.
  const std::array<double, 3> factors = {0.715542, 1.088560, 1.953125};
  const std::array<double, 3> ratio_derivatives = {1.341641, -0.032398, -7.324219};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(values_of(e, Quantity::IntensityMultiplier)[i], factors[i], 5e-7);
    EXPECT_NEAR(column_of(e, Quantity::IntensityMultiplier, 0)[i], ratio_derivatives[i], 5e-7);
  }
  // Closed forms: r^1.5 and 1.5·r^0.5 perpendicular; r⁻³ and −3r⁻⁴ parallel.
  EXPECT_DOUBLE_EQ(values_of(e, Quantity::IntensityMultiplier)[0], std::pow(0.8, 1.5));
  EXPECT_DOUBLE_EQ(column_of(e, Quantity::IntensityMultiplier, 0)[0], 1.5 * std::sqrt(0.8));
  EXPECT_DOUBLE_EQ(values_of(e, Quantity::IntensityMultiplier)[2], std::pow(0.8, -3.0));
  EXPECT_DOUBLE_EQ(column_of(e, Quantity::IntensityMultiplier, 0)[2], -3.0 * std::pow(0.8, -4.0));
  for (Quantity q : {Quantity::GaussianVariance, Quantity::LorentzianFwhm}) {
    for (double v : values_of(e, q)) EXPECT_EQ(v, 0.0);
    for (std::size_t j = 0; j < 7; ++j)
      for (double v : column_of(e, q, j)) EXPECT_EQ(v, 0.0);
  }
  // The factor depends on the angle to the axis and not on the peak position, so a shift in 2θ
  // leaves it unchanged.
  for (double v : e.contributions.arrays().d_intensity_multiplier_d_position) EXPECT_EQ(v, 0.0);
}

// The factor contains only the square of the cosine, so the mean over the sphere equals the
// integral from 0 to 1. With a = 1/r and b = r² − 1/r the antiderivative is μ/(a·√(a + bμ²)),
// which at μ = 1 is r/√(r²) = 1 for any positive r.
TEST(MarchDollase, NormalisedOverTheOrientationSphere) {
  // ∫₀¹ f dμ with μ the cosine to the axis, 48-point Gauss-Legendre on [0, 1].
  const auto rule = profiles::find_gauss_legendre_rule(48);
  for (double r : {0.5, 0.8, 1.3}) {
    double integral = 0.0;
    for (const auto& node : rule) {
      // Nodes lie on [−1, 1] and are mapped to [0, 1]; the halved interval is why the weight is
      // multiplied by 0.5 below.
      const double mu = 0.5 * (node.abscissa + 1.0);
      // On a cubic cell the reflection (0, 0, 1) and the axis (√(1−μ²), 0, μ)
      // have the cosine μ.
      const Axis axis = {std::sqrt(1.0 - mu * mu), 0.0, mu};
      integral += 0.5 * node.weight * factor(r, axis, {0, 0, 1}, kCubicCell);
    }
    EXPECT_NEAR(integral, 1.0, 1e-9) << r;
  }
}

TEST(MarchDollase, UnitRatioAndAxisScaling) {
  const std::vector<Hkl> hkl = {{1, 0, 0}, {1, 2, 3}, {0, 0, 2}, {2, -1, 1}};
  const auto unit = must(march(1.0, {1, 1, 0}, hkl, kTriclinicCell));
  for (std::size_t i = 0; i < hkl.size(); ++i) {
    // At r = 1 the bracket is m + (1 − m) = 1 whatever the angle. The slopes by the cell carry the
    // factor r² − 1/r = 0, so they vanish too, even in a triclinic cell.
    EXPECT_EQ(values_of(unit, Quantity::IntensityMultiplier)[i], 1.0);
    for (std::size_t k = 1; k < 7; ++k) EXPECT_EQ(column_of(unit, Quantity::IntensityMultiplier, k)[i], 0.0);
  }
  // ∂f/∂r at r = 1 is −1.5·(3m − 1): +1.5 perpendicular, −3 parallel.
  const auto ends = must(march(1.0, {0, 0, 1}, std::vector<Hkl>{{1, 0, 0}, {0, 0, 1}}, kCubicCell));
  EXPECT_DOUBLE_EQ(column_of(ends, Quantity::IntensityMultiplier, 0)[0], 1.5);
  EXPECT_DOUBLE_EQ(column_of(ends, Quantity::IntensityMultiplier, 0)[1], -3.0);

  const auto base = must(march(0.7, {1, 2, -1}, hkl, kTriclinicCell));
  // Only the line of the axis matters: its length cancels in the squared cosine, and reversing it
  // changes only the sign that is squared away.
  for (const Axis& scaled : {Axis{2, 4, -2}, Axis{-1, -2, 1}}) {
    const auto other = must(march(0.7, scaled, hkl, kTriclinicCell));
    for (std::size_t j = 0; j < 7; ++j) {
      for (std::size_t i = 0; i < hkl.size(); ++i) {
        EXPECT_NEAR(column_of(other, Quantity::IntensityMultiplier, j)[i],
                    column_of(base, Quantity::IntensityMultiplier, j)[i], 1e-14);
      }
    }
  }
}

TEST(MarchDollase, OrthorhombicColumnsAndAnIntermediateReflection) {
  const std::vector<Hkl> hkl = {{1, 0, 0}, {1, 0, 1}, {0, 0, 1}};
  const auto e = must(march(0.75, {0, 0, 1}, hkl, kPbso4Cell));
  const auto f = values_of(e, Quantity::IntensityMultiplier);
  // The factor varies monotonically with m. The reflection (1, 0, 1) lies between the
  // perpendicular and the parallel one, so its factor must lie strictly between theirs; min and
  // max keep the check independent of which end is larger.
  EXPECT_GT(f[1], std::min(f[0], f[2]));
  EXPECT_LT(f[1], std::max(f[0], f[2]));
  // b, alpha and gamma leave the angle between (1, 0, 1) and c* alone.
  for (std::size_t k : {2u, 4u, 6u}) EXPECT_NEAR(column_of(e, Quantity::IntensityMultiplier, k)[1], 0.0, 1e-15) << k;
  // Stretching a shortens a* and tilts (1, 0, 1) towards c*, so this slope must not vanish.
  EXPECT_NE(column_of(e, Quantity::IntensityMultiplier, 1)[1], 0.0);
}

TEST(MarchDollase, EveryColumnMatchesCentralDifferences) {
  const std::vector<Hkl> hkl = {{1, 0, 0}, {1, 2, 3}, {0, 0, 2}, {2, -1, 1}, {-3, 1, 4}, {1, 1, 1}};
  const auto pbso4_rotations = rotations_of("-P 2ac 2n");
  for (const auto& [cell, rotations] :
       {std::pair{kTriclinicCell, std::vector<IntegerRotation>{}}, std::pair{kPbso4Cell, pbso4_rotations}}) {
    // The slopes by the cell are proportional to r² − 1/r, about −1.31 at 0.6 and +1.25 at 1.4, so
    // both signs are covered.
    for (double r : {0.6, 1.4}) {
      const Axis axis = {1.0, -0.5, 2.0};
      const auto base = must(march(r, axis, hkl, cell, rotations));
      const Quantity q = Quantity::IntensityMultiplier;
      expect_central_differences("ratio", q, column_of(base, q, 0),
                                 [&](double h) { return must(march(r + h, axis, hkl, cell, rotations)); }, 1e-6);
      // Edges are moved by 1e-5 and angles, which are in degrees, by 1e-4.
      for (std::size_t p = 0; p < 6; ++p) {
        expect_central_differences(base.parameter_names[1 + p], q, column_of(base, q, 1 + p), [&](double h) {
          UnitCell moved = cell;
          // The order must match the parameter columns: fields[p] is the value behind column 1 +
          // p. Taking addresses in a fresh copy leaves the base cell unchanged between
          // evaluations.
          double* fields[] = {&moved.a_angstrom, &moved.b_angstrom, &moved.c_angstrom,
                              &moved.alpha_deg,  &moved.beta_deg,  &moved.gamma_deg};
          *fields[p] += h;
          // The rotations stay fixed while the cell moves, even when the moved angle no longer
          // fits their symmetry; the column is the derivative of that same mean.
          return must(march(r, axis, hkl, moved, rotations));
        }, p < 3 ? 1e-5 : 1e-4);
      }
    }
  }
}

TEST(MarchDollase, FamilyMeanOverPointGroupRotations) {
  const auto cubic = rotations_of("-F 4 2 3");
  ASSERT_EQ(cubic.size(), 48u);
  // Taken alone the members of {200} differ.
  EXPECT_NEAR(factor(0.8, {0, 0, 1}, {2, 0, 0}, kCubicCell), 0.715542, 5e-7);
  EXPECT_NEAR(factor(0.8, {0, 0, 1}, {0, 0, 2}, kCubicCell), 1.953125, 5e-7);
  // Over the family every member gets the family's factor.
  for (const Hkl& member : {Hkl{2, 0, 0}, Hkl{0, 0, 2}, Hkl{0, -2, 0}}) {
    // Of the six images of (2, 0, 0), four are perpendicular to the axis and two parallel, so the
    // mean is (4·0.715542 + 2·1.953125)/6 = 1.128070.
    EXPECT_NEAR(factor(0.8, {0, 0, 1}, member, kCubicCell, cubic), 1.128070, 5e-7);
  }
  // Four of the twelve images are perpendicular and eight lie at 45°: (4·0.715542 + 8·1.088560)/12
  // = 0.964220.
  EXPECT_NEAR(factor(0.8, {0, 0, 1}, {2, 2, 0}, kCubicCell, cubic), 0.964220, 5e-7);
  EXPECT_NEAR(factor(0.8, {0, 0, 1}, {1, 1, 1}, kCubicCell, cubic), 0.933872, 5e-7);
  // (1, 1, 1) makes one angle with every cube axis: the mean equals the single value.
  EXPECT_NEAR(factor(0.8, {0, 0, 1}, {1, 1, 1}, kCubicCell, cubic), factor(0.8, {0, 0, 1}, {1, 1, 1}, kCubicCell),
              1e-15);

  const auto mmm = rotations_of("-P 2 2");
  ASSERT_EQ(mmm.size(), 8u);
  for (const Hkl& signs : {Hkl{1, 2, 1}, Hkl{-1, 2, 1}, Hkl{1, -2, -1}, Hkl{-1, -2, 1}}) {
    // With the axis (1, 1, 0), images whose first two indices agree in sign make a different angle
    // from those whose signs differ. The mean covers both kinds, so the signs of the listed member
    // must not matter.
    EXPECT_NEAR(factor(0.8, {1, 1, 0}, signs, kPbso4Cell, mmm), 1.250854, 5e-7);
  }
  // An axis that the point group maps to ± itself: the factor, the ratio and
  // the length columns are the single reflection's. The angle columns of the
  // family vanish: a mirror turns each image's slope by a cell angle into its
  // negative, whereas one listed reflection has a slope.
  const std::vector<Hkl> hkl = {{1, 2, 1}, {3, 0, 2}, {2, 2, 2}};
  const auto alone = must(march(0.8, {0, 0, 1}, hkl, kPbso4Cell));
  const auto averaged = must(march(0.8, {0, 0, 1}, hkl, kPbso4Cell, rotations_of("-P 2ac 2n")));
  const Quantity q = Quantity::IntensityMultiplier;
  for (std::size_t i = 0; i < hkl.size(); ++i) {
    EXPECT_NEAR(values_of(averaged, q)[i], values_of(alone, q)[i], 1e-15);
    for (std::size_t j = 0; j < 4; ++j) {
      const double single = column_of(alone, q, j)[i];
      // The small absolute term allows for slopes that are zero: (3, 0, 2) has no k component, so
      // b does not affect its angle to c*, and a purely relative tolerance would leave no room for
      // rounding.
      EXPECT_NEAR(column_of(averaged, q, j)[i], single, 1e-14 * std::abs(single) + 1e-17) << j;
    }
    for (std::size_t j = 4; j < 7; ++j) EXPECT_NEAR(column_of(averaged, q, j)[i], 0.0, 1e-17) << j;
  }
  // Repeated rotations count once; the identity alone is the listed reflection.
  std::vector<IntegerRotation> twice = mmm;
  twice.insert(twice.end(), mmm.begin(), mmm.end());
  // Sixteen entries must give the very same double as the eight distinct ones, hence the exact
  // comparison.
  EXPECT_EQ(factor(0.8, {1, 1, 0}, {1, 2, 1}, kPbso4Cell, twice), factor(0.8, {1, 1, 0}, {1, 2, 1}, kPbso4Cell, mmm));
  const std::vector<IntegerRotation> identity = {crystallography::kUnitRotation};
  EXPECT_EQ(factor(0.8, {1, 1, 0}, {1, 2, 1}, kPbso4Cell, identity), factor(0.8, {1, 1, 0}, {1, 2, 1}, kPbso4Cell));
}

TEST(MarchDollase, ModelCellAndReflectionChecks) {
  const std::vector<Hkl> one = {{1, 1, 1}};
  const std::string model = "native sample-physics model is invalid";
  const std::string input = "native sample-physics input is invalid";
  // A bad ratio or an axis without usable numbers is reported as the model; a bad cell, reflection
  // or rotation is reported as the input.
  EXPECT_EQ(failure(0.0, {0, 0, 1}, one), model);
  EXPECT_EQ(failure(-1.0, {0, 0, 1}, one), model);
  EXPECT_EQ(failure(std::nan(""), {0, 0, 1}, one), model);
  // An all-zero axis is refused as a model error, whereas the tiny axis further down is not zero
  // and gets past that check. Its square, 1e-340, is below the smallest double and becomes 0, so
  // it fails as input.
  EXPECT_EQ(failure(0.8, {0, 0, 0}, one), model);
  EXPECT_EQ(failure(0.8, {0, std::nan(""), 1}, one), model);
  // With gamma at 180° the edges a and b lie on one line, the volume is zero and no reciprocal
  // metric exists.
  EXPECT_EQ(failure(0.8, {0, 0, 1}, one, UnitCell{5, 5, 5, 90, 90, 180}), input);
  // One reflection without a direction refuses the whole list, even though the first is valid.
  EXPECT_EQ(failure(0.8, {0, 0, 1}, {{1, 0, 0}, {0, 0, 0}}), input);
  // An axis so short that uᵀG*u underflows has no direction.
  EXPECT_EQ(failure(0.8, {0, 0, 1e-170}, one), input);
  // The determinant here is 0 and in the next matrix 2. An integer matrix that maps the lattice
  // onto itself has determinant +1 or −1, so neither can be a symmetry rotation.
  const std::vector<IntegerRotation> singular = {IntegerRotation{{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}}};
  EXPECT_EQ(failure(0.8, {0, 0, 1}, one, kPbso4Cell, singular), input);
  const std::vector<IntegerRotation> doubling = {IntegerRotation{{{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}}};
  EXPECT_EQ(failure(0.8, {0, 0, 1}, one, kPbso4Cell, doubling), input);
}

TEST(MarchDollase, SquaredCosineRoundedAboveOneCountsAsOne) {
  // The axis parallel to a reflection on a skewed cell: κ is 1 within an ulp
  // either way; (1, 2, 3) against three times itself and (−2, 5, 7) against
  // −0.1 times itself round it to 1 + 2⁻⁵².
  const std::vector<Hkl> hkl = {{1, 2, 3}, {-2, 5, 7}, {3, 1, 1}};
  for (const Hkl& h : hkl) {
    // Axis and reflection are both given in reciprocal components, so using the indices as the
    // axis makes them parallel in any cell.
    const Axis axis = {static_cast<double>(h[0]), static_cast<double>(h[1]), static_cast<double>(h[2])};
    for (double scale : {1.0, 3.0, -0.1}) {
      const Axis scaled = {axis[0] * scale, axis[1] * scale, axis[2] * scale};
      // At m = 1 the factor is 0.8⁻³ = 1.953125 for each scale. The check also fails on NaN, so a
      // squared cosine just above 1 must still lead to a finite result.
      EXPECT_NEAR(factor(0.8, scaled, h, kTriclinicCell), std::pow(0.8, -3.0), 1e-12);
    }
  }
}

}  // namespace
}  // namespace velkarinth::workflows::sample_physics
