// The pieces of a joint TOF geometry cycle: options, the request and its
// parameter count, the packed geometry, the joint system, the damped and
// clamped step, the instrument changes and the diagnostics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tof_geometry_problems.hpp"
#include "tof_multibank_test_support.hpp"
#include "workflows/refinement/refinement_runtime.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_system.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_multibank_test;
namespace problems = tof_geometry_problems;
using P = profiles::TofInstrumentParameter;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TofMultiBankGeometryOptions, RulesInOrder) {
  struct Case {
    double damping;
    double step;
    std::uint64_t backtracks;
    double correlation;
    const char* expected;  // nullptr: accepted
  };
  const char* kInvalid = "invalid joint TOF geometry options";
  const Case cases[] = {
      {0.0, 0.1, 4, 0.9, nullptr},
      {-0.0, 0.1, 4, 0.9, nullptr},
      {-std::numeric_limits<double>::denorm_min(), 0.1, 4, 0.9, kInvalid},
      {kNaN, 0.1, 4, 0.9, kInvalid},
      {kInfinity, 0.1, 4, 0.9, kInvalid},
      {0.0, 0.0, 4, 0.9, kInvalid},
      {0.0, std::numeric_limits<double>::denorm_min(), 4, 0.9, nullptr},
      {0.0, kInfinity, 4, 0.9, kInvalid},
      {0.0, 0.1, 0, 0.0, nullptr},
      {0.0, 0.1, std::numeric_limits<std::uint64_t>::max(), 1.0, nullptr},
      {0.0, 0.1, 4, std::nextafter(1.0, 2.0), kInvalid},
      {0.0, 0.1, 4, -1e-300, kInvalid},
      {0.0, 0.1, 4, kNaN, kInvalid},
  };
  for (const Case& c : cases) {
    const auto options = TofMultiBankGeometryOptions::create(problems::lebail_options(1, 1), c.damping, c.step,
                                                             c.backtracks, c.correlation);
    EXPECT_EQ(failure(options), c.expected ? c.expected : "ok") << c.damping << " " << c.step << " " << c.correlation;
  }
  // The Le Bail rules come first, whatever the geometry controls say.
  TofLeBailOptions no_cycles = problems::lebail_options(1, 1);
  no_cycles.cycles = 0;
  const auto refused = TofMultiBankGeometryOptions::create(std::move(no_cycles), -1.0, 0.0, 0, 2.0);
  EXPECT_EQ(failure(refused), "invalid TOF Le Bail options");
  EXPECT_EQ(refused.error().kind(), TofMultiBankGeometryError::Kind::MultiBank);
}

TEST(TofMultiBankGeometryInput, ViewsCountAndOrder) {
  auto input = problems::synthetic::problem();
  ASSERT_EQ(failure(input.validate()), "ok");
  EXPECT_EQ(value_of(input.parameter_count()), 6u);
  EXPECT_EQ(problems::synthetic::families().size(), 40u);

  // The lattice view is checked first, then the instrument view.
  auto broken = input;
  broken.lattice_phases.clear();
  broken.instrument_models.clear();
  EXPECT_EQ(failure(broken.validate()), "shared TOF lattice refinement requires at least one phase");
  EXPECT_EQ(value_of(broken.parameter_count()), 0u);
  broken = input;
  broken.instrument_models.clear();
  EXPECT_EQ(failure(broken.validate()), "multi-bank TOF instrument refinement requires at least one selected bank");
  EXPECT_EQ(value_of(broken.parameter_count()), 2u);

  // Lattice variables first, then the selected coefficients.
  const auto keys = geometry_parameter_keys(input);
  const std::vector<TofGeometryParameterKey> expected = {
      TofLatticeParameterKey{"tet", "a_angstrom"}, TofLatticeParameterKey{"tet", "c_angstrom"},
      TofInstrumentParameterKey{"bank2", P::Zero}, TofInstrumentParameterKey{"bank2", P::Difa},
      TofInstrumentParameterKey{"bank3", P::Zero}, TofInstrumentParameterKey{"bank3", P::Difa}};
  EXPECT_EQ(keys, expected);
}

