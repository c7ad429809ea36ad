/*
 * Checks the analytic derivatives of a calculated diffraction pattern with respect to cell,
 * coordinates, occupancies, isotropic displacements and scale. Central differences of the plain
 * pattern calculation verify the dense Jacobian, which then serves as the reference for the
 * forward (Jacobian times tangent) and reverse (weights times Jacobian) products. The tests share
 * one layout: parameter k is row k, and sample j of that row sits at k * n + j, where n is the
 * grid size. Further tests cover identical results across worker counts, row selection, the order
 * of input checks and reuse of the preparation cache.
 */
#include "engine/structural_pattern_derivatives.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine_test_phases.hpp"

namespace velkarinth::engine {
namespace {

using execution::ExecutionContext;
using testing::TestPhase;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Windows wider than the grid: no sample ever enters or leaves a window, so
// the pattern is smooth in every parameter.
TestPhase smooth(TestPhase phase, double from, double to) {
  phase.grid = testing::grid_values(from, to, 0.02);
  phase.support_fwhm = 1000.0;
  std::vector<crystallography::Hkl> hkl;
  std::vector<std::size_t> multiplicity;
  const auto geometry = phase.cell.geometry();
  // Keeps reflections within one degree of the grid, so a 15 to 45 grid keeps those strictly
  // between 14 and 46. The position follows from q = 1/d as 2·asin(λq/2). When λq/2 exceeds 1,
  // asin gives NaN, both comparisons are false and the unreachable reflection is dropped. The two
  // lists are filled together because multiplicity is matched to hkl by index.
  for (std::size_t r = 0; r < phase.hkl.size(); ++r) {
    const double q = std::sqrt(geometry->q_squared(phase.hkl[r]));
    const double two_theta = 2.0 * std::asin(0.5 * testing::kCuKalpha1 * q) * 180.0 / 3.141592653589793;
    if (two_theta > from - 1.0 && two_theta < to + 1.0) {
      hkl.push_back(phase.hkl[r]);
      multiplicity.push_back(phase.multiplicity[r]);
    }
  }
  phase.hkl = hkl;
  phase.multiplicity = multiplicity;
  phase.finish();
  return phase;
}

// A triclinic phase whose cell angles can move.
TestPhase triclinic() {
  TestPhase phase;
  phase.cell = {5.1, 6.3, 7.2, 84.0, 97.0, 101.0};
  phase.xyz = {{0.1, 0.2, 0.3}, {0.62, 0.41, 0.77}};
  phase.occupancy = {1.0, 0.8};
  phase.u_iso = {0.012, 0.02};
  phase.u_aniso.assign(2, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
  phase.species = {"Fe", "O"};
  phase.correction =
      crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(testing::kCuKalpha1, 0.5);
  phase.scale = 0.02;
  for (int h = 0; h <= 2; ++h) {
    for (int k = -2; k <= 2; ++k) {
      for (int l = -2; l <= 2; ++l) {
        // Keeps one reflection of each pair hkl and -h-k-l, which is why the multiplicity below is
        // 2. In the h = 0 plane (0,1,-2) stays while (0,-1,2) is skipped, and l <= 0 at k = 0 also
        // removes (0,0,0).
        if (h == 0 && (k < 0 || (k == 0 && l <= 0))) continue;
        phase.hkl.push_back({h, k, l});
        phase.multiplicity.push_back(2);
      }
    }
  }
  phase.finish();
  return smooth(std::move(phase), 15.0, 45.0);
}

// Maps a Jacobian row number to the phase member it differentiates: six cell values, then x, y, z
// for each site, then occupancies, then u_iso, then the scale, giving 5n + 7 rows for n sites.
// With n = 2, k = 9 is x of the second site, 12 the first occupancy, 14 the first u_iso and 16 the
// scale. This order must match the engine's rows. The reference points into the given phase, so
// writing through it changes that phase.
double& parameter(TestPhase& phase, std::size_t k) {
  const std::size_t n = phase.xyz.size();
  double* cell[] = {&phase.cell.a_angstrom, &phase.cell.b_angstrom, &phase.cell.c_angstrom,
                    &phase.cell.alpha_deg,  &phase.cell.beta_deg,  &phase.cell.gamma_deg};
  if (k < 6) return *cell[k];
  if (k < 6 + 3 * n) return phase.xyz[(k - 6) / 3][(k - 6) % 3];
  if (k < 6 + 4 * n) return phase.occupancy[k - 6 - 3 * n];
  if (k < 6 + 5 * n) return phase.u_iso[k - 6 - 4 * n];
  return phase.scale;
}

// With no selection the Jacobian covers every parameter. No cache is passed, so calls share no
// prepared state through one.
StructuralPatternDenseResult linearize(const TestPhase& phase, const ExecutionContext& context = {},
                                       std::optional<std::span<const bool>> selection = std::nullopt) {
  auto result = calculate_structural_pattern_selected_with_context(phase.cell, phase.space_group, phase.request(),
                                                                   context, selection, nullptr);
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  return std::move(*result);
}

// Uses the entry point that returns only the pattern, so the numeric derivatives do not depend on
// the Jacobian being tested.
std::vector<double> values(const TestPhase& phase) {
  auto result = calculate_structural_pattern_with_context(phase.cell, phase.space_group, phase.request(), {});
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  return result->accumulation.values;
}

void expect_rows_match_central_differences(const TestPhase& phase, std::span<const std::size_t> rows) {
  const auto dense = linearize(phase);
  const std::size_t n = phase.grid.size();
  for (std::size_t k : rows) {
    // Both copies start from the unperturbed phase, so each row moves a single parameter.
    auto plus = phase, minus = phase;
    const double base = parameter(plus, k);
    // The step is relative for large parameters and absolute for small ones: an angle of 97 moves
    // by 9.7e-5, a scale of 0.02 by 1e-6.
    const double h = 1e-6 * std::max(1.0, std::abs(base));
    parameter(plus, k) += h;
    parameter(minus, k) -= h;
    const auto a = values(plus);
    const auto b = values(minus);
    double largest = 0.0, worst = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double numeric = (a[j] - b[j]) / (2.0 * h);
      largest = std::max(largest, std::abs(numeric));
      worst = std::max(worst, std::abs(numeric - dense.jacobian[k * n + j]));
    }
    // The worst error is judged against the largest derivative in the row rather than sample by
    // sample, because a relative test would fail wherever the derivative crosses zero. The 1e-9
    // term covers rows that are zero throughout.
    EXPECT_LT(worst, 1e-5 * largest + 1e-9) << "row " << k;
  }
}

TEST(StructuralPatternDerivatives, RowsMatchCentralDifferences) {
  // Lead sulfate: every row but the cell angles, which Pnma keeps at 90°, and
  // y of the four sites on the mirror at y = 1/4, where a displaced site's
  // images merge within the coordinate tolerance.
  const auto lead = smooth(testing::lead_sulfate(50.0), 20.0, 40.0);
  std::vector<std::size_t> rows;
  // Five sites give 5·5 + 7 = 32 rows.
  for (std::size_t k = 0; k < 32; ++k) {
    const bool angle = k >= 3 && k < 6;
    // The y row of site s is 6 + 3s + 1, so these are sites 0 to 3. Row 19, y of the fifth site,
    // is still tested.
    const bool mirror_y = k == 7 || k == 10 || k == 13 || k == 16;
    if (!angle && !mirror_y) rows.push_back(k);
  }
  expect_rows_match_central_differences(lead, rows);
  // A triclinic phase for the angles (and everything else).
  const auto free = triclinic();
  // Two sites give 5·2 + 7 = 17 rows, all of them checked here.
  std::vector<std::size_t> all(5 * 2 + 7);
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
  expect_rows_match_central_differences(free, all);
}

TEST(StructuralPatternDerivatives, DenseForwardAndReverseAgree) {
  // The phase keeps its own profile windows here, since only analytic results are compared and no
  // parameter is displaced across a window edge.
  auto phase = testing::lead_sulfate(60.0);
  phase.axial = profiles::AxialGeometry{0.012, 0.015};
  phase.position.zero_shift_deg = -0.02;
  const std::size_t p = 32;
  const std::size_t n = phase.grid.size();
  const auto dense = linearize(phase);
  std::vector<double> tangent(p), weights(n);
  // Entries differ in size and sign, so swapped or missing rows would show up in the products.
  for (std::size_t k = 0; k < p; ++k) tangent[k] = std::sin(1.0 + 0.7 * static_cast<double>(k)) * 1e-3;
  for (std::size_t j = 0; j < n; ++j) weights[j] = std::cos(0.01 * static_cast<double>(j));

  const auto forward =
      calculate_structural_pattern_jvp_with_context(phase.cell, phase.space_group, phase.request(), tangent, {});
  ASSERT_TRUE(forward);
  const auto reverse =
      calculate_structural_pattern_vjp_with_context(phase.cell, phase.space_group, phase.request(), weights, {});
  ASSERT_TRUE(reverse);
  double largest = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    // Forms the product from the dense rows by hand, one sample at a time, as the reference for
    // the forward result.
    double jt = 0.0;
    for (std::size_t k = 0; k < p; ++k) jt += dense.jacobian[k * n + j] * tangent[k];
    largest = std::max(largest, std::abs(jt));
    EXPECT_NEAR(forward->pattern_tangent[j], jt, 1e-9 * (1.0 + std::abs(jt)));
  }
  for (std::size_t k = 0; k < p; ++k) {
    double jw = 0.0;
    for (std::size_t j = 0; j < n; ++j) jw += dense.jacobian[k * n + j] * weights[j];
    EXPECT_NEAR(reverse->gradient[k], jw, 1e-9 * (1.0 + std::abs(jw))) << k;
  }
  // The two products must satisfy w·(Jt) = (Jᵀw)·t. This ties forward and reverse to each other
  // without using the dense Jacobian.
  double w_jt = 0.0, jw_t = 0.0;
  for (std::size_t j = 0; j < n; ++j) w_jt += weights[j] * forward->pattern_tangent[j];
  for (std::size_t k = 0; k < p; ++k) jw_t += reverse->gradient[k] * tangent[k];
  EXPECT_NEAR(w_jt, jw_t, 1e-9 * std::abs(w_jt));
  EXPECT_EQ(forward->pattern.accumulation.values, dense.pattern.accumulation.values);

