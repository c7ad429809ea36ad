/*
 * Checks the constant-wavelength pattern of one crystal phase, from its preparation tables to the
 * summed profile and its derivatives. Test phases are built, altered field by field and passed
 * either to the full calculation or to the preparation step alone. Peak angles are compared with
 * closed formulas, derivative rows with central differences, and runs on a worker pool with a
 * serial run, bit for bit. Rejected requests are compared by their exact message, which also fixes
 * the order of the checks. The last test covers the preparation cache: sharing, eviction and what
 * makes two keys equal.
 */
#include "engine/structural_pattern.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>

#include "engine_test_phases.hpp"

namespace velkarinth::engine {
namespace {

using crystallography::IntegratedIntensityCorrectionModel;
using execution::ExecutionContext;
using testing::kCuKalpha1;
using testing::TestPhase;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Takes only phases the engine accepts, since the value is moved out of the result straight after
// the check. Requests that are expected to be refused go through failure() instead.
StructuralPatternResult calculate(const TestPhase& phase, const ExecutionContext& context = {}) {
  auto result = calculate_structural_pattern_with_context(phase.cell, phase.space_group, phase.request(), context);
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  return std::move(*result);
}

// Turns both outcomes into a string, so one EXPECT_EQ can state either the exact message or
// "accepted".
std::string failure(const TestPhase& phase) {
  const auto result = calculate_structural_pattern_with_context(phase.cell, phase.space_group, phase.request(), {});
  return result ? std::string("accepted") : result.error().message();
}

TEST(StructuralPattern, SiliconPeaksSitAtTheirBraggAngles) {
  const auto phase = testing::silicon();
  const auto result = calculate(phase);
  const std::size_t n = phase.grid.size();
  for (std::size_t r = 0; r < phase.hkl.size(); ++r) {
    const auto& h = phase.hkl[r];
    // In a cubic cell d = a / sqrt(h² + k² + l²), so (111) has d = a / √3. The formula holds for
    // this cell only because its three edges are equal and its angles are right angles.
    const double d = phase.cell.a_angstrom / std::sqrt(double(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]));
    // Bragg's law λ = 2d sin θ solved for 2θ and turned into degrees. It is worked out here apart
    // from the engine, so a shared mistake cannot hide.
    const double expected = 2.0 * std::asin(kCuKalpha1 / (2.0 * d)) * 180.0 / std::numbers::pi;
    EXPECT_NEAR(result.two_theta_deg[r], expected, 1e-10);
    EXPECT_NEAR(result.d_spacing_angstrom[r], d, 1e-12);
    // The largest sample of the peak's window lies within one step of it.
    if (result.structure_factors.intensity[r] < 1e-9 * result.structure_factors.intensity[0]) continue;
    // support_starts gives the grid index of the first sample of the window, and the difference of
    // two neighbouring offsets gives its width. The offsets have one entry more than there are
    // reflections, so r + 1 is valid for the last one too.
    const std::size_t start = result.accumulation.support_starts[r];
    const std::size_t width = result.accumulation.support_offsets[r + 1] - result.accumulation.support_offsets[r];
    std::size_t best = start;
    for (std::size_t j = start; j < start + width; ++j) {
      if (result.accumulation.values[j] > result.accumulation.values[best]) best = j;
    }
    EXPECT_NEAR(phase.grid[best], expected, 0.01) << r;
  }
  // (111) to (511)/(333) and (222), allowed by Fd-3m but zero for the 8a
  // site; (111) is the strongest.
  ASSERT_EQ(phase.hkl.size(), 9u);
  // The eight sign choices of (±1 ±1 ±1) are equivalent in a cubic crystal.
  EXPECT_EQ(phase.multiplicity[0], 8u);
  EXPECT_GT(result.structure_factors.intensity[0], result.structure_factors.intensity[1]);
  // Seven rows is the count without displacement or axial parameters. The wavelength is row 5 and
  // the zero shift row 6; each row holds n samples, one per grid point.
  EXPECT_EQ(result.accumulation.global_jacobian->parameter_count, 7u);
  EXPECT_EQ(result.accumulation.global_jacobian->values.size(), 7 * n);

  // The geometry can also be computed without a pattern. Both ways must give exactly the same
  // doubles, hence EXPECT_EQ and no tolerance.
  const auto geometry =
      calculate_monochromatic_reflection_geometry(phase.cell, phase.hkl, phase.instrument, phase.position);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->two_theta_deg, result.two_theta_deg);
  EXPECT_EQ(geometry->d_spacing_angstrom, result.d_spacing_angstrom);
}