TEST(TofMultiBankGeometry, PackingFollowsTheParameterOrder) {
  const auto input = problems::synthetic::problem();
  std::vector<UnitCell> cells = {input.lattice_phases[0].cell};
  std::vector<profiles::TofInstrument> instruments;
  for (const auto& bank : input.banks) instruments.push_back(bank.input.instrument);
  const auto packed = value_of(pack_geometry(input, cells, instruments));
  const double a = 4.0 * 1.0005;
  const double c = 5.5 * 0.9995;
  EXPECT_EQ(packed.values, (std::vector<double>{a, c, -3.0, 1.5 + 0.3, 6.5, 0.5 - 0.3}));
  EXPECT_EQ(packed.scales, (std::vector<double>{a, c, 30.0, 5.0, 30.0, 5.0}));
  EXPECT_EQ(packed.lower, (std::vector<double>{3.9, 5.4, -30.0, -5.0, -30.0, -5.0}));
  EXPECT_EQ(packed.upper, (std::vector<double>{4.1, 5.6, 30.0, 5.0, 30.0, 5.0}));
  EXPECT_EQ(packed.lattice_count(), 2u);
  EXPECT_EQ(packed.instruments.values, (std::vector<double>{-3.0, 1.5 + 0.3, 6.5, 0.5 - 0.3}));

  // A cell outside its bounds is the lattice packing's error.
  cells[0].a_angstrom = cells[0].b_angstrom = 4.2;
  EXPECT_EQ(failure(pack_geometry(input, cells, instruments)), "TOF lattice cell lies outside its declared bounds");
  instruments.pop_back();
  cells[0] = input.lattice_phases[0].cell;
  EXPECT_EQ(failure(pack_geometry(input, cells, instruments)),
            "multi-bank TOF instrument internal array invariant failed");
}

// The joint system is the lattice block followed by the instrument block,
// over the same rows and residuals.
TEST(TofMultiBankGeometry, SystemJoinsTheTwoBlocks) {
  const auto input = problems::synthetic::problem();
  const auto options = problems::synthetic::options(1, 1, 0.0, 0.1, 4);
  std::vector<AcceptedBankState> states;
  std::vector<profiles::TofInstrument> instruments;
  for (const auto& bank : input.banks) {
    states.push_back({bank.input.phases, bank.input.background});
    instruments.push_back(bank.input.instrument);
  }
  const std::vector<UnitCell> cells = {input.lattice_phases[0].cell};
  const TofMultiBankInput live{input.banks};
  MultiBankCycleCandidate candidate;
  candidate.states = states;
  candidate.calculations = value_of(calculate_states(live.banks, states, options.lebail));
  const auto packed = value_of(pack_geometry(input, cells, instruments));
  const auto joint = value_of(geometry_system(input, live, cells, candidate, packed, options));
  const auto lattice = value_of(lattice_system(input.lattice_input(), cells, states, candidate.calculations,
                                               packed.lattice.scales, options.lebail));
  const auto instrument = value_of(instrument_system(input.instrument_input(), live, candidate.calculations,
                                                     packed.instruments.scales, options.lebail));
  ASSERT_EQ(joint.jacobian.cols(), 6);
  ASSERT_EQ(joint.jacobian.rows(), lattice.jacobian.rows());
  EXPECT_TRUE(joint.jacobian.leftCols(2) == lattice.jacobian);
  EXPECT_TRUE(joint.jacobian.rightCols(4) == instrument.jacobian);
  EXPECT_TRUE(same_bits(joint.residual, lattice.residual));
  EXPECT_EQ(static_cast<std::size_t>(joint.jacobian.rows()),
            input.banks[0].input.pattern.sample_count() + input.banks[1].input.pattern.sample_count() +
                input.banks[2].input.pattern.sample_count());
  // Bank 1 has no model: its rows are zero in every instrument column.
  const auto bank1 = static_cast<Eigen::Index>(input.banks[0].input.pattern.sample_count());
  EXPECT_EQ(joint.jacobian.topRightCorner(bank1, 4).norm(), 0.0);
  EXPECT_GT(joint.jacobian.topLeftCorner(bank1, 2).norm(), 0.0);
}

