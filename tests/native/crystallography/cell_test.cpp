/*
 * Checks the geometry derived from a unit cell: volume, metrics, bases, d-spacings and their
 * derivatives. Simple cells are compared with values worked out by hand, a general triclinic cell
 * with the closed volume formula and with central differences. The last tests fix which error is
 * reported when a cell has several faults, and that hkl = (0, 0, 0) is refused.
 */
#include "crystallography/cell.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace velkarinth::crystallography {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

CellGeometry geometry_of(const UnitCell& cell) {
  auto geo = cell.geometry();
  EXPECT_TRUE(geo) << (geo ? "" : message(geo.error()));
  return *geo;
}

TEST(UnitCell, CubicFourAngstrom) {
  const auto geo = geometry_of({4, 4, 4, 90, 90, 90});
  EXPECT_NEAR(geo.volume(), 64.0, 1e-12);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(geo.reciprocal_metric()[i][i], 1.0 / 16.0, 1e-15);
  // The squared length is 1/d² without a factor of 2π: d = 4 gives 1/16.
  EXPECT_NEAR(geo.q_squared({1, 0, 0}), 1.0 / 16.0, 1e-15);
  const auto d = geo.d_spacing_and_derivatives({1, 0, 0});
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->value, 4.0, 1e-13);
  // For (1, 0, 0) in this cell d equals a, so its derivative by a is 1 and the other five vanish.
  EXPECT_NEAR(d->derivatives[0], 1.0, 1e-13);
  for (int p = 1; p < 6; ++p) EXPECT_NEAR(d->derivatives[p], 0.0, 1e-13);
  const auto dv = geo.volume_derivatives();
  // dV/da = b·c = 16. The derivative by an angle is proportional to that angle's cosine here, so
  // it is 0 at 90°.
  EXPECT_NEAR(dv[0], 16.0, 1e-12);
  EXPECT_NEAR(dv[3], 0.0, 1e-12);
}

// Published cells: corundum (hexagonal axes) and the NIST silicon standard.
TEST(UnitCell, PublishedCells) {
  // The hexagonal volume is a²·c·√3/2, about 22.647 · 12.991 · 0.8660 = 254.79.
  EXPECT_NEAR(geometry_of({4.7589, 4.7589, 12.991, 90, 90, 120}).volume(), 254.79, 0.005);
  const auto si = geometry_of({5.431020511, 5.431020511, 5.431020511, 90, 90, 90});
  const auto d111 = si.d_spacing_and_derivatives({1, 1, 1});
  ASSERT_TRUE(d111);
  // In a cubic cell d = a/√(h² + k² + l²), here 5.431020511/√3.
  EXPECT_NEAR(d111->value, 3.135601, 5e-7);
}

TEST(UnitCell, TriclinicVolumeMatchesTheClosedForm) {
  const UnitCell cell{5.1, 6.3, 7.7, 81.0, 97.5, 112.25};
  const double k = kRadiansPerDegree;
  const double ca = std::cos(cell.alpha_deg * k), cb = std::cos(cell.beta_deg * k), cg = std::cos(cell.gamma_deg * k);
  const double expected = cell.a_angstrom * cell.b_angstrom * cell.c_angstrom *
                          std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
  const auto geo = geometry_of(cell);
  EXPECT_NEAR(geo.volume(), expected, 1e-11 * expected);

  // B·h has length 1/d, and M·M⁻¹ = I.
  const Hkl hkl{2, -3, 1};
  const auto& b = geo.reciprocal_basis();
  double length2 = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double component = b[i][0] * hkl[0] + b[i][1] * hkl[1] + b[i][2] * hkl[2];
    length2 += component * component;
  }
  EXPECT_NEAR(length2, geo.q_squared(hkl), 1e-14);
  const auto& m = geo.orthogonalization();
  // The matrix is upper triangular, with a along x and b in the xy plane. The comparison is exact,
  // so these elements must be true zeros and not rounding residue.
  EXPECT_EQ(m[1][0], 0.0);
  EXPECT_EQ(m[2][0], 0.0);
  EXPECT_EQ(m[2][1], 0.0);
}

// With only beta oblique, c lies in the xz plane: its column is (8·cos 105°, 0, 8·sin 105°), about
// (−2.071, 0, 7.727).
TEST(UnitCell, MonoclinicOrthogonalisation) {
  const auto geo = geometry_of({6.0, 7.0, 8.0, 90, 105, 90});
  const auto& m = geo.orthogonalization();
  const double beta = 105 * kRadiansPerDegree;
  EXPECT_NEAR(m[0][1], 0.0, 1e-15);
  EXPECT_NEAR(m[0][2], 8 * std::cos(beta), 1e-14);
  EXPECT_NEAR(m[1][1], 7.0, 1e-14);
  EXPECT_NEAR(m[1][2], 0.0, 1e-14);
  EXPECT_NEAR(m[2][2], 8 * std::sin(beta), 1e-14);
}

