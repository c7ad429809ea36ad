/*
 * Checks the time-of-flight powder pattern of a known crystal against hand formulas, central
 * differences and its own forward and reverse derivatives. The LaB6 fixture owns the input arrays,
 * and request() gathers them into one request, so a test fills the time grid and makes its changes
 * before that call. The same request then goes to the plain calculation, to the forward product
 * with a 17-entry tangent, or to the reverse product with one weight per time sample. Tangent and
 * gradient share one parameter order, which structure_tangent and pattern_at must both follow. The
 * remaining tests cover worker counts, error order, an empty grid and the prepared per-reflection
 * values.
 */
#include "engine/structural_tof.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "crystallography/space_group_lookup.hpp"
#include "profiles/tof_profile_parameters.hpp"

namespace velkarinth::engine {
namespace {

using crystallography::Hkl;
using crystallography::IntegratedIntensityCorrectionModel;
using crystallography::SpaceGroup;
using crystallography::UnitCell;

// Serves as a bad angle or weight, and also as a second, planted error: when the message names
// another fault, that check must have come before the angle check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// POWGEN bank 2 of the LaB6 calibration PGHR_60-2015A.prm (the bank that
// PG3_17541.gsa was measured with), GSAS profile type 3, taken by hand:
// ICONS 22581.63 0.0 4.41 (DIFC, DIFA, ZERO); PRCF1 alpha 0.257460,
// beta-0 0.091563, beta-1 0.017334, sig-0 0, sig-1 10.0, sig-2 203.581,
// gam-0 0, gam-1 10.651; BNKPAR 2θ = 90.
constexpr double kDifc = 22581.63, kDifa = 0.0, kZero = 4.41;
// The list is positional and its order differs from the ICONS record: ZERO comes first, then DIFC
// and DIFA. It has 15 entries, the same number as the columns expected of the global Jacobian.
profiles::TofInstrument powgen_bank2() {
  return *profiles::TofInstrument::from_values(
      {kZero, kDifc, kDifa, 0.0, 0.257460, 0.091563, 0.017334, 0.0, 0.0, 10.0, 203.581, 0.0, 10.651, 0.0, 0.0});
}

SpaceGroup pm3m() {
  auto group = crystallography::space_group_from_hall_symbol("-P 4 2 3");
  // EXPECT is used because the fatal ASSERT macros return void and cannot stand in a function with
  // a result. The conditional reads error() only when the lookup failed.
  EXPECT_TRUE(group) << (group ? "" : group.error().message());
  return *group;
}

// LaB6, Pm-3m, a = 4.1569 Å: La at the origin, B at (x, ½, ½) with x = 0.1996.
struct LaB6 {
  UnitCell cell{4.1569, 4.1569, 4.1569, 90, 90, 90};
  SpaceGroup group = pm3m();
  std::vector<Hkl> hkl;
  // Parallel to hkl: entry k belongs to reflection k, so the constructor pushes to both together.
  std::vector<std::size_t> multiplicity;
  std::vector<std::array<double, 3>> xyz = {{0, 0, 0}, {0.1996, 0.5, 0.5}};
  std::vector<double> occupancy = {1.0, 1.0};
  std::vector<double> u_iso = {0.0045, 0.0040};
  // Both sites are isotropic, so u_iso carries the displacements and the u_aniso rows are zeros
  // that keep one row per site.
  bool mask[2] = {false, false};
  std::vector<std::array<double, 6>> u_aniso = {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
  std::vector<std::string> species = {"La", "B-11"};
  // Starts empty; a test that leaves it so gets a request with no samples, which EmptyGrid relies
  // on.
  std::vector<double> tof;

  // Families of Pm-3m with their multiplicities (no reflection is absent).
  explicit LaB6(std::size_t families = 12) {
    // Sorted by h²+k²+l², from 1 to 20, so d and the arrival time never rise along the list and a
    // short prefix keeps the latest peaks. (2 2 1) and (3 0 0) both give 9 and so share one d, as
    // do (3 2 2) and (4 1 0) with 17.
    const std::vector<std::pair<Hkl, std::size_t>> all = {
        {{1, 0, 0}, 6},  {{1, 1, 0}, 12}, {{1, 1, 1}, 8},  {{2, 0, 0}, 6},  {{2, 1, 0}, 24}, {{2, 1, 1}, 24},
        {{2, 2, 0}, 12}, {{2, 2, 1}, 24}, {{3, 0, 0}, 6},  {{3, 1, 0}, 24}, {{3, 1, 1}, 24}, {{2, 2, 2}, 8},
        {{3, 2, 0}, 24}, {{3, 2, 1}, 48}, {{4, 0, 0}, 6},  {{3, 2, 2}, 24}, {{4, 1, 0}, 24}, {{4, 1, 1}, 24},
        {{3, 3, 1}, 24}, {{4, 2, 0}, 24}};
    // A count above the 20 listed families is cut to 20 rather than read past the table.
    for (std::size_t k = 0; k < families && k < all.size(); ++k) {
      hkl.push_back(all[k].first);
      multiplicity.push_back(all[k].second);
    }
  }

  // Only the bank angle follows the argument; the Lorentz correction stays at 90. A request for
  // another angle therefore carries a mismatched correction unless the caller replaces the model.
  StructuralTofRequest request(double two_theta = 90.0) const {
    return StructuralTofRequest{
        .correction_model = IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(90.0),
        .tof_us = tof,
        .hkl = hkl,
        .multiplicity = multiplicity,
        .fractional_xyz = xyz,
        .occupancy = occupancy,
        .u_iso_angstrom2 = u_iso,
        .anisotropic_mask = mask,
        .u_aniso_cif_angstrom2 = u_aniso,
        .scattering_species = species,
        .scale = 0.8,
        .coordinate_tolerance = 1e-4,
        .two_theta_deg = two_theta,
        .instrument = powgen_bank2(),
        .support_fwhm = 6.0,
        .tail_log = 14.0,
    };
  }
};

// The end point is included when the additions reach it exactly, as they do for the whole-number
// steps used here: 20000 to 100000 by 2 gives 40001 samples. The step must be positive, or the
// loop would not end.
std::vector<double> uniform(double from, double to, double step) {
  std::vector<double> out;
  for (double t = from; t <= to; t += step) out.push_back(t);
  return out;
}

// Used wherever worker count is not the subject, and as the reference side of the bit comparison.
const execution::ExecutionContext kSerial;

TEST(StructuralTof, LaB6PeaksFallAtTheBankTimes) {
  LaB6 lab6;
  // The twelve peaks lie between about 27102 µs for (2 2 2) and 93874 µs for (1 0 0), so the grid
  // leaves room for the tails at both ends.
  lab6.tof = uniform(20000.0, 100000.0, 2.0);
  const auto request = lab6.request();
  const auto result = calculate_structural_tof_pattern_with_context(lab6.cell, lab6.group, request, kSerial);
  ASSERT_TRUE(result) << result.error().message();
  const auto& acc = result->accumulation;
  ASSERT_EQ(acc.values.size(), lab6.tof.size());
  ASSERT_TRUE(acc.global_jacobian);
  EXPECT_EQ(acc.global_jacobian->parameter_count, 15u);

  // Mean of a unit exponential cut off at 14: the integral of y·exp(-y) from 0 to 14 divided by
  // that of exp(-y), about 0.999988. The 14 is the tail_log set in request(), and the two must
  // change together.
  const double mean_y = 1.0 - 14.0 * std::exp(-14.0) / (1.0 - std::exp(-14.0));
  for (std::size_t r = 0; r < lab6.hkl.size(); ++r) {
    const auto [h, k, l] = lab6.hkl[r];
    const double d = 4.1569 / std::sqrt(static_cast<double>(h * h + k * k + l * l));
    EXPECT_NEAR(result->d_spacing_angstrom[r], d, 1e-12);
    EXPECT_GT(result->structure_factors.intensity[r], 0.0);
    const double expected = kDifc * d + kDifa * d * d + kZero;
    const auto p = *profiles::TofProfileParameters::from_instrument(powgen_bank2(), d);
    ASSERT_EQ(p.position_us, expected);

    // The profile of the reflection over its window: its largest value lies
    // within a quarter FWHM of the bank time, and its centroid is the bank
    // time shifted by the mean of the two exponential tails.
    double sum = 0.0, moment = 0.0, best = 0.0, best_t = 0.0;
    // The offsets delimit the rows of reflection r, and support_starts gives the grid index of its
    // first row. With offset 100 and start 5000, row 103 is sample 5003, at 30006 µs. Each row has
    // two columns, and the first is the profile value read here.
    for (std::size_t row = acc.support_offsets[r]; row < acc.support_offsets[r + 1]; ++row) {
      const double t = lab6.tof[acc.support_starts[r] + row - acc.support_offsets[r]];
      const double value = acc.local_jacobian[2 * row];
      sum += value;
      moment += value * t;
      if (value > best) {
        best = value;
        best_t = t;
      }
    }
    // Stops before the division by sum below, which an empty or all-zero window would make
    // meaningless.
    ASSERT_GT(sum, 0.0);
    // The maximum is allowed some distance from the bank time because the unequal exponential
    // sides skew the peak; the centroid check below is the tight one.
    EXPECT_LT(std::abs(best_t - expected), 0.25 * p.tch.fwhm) << "hkl " << h << k << l;
    // The decay side, with beta, moves the centroid later and the rise side, with alpha, moves it
    // earlier, hence the difference of the reciprocals.
    const double centroid = expected + mean_y * (1.0 / p.beta_per_us - 1.0 / p.alpha_per_us);
    EXPECT_NEAR(moment / sum, centroid, 1e-3 * p.tch.fwhm) << "hkl " << h << k << l;
  }
  // The pattern rises at the (1 0 0) peak and stays low half-way to (1 1 0).
  const auto at = [&](double t) { return acc.values[static_cast<std::size_t>((t - 20000.0) / 2.0)]; };
  // These are about 93874 and 66380 µs, so the midpoint is near 80127 µs. The lambda truncates to
  // the sample at or below the time: the (1 0 0) peak is read at 93872 µs.
  const double t100 = kDifc * 4.1569 + kZero, t110 = kDifc * 4.1569 / std::sqrt(2.0) + kZero;
  EXPECT_GT(at(t100), 50.0 * at(0.5 * (t100 + t110)));
}

// The tangent: isotropic cell growth (keeps the cubic metric), B along x,
// occupancies, displacements and scale.
std::vector<double> structure_tangent() {
  // Parameter order: six cell entries, then x, y, z for each site, two occupancies, two isotropic
  // displacements and the scale. Entry 9 is thus the x of the second site, 6 + 3.
  std::vector<double> t(17, 0.0);
  // The three must stay equal, because pattern_at reads only the first and applies it to all
  // edges. An entry that pattern_at does not read has to stay zero, or the two sides would follow
  // different directions.
  t[0] = t[1] = t[2] = 0.3;
  t[9] = 0.7;
  t[12] = 0.2;
  t[13] = -0.4;
  t[14] = 0.5;
  t[15] = 0.3;
  t[16] = 0.9;
  return t;
}

// Takes the fixture by value, so each step moves a copy and the caller's structure stays at the
// base point. With h = 1e-6 the edge becomes 4.1569003 and the boron x 0.1996007; a negative h
// steps the other way.
std::vector<double> pattern_at(LaB6 lab6, const std::vector<double>& t, double h) {
  const double a = lab6.cell.a_angstrom + h * t[0];
  lab6.cell = {a, a, a, 90, 90, 90};
  lab6.xyz[1][0] += h * t[9];
  lab6.occupancy[0] += h * t[12];
  lab6.occupancy[1] += h * t[13];
  lab6.u_iso[0] += h * t[14];
  lab6.u_iso[1] += h * t[15];
  // Built after the structure has moved so that it carries the new values. The scale exists only
  // in the request and is therefore stepped on it directly.
  auto request = lab6.request();
  request.scale += h * t[16];
  auto out = calculate_structural_tof_pattern_with_context(lab6.cell, lab6.group, request, kSerial);
  EXPECT_TRUE(out);
  return out->accumulation.values;
}

TEST(StructuralTof, ForwardProductMatchesCentralDifferences) {
  LaB6 lab6(6);
  lab6.tof = uniform(40000.0, 96000.0, 8.0);
  const auto t = structure_tangent();
  const auto jvp =
      calculate_structural_tof_pattern_jvp_with_context(lab6.cell, lab6.group, lab6.request(), t, kSerial);
  ASSERT_TRUE(jvp) << jvp.error().message();
  // A central difference has an error of order h², which leaves rounding, magnified by the
  // division by 2h, as the main limit on the agreement.
  const double h = 1e-6;
  const auto up = pattern_at(lab6, t, h), down = pattern_at(lab6, t, -h);
  double scale = 0.0, worst = 0.0;
  for (std::size_t i = 0; i < up.size(); ++i) {
    const double fd = (up[i] - down[i]) / (2 * h);
    // The error is judged against the largest slope of the whole pattern, since a relative test at
    // each sample would fail where the pattern is almost zero.
    scale = std::max(scale, std::abs(fd));
    worst = std::max(worst, std::abs(fd - jvp->pattern_tangent[i]));
  }
  EXPECT_GT(scale, 0.0);
  EXPECT_LT(worst, 1e-5 * scale);
  for (std::size_t r = 0; r < lab6.hkl.size(); ++r) {
    // In a cubic cell d is proportional to a, so an edge rate of 0.3 gives 0.3·d/a: 0.3 for (1 0
    // 0) and 0.15 for (2 0 0).
    EXPECT_NEAR(jvp->d_spacing_tangent[r], 0.3 * jvp->pattern.d_spacing_angstrom[r] / 4.1569, 1e-12);
  }
}

// The pattern is linear in the scale, so its derivative is the pattern divided by 0.8; a value of
// 4 must give a tangent of 5.
TEST(StructuralTof, ScaleTangentGivesThePatternOverTheScale) {
  LaB6 lab6(6);
  lab6.tof = uniform(40000.0, 96000.0, 8.0);
  std::vector<double> t(17, 0.0);
  t[16] = 1.0;
  const auto jvp =
      calculate_structural_tof_pattern_jvp_with_context(lab6.cell, lab6.group, lab6.request(), t, kSerial);
  ASSERT_TRUE(jvp);
  // Exact zero is required: the scale has no part in the geometry, and the cell entries of this
  // tangent are zero.
  for (const double d : jvp->d_spacing_tangent) EXPECT_EQ(d, 0.0);
  const auto& values = jvp->pattern.accumulation.values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The bound is absolute for small values and relative for large ones.
    EXPECT_NEAR(jvp->pattern_tangent[i], values[i] / 0.8, 1e-12 * (1.0 + std::abs(values[i])));
  }
}

// For a Jacobian J, the weights times J·t must equal Jᵀ·w times t. One reverse product is
// therefore checked against several forward ones without finite differences.
TEST(StructuralTof, ReverseProductIsTheTransposeOfTheForward) {
  LaB6 lab6(8);
  lab6.tof = uniform(30000.0, 96000.0, 10.0);
  const auto request = lab6.request();
  std::vector<double> w(lab6.tof.size());
  // Weights of both signs and without a simple pattern keep errors in different samples from
  // cancelling by symmetry.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::sin(0.37 * static_cast<double>(i)) + 0.2;
  const auto vjp = calculate_structural_tof_pattern_vjp_with_context(lab6.cell, lab6.group, request, w, kSerial);
  ASSERT_TRUE(vjp) << vjp.error().message();
  ASSERT_EQ(vjp->gradient.size(), 17u);
  // Any tangent will do for the identity, the general cell one included.
  for (const auto& t : {structure_tangent(),
                        std::vector<double>{0.1, -0.2, 0.3, 0.4, -0.5, 0.6, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8,
                                            0.9, 1.0, 1.1}}) {
    const auto jvp = calculate_structural_tof_pattern_jvp_with_context(lab6.cell, lab6.group, request, t, kSerial);
    ASSERT_TRUE(jvp);
    double left = 0.0, right = 0.0, size = 0.0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      left += w[i] * jvp->pattern_tangent[i];
      // Sums the magnitudes because the signed terms may nearly cancel. Terms 3 and -2.9 leave
      // 0.1, while their rounding error scales with 5.9.
      size += std::abs(w[i] * jvp->pattern_tangent[i]);
    }
    for (std::size_t p = 0; p < t.size(); ++p) right += vjp->gradient[p] * t[p];
    EXPECT_NEAR(left, right, 1e-12 * size);
  }
  // The reverse call also returns the pattern, which must equal the plain calculation exactly,
  // with no tolerance.
  EXPECT_EQ(vjp->pattern.accumulation.values,
            calculate_structural_tof_pattern_with_context(lab6.cell, lab6.group, request, kSerial)->accumulation.values);
}

// Stricter than ==: it tells +0 from -0 and accepts a NaN with equal bits. The size test comes
// first so that memcmp cannot read past the shorter span.
bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(StructuralTof, IdenticalBitsWithOneAndEightWorkers) {
  LaB6 lab6(20);
  lab6.tof = uniform(15000.0, 96000.0, 6.0);
  const auto request = lab6.request();
  // A context built directly keeps the requested eight workers even on a machine with fewer
  // processors.
  const auto eight = *execution::ExecutionContext::create(8);
  const auto t = structure_tangent();
  std::vector<double> w(lab6.tof.size());
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.01 * static_cast<double>(i));
  const auto jvp1 = *calculate_structural_tof_pattern_jvp_with_context(lab6.cell, lab6.group, request, t, kSerial);
  const auto jvp8 = *calculate_structural_tof_pattern_jvp_with_context(lab6.cell, lab6.group, request, t, eight);
  // Jacobians are compared as well as the pattern, so a difference that happens to vanish in the
  // sums would still show.
  EXPECT_TRUE(same_bits(jvp1.pattern.accumulation.values, jvp8.pattern.accumulation.values));
  EXPECT_TRUE(same_bits(jvp1.pattern.accumulation.local_jacobian, jvp8.pattern.accumulation.local_jacobian));
  EXPECT_TRUE(same_bits(jvp1.pattern.accumulation.global_jacobian->values,
                        jvp8.pattern.accumulation.global_jacobian->values));
  EXPECT_TRUE(same_bits(jvp1.pattern_tangent, jvp8.pattern_tangent));
  const auto vjp1 = *calculate_structural_tof_pattern_vjp_with_context(lab6.cell, lab6.group, request, w, kSerial);
  const auto vjp8 = *calculate_structural_tof_pattern_vjp_with_context(lab6.cell, lab6.group, request, w, eight);
  EXPECT_TRUE(same_bits(vjp1.gradient, vjp8.gradient));
  EXPECT_TRUE(same_bits(vjp1.pattern.structure_factors.intensity, vjp8.pattern.structure_factors.intensity));
}