PackedGeometry packed_of(std::vector<double> values, std::vector<double> scales, std::vector<double> lower,
                         std::vector<double> upper) {
  PackedGeometry packed;
  packed.values = std::move(values);
  packed.scales = std::move(scales);
  packed.lower = std::move(lower);
  packed.upper = std::move(upper);
  return packed;
}

MultiBankSystem system_of(std::initializer_list<std::initializer_list<double>> rows, std::vector<double> residual) {
  MultiBankSystem system{Eigen::MatrixXd(static_cast<Eigen::Index>(rows.size()),
                                         static_cast<Eigen::Index>(rows.begin()->size())),
                         std::move(residual)};
  Eigen::Index i = 0;
  for (const auto& row : rows) {
    Eigen::Index j = 0;
    for (const double value : row) system.jacobian(i, j++) = value;
    ++i;
  }
  return system;
}

// δ = (JᵀJ + λI)⁻¹·Jᵀr = (31/33, −98/165) for the system below with λ = 0.5
// (numpy.linalg.solve gives 0.939394, −0.593939); the clamp of x = (4, 10),
// s = (4, 10), bounds [3.9, 4.1] and [5, 20], m = 0.3 gives (0.025, −0.3).
TEST(TofMultiBankGeometryStep, DampedSolveClampAndTrials) {
  const auto system = system_of({{1.0, 0.0}, {0.0, 2.0}, {1.0, 1.0}, {2.0, -1.0}}, {0.5, -1.0, 0.2, 3.0});
  const auto wide = packed_of({0.0, 0.0}, {1.0, 1.0}, {-100.0, -100.0}, {100.0, 100.0});
  const auto free = value_of(geometry_update(system, wide, problems::options(1, 1, 0.5, 100.0, 4)));
  EXPECT_NEAR(free.delta[0], 31.0 / 33.0, 1e-15);
  EXPECT_NEAR(free.delta[1], -98.0 / 165.0, 1e-15);

  const auto packed = packed_of({4.0, 10.0}, {4.0, 10.0}, {3.9, 5.0}, {4.1, 20.0});
  const auto step = value_of(geometry_update(system, packed, problems::options(1, 1, 0.5, 0.3, 4)));
  EXPECT_EQ(step.delta[0], 4.1 / 4.0 - 4.0 / 4.0);  // the upper limit, each quotient formed first
  EXPECT_EQ(step.delta[1], -0.3);
  EXPECT_DOUBLE_EQ(step.squared_norm, 0.090625);
  const auto full = step.trial_values(packed, 1.0);
  EXPECT_DOUBLE_EQ(full[0], 4.1);
  EXPECT_LE(full[0], 4.1);
  EXPECT_DOUBLE_EQ(full[1], 7.0);
  const auto half = step.trial_values(packed, 0.5);
  EXPECT_DOUBLE_EQ(half[0], 4.05);
  EXPECT_DOUBLE_EQ(half[1], 8.5);
  EXPECT_NEAR(std::sqrt(step.squared_norm), 0.30104, 5e-6);
}

// Two equal columns: the LU of JᵀJ meets an exactly zero pivot, and the SVD
// of J gives the minimum-norm least-squares step.
TEST(TofMultiBankGeometryStep, ZeroPivotFallsBackToTheMinimumNormStep) {
  const auto system = system_of({{1.0, 1.0}, {2.0, 2.0}, {0.5, 0.5}}, {1.0, 1.0, 1.0});
  const auto wide = packed_of({0.0, 0.0}, {1.0, 1.0}, {-10.0, -10.0}, {10.0, 10.0});
  const auto step = value_of(geometry_update(system, wide, problems::options(1, 1, 0.0, 10.0, 4)));
  EXPECT_NEAR(step.delta[0], 1.0 / 3.0, 1e-15);
  EXPECT_NEAR(step.delta[1], 1.0 / 3.0, 1e-15);
  // With damping the LU solve exists: (5.25 + λ)δ₁ + 5.25δ₂ = 3.5 twice.
  const auto damped = value_of(geometry_update(system, wide, problems::options(1, 1, 0.25, 10.0, 4)));
  EXPECT_NEAR(damped.delta[0], 3.5 / 10.75, 1e-15);

  // A non-finite Jacobian gives no step.
  auto broken = system;
  broken.jacobian(0, 0) = kNaN;
  EXPECT_EQ(failure(geometry_update(broken, wide, problems::options(1, 1, 0.0, 10.0, 4))),
            "joint TOF geometry linear solve failed");
  EXPECT_EQ(failure(geometry_update(system, packed_of({0.0}, {1.0}, {-1.0}, {1.0}), problems::options(1, 1, 0, 1, 4))),
            "joint TOF geometry internal array invariant failed");
}