  // The unit tangent of a reproduces row 0 and its position tangent is ∂pos/∂a.
  std::vector<double> unit(p, 0.0);
  unit[0] = 1.0;
  const auto along_a =
      calculate_structural_pattern_jvp_with_context(phase.cell, phase.space_group, phase.request(), unit, {});
  const auto numerics = prepare_cached(phase.cell, phase.request(), nullptr);
  for (std::size_t i = 0; i < phase.hkl.size(); ++i) {
    // The position derivatives are stored six to a reflection in cell order, so 6 * i is the one
    // for a. Exact equality is expected because the other five tangent components are zero.
    EXPECT_EQ(along_a->two_theta_tangent[i], numerics->d_two_theta_d_cell[6 * i] * 1.0 + 0.0);
  }
  for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(along_a->pattern_tangent[j], dense.jacobian[j], 1e-9 * (1.0 + std::abs(dense.jacobian[j])));
}

TEST(StructuralPatternDerivatives, IdenticalForEveryWorkerCount) {
  auto phase = testing::lead_sulfate(50.0);
  phase.axial = profiles::AxialGeometry{0.012, 0.015};
  const auto serial = linearize(phase);
  for (std::size_t workers : {2u, 8u}) {
    const auto parallel = linearize(phase, *ExecutionContext::create(workers));
    // The size check has to stop the test on a mismatch, because memcmp reads serial.size() values
    // from both buffers.
    ASSERT_EQ(parallel.jacobian.size(), serial.jacobian.size());
    // Compares bytes rather than values, so even a rounding difference in the last bit or a
    // changed sign of zero fails.
    EXPECT_EQ(std::memcmp(parallel.jacobian.data(), serial.jacobian.data(), serial.jacobian.size() * sizeof(double)),
              0)
        << workers;
  }
}

TEST(StructuralPatternDerivatives, ProductsIdenticalForEveryWorkerCount) {
  auto phase = testing::lead_sulfate(50.0);
  phase.axial = profiles::AxialGeometry{0.012, 0.015};
  std::vector<double> tangent(32, 1e-3), weights(phase.grid.size(), 0.5);
  // Joins the forward and reverse results into one vector, so a single comparison covers both
  // products.
  const auto run = [&](const ExecutionContext& context) {
    const auto forward = calculate_structural_pattern_jvp_with_context(phase.cell, phase.space_group,
                                                                       phase.request(), tangent, context);
    const auto reverse = calculate_structural_pattern_vjp_with_context(phase.cell, phase.space_group,
                                                                       phase.request(), weights, context);
    std::vector<double> all = forward->pattern_tangent;
    all.insert(all.end(), reverse->gradient.begin(), reverse->gradient.end());
    return all;
  };
  const auto serial = run({});
  for (std::size_t workers : {2u, 8u}) {
    const auto parallel = run(*ExecutionContext::create(workers));
    ASSERT_EQ(parallel.size(), serial.size());
    EXPECT_EQ(std::memcmp(parallel.data(), serial.data(), serial.size() * sizeof(double)), 0) << workers;
  }
}

TEST(StructuralPatternDerivatives, SelectionAndWeightRules) {
  auto phase = testing::silicon();
  // One site gives 5·1 + 7 = 12 rows.
  const std::size_t p = 12;
  const std::size_t n = phase.grid.size();
  // Only the scale: every other row zero, the last the pattern over the scale.
  bool only_scale[12] = {};
  only_scale[p - 1] = true;
  const auto scaled = linearize(phase, {}, std::span<const bool>(only_scale));
  for (std::size_t k = 0; k + 1 < p; ++k) {
    // Unselected rows remain in the Jacobian as exact zeros, so row offsets are the same with or
    // without a selection.
    for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(scaled.jacobian[k * n + j], 0.0);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const double expected = scaled.pattern.accumulation.values[j] / phase.scale;
    EXPECT_NEAR(scaled.jacobian[(p - 1) * n + j], expected, 1e-12 * (1.0 + std::abs(expected)));
  }
  // A coordinate row has no position term: it is Σ ∂I/∂x·L_I only (zero here,
  // the silicon site is fixed by symmetry).
  const auto all = linearize(phase);
  EXPECT_EQ(all.jacobian.size(), p * n);

  // Returns either the error message or "accepted", so both outcomes can be checked as strings.
  const auto fail_selected = [&](std::size_t length) {
    // std::vector<bool> packs its elements and cannot back a span of bool, so the flags are held
    // as char, each set to 1.
    std::vector<char> flags(length, 1);
    const auto result = calculate_structural_pattern_selected_with_context(
        phase.cell, phase.space_group, phase.request(), {},
        std::span<const bool>(reinterpret_cast<const bool*>(flags.data()), length), nullptr);
    return result ? std::string("accepted") : result.error().message();
  };
  EXPECT_EQ(fail_selected(p - 1), "structure-factor tangent length must equal the parameter count");
  EXPECT_EQ(fail_selected(p), "accepted");
  const std::vector<double> long_tangent(p + 1, 0.0);
  const auto jvp = calculate_structural_pattern_jvp_with_context(phase.cell, phase.space_group, phase.request(),
                                                                 long_tangent, {});
  EXPECT_EQ(jvp.error().message(), "structure-factor tangent length must equal the parameter count");

  // Weights are checked before the request.
  auto invalid = phase;
  // This correction makes the request itself unacceptable, so receiving a weight error below shows
  // which check runs first.
  invalid.correction = crystallography::IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(90.0);
  std::vector<double> weights(n - 1, 1.0);
  const auto short_weights =
      calculate_structural_pattern_vjp_with_context(invalid.cell, invalid.space_group, invalid.request(), weights, {});
  EXPECT_EQ(short_weights.error().message(), "pattern reverse weights must match the sample count");
  // The added element brings the length up to n, so the length check passes and the finiteness
  // check is the one that reports.
  weights.push_back(kNaN);
  const auto nan_weights =
      calculate_structural_pattern_vjp_with_context(invalid.cell, invalid.space_group, invalid.request(), weights, {});
  EXPECT_EQ(nan_weights.error().message(), "pattern reverse weights must be finite");
}

TEST(StructuralPatternDerivatives, SelectedCalculationUsesTheCache) {
  const auto phase = testing::silicon();
  StructuralPreparationCache cache;
  const auto first = calculate_structural_pattern_selected_with_context(phase.cell, phase.space_group,
                                                                        phase.request(), {}, std::nullopt, &cache);
  ASSERT_TRUE(first);
  // The first call stores one entry. The size staying at 1 after the second call shows that an
  // identical phase adds no new entry, and the Jacobians must then match exactly.
  EXPECT_EQ(cache.size(), 1u);
  const auto second = calculate_structural_pattern_selected_with_context(phase.cell, phase.space_group,
                                                                         phase.request(), {}, std::nullopt, &cache);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(first->jacobian, second->jacobian);
}

}  // namespace
}  // namespace velkarinth::engine