TEST(StructuralPattern, PositionCorrectionsMoveThePeaks) {
  auto phase = testing::silicon();
  const auto plain = calculate(phase);
  // A zero shift adds the same angle to every reflection, whatever its 2θ.
  phase.position.zero_shift_deg = 0.0375;
  const auto shifted = calculate(phase);
  const std::size_t n = phase.grid.size();
  for (std::size_t r = 0; r < phase.hkl.size(); ++r) {
    EXPECT_NEAR(shifted.two_theta_deg[r] - plain.two_theta_deg[r], 0.0375, 1e-13);
  }
  // The zero-shift row (the seventh) is the sum of the position columns.
  std::vector<double> expected(n, 0.0);
  const auto& acc = shifted.accumulation;
  for (std::size_t r = 0; r < phase.hkl.size(); ++r) {
    // k runs over the windows of all reflections laid end to end, and local_jacobian holds two
    // values for each k, the second being the position derivative. With a start of 40 and an
    // offset of 100, k = 103 reads local_jacobian[207] and adds it to grid point 43.
    for (std::size_t k = acc.support_offsets[r]; k < acc.support_offsets[r + 1]; ++k) {
      expected[acc.support_starts[r] + k - acc.support_offsets[r]] += acc.local_jacobian[2 * k + 1];
    }
  }
  // Row 6 begins at 6 * n. Equality is exact, so the order of the sum matters: it runs over the
  // reflections in list order, and another order could round differently.
  for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(acc.global_jacobian->values[6 * n + j], expected[j]);

  phase.position = {};
  phase.position.bragg_brentano = BraggBrentanoDisplacement{0.15, 240.0};
  const auto displaced = calculate(phase);
  EXPECT_EQ(displaced.accumulation.global_jacobian->parameter_count, 8u);
  for (std::size_t r = 0; r < phase.hkl.size(); ++r) {
    // Dividing by 360 rather than 180 halves 2θ and converts to radians in one step. The expected
    // shift is -(2s/R) cos θ: 2 * 0.15 / 240 is 0.00125 rad, about 0.0716°, and at θ = 30° the
    // factor 0.866 leaves a shift of about -0.062°.
    const double theta = plain.two_theta_deg[r] * std::numbers::pi / 360.0;
    EXPECT_NEAR(displaced.two_theta_deg[r] - plain.two_theta_deg[r],
                -(2.0 * 0.15 / 240.0) * std::cos(theta) * 180.0 / std::numbers::pi, 1e-12);
  }
  // The position is cleared first because a request with both kinds of displacement is refused.
  // The x and y displacements add two rows to the seven, and the axial geometry adds two more,
  // which gives 11.
  phase.position = {};
  phase.position.debye_scherrer = DebyeScherrerDisplacement{12.0, -7.0, 180.0};
  phase.axial = profiles::AxialGeometry{0.01, 0.012};
  EXPECT_EQ(calculate(phase).accumulation.global_jacobian->parameter_count, 11u);
}