TEST(TofMultiBankGeometryStep, ClampAtBoundsAndOutside) {
  // δ = (1, −1) from J = I, r = (1, −1).
  const auto system = system_of({{1.0, 0.0}, {0.0, 1.0}}, {1.0, -1.0});
  const auto options = problems::options(1, 1, 0.0, 0.5, 4);
  // Each value on the bound it is pushed against: no step at all.
  const auto pinned = packed_of({2.0, -2.0}, {1.0, 1.0}, {-2.0, -2.0}, {2.0, 2.0});
  const auto stuck = value_of(geometry_update(system, pinned, options));
  EXPECT_EQ(stuck.squared_norm, 0.0);
  // A bound nearer than m cuts the step so the full trial reaches it.
  const auto near = packed_of({1.8, 0.0}, {1.0, 1.0}, {-2.0, -2.0}, {2.0, 2.0});
  const auto cut = value_of(geometry_update(system, near, options));
  EXPECT_EQ(cut.delta[0], 2.0 - 1.8);
  EXPECT_EQ(cut.delta[1], -0.5);
  EXPECT_EQ(cut.trial_values(near, 1.0)[0], 2.0);
  // A value above its upper bound by more than m: the limits cross and the
  // upper one wins, taking it back to the bound.
  const auto outside = packed_of({10.0, 0.0}, {1.0, 1.0}, {0.0, -2.0}, {4.0, 2.0});
  const auto back = value_of(geometry_update(system, outside, options));
  EXPECT_EQ(back.delta[0], -6.0);
  EXPECT_EQ(back.trial_values(outside, 1.0)[0], 4.0);
}

TEST(TofMultiBankGeometry, InstrumentChangesAreBitwise) {
  const auto input = problems::synthetic::problem();
  PackedInstruments packed;
  packed.values = {0.0, 1.8, 6.5, 0.2};
  packed.scales = {30.0, 5.0, 30.0, 5.0};
  const auto changes =
      value_of(geometry_instrument_changes(input.instrument_models, packed, std::vector<double>{-0.0, 1.8, 5.0, 0.2}));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], (TofInstrumentParameterChange{"bank2", P::Zero, 0.0, -0.0, 0.0}));
  EXPECT_TRUE(std::signbit(changes[0].after));
  EXPECT_EQ(changes[1], (TofInstrumentParameterChange{"bank3", P::Zero, 6.5, 5.0, -1.5 / 30.0}));
  EXPECT_EQ(failure(geometry_instrument_changes(input.instrument_models, packed, std::vector<double>{1.0})),
            "joint TOF geometry internal array invariant failed");
}

// One cubic lattice variable and one coefficient: P = 2.
TofMultiBankGeometryInput two_parameter_request() {
  TofMultiBankGeometryInput input;
  input.lattice_phases = {cubic_phase()};
  input.instrument_models = {value_of(TofBankInstrumentModel::create(id("b1"), {{P::Zero, -1.0, 1.0}}))};
  return input;
}

