/*
 * Checks d-spacings, diffraction angles and times of flight computed for lists of reflections,
 * together with their derivatives over the independent lattice variables. A parameterization fixes
 * which variables exist and so the derivative columns, a cell supplies the numbers, and a
 * wavelength or a TOF instrument turns each d into 2θ in degrees or into t. Closed-form values
 * anchor one silicon reflection, and finite differences extend the check to lower symmetries. The
 * other cases pin the Bragg limit, the order in which bad input is reported and the shape of an
 * empty result.
 */
#include "workflows/lattice/lattice_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lattice_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using crystallography::Hkl;
using crystallography::UnitCell;
using lattice_test::failure;
using lattice_test::kInf;
using lattice_test::kLambda;
using lattice_test::kNaN;
using lattice_test::kSilicon;
using lattice_test::parameterization_of;


// The coefficients are positional: index 0 is zero, 1 difc, 2 difa and 3 difb. Swapping two of
// them would still build an instrument but change t and its derivative.
profiles::TofInstrument tof_instrument(double zero, double difc, double difa, double difb) {
  profiles::TofInstrument::Coefficients values{};
  values[0] = zero;
  values[1] = difc;
  values[2] = difa;
  values[3] = difb;
  auto instrument = profiles::TofInstrument::from_values(values);
  EXPECT_TRUE(instrument);
  return *instrument;
}

// All four coefficients are nonzero, so each term of t(d) contributes and a dropped or misplaced
// term shows up in the expected numbers.
const profiles::TofInstrument kBank = tof_instrument(5, 100, -2, 1);

TEST(LatticeGeometry, SiliconOneOneOneAtCopperWavelength) {
  const auto cubic = parameterization_of("F d -3 m", kSilicon);
  const std::vector<Hkl> hkl = {{1, 1, 1}};
  const auto cw = cw_lattice_geometry(cubic, kSilicon, hkl, kLambda);
  ASSERT_TRUE(cw) << cw.error().message();
  // d = a/√3; 2θ = 2·asin(λ/2d); ∂(2θ)/∂a = ∂(2θ)/∂d / √3 (values from the
  // closed forms in double precision).
  EXPECT_NEAR(cw->d_spacings[0], 3.135011961699668, 1e-14);
  // sin θ = 1.54 / (2 · 3.135) = 0.2456 gives θ = 14.218°, and the result is twice that, in
  // degrees.
  EXPECT_NEAR(cw->two_theta_deg[0], 28.436137591857662, 1e-12);
  EXPECT_NEAR(cw->d_spacing_derivatives(0, 0), 1 / std::sqrt(3.0), 1e-14);
  // The derivative is in degrees per Å: −2·tan θ/d = −0.1617 rad/Å, or −9.262°/Å, divided by √3
  // gives −5.347. It is negative because a larger cell diffracts at a smaller angle.
  EXPECT_NEAR(cw->two_theta_derivatives(0, 0), -5.347067524784063, 1e-12);
  EXPECT_EQ(cw->names, std::vector<std::string>{"a_angstrom"});
  EXPECT_EQ(cw->two_theta_derivatives.rows, 1u);
  EXPECT_EQ(cw->two_theta_derivatives.columns, 1u);

  // t = difa·d² + difc·d + zero + difb/d with zero 5, difc 100, difa −2,
  // difb 1.
  const auto tof = tof_lattice_geometry(cubic, kSilicon, hkl, kBank);
  ASSERT_TRUE(tof) << tof.error().message();
  EXPECT_NEAR(tof->d_spacings[0], 3.135011961699668, 1e-14);
  EXPECT_NEAR(tof->tof_us[0], 299.1635742192428, 1e-11);
  // Both derivatives carry the same factor ∂d/∂a, so their ratio isolates dt/dd = 2·difa·d + difc
  // − difb/d² = −12.540 + 100 − 0.102 = 87.358. Multiplying by 1/√3 gives the 50.436 expected
  // next.
  EXPECT_NEAR(tof->tof_derivatives(0, 0) / tof->d_spacing_derivatives(0, 0), 87.35820515728139, 1e-11);
  EXPECT_NEAR(tof->tof_derivatives(0, 0), 50.43628326347897, 1e-11);
  EXPECT_EQ(tof->names, std::vector<std::string>{"a_angstrom"});
}