TEST(StructuralTof, BankAngleAndCorrection) {
  LaB6 lab6(3);
  lab6.tof = uniform(60000.0, 96000.0, 50.0);
  const std::string angle = "TOF bank two_theta_deg must be finite and strictly within (0, 180)";
  const std::string correction =
      "structural TOF requires neutral correction or a TOF neutron Lorentz angle exactly matching the bank geometry";
  // Replaces the model that request() sets, so angle and correction can be varied independently.
  auto run = [&](double two_theta, IntegratedIntensityCorrectionModel model) {
    auto request = lab6.request(two_theta);
    request.correction_model = model;
    return calculate_structural_tof_pattern_with_context(lab6.cell, lab6.group, request, kSerial);
  };
  // Both ends of the open interval are included. NaN needs its own case because it compares false
  // with everything and slips through a test written as "outside the range".
  for (const double bad : {180.0, 0.0, -5.0, kNaN}) {
    const auto out = run(bad, IntegratedIntensityCorrectionModel::neutral());
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().message(), angle);
    EXPECT_EQ(out.error().kind(), StructuralTofError::Kind::Tof);
  }
  // The neutral model carries no angle to match, so any angle inside the interval is accepted with
  // it.
  EXPECT_TRUE(run(179.999, IntegratedIntensityCorrectionModel::neutral()));
  EXPECT_TRUE(run(90.0, IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(90.0)));
  // The next double above 90 differs by about 1.4e-14, which shows that the match is exact and has
  // no tolerance.
  for (const auto& model : {IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(std::nextafter(90.0, 180.0)),
                            IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(1.5),
                            IntegratedIntensityCorrectionModel::bragg_brentano_unpolarized_lp(1.54)}) {
    const auto out = run(90.0, model);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), correction);
  }
}