TEST(TofMultiBankGeometryDiagnostics, EqualColumnsLowerTheRankAndCorrelateAtMostOne) {
  const auto input = two_parameter_request();
  const auto system = system_of({{1.0, 1.0}, {2.0, 2.0}, {0.5, 0.5}}, {1.0, 1.0, 1.0});
  const auto diagnostics = value_of(geometry_diagnostics(0.0, input, system.jacobian));
  EXPECT_EQ(diagnostics.parameter_count, 2u);
  EXPECT_EQ(diagnostics.jacobian_rank, 1u);
  ASSERT_EQ(diagnostics.unresolved_correlations.size(), 1u);
  const TofGeometryCorrelation& pair = diagnostics.unresolved_correlations[0];
  EXPECT_EQ(pair.first, TofGeometryParameterKey(TofLatticeParameterKey{"cub", "a_angstrom"}));
  EXPECT_EQ(pair.second, TofGeometryParameterKey(TofInstrumentParameterKey{"b1", P::Zero}));
  EXPECT_NEAR(pair.correlation, 1.0, 1e-15);
  EXPECT_LE(pair.correlation, 1.0);
  EXPECT_EQ(diagnostics.maximum_absolute_correlation, std::abs(pair.correlation));
  // A column scaled by −3 correlates at −1 within rounding, never below it.
  auto flipped = system.jacobian;
  flipped.col(1) *= -3.0;
  const auto negative = value_of(geometry_diagnostics(0.0, input, flipped));
  EXPECT_NEAR(negative.unresolved_correlations.at(0).correlation, -1.0, 1e-15);
  EXPECT_GE(negative.unresolved_correlations.at(0).correlation, -1.0);
  EXPECT_EQ(failure(geometry_diagnostics(0.5, input, Eigen::MatrixXd::Ones(3, 3))),
            "joint TOF geometry internal array invariant failed");
}

TEST(TofMultiBankGeometryDiagnostics, PairsOverColumnsThatMove) {
  const auto input = problems::synthetic::problem();
  // Columns: c0 and c1 = −2·c0 anticorrelated, c2 orthogonal to both, c3
  // half correlated with c0 and c2, c4 zero, c5 = −c3. Norms 1, 2 and 2
  // make every correlation exact.
  Eigen::MatrixXd j(4, 6);
  j << 1.0, -2.0, 0.0, 1.0, 0.0, -1.0,  //
      0.0, 0.0, 0.0, 1.0, 0.0, -1.0,    //
      0.0, 0.0, 1.0, 1.0, 0.0, -1.0,    //
      0.0, 0.0, 0.0, 1.0, 0.0, -1.0;
  const auto all = value_of(geometry_diagnostics(0.0, input, j));
  EXPECT_EQ(all.jacobian_rank, 3u);
  // Five moving columns: ten pairs, none with the zero column.
  ASSERT_EQ(all.unresolved_correlations.size(), 10u);
  EXPECT_EQ(all.unresolved_correlations[0].correlation, -1.0);
  EXPECT_EQ(all.unresolved_correlations[2].correlation, 0.5);  // columns 0 and 3
  for (const auto& pair : all.unresolved_correlations) {
    EXPECT_NE(pair.first, TofGeometryParameterKey(TofInstrumentParameterKey{"bank3", P::Zero}));
    EXPECT_NE(pair.second, TofGeometryParameterKey(TofInstrumentParameterKey{"bank3", P::Zero}));
    EXPECT_LE(std::abs(pair.correlation), 1.0);
  }
  EXPECT_EQ(*all.maximum_absolute_correlation, 1.0);
  // Threshold 1: only the pairs at ±1 after limiting.
  const auto exact = value_of(geometry_diagnostics(1.0, input, j));
  ASSERT_EQ(exact.unresolved_correlations.size(), 2u);
  EXPECT_EQ(exact.unresolved_correlations[1].first,
            TofGeometryParameterKey(TofInstrumentParameterKey{"bank2", P::Difa}));
  EXPECT_EQ(exact.unresolved_correlations[1].second,
            TofGeometryParameterKey(TofInstrumentParameterKey{"bank3", P::Difa}));
  EXPECT_EQ(exact.unresolved_correlations[1].correlation, -1.0);

  // A single moving column examines no pair.
  Eigen::MatrixXd lone = Eigen::MatrixXd::Zero(4, 6);
  lone(0, 0) = 2.0;
  const auto none = value_of(geometry_diagnostics(0.0, input, lone));
  EXPECT_FALSE(none.maximum_absolute_correlation);
  EXPECT_TRUE(none.unresolved_correlations.empty());
  EXPECT_EQ(none.jacobian_rank, 1u);
}

}  // namespace
}  // namespace velkarinth::workflows