// Central differences of d, 2θ and t over every variable, for settings
// from triclinic to rhombohedral.
TEST(LatticeGeometry, DerivativesMatchCentralDifferences) {
  struct Case {
    const char* symbol;
    UnitCell cell;
  };
  const std::vector<Case> cases = {
      {"P -1", {5.1, 6.3, 7.2, 81, 84, 97}},
      {"P 1 21/c 1", {5.1, 6.3, 7.2, 90, 103, 90}},
      {"P 63/m m c", {3.2, 3.2, 5.1, 90, 90, 120}},
      {"R -3 m:R", {7, 7, 7, 62, 62, 62}},
  };
  // Mixed signs make the cross terms of the metric count, so errors in the angle derivatives
  // cannot hide. (1, 1, 1) is systematically absent in P 63/m m c, yet a position is still
  // expected for it: the geometry does not filter extinctions.
  const std::vector<Hkl> hkl = {{1, 0, 0}, {1, 1, 1}, {-2, 1, 3}, {3, -2, 1}, {0, 2, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    const auto parameterization = parameterization_of(c.symbol, c.cell);
    // The vector holds only the independent variables, in the order of the derivative columns, so
    // index j below addresses the same variable in both.
    const auto values = parameterization.values_from_cell(c.cell);
    ASSERT_TRUE(values);
    const auto cw = cw_lattice_geometry(parameterization, c.cell, hkl, kLambda);
    const auto tof = tof_lattice_geometry(parameterization, c.cell, hkl, kBank);
    ASSERT_TRUE(cw) << cw.error().message();
    ASSERT_TRUE(tof) << tof.error().message();
    for (std::size_t j = 0; j < values->size(); ++j) {
      // The step is in Å for lengths and in degrees for angles. It balances the truncation error,
      // which falls with h², against rounding in the difference, which grows as 1/h.
      const double h = 1e-5;
      auto up = *values;
      auto down = *values;
      up[j] += h;
      down[j] -= h;
      // Stepping the variables rather than the cell keeps tied parameters together: raising a in
      // the hexagonal case moves b as well, and in the rhombohedral case all three edges.
      const auto cell_up = parameterization.to_cell(up);
      const auto cell_down = parameterization.to_cell(down);
      ASSERT_TRUE(cell_up && cell_down);
      const auto cw_up = cw_lattice_geometry(parameterization, *cell_up, hkl, kLambda);
      const auto cw_down = cw_lattice_geometry(parameterization, *cell_down, hkl, kLambda);
      const auto tof_up = tof_lattice_geometry(parameterization, *cell_up, hkl, kBank);
      const auto tof_down = tof_lattice_geometry(parameterization, *cell_down, hkl, kBank);
      ASSERT_TRUE(cw_up && cw_down && tof_up && tof_down);
      for (std::size_t i = 0; i < hkl.size(); ++i) {
        const double dd = (cw_up->d_spacings[i] - cw_down->d_spacings[i]) / (2 * h);
        const double dtt = (cw_up->two_theta_deg[i] - cw_down->two_theta_deg[i]) / (2 * h);
        const double dt = (tof_up->tof_us[i] - tof_down->tof_us[i]) / (2 * h);
        // The tolerance is absolute for small derivatives and relative for large ones, so entries
        // that are zero by symmetry can be tested in the same way.
        EXPECT_NEAR(cw->d_spacing_derivatives(i, j), dd, 1e-8 * (1 + std::abs(dd))) << i << " " << j;
        EXPECT_NEAR(cw->two_theta_derivatives(i, j), dtt, 1e-7 * (1 + std::abs(dtt))) << i << " " << j;
        EXPECT_NEAR(tof->tof_derivatives(i, j), dt, 1e-7 * (1 + std::abs(dt))) << i << " " << j;
        // ∂d/∂x does not depend on how d is measured, so both functions must return the same bits,
        // not just close values.
        EXPECT_EQ(tof->d_spacing_derivatives(i, j), cw->d_spacing_derivatives(i, j));
      }
    }
  }
}

TEST(LatticeGeometry, TheBraggLimitIsRefusedAtSinThetaOne) {
  // a = 2: d(100) = 2, so λ = 4 gives λ/2d = 1 exactly.
  const UnitCell cell{2, 2, 2, 90, 90, 90};
  const auto cubic = parameterization_of("P m -3 m", cell);
  const std::vector<Hkl> hkl = {{1, 0, 0}};
  EXPECT_EQ(failure(cw_lattice_geometry(cubic, cell, hkl, 4.0)),
            "reflection lies outside the monochromatic Bragg domain");
  // The next double below 4 makes λ/2d = 1 − 2⁻⁵³. There 2θ is still under 180° by about 2e-6°,
  // and the derivative, which diverges at sin θ = 1, is huge but finite.
  const auto below = cw_lattice_geometry(cubic, cell, hkl, std::nextafter(4.0, 0.0));
  ASSERT_TRUE(below);
  EXPECT_LT(below->two_theta_deg[0], 180.0);
  EXPECT_TRUE(std::isfinite(below->two_theta_derivatives(0, 0)));
}

TEST(LatticeGeometry, FailuresInTheirOrder) {
  const auto cubic = parameterization_of("F d -3 m", kSilicon);
  // The origin stands last, so two good reflections before it must not turn the result into a
  // partial success.
  const std::vector<Hkl> with_origin = {{1, 1, 1}, {2, 2, 0}, {0, 0, 0}};
  EXPECT_EQ(failure(cw_lattice_geometry(cubic, kSilicon, with_origin, kLambda)),
            "hkl = (0, 0, 0) has no finite d-spacing");
  EXPECT_EQ(failure(tof_lattice_geometry(cubic, kSilicon, with_origin, kBank)),
            "hkl = (0, 0, 0) has no finite d-spacing");

  const UnitCell invalid{-1, -1, -1, 90, 90, 90};
  const std::vector<Hkl> hkl = {{1, 1, 1}};
  // The cell is invalid too, so these cases show that the wavelength is reported first. With a
  // good wavelength the same cell yields its own error below.
  for (double lambda : {0.0, -1.0, kNaN, kInf}) {
    EXPECT_EQ(failure(cw_lattice_geometry(cubic, invalid, hkl, lambda)), "wavelength must be positive and finite");
  }
  EXPECT_EQ(failure(cw_lattice_geometry(cubic, invalid, hkl, kLambda)), "unit-cell lengths must be positive");
  EXPECT_EQ(failure(tof_lattice_geometry(cubic, invalid, hkl, kBank)), "unit-cell lengths must be positive");

  const auto tetragonal = parameterization_of("I 4/m m m", {4, 4, 9, 90, 90, 90});
  // A valid cell by itself, but a ≠ b breaks the tetragonal tie.
  EXPECT_EQ(failure(cw_lattice_geometry(tetragonal, {4, 4.2, 9, 90, 90, 90}, hkl, kLambda)),
            "cell is incompatible with lattice setting");

  // A time of flight that overflows: difb/d beyond the largest double at
  // d(666) = 0.52 Å.
  const auto overflowing = tof_instrument(0, 100, 0, 1e308);
  // (1, 1, 1) stays finite at 1e308/3.135 = 3.2e307, while (6, 6, 6) gives 1e308/0.5225 = 1.9e308,
  // above the largest double of about 1.8e308. One overflowing reflection fails the whole list.
  const auto result = tof_lattice_geometry(cubic, kSilicon, std::vector<Hkl>{{1, 1, 1}, {6, 6, 6}}, overflowing);
  EXPECT_EQ(failure(result), "derived TOF position must be finite");
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().tof_error(), nullptr);
  EXPECT_EQ(result.error().tof_error()->kind(), profiles::TofError::Kind::NonFinitePosition);

  // Instruments that fail validation cannot be built at all.
  profiles::TofInstrument::Coefficients zero_difc{};
  EXPECT_FALSE(profiles::TofInstrument::from_values(zero_difc));
}

TEST(LatticeGeometry, AnEmptyListKeepsTheNames) {
  const auto monoclinic = parameterization_of("P 1 21/c 1", {5, 6, 7, 90, 100, 90});
  const auto cw = cw_lattice_geometry(monoclinic, {5, 6, 7, 90, 100, 90}, {}, kLambda);
  ASSERT_TRUE(cw);
  EXPECT_TRUE(cw->d_spacings.empty());
  EXPECT_TRUE(cw->two_theta_deg.empty());
  EXPECT_TRUE(cw->two_theta_derivatives.values.empty());
  // The column count comes from the parameterization (a, b, c and beta), not from the reflections,
  // so it holds without any rows.
  EXPECT_EQ(cw->two_theta_derivatives.columns, 4u);
  EXPECT_EQ(cw->names, monoclinic.names());
  const auto tof = tof_lattice_geometry(monoclinic, {5, 6, 7, 90, 100, 90}, {}, kBank);
  ASSERT_TRUE(tof);
  EXPECT_TRUE(tof->tof_us.empty());
  EXPECT_EQ(tof->names, monoclinic.names());
}

}  // namespace
}  // namespace velkarinth::workflows