// Several blocks plant more than one fault at once, and the message received tells which check
// runs first. All of them share one fixture.
TEST(StructuralTof, FailuresInOrder) {
  LaB6 lab6(3);
  lab6.tof = uniform(60000.0, 96000.0, 50.0);
  // One species key too few: reported before the angle and the cell.
  {
    auto species = lab6.species;
    species.pop_back();
    auto request = lab6.request(kNaN);
    request.scattering_species = species;
    const UnitCell bad_cell{-1, 4, 4, 90, 90, 90};
    const auto out = calculate_structural_tof_pattern_with_context(bad_cell, lab6.group, request, kSerial);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "neutron scattering species must contain one key per asymmetric site");
  }
  {
    lab6.hkl[1] = {0, 0, 0};
    const auto out = calculate_structural_tof_pattern_with_context(lab6.cell, lab6.group, lab6.request(), kSerial);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "hkl = (0, 0, 0) is not a reflection");
    // Restores the reflection, since the blocks below use the same fixture and would otherwise
    // stop at this error.
    lab6.hkl[1] = {1, 1, 0};
  }
  {
    auto species = lab6.species;
    // The number of keys stays right, so the count check passes and the lookup of the unknown key
    // is what fails.
    species[1] = "Bq";
    auto request = lab6.request();
    request.scattering_species = species;
    const auto out = calculate_structural_tof_pattern_with_context(lab6.cell, lab6.group, request, kSerial);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), StructuralTofError::Kind::Scattering);
  }
  {
    // The reported index is that of the later sample of the pair: 2.0 at index 2 does not exceed
    // 3.0 at index 1.
    const std::vector<double> grid = {1.0, 3.0, 2.0};
    auto request = lab6.request();
    request.tof_us = grid;
    const auto out = calculate_structural_tof_pattern_with_context(lab6.cell, lab6.group, request, kSerial);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "grid must be strictly increasing (violation at index 2)");
  }
  {
    auto request = lab6.request();
    request.tail_log = 0.0;
    const auto out = calculate_structural_tof_pattern_with_context(lab6.cell, lab6.group, request, kSerial);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "tail_log must be positive and finite");
  }
  // The reverse weights are checked before anything else.
  {
    // One weight short while the angle is NaN as well; the weight message has to win.
    const std::vector<double> short_weights(lab6.tof.size() - 1, 1.0);
    const auto out = calculate_structural_tof_pattern_vjp_with_context(lab6.cell, lab6.group, lab6.request(kNaN),
                                                                       short_weights, kSerial);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "pattern reverse weights must match the TOF sample count");
    std::vector<double> weights(lab6.tof.size(), 1.0);
    weights[4] = kNaN;
    const auto bad = calculate_structural_tof_pattern_vjp_with_context(lab6.cell, lab6.group, lab6.request(kNaN),
                                                                       weights, kSerial);
    EXPECT_EQ(bad.error().message(), "pattern reverse weights must be finite");
  }
  {
    // One entry short of the 17 parameters.
    const std::vector<double> short_tangent(16, 0.0);
    const auto out = calculate_structural_tof_pattern_jvp_with_context(lab6.cell, lab6.group, lab6.request(),
                                                                       short_tangent, kSerial);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "structure-factor tangent length must equal the parameter count");
  }
}

