/*
 * Checks P1 structure factors, intensities and their derivatives by comparing three routes to the
 * same Jacobian: the dense matrix, forward products with a tangent, and reverse products with
 * intensity weights. Central differences of the values give an independent reference. A flat
 * parameter vector ties the routes together, in the order cell, coordinates, occupancies, U_iso,
 * scale, and build() unpacks it into a cell and a batch. Two smaller tests cover a case with exact
 * results and the precedence of input errors.
 */
#include "crystallography/p1.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velkarinth::crystallography {
namespace {

// Three atoms in a triclinic cell, with resonant scattering on one of them;
// the parameter vector below fully describes it.
struct Fixture {
  std::vector<Hkl> hkl{{1, 0, 0}, {1, 1, 0}, {-1, 2, 3}, {2, -1, 1}, {0, 0, 0}};
  std::size_t n = 3;
  std::vector<double> params;
  std::vector<double> scattering_real;
  std::vector<double> scattering_imag;

  Fixture() {
    // The length is 6 + 5n + 1, so three atoms give 22 parameters. Derivative columns, tangents
    // and gradients follow this same order.
    params = {5.1, 6.3, 7.2, 84.0, 97.0, 101.0,       // cell
              0.1, 0.2, 0.3, 0.45, 0.05, 0.7, 0.8, 0.33, 0.12,  // xyz
              1.0, 0.7, 0.9,                          // occupancy
              0.01, 0.02, 0.005,                      // U_iso
              2.5};                                   // scale
    for (std::size_t r = 0; r < hkl.size(); ++r) {
      for (std::size_t i = 0; i < n; ++i) {
        // Scattering values are stored by reflection, then by atom, at index r·n + i: reflection
        // 1, atom 2 lands at 5 with 8 - 4 - 0.3 = 3.7.
        scattering_real.push_back(8.0 - 2.0 * i - 0.3 * r);
        scattering_imag.push_back(i == 1 ? 0.6 + 0.05 * r : 0.0);
      }
    }
  }
};

// Keeps the arrays in one object with the batch formed from them, so they live equally long.
struct Built {
  UnitCell cell;
  std::vector<std::array<double, 3>> xyz;
  std::vector<double> occupancy;
  std::vector<double> u;
  P1Batch batch;
};

// For n = 3, atom 1 takes its coordinates from p[9] to p[11], its occupancy from p[16] and its U
// from p[19]; the scale is p[21]. Reflections and scattering come from the fixture, so changing p
// leaves them alone.
Built build(const Fixture& f, const std::vector<double>& p) {
  Built b;
  b.cell = {p[0], p[1], p[2], p[3], p[4], p[5]};
  for (std::size_t i = 0; i < f.n; ++i) {
    b.xyz.push_back({p[6 + 3 * i], p[7 + 3 * i], p[8 + 3 * i]});
    b.occupancy.push_back(p[6 + 3 * f.n + i]);
    b.u.push_back(p[6 + 4 * f.n + i]);
  }
  b.batch = P1Batch{f.hkl, b.xyz, b.occupancy, b.u, f.scattering_real, f.scattering_imag, p.back()};
  return b;
}

TEST(P1StructureFactors, DenseMatchesCentralDifferencesJvpAndVjp) {
  const Fixture f;
  const Built base = build(f, f.params);
  const auto dense = calculate_p1_dense(base.cell, base.batch);
  ASSERT_TRUE(dense) << dense.error().message();
  const std::size_t r_count = f.hkl.size();
  const std::size_t p_count = f.params.size();
  ASSERT_EQ(dense->d_real.size(), p_count * r_count);
  EXPECT_EQ(dense->site_count, 3u);

  for (std::size_t p = 0; p < p_count; ++p) {
    // The step scales with large parameters but never falls below 1e-6: 97° moves by 9.7e-5, and U
    // = 0.005 by 1e-6, which keeps it positive as the batch checks require.
    const double h = 1e-6 * std::max(1.0, std::fabs(f.params[p]));
    auto up = f.params;
    auto down = f.params;
    up[p] += h;
    down[p] -= h;
    const Built bu = build(f, up);
    const Built bd = build(f, down);
    const auto vu = calculate_p1_dense(bu.cell, bu.batch);
    const auto vd = calculate_p1_dense(bd.cell, bd.batch);
    std::vector<double> tangent(p_count, 0.0);
    // A unit tangent makes the forward product return the derivatives for parameter p alone, to be
    // compared with that block of the dense result.
    tangent[p] = 1.0;
    const auto jvp = calculate_p1_jvp(base.cell, base.batch, tangent);
    ASSERT_TRUE(jvp);
    for (std::size_t r = 0; r < r_count; ++r) {
      // Dividing by the difference of the stored values, not by 2h, accounts for rounding when h
      // was added and subtracted.
      const double d_re = (vu->values.real[r] - vd->values.real[r]) / (up[p] - down[p]);
      const double d_im = (vu->values.imag[r] - vd->values.imag[r]) / (up[p] - down[p]);
      const double d_i = (vu->values.intensity[r] - vd->values.intensity[r]) / (up[p] - down[p]);
      // Dense derivatives are grouped by parameter, then reflection: parameter 6 at reflection 2
      // is entry 6 · 5 + 2 = 32.
      const std::size_t at = p * r_count + r;
      EXPECT_NEAR(dense->d_real[at], d_re, 1e-6 * (1.0 + std::fabs(d_re))) << p << " " << r;
      EXPECT_NEAR(dense->d_imag[at], d_im, 1e-6 * (1.0 + std::fabs(d_im))) << p << " " << r;
      EXPECT_NEAR(dense->d_intensity[at], d_i, 1e-6 * (1.0 + std::fabs(d_i))) << p << " " << r;
      // Both sides are analytic here, so the tolerance can be far tighter than against
      // differences, which carry truncation and rounding error.
      EXPECT_NEAR(jvp->d_real[r], dense->d_real[at], 1e-12 * (1.0 + std::fabs(d_re)));
      EXPECT_NEAR(jvp->d_imag[r], dense->d_imag[at], 1e-12 * (1.0 + std::fabs(d_im)));
      EXPECT_NEAR(jvp->d_intensity[r], dense->d_intensity[at], 1e-11 * (1.0 + std::fabs(d_i)));
    }
  }
  for (std::size_t r = 0; r < r_count; ++r) {
    std::vector<double> weights(r_count, 0.0);
    // A single unit weight makes the reverse product return one reflection's intensity gradient
    // over all parameters, the other direction through the same matrix.
    weights[r] = 1.0;
    const auto vjp = calculate_p1_intensity_vjp(base.cell, base.batch, weights);
    ASSERT_TRUE(vjp);
    // This comparison is exact, so the dense and reverse routes must agree to the last digit on
    // the intensities.
    EXPECT_EQ(vjp->values.intensity, dense->values.intensity);
    for (std::size_t p = 0; p < p_count; ++p) {
      const double expected = dense->d_intensity[p * r_count + r];
      EXPECT_NEAR(vjp->gradient[p], expected, 1e-11 * (1.0 + std::fabs(expected))) << p << " " << r;
    }
  }
}

TEST(P1StructureFactors, ZeroReflectionAndSingleAtom) {
  const std::vector<Hkl> hkl{{0, 0, 0}, {1, 2, 3}, {-4, 0, 1}};
  const std::vector<std::array<double, 3>> xyz{{0.0, 0.0, 0.0}};
  const std::vector<double> occupancy{1.0};
  const std::vector<double> u{0.0};
  const std::vector<double> real(3, 2.0);
  const std::vector<double> imag(3, 0.5);
  const UnitCell cell{4, 5, 6, 90, 100, 90};
  // With the atom at the origin, U = 0 and occupancy 1, the phase and damping factors are 1 for
  // any hkl. The structure factor is then 2 + 0.5i and the intensity 3 · (4 + 0.25) = 12.75, so
  // the scale multiplies the intensity and not the amplitude. These numbers are exact in binary,
  // which allows EXPECT_EQ.
  const auto dense = calculate_p1_dense(cell, P1Batch{hkl, xyz, occupancy, u, real, imag, 3.0});
  ASSERT_TRUE(dense);
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(dense->values.real[r], 2.0);
    EXPECT_EQ(dense->values.imag[r], 0.5);
    EXPECT_EQ(dense->values.intensity[r], 12.75);
  }
  // At hkl 000 the cell, coordinate and U columns vanish.
  for (std::size_t p : {0u, 3u, 6u, 7u, 8u, 10u}) EXPECT_EQ(dense->d_real[p * 3 + 0], 0.0) << p;
}