// Central differences over every cell parameter for every derived quantity.
TEST(UnitCell, DerivativesAgreeWithCentralDifferences) {
  const UnitCell base{5.1, 6.3, 7.7, 81.0, 97.5, 112.25};
  const Hkl hkl{2, -3, 1};
  const auto geo = geometry_of(base);
  const auto q2 = geo.q_squared_and_derivatives(hkl);
  const auto d = *geo.d_spacing_and_derivatives(hkl);
  const auto dv = geo.volume_derivatives();
  const auto axes = geo.reciprocal_axis_lengths_and_derivatives();

  // Parameters 0 to 2 are the lengths and 3 to 5 the angles. The angles are shifted in degrees, so
  // the derivatives tested are per degree.
  auto shifted = [&](int p, double delta) {
    UnitCell cell = base;
    double* fields[6] = {&cell.a_angstrom, &cell.b_angstrom, &cell.c_angstrom,
                         &cell.alpha_deg,  &cell.beta_deg,   &cell.gamma_deg};
    *fields[p] += delta;
    return geometry_of(cell);
  };
  for (int p = 0; p < 6; ++p) {
    const double h = 1e-5;
    const auto plus = shifted(p, h), minus = shifted(p, -h);
    auto fd = [&](const std::function<double(const CellGeometry&)>& f) { return (f(plus) - f(minus)) / (2 * h); };
    EXPECT_NEAR(q2.derivatives[p], fd([&](const CellGeometry& g) { return g.q_squared(hkl); }), 1e-9) << p;
    EXPECT_NEAR(d.derivatives[p], fd([&](const CellGeometry& g) { return g.d_spacing_and_derivatives(hkl)->value; }),
                1e-9)
        << p;
    // The looser tolerance allows for rounding: a last-place error of about 3e-14 in a volume near
    // 225 grows to about 1e-9 on division by 2h = 2e-5.
    EXPECT_NEAR(dv[p], fd([](const CellGeometry& g) { return g.volume(); }), 1e-6) << p;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(axes.derivatives[i][p],
                  fd([i](const CellGeometry& g) { return g.reciprocal_axis_lengths_and_derivatives().lengths[i]; }),
                  1e-9)
          << "axis " << i << ", parameter " << p;
    }
    // The metric derivatives take the parameter as their first index, unlike the axis lengths
    // above, which take it last.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(geo.metric_derivatives()[p][i][j],
                    fd([i, j](const CellGeometry& g) { return g.direct_metric()[i][j]; }), 1e-7);
  }
  // A tolerance of 0 demands the very same double, not just a close one.
  EXPECT_NEAR(axes.lengths[0], std::sqrt(geo.reciprocal_metric()[0][0]), 0.0);
}

TEST(UnitCell, ErrorsInTheirOrder) {
  struct Case {
    UnitCell cell;
    CellError expected;
  };
  // Cells with two faults pin the order of the checks. Negative zero is not a positive length, and
  // 0° and 180° are both outside the open range. Three angles of 150° pass the range check but
  // cannot close a cell: 1 − 3·0.75 − 2·0.6495 is about −2.55, which has no real square root.
  const Case cases[] = {
      {{-1, 4, 4, kNaN, 90, 90}, CellError::NonFiniteParameter},  // finiteness before lengths
      {{4, 4, 4, 90, kInf, 90}, CellError::NonFiniteParameter},
      {{-0.0, 4, 4, 90, 90, 90}, CellError::NonPositiveLength},
      {{4, 0, 4, 0, 90, 90}, CellError::NonPositiveLength},  // lengths before angles
      {{4, 4, 4, 180, 90, 90}, CellError::AngleOutOfRange},
      {{4, 4, 4, 0, 90, 90}, CellError::AngleOutOfRange},
      {{1, 1, 1, 150, 150, 150}, CellError::NonPositiveVolume},
  };
  for (const auto& c : cases) {
    const auto geo = c.cell.geometry();
    ASSERT_FALSE(geo);
    EXPECT_EQ(geo.error(), c.expected) << message(c.expected);
  }
  EXPECT_EQ(message(CellError::NonPositiveVolume), "unit-cell parameters must define a positive finite volume");
}

// The squared length is a valid 0, but d would be 1/√0, so an error is expected and not an
// infinite value.
TEST(UnitCell, ZeroHklHasNoDSpacing) {
  const auto geo = geometry_of({4, 4, 4, 90, 90, 90});
  EXPECT_EQ(geo.q_squared({0, 0, 0}), 0.0);
  const auto d = geo.d_spacing_and_derivatives({0, 0, 0});
  ASSERT_FALSE(d);
  EXPECT_EQ(message(d.error()), "hkl = (0, 0, 0) has no finite d-spacing");
}

}  // namespace
}  // namespace velkarinth::crystallography