TEST(StructuralTof, EmptyGrid) {
  LaB6 lab6(4);
  const auto request = lab6.request();
  const auto jvp =
      calculate_structural_tof_pattern_jvp_with_context(lab6.cell, lab6.group, request, structure_tangent(), kSerial);
  ASSERT_TRUE(jvp) << jvp.error().message();
  EXPECT_TRUE(jvp->pattern.accumulation.values.empty());
  EXPECT_TRUE(jvp->pattern_tangent.empty());
  // One offset per reflection plus the closing one, so four families give five, all zero because
  // no window holds a sample.
  EXPECT_EQ(jvp->pattern.accumulation.support_offsets, std::vector<std::size_t>(5, 0));
  const auto vjp = calculate_structural_tof_pattern_vjp_with_context(lab6.cell, lab6.group, request, {}, kSerial);
  ASSERT_TRUE(vjp);
  // The gradient keeps its full length even though there is nothing to sum.
  EXPECT_EQ(vjp->gradient, std::vector<double>(17, 0.0));
}

TEST(StructuralTof, PreparedNumerics) {
  LaB6 lab6(3);
  // The grid is still empty here, so the preparation needs no time samples.
  const auto numerics = structural_tof::prepare(lab6.cell, lab6.request());
  ASSERT_TRUE(numerics);
  ASSERT_EQ(numerics->d_spacing_angstrom.size(), 3u);
  EXPECT_NEAR(numerics->d_spacing_angstrom[2], 4.1569 / std::sqrt(3.0), 1e-14);
  // In a cubic cell d(1 0 0) depends on a alone (∂d/∂a = 1), and for
  // (1 1 1) the three edge derivatives add up to d/a.
  const auto& d100 = numerics->d_spacing_d_cell[0];
  EXPECT_NEAR(d100[0], 1.0, 1e-13);
  EXPECT_NEAR(d100[1] + d100[2], 0.0, 1e-13);
  const auto& d111 = numerics->d_spacing_d_cell[2];
  // d scales with the cell edges, so the three derivatives sum to d/a = 1/√3, about 0.577.
  EXPECT_NEAR(d111[0] + d111[1] + d111[2], numerics->d_spacing_angstrom[2] / 4.1569, 1e-13);
  // Neutron scattering lengths do not depend on s; the correction is the
  // TOF Lorentz factor of each reflection.
  EXPECT_EQ(numerics->scattering.site_count, 2u);
  // Neighbouring entries belong to different sites, in the order of the species list: La, then
  // B-11.
  EXPECT_NEAR(numerics->scattering.scattering_real[0], 8.24, 1e-12);
  EXPECT_NEAR(numerics->scattering.scattering_real[1], 6.65, 1e-12);
  EXPECT_EQ(numerics->correction.correction.size(), 3u);
}

}  // namespace
}  // namespace velkarinth::engine