// Wavelength, zero-shift and displacement rows against central differences.
TEST(StructuralPattern, InstrumentRowsMatchCentralDifferences) {
  // One derivative row to verify: its index in the global Jacobian, how to move the parameter, and
  // the step h. The lambdas capture nothing, so they convert to the plain function pointer.
  struct Case {
    const char* name;
    std::size_t row;
    void (*perturb)(TestPhase&, double);
    double h;
  };
  const Case cases[] = {
      // The correction follows the call's wavelength, as a prepared phase does it.
      {"wavelength", 5,
       [](TestPhase& p, double h) {
         p.instrument.wavelength_angstrom += h;
         p.correction =
             IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(p.instrument.wavelength_angstrom, 0.5);
       },
       1e-7},
      {"zero shift", 6, [](TestPhase& p, double h) { p.position.zero_shift_deg += h; }, 1e-6},
      {"sample displacement", 7,
       [](TestPhase& p, double h) { p.position.bragg_brentano->sample_displacement_mm += h; }, 1e-5},
  };
  // Two passes are needed, as only one kind of displacement may be set at a time.
  for (bool debye_scherrer : {false, true}) {
    auto phase = testing::silicon();
    phase.position.zero_shift_deg = 0.01;
    if (debye_scherrer) {
      phase.position.debye_scherrer = DebyeScherrerDisplacement{12.0, -7.0, 180.0};
    } else {
      phase.position.bragg_brentano = BraggBrentanoDisplacement{0.15, 240.0};
    }
    const auto base = calculate(phase);
    const std::size_t n = phase.grid.size();
    // Compares one row of the base Jacobian with (y(+h) - y(-h)) / 2h. Both sides start from a
    // fresh silicon phase and take over only the position, so any other setting changed on `phase`
    // would have to be copied here as well.
    const auto check = [&](const char* name, std::size_t row, auto perturb, double h) {
      auto plus = testing::silicon();
      auto minus = testing::silicon();
      plus.position = minus.position = phase.position;
      perturb(plus, h);
      perturb(minus, -h);
      const auto a = calculate(plus);
      const auto b = calculate(minus);
      double largest = 0.0, worst = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        const double numeric = (a.accumulation.values[j] - b.accumulation.values[j]) / (2.0 * h);
        largest = std::max(largest, std::abs(numeric));
        worst = std::max(worst, std::abs(numeric - base.accumulation.global_jacobian->values[row * n + j]));
      }
      // The bound is relative to the largest slope in the row. A parameter that has no effect at
      // all gives 0 < 0 and fails, so a perturbation that does nothing cannot pass.
      EXPECT_LT(worst, 1e-5 * largest) << name;
    };
    for (const auto& c : cases) {
      // In the Debye-Scherrer pass row 7 is the x displacement, and the perturbation of this case
      // would write through a bragg_brentano value that is not set.
      if (debye_scherrer && c.row == 7) continue;
      check(c.name, c.row, c.perturb, c.h);
    }
    if (debye_scherrer) {
      check("x displacement", 7, [](TestPhase& p, double h) { p.position.debye_scherrer->displace_x_micrometre += h; },
            1e-3);
      check("y displacement", 8, [](TestPhase& p, double h) { p.position.debye_scherrer->displace_y_micrometre += h; },
            1e-3);
    }
  }
}

// Covers the pattern, both Jacobians and the intensities. Both results must carry a global
// Jacobian, as it is dereferenced without a check.
bool identical(const StructuralPatternResult& a, const StructuralPatternResult& b) {
  const auto same = testing::same_bits;
  return same(a.accumulation.values, b.accumulation.values) &&
         same(a.accumulation.local_jacobian, b.accumulation.local_jacobian) &&
         same(a.accumulation.global_jacobian->values, b.accumulation.global_jacobian->values) &&
         same(a.structure_factors.intensity, b.structure_factors.intensity);
}

TEST(StructuralPattern, IdenticalForEveryWorkerCount) {
  auto phase = testing::lead_sulfate(60.0);
  phase.axial = profiles::AxialGeometry{0.01, 0.012};
  // The default context is the serial reference. Sums of doubles depend on their order, so equal
  // bits mean that the worker count does not change how contributions are combined.
  const auto serial = calculate(phase);
  for (std::size_t workers : {2u, 8u}) {
    EXPECT_TRUE(identical(serial, calculate(phase, *ExecutionContext::create(workers)))) << workers;
  }
  for (std::size_t count : {15u, 16u}) {
    auto few = testing::lead_sulfate(60.0);
    // hkl and multiplicity run in parallel and must be cut to the same length before finish() is
    // called.
    few.hkl.resize(count);
    few.multiplicity.resize(count);
    few.finish();
    EXPECT_TRUE(identical(calculate(few), calculate(few, *ExecutionContext::create(4)))) << count;
  }
}