TEST(P1StructureFactors, ErrorsInOrder) {
  const std::vector<Hkl> hkl{{1, 0, 0}, {0, 1, 0}};
  const std::vector<std::array<double, 3>> xyz{{0.1, 0.2, 0.3}};
  const std::vector<double> one{1.0};
  const std::vector<double> u{0.01};
  const std::vector<double> negative_u{-0.01};
  const std::vector<double> two{1.0, 1.0};
  const std::vector<double> real{2.0, 2.0};
  const std::vector<double> imag_nan{0.0, std::numeric_limits<double>::quiet_NaN()};
  const UnitCell cell{4, 4, 4, 90, 90, 90};
  // Two reflections and one atom need two scattering values per array. The variants below change
  // one field of this batch, so each error has a single cause unless two are combined on purpose.
  const P1Batch good{hkl, xyz, one, u, real, real, 1.0};

  auto bad_sites = good;
  bad_sites.occupancy = two;
  EXPECT_EQ(calculate_p1_dense(cell, bad_sites).error().message(), "P1 site arrays must have equal length");
  auto bad_scattering = good;
  bad_scattering.scattering_imag = one;
  EXPECT_EQ(calculate_p1_dense(cell, bad_scattering).error().message(),
            "P1 scattering arrays must have reflection_count * site_count elements");
  auto nan = good;
  nan.scattering_imag = imag_nan;
  EXPECT_EQ(calculate_p1_dense(cell, nan).error().message(), "P1 inputs must contain only finite values");
  auto neg = good;
  neg.u_iso_angstrom2 = negative_u;
  EXPECT_EQ(calculate_p1_dense(cell, neg).error().message(), "P1 occupancy, U_iso, and scale must be non-negative");
  // The batch also has a negative U, so this shows that the cell is checked before the signs. The
  // cell error's own message is passed on.
  const auto bad_cell = calculate_p1_dense(UnitCell{-4, 4, 4, 90, 90, 90}, neg);
  EXPECT_EQ(bad_cell.error().kind(), P1BatchError::Kind::Cell);
  EXPECT_EQ(bad_cell.error().message(), message(CellError::NonPositiveLength));

  // One atom means 6 + 5 + 1 = 12 parameters, so 11 entries are one too few. The next tangent has
  // the right length and fails for its infinite entry instead.
  const std::vector<double> short_tangent(11, 0.0);
  EXPECT_EQ(calculate_p1_jvp(cell, good, short_tangent).error().message(),
            "P1 tangent length must equal the parameter count");
  std::vector<double> nan_tangent(12, 0.0);
  nan_tangent[4] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(calculate_p1_jvp(cell, good, nan_tangent).error().kind(), P1BatchError::Kind::NonFinite);
  const std::vector<double> long_weights(3, 1.0);
  EXPECT_EQ(calculate_p1_intensity_vjp(cell, good, long_weights).error().message(),
            "P1 reverse weights must match the reflection count");
  // A batch error comes before the tangent's.
  EXPECT_EQ(calculate_p1_jvp(cell, neg, short_tangent).error().kind(), P1BatchError::Kind::Negative);
}

}  // namespace
}  // namespace velkarinth::crystallography