// Several cases break more than one rule at once. The message expected then shows which check
// comes first, so reordering the checks in the engine fails here even if each of them still works.
TEST(StructuralPattern, RequestChecksInOrder) {
  const auto check = [](auto change, const char* message) {
    auto phase = testing::silicon();
    change(phase);
    EXPECT_EQ(failure(phase), message);
  };
  // Three faults together: the correction, the empty species list and the NaN wavelength. The
  // correction is reported.
  check(
      [](TestPhase& p) {
        p.correction = IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(90.0);
        p.species.clear();
        p.instrument.wavelength_angstrom = kNaN;
      },
      "TOF neutron Lorentz correction is not valid for a constant-wavelength pattern");
  // The offsets are also wrong, in length and in value, yet the species count is reported first.
  check(
      [](TestPhase& p) {
        p.species.clear();
        p.real_offset = {kNaN, 1.0};
      },
      "scattering species must contain one key per asymmetric site");
  check([](TestPhase& p) { p.real_offset = {0.1}; },
        "scattering offset vectors must both be empty or match the site count");
  // The lengths match the single site here, so the check for finite values is reached.
  check(
      [](TestPhase& p) {
        p.real_offset = {0.1};
        p.imag_offset = {kInf};
      },
      "scattering offsets must be finite");
  check(
      [](TestPhase& p) {
        p.model = ScatteringModel::neutron_nuclear;
        p.real_offset = {0.0};
        p.imag_offset = {0.5};
      },
      "fixed scattering offsets are supported only for X-ray scattering");
  check([](TestPhase& p) { p.instrument.wavelength_angstrom = 0.0; }, "wavelength must be positive and finite");
  check([](TestPhase& p) { p.position.zero_shift_deg = kInf; },
        "position corrections must be finite and goniometer radius must be positive");
  // Each displacement is valid alone; setting both is what gets refused, under the same message as
  // a bad radius.
  check(
      [](TestPhase& p) {
        p.position.bragg_brentano = BraggBrentanoDisplacement{0.1, 200.0};
        p.position.debye_scherrer = DebyeScherrerDisplacement{1.0, 1.0, 200.0};
      },
      "position corrections must be finite and goniometer radius must be positive");
  check([](TestPhase& p) { p.position.bragg_brentano = BraggBrentanoDisplacement{0.1, 0.0}; },
        "position corrections must be finite and goniometer radius must be positive");
  // (0 0 0) has zero length and so 2θ = 0, which the strict lower bound excludes.
  check(
      [](TestPhase& p) {
        p.hkl[2] = {0, 0, 0};
        p.correction = IntegratedIntensityCorrectionModel::neutral();
      },
      "structural CW reflections must lie strictly within 0 < 2theta < 180 degrees");
  // sin θ = λ / 2d must stay below 1, so at 5 Å a reflection needs d above 2.5 Å. Those with a
  // smaller spacing have no diffraction angle.
  check(
      [](TestPhase& p) {
        p.instrument.wavelength_angstrom = 5.0;
        p.correction = IntegratedIntensityCorrectionModel::neutral();
      },
      "structural CW reflections must lie strictly within 0 < 2theta < 180 degrees");
  check([](TestPhase& p) { p.species = {"Qq"}; }, "unknown X-ray scattering species \"Qq\"");

  // All-zero neutron offsets are accepted, and so are two empty lists.
  auto neutron = testing::silicon();
  neutron.model = ScatteringModel::neutron_nuclear;
  // Only offsets that differ from zero are refused for neutrons. -0.0 compares equal to 0.0
  // although its sign bit is set, so it has to pass too.
  neutron.real_offset = {0.0};
  neutron.imag_offset = {-0.0};
  neutron.correction = IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(kCuKalpha1);
  EXPECT_EQ(failure(neutron), "accepted");
}

// Lead sulfate on a cell twice as long each way: some 2,900 reflections.
TestPhase large_lead_sulfate() {
  TestPhase phase = testing::lead_sulfate(120.0);
  phase.cell = {16.96, 10.796, 13.916, 90.0, 90.0, 90.0};
  // The old reflections belong to the smaller cell, so both lists are emptied and filled again
  // after the cell is changed, and finish() comes last.
  phase.hkl.clear();
  phase.multiplicity.clear();
  testing::add_reflections(phase, 1.0, 120.0);
  phase.finish();
  return phase;
}

// The tables and the reflection geometry are formed in parts of about
// kReflectionsPerTask reflections on a pool: the bits of one pass, and the
// failures of one pass (the first in the fixed order, whichever part meets
// it).
TEST(StructuralPattern, TablesAndGeometryInPartsGiveTheBitsOfOnePass) {
  const auto same = testing::same_bits;
  const ExecutionContext pool = *ExecutionContext::create(3);
  auto xray = large_lead_sulfate();
  // One offset for each of the five sites. They are set on the X-ray phase only, since non-zero
  // offsets are refused for neutrons.
  xray.real_offset = {0.25, -0.5, 0.0, 0.125, 1.0};
  xray.imag_offset = {1.5, 0.0, -0.25, 0.0, 0.5};
  xray.position.bragg_brentano = BraggBrentanoDisplacement{0.02, 240.0};
  auto neutron = large_lead_sulfate();
  neutron.model = ScatteringModel::neutron_nuclear;
  neutron.correction = IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(kCuKalpha1);
  neutron.position.debye_scherrer = DebyeScherrerDisplacement{0.01, -0.02, 240.0};
  for (const TestPhase* phase : {&xray, &neutron}) {
    // Makes sure the list is long enough to be split; with a single part the two runs would be the
    // same and the comparison would show nothing.
    ASSERT_GT(phase->hkl.size(), 3 * kReflectionsPerTask);
    // No cache is passed, so each call forms its own tables. With a shared cache the second call
    // could be handed the tables of the first.
    const auto one = prepare_cached(phase->cell, phase->request(), nullptr);
    const auto parts = prepare_cached(phase->cell, phase->request(), nullptr, pool);
    ASSERT_TRUE(one && parts);
    const PreparedTables& a = *one->tables;
    const PreparedTables& b = *parts->tables;
    EXPECT_TRUE(same(a.q_squared, b.q_squared) && same(a.d_q_squared_d_cell, b.d_q_squared_d_cell));
    EXPECT_TRUE(same(a.scattering.scattering_real, b.scattering.scattering_real) &&
                same(a.scattering.scattering_imag, b.scattering.scattering_imag) &&
                same(a.scattering.d_scattering_real_d_s, b.scattering.d_scattering_real_d_s) &&
                same(a.scattering.d_scattering_imag_d_s, b.scattering.d_scattering_imag_d_s));
    EXPECT_EQ(b.scattering.point_count, phase->hkl.size());
    EXPECT_EQ(b.scattering.site_count, 5u);
    // The loop runs over addresses, so comparing the pointer tells which of the two phases is
    // being checked.
    EXPECT_EQ(b.scattering.is_neutron, phase == &neutron);
    EXPECT_TRUE(same(a.correction.correction, b.correction.correction) &&
                same(a.correction.d_correction_d_q_squared, b.correction.d_correction_d_q_squared) &&
                same(a.correction.d_correction_d_wavelength, b.correction.d_correction_d_wavelength));
    EXPECT_TRUE(same(one->two_theta_deg, parts->two_theta_deg) &&
                same(one->d_spacing_angstrom, parts->d_spacing_angstrom) &&
                same(one->d_two_theta_d_cell, parts->d_two_theta_d_cell) &&
                same(one->d_two_theta_d_wavelength, parts->d_two_theta_d_wavelength) &&
                same(one->d_two_theta_d_sample_displacement, parts->d_two_theta_d_sample_displacement) &&
                same(one->d_two_theta_d_displace_x, parts->d_two_theta_d_displace_x) &&
                same(one->d_two_theta_d_displace_y, parts->d_two_theta_d_displace_y));
  }

  const auto failure_with = [&](const TestPhase& phase, const ExecutionContext& context) {
    const auto result = prepare_cached(phase.cell, phase.request(), nullptr, context);
    return result ? std::string("accepted") : result.error().message();
  };
  // A reflection out of range in the last part comes before an unknown
  // species; 2θ past 180° first fails in a late part.
  auto late = large_lead_sulfate();
  late.hkl.back() = {0, 0, 0};
  late.species[3] = "Qq";
  auto beyond = large_lead_sulfate();
  // At 2.2 Å a reflection needs d above 1.1 Å to have an angle at all.
  beyond.instrument.wavelength_angstrom = 2.2;
  auto unknown = large_lead_sulfate();
  unknown.species[3] = "Qq";
  for (const TestPhase* phase : {&late, &beyond, &unknown}) {
    const std::string serial = failure_with(*phase, {});
    // Without this line, two runs that both accepted the phase would count as equal failures.
    EXPECT_NE(serial, "accepted");
    EXPECT_EQ(failure_with(*phase, pool), serial);
  }
}

// The parts tile the list in order, none of them empty, for every count;
// the length rounded up leaves fewer parts than count / kReflectionsPerTask
// from 9,409 reflections on.
TEST(StructuralPattern, ReflectionPartsTileEveryList) {
  const ExecutionContext pool = *ExecutionContext::create(2);
  for (std::size_t count = 0; count <= 20'000; ++count) {
    const ReflectionParts parts = reflection_parts(count, pool);
    // An empty list still gets one part, with first(0) and last(0) both 0, so callers need no
    // special case for it.
    ASSERT_GE(parts.count, 1u) << count;
    ASSERT_LE(parts.count, std::max<std::size_t>(1, count / kReflectionsPerTask)) << count;
    ASSERT_EQ(parts.first(0), 0u) << count;
    for (std::size_t part = 0; part < parts.count; ++part) {
      ASSERT_TRUE(parts.first(part) < parts.last(part) || count == 0) << count << " part " << part;
      if (part + 1 < parts.count) {
        ASSERT_EQ(parts.last(part), parts.first(part + 1)) << count;
      }
    }
    ASSERT_EQ(parts.last(parts.count - 1), count) << count;
  }
  // With 96 reflections per task, 9,409 asks for 98 parts. The length 9,409 / 98 rounds up to 97,
  // and 97 parts of 97 already cover the list. A context without a pool keeps the whole list in
  // one part.
  EXPECT_EQ(reflection_parts(9'409, pool).count, 97u);
  EXPECT_EQ(reflection_parts(9'409, ExecutionContext{}).count, 1u);
}

// 9,505 reflections, the first count where a part asked for started past the
// list's end (99 parts of 97 asked for, 98 needed): a pool prepares them as
// one pass does (the preparation used to fail with an allocation error).
TEST(StructuralPattern, TablesOfAListWithFewerPartsThanAskedForGiveTheBitsOfOnePass) {
  TestPhase phase = testing::lead_sulfate(120.0);
  phase.cell = {25.44, 16.194, 20.874, 90.0, 90.0, 90.0};
  phase.hkl.clear();
  phase.multiplicity.clear();
  testing::add_reflections(phase, 1.0, 160.0);
  // Growing the lists with resize would append (0 0 0) reflections, which are refused, so there
  // must be at least as many as are kept.
  ASSERT_GE(phase.hkl.size(), 9'505u);
  phase.hkl.resize(9'505);
  phase.multiplicity.resize(9'505);
  phase.finish();
  const auto one = prepare_cached(phase.cell, phase.request(), nullptr);
  const auto parts = prepare_cached(phase.cell, phase.request(), nullptr, *ExecutionContext::create(3));
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_TRUE(testing::same_bits(one->tables->q_squared, parts->tables->q_squared) &&
              testing::same_bits(one->tables->scattering.scattering_real, parts->tables->scattering.scattering_real) &&
              testing::same_bits(one->tables->correction.correction, parts->tables->correction.correction) &&
              testing::same_bits(one->two_theta_deg, parts->two_theta_deg) &&
              testing::same_bits(one->d_two_theta_d_cell, parts->d_two_theta_d_cell));
}

TEST(StructuralPreparationCache, FirstInFirstOutWithSharedEntries) {
  StructuralPreparationCache cache;
  auto phase = testing::silicon();
  const auto first = prepared_tables(phase.cell, phase.request(), &cache);
  ASSERT_TRUE(first);
  const auto again = prepared_tables(phase.cell, phase.request(), &cache);
  // A hit returns the same table object, not an equal copy, and adds no entry.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(cache.size(), 1u);
  // These 32 keys differ from the first only in a, by 0.001 to 0.032 Å. With the original that
  // makes 33 keys for 32 places.
  for (int k = 1; k <= 32; ++k) {
    auto other = phase;
    other.cell.a_angstrom += 0.001 * k;
    ASSERT_TRUE(prepared_tables(other.cell, other.request(), &cache));
  }
  EXPECT_EQ(cache.size(), 32u);
  // The 33rd key pushed the first out.
  EXPECT_EQ(cache.find(PreparationKey::from(phase.cell, phase.request())), nullptr);
  auto second = phase;
  // The same sum as for k = 1 in the loop, so it gives the same double and finds that entry.
  second.cell.a_angstrom += 0.001;
  EXPECT_NE(cache.find(PreparationKey::from(second.cell, second.request())), nullptr);

  // Only the wavelength changes: the neutral correction keeps its key, the LP one does not.
  auto neutral = testing::silicon();
  neutral.correction = IntegratedIntensityCorrectionModel::neutral();
  auto neutral_other = neutral;
  neutral_other.instrument.wavelength_angstrom = 1.2;
  EXPECT_EQ(PreparationKey::from(neutral.cell, neutral.request()),
            PreparationKey::from(neutral_other.cell, neutral_other.request()));
  // The instrument's wavelength is left alone here. Only the one held by the correction changes,
  // and that is enough to make a different key.
  auto lp_other = phase;
  lp_other.correction = IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(1.2, 0.5);
  EXPECT_FALSE(PreparationKey::from(phase.cell, phase.request()) ==
               PreparationKey::from(lp_other.cell, lp_other.request()));
  // NaN is unequal to itself, so two keys made from the very same NaN cell must not match.
  auto nan_cell = phase;
  nan_cell.cell.b_angstrom = kNaN;
  EXPECT_FALSE(PreparationKey::from(nan_cell.cell, nan_cell.request()) ==
               PreparationKey::from(nan_cell.cell, nan_cell.request()));
}

}  // namespace
}  // namespace velkarinth::engine
