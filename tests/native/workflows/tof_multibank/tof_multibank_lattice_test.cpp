/*
 * Exercises the lattice part of a joint refinement over several TOF banks, from one shared phase
 * up to the weighted linear system. A cell is packed into a vector of independent parameters, a
 * changed vector is unpacked into cells, the cells give new d-spacings for the states of each
 * bank, and calculated patterns from such states feed the residual and the Jacobian. The tests
 * share one layout, cubic a, then tetragonal a and c, so positions in values, scales, bounds and
 * columns all refer to it. Refusals are compared by exact message, which also pins down which rule
 * is checked first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "crystallography/space_group_lookup.hpp"
#include "tof_multibank_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_multibank_test;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The phase order given here fixes the vector layout used below: index 0 is the cubic a, indices 1
// and 2 are the tetragonal a and c. Swapping the two phases would shift the expected literals in
// the packing, change and column tests.
TofMultiBankLatticeInput lattice_input(TofMultiBankInput banks) {
  return {std::move(banks), {cubic_phase(), tetragonal_phase()}};
}

// One cell per shared phase, in the order of lattice_phases, which is how pack_lattice,
// apply_cells and lattice_system pair cells with phases.
std::vector<UnitCell> start_cells(const TofMultiBankLatticeInput& input) {
  std::vector<UnitCell> cells;
  for (const auto& phase : input.lattice_phases) cells.push_back(phase.cell);
  return cells;
}

std::vector<Row> rows_of(const TofMultiBankInput& banks) { return included_rows(banks); }

TEST(TofSharedLatticePhase, CellChecksInOrder) {
  const auto cubic = cubic_phase();
  const auto tetragonal = tetragonal_phase();
  // Bounds of the cubic a alone against the tetragonal (a, c).
  EXPECT_EQ(failure(TofSharedLatticePhase::create(id("t"), tetragonal.parameterization, cubic.bounds, tetragonal.cell)),
            "TOF lattice bounds use a different independent-parameter order");
  // Both bounds are inclusive; one rounding step beyond either is refused.
  const auto with_a = [&](double a) {
    // All three edges move together and the angles stay at 90, so the cubic setting can express
    // the cell and only the bounds can refuse it.
    return failure(TofSharedLatticePhase::create(id("c"), cubic.parameterization, cubic.bounds, {a, a, a, 90, 90, 90}));
  };
  EXPECT_EQ(with_a(4.2), "ok");
  EXPECT_EQ(with_a(3.8), "ok");
  // nextafter gives the adjacent double, so these two lines would fail if the comparison with the
  // bounds had even a tiny tolerance.
  EXPECT_EQ(with_a(std::nextafter(4.2, kInfinity)), "TOF lattice cell lies outside its declared bounds");
  EXPECT_EQ(with_a(std::nextafter(3.8, 0.0)), "TOF lattice cell lies outside its declared bounds");
  // A cell the setting cannot express is the lattice error.
  EXPECT_EQ(failure(cubic.validate_cell({4.0, 4.0, 4.1, 90, 90, 90})),
            failure(cubic.parameterization.values_from_cell({4.0, 4.0, 4.1, 90, 90, 90})));
  // On success validate_cell returns the independent values rather than the six cell parameters:
  // (3.6, 3.6, 5.7) becomes {3.6, 5.7}, a before c.
  EXPECT_EQ(value_of(tetragonal.validate_cell({3.6, 3.6, 5.7, 90, 90, 90})), (std::vector<double>{3.6, 5.7}));
}

TEST(TofSharedLatticePhase, BoundBoxWithAnInvalidCornerIsRefusedForAValidCell) {
  // Fourfold axes along b and along a both name their variables a_angstrom
  // and b_angstrom, tied a = c with b unique, or a unique with b = c tied.
  // With a in [1, 2] and b in [1, 1e80] every corner is a cell for the first
  // (volume² ≈ a⁴b²), while the corner (2, 1e80) of the second overflows
  // (a²b⁴).
  const auto group = [](const char* hall) { return value_of(crystallography::space_group_from_hall_symbol(hall)); };
  // At the corner (2, 1e80) this setting has volume² = 2⁴ · 1e160 = 1.6e161, which a double holds.
  // The second setting has 2² · 1e320 = 4e320, beyond the largest double of about 1.8e308.
  const auto tied_ac = value_of(LatticeParameterization::create(group("P 4y"), {1.5, 1.2, 1.5, 90, 90, 90}));
  const auto tied_bc = value_of(LatticeParameterization::create(group("P 4x"), {1.5, 1.2, 1.2, 90, 90, 90}));
  // Equal names are a precondition of the test. If they differed, create would stop at the
  // parameter-order message and the corners would not be reached.
  ASSERT_EQ(tied_ac.names(), tied_bc.names());
  // The box is built with the first setting, for which each corner is a valid cell, and is then
  // handed to the second one. LatticeBounds::create therefore succeeds, and the refusal has to
  // come from TofSharedLatticePhase::create.
  const auto bounds = value_of(LatticeBounds::create(tied_ac, {1.0, 1.0}, {2.0, 1e80}));
  const UnitCell cell{1.5, 1.2, 1.2, 90, 90, 90};
  // Shows that the starting cell itself is valid in the second setting, so the failure that
  // follows is due to the box and not to the cell.
  EXPECT_EQ(failure(tied_bc.to_cell(std::vector<double>{1.5, 1.2})), "ok");
  EXPECT_EQ(failure(TofSharedLatticePhase::create(id("x"), tied_bc, bounds, cell)),
            "unit-cell parameters must define a positive finite volume");
  // The counterpart: the same box with the setting it was built for is accepted, so a bound of
  // 1e80 is not refused as such.
  EXPECT_EQ(failure(TofSharedLatticePhase::create(id("x"), tied_ac, bounds, {1.5, 1.2, 1.5, 90, 90, 90})), "ok");
}

TEST(TofSharedLatticePhase, EqualityIsExact) {
  const auto phase = cubic_phase();
  auto other = phase;
  EXPECT_TRUE(phase == other);
  // A change of one rounding step in a single edge is enough to make two phases unequal.
  other.cell.a_angstrom = std::nextafter(4.0, kInfinity);
  EXPECT_FALSE(phase == other);
  other = phase;
  other.phase_id = id("cub2");
  EXPECT_FALSE(phase == other);
  other = phase;
  // NaN is unequal to itself, so a phase holding one does not equal itself either. Code that uses
  // equality to detect a change would report one here each time.
  other.cell.alpha_deg = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(other == other);
}

TEST(TofMultiBankLatticeInput, ValidationRulesInOrder) {
  const auto banks = two_banks();
  EXPECT_EQ(failure(lattice_input(banks).validate()), "ok");
  // The bank count is checked with an otherwise valid phase list, so the message can only come
  // from the nested bank rules.
  EXPECT_EQ(failure(TofMultiBankLatticeInput{{{banks.banks[0]}}, {cubic_phase()}}.validate()),
            "multi-bank TOF requires at least two banks");
  EXPECT_EQ(failure(TofMultiBankLatticeInput{banks, {}}.validate()),
            "shared TOF lattice refinement requires at least one phase");
  // The third phase repeats the ID of the first with another phase between them, so comparing
  // neighbours alone would not find it.
  EXPECT_EQ(failure(TofMultiBankLatticeInput{banks, {cubic_phase(), tetragonal_phase(), cubic_phase()}}.validate()),
            "shared TOF lattice phase IDs must be unique");

  // Only the ID is changed. The cell stays inside its bounds, so the lookup in the banks is the
  // rule that fails.
  auto absent = cubic_phase();
  absent.phase_id = id("zzz");
  EXPECT_EQ(failure(TofMultiBankLatticeInput{banks, {cubic_phase(), absent}}.validate()),
            "shared TOF lattice phase is absent from the bank topology");

  // The shared cell one step of 1e-7 Å away from the banks' cell.
  auto moved = cubic_phase();
  // The edge is well inside [3.8, 4.2] and still cubic, so the cell check passes. The d-spacings
  // of a cubic cell scale with a, so they differ from the stored ones by a relative 2.5e-8, and
  // the comparison must be tighter than that.
  moved.cell = {4.0000001, 4.0000001, 4.0000001, 90, 90, 90};
  EXPECT_EQ(failure(TofMultiBankLatticeInput{banks, {moved}}.validate()),
            "shared TOF lattice initial cell disagrees with bank d-spacings");

  // The shared phase's own cell is checked before the banks are looked at.
  auto outside = cubic_phase();
  // Two rules are broken at once, an unknown ID and an edge of 4.5 above the bound 4.2. The
  // message names the bounds, which proves the order.
  outside.phase_id = id("zzz");
  outside.cell = {4.5, 4.5, 4.5, 90, 90, 90};
  EXPECT_EQ(failure(TofMultiBankLatticeInput{banks, {outside}}.validate()),
            "TOF lattice cell lies outside its declared bounds");
}

TEST(TofMultiBankLattice, PackingAndUnpacking) {
  const auto input = lattice_input(two_banks());
  // Each phase contributes its independent values only: (4, 4, 4) gives one entry and (3.7, 3.7,
  // 5.5) gives two, so the arrays have three entries and not twelve.
  const auto packed = value_of(pack_lattice(input, start_cells(input)));
  EXPECT_EQ(packed.values, (std::vector<double>{4.0, 3.7, 5.5}));
  EXPECT_EQ(packed.scales, (std::vector<double>{4.0, 3.7, 5.5}));
  EXPECT_EQ(packed.lower, (std::vector<double>{3.8, 3.5, 5.2}));
  EXPECT_EQ(packed.upper, (std::vector<double>{4.2, 3.9, 5.8}));
  const auto cells_at_start = start_cells(input);
  // One cell for two phases is refused as a broken invariant instead of packing just the first
  // phase.
  EXPECT_EQ(failure(pack_lattice(input, std::span(cells_at_start).first(1))),
            "shared TOF lattice internal array invariant failed");

  // Values below 1 take the scale 1.
  const UnitCell small{0.9, 0.9, 0.9, 90, 90, 90};
  auto setting = parameterization(221, small);
  auto bounds = value_of(LatticeBounds::create(setting, {0.5}, {1.5}));
  // The bank list is empty, which validate() would refuse. Packing succeeds all the same, so
  // pack_lattice reads only the phases and relies on the caller having validated the input.
  const TofMultiBankLatticeInput tiny{{},
                                      {value_of(TofSharedLatticePhase::create(id("s"), std::move(setting),
                                                                              std::move(bounds), small))}};
  EXPECT_EQ(value_of(pack_lattice(tiny, std::vector<UnitCell>{small})).scales, (std::vector<double>{1.0}));

  // The vector is consumed phase by phase: 4.1 fills the three cubic edges, then 3.6 and 5.7
  // become a = b and c of the tetragonal cell.
  const auto cells = value_of(unpack_lattice(input, std::vector<double>{4.1, 3.6, 5.7}));
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cell_parameters(cells[0]), (std::array<double, 6>{4.1, 4.1, 4.1, 90, 90, 90}));
  EXPECT_EQ(cell_parameters(cells[1]), (std::array<double, 6>{3.6, 3.6, 5.7, 90, 90, 90}));
  EXPECT_EQ(failure(unpack_lattice(input, std::vector<double>{4.1, 3.6})),
            "shared TOF lattice internal array invariant failed");
  // 5.9 is a valid c but exceeds the upper bound 5.8. A trial step that leaves the box is
  // therefore reported as an error and is not clamped.
  EXPECT_EQ(failure(unpack_lattice(input, std::vector<double>{4.1, 3.6, 5.9})),
            "TOF lattice cell lies outside its declared bounds");
  // An infinite value fails while the cell is being built, before the bounds are compared, so the
  // message is the one the parameterization gives for the same two values.
  EXPECT_EQ(failure(unpack_lattice(input, std::vector<double>{4.1, 3.6, kInfinity})),
            failure(input.lattice_phases[1].parameterization.to_cell(std::vector<double>{3.6, kInfinity})));
}

TEST(TofMultiBankLattice, CellsMoveTheBankDSpacings) {
  const auto input = lattice_input(two_banks(refinable(0.0)));
  const auto states = input_states(input.banks);
  const std::vector<UnitCell> cells = {{4.1, 4.1, 4.1, 90, 90, 90}, {3.6, 3.6, 5.7, 90, 90, 90}};
  const auto moved = value_of(apply_cells(input, states, cells));
  ASSERT_EQ(moved.size(), 2u);
  for (std::size_t b = 0; b < 2; ++b) {
    // The geometry is computed with the instrument of the bank in question, although both banks
    // must arrive at the same d-spacings for a shared cell.
    const auto& instrument = input.banks.banks[b].input.instrument;
    const auto cubic = value_of(tof_lattice_geometry(input.lattice_phases[0].parameterization, cells[0], cubic_hkl(),
                                                     instrument));
    const auto tetragonal = value_of(tof_lattice_geometry(input.lattice_phases[1].parameterization, cells[1],
                                                          tetragonal_hkl(), instrument));
    EXPECT_EQ(moved[b].phases[0].d_spacing_angstrom, cubic.d_spacings);
    EXPECT_EQ(moved[b].phases[1].d_spacing_angstrom, tetragonal.d_spacings);
    // Moving a cell replaces the d-spacings only. Intensities and background have to survive
    // unchanged, since they belong to the accepted state of the bank.
    EXPECT_EQ(moved[b].phases[0].integrated_intensity, states[b].phases[0].integrated_intensity);
    EXPECT_EQ(moved[b].background, states[b].background);
  }
  // d = a/√(h² + k² + l²) for the cubic phase.
  EXPECT_DOUBLE_EQ(moved[1].phases[0].d_spacing_angstrom[2], 4.1 / std::sqrt(3.0));

  // Three ways for the arrays to disagree: a bank without a state, a phase without a cell, and a
  // state that lacks a phase of its bank. Each is refused rather than applied in part.
  EXPECT_EQ(failure(apply_cells(input, std::span(states).first(1), cells)),
            "shared TOF lattice internal array invariant failed");
  EXPECT_EQ(failure(apply_cells(input, states, std::span(cells).first(1))),
            "shared TOF lattice internal array invariant failed");
  auto missing = states;
  missing[1].phases.pop_back();
  EXPECT_EQ(failure(apply_cells(input, missing, cells)), "shared TOF lattice internal array invariant failed");

  // Stored states carry the phase ID along with the cell, and restoring them keeps the order, so
  // the result can be passed on as the cells of the same phases.
  const auto stored = lattice_states(input.lattice_phases, cells);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].phase_id, id("tet"));
  const auto restored = restore_state(stored);
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(cell_parameters(restored[1]), cell_parameters(cells[1]));
}

TEST(TofMultiBankLattice, ChangesAreBitwise) {
  const auto input = lattice_input(two_banks());
  // The first value is the same in both lists and must be left out. The second goes from 0.0 to
  // -0.0, equal under == but different in bits, and must be reported. The third is an ordinary
  // change of 0.1.
  const std::vector<double> before = {4.0, 0.0, 5.5};
  const std::vector<double> after = {4.0, -0.0, 5.6};
  const std::vector<double> scales = {4.0, 1.0, 5.5};
  const auto changes = value_of(lattice_changes(input, before, after, scales));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].phase_id, "tet");
  EXPECT_EQ(changes[0].parameter_name, "a_angstrom");
  // The sign bit is tested because a comparison with 0.0 would accept either zero.
  EXPECT_TRUE(std::signbit(changes[0].after));
  EXPECT_EQ(changes[0].scaled_change, 0.0);
  // The scaled change is (after - before) / scale, here 0.1 / 5.5 ≈ 0.018.
  EXPECT_EQ(changes[1], (TofLatticeParameterChange{"tet", "c_angstrom", 5.5, 5.6, (5.6 - 5.5) / 5.5}));
  EXPECT_TRUE(value_of(lattice_changes(input, before, before, scales)).empty());
  EXPECT_EQ(failure(lattice_changes(input, before, std::span(after).first(2), scales)),
            "shared TOF lattice internal array invariant failed");
}

// The columns against central differences of the weighted calculated pattern
// in the scaled variables, on two banks with different DIFC, DIFA and ZERO
// (one of them masked), for the cubic a and the tetragonal (a, c).
TEST(TofMultiBankLatticeSystem, ColumnsMatchCentralDifferences) {
  model::PatternMask mask(bank_geometry(0).tof_us.size(), 1);
  // Every seventh point of the first bank is excluded, so row numbers and point numbers drift
  // apart and a mix-up between them would show.
  for (std::size_t i = 0; i < mask.size(); i += 7) mask[i] = 0;
  const TofMultiBankInput banks{{make_bank("b1", 0, masked(mask)), make_bank("b2", 1)}};
  const auto input = lattice_input(banks);
  ASSERT_EQ(failure(input.validate()), "ok");
  const auto options = tof_lebail_test::options(1);
  const auto cells = start_cells(input);
  const auto packed = value_of(pack_lattice(input, cells));
  const auto states = input_states(banks);
  const auto calculations = value_of(calculate_states(banks.banks, states, options));
  const auto system = value_of(lattice_system(input, cells, states, calculations, packed.scales, options));

  const auto rows = rows_of(banks);
  // Rows exist for included points only, bank after bank, while the three columns follow the
  // packed layout.
  ASSERT_EQ(static_cast<std::size_t>(system.jacobian.rows()), rows.size());
  ASSERT_EQ(system.jacobian.cols(), 3);
  ASSERT_EQ(system.residual.size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& pattern = banks.banks[rows[r].bank].input.pattern;
    // The residual is observed minus calculated, times the weight. The columns are derivatives of
    // the calculated pattern, so they keep a positive sign.
    const double expected = ((*pattern.observed_y())[rows[r].point] - calculations[rows[r].bank].y[rows[r].point]) *
                            rows[r].weight;
    ASSERT_EQ(system.residual[r], expected) << r;
  }

  for (std::size_t c = 0; c < 3; ++c) {
    // The step is relative, 4e-7 Å for a = 4, large enough for the difference to stand out from
    // rounding and small enough for the cell to stay within its bounds.
    const double h = 1e-7 * packed.values[c];
    std::vector<double> plus = packed.values;
    std::vector<double> minus = packed.values;
    plus[c] += h;
    minus[c] -= h;
    // Runs the whole path from vector to cells to d-spacings to pattern. Intensities and
    // background stay those of states, so the difference measures the effect of the lattice alone.
    const auto pattern_at = [&](const std::vector<double>& values) {
      const auto moved = value_of(apply_cells(input, states, value_of(unpack_lattice(input, values))));
      return value_of(calculate_states(banks.banks, moved, options));
    };
    const auto upper = pattern_at(plus);
    const auto lower = pattern_at(minus);
    std::vector<double> expected;
    for (const Row& row : rows) {
      // Dividing by the difference of the stored values, not by 2h, removes the rounding made when
      // h was added and subtracted.
      const double slope = (upper[row.bank].y[row.point] - lower[row.bank].y[row.point]) / (plus[c] - minus[c]);
      // The solver's variable is value / scale, so by the chain rule the slope per Å is multiplied
      // by the scale: 4.0 for the cubic a.
      expected.push_back(slope * packed.scales[c] * row.weight);
    }
    EXPECT_LT(relative_deviation(system.jacobian, c, expected), 1e-6) << c;
  }

  // One worker or all: the same bits.
  const auto all = tof_lebail_test::options(1, 0);
  const auto again = value_of(lattice_system(input, cells, states, value_of(calculate_states(banks.banks, states, all)),
                                             packed.scales, all));
  EXPECT_TRUE(same_bits(std::span(again.jacobian.data(), static_cast<std::size_t>(again.jacobian.size())),
                        std::span(system.jacobian.data(), static_cast<std::size_t>(system.jacobian.size()))));
}

TEST(TofMultiBankLatticeSystem, RefusalsAndInvariants) {
  const auto input = lattice_input(two_banks());
  const auto options = tof_lebail_test::options(1);
  const auto cells = start_cells(input);
  const auto packed = value_of(pack_lattice(input, cells));
  const auto states = input_states(input.banks);
  const auto calculations = value_of(calculate_states(input.banks.banks, states, options));
  // Two scales for three variables, then one calculation for two banks, then a pattern one point
  // short: each mismatch has to be caught before anything is indexed.
  EXPECT_EQ(failure(lattice_system(input, cells, states, calculations, std::span(packed.scales).first(2), options)),
            "shared TOF lattice internal array invariant failed");
  EXPECT_EQ(failure(lattice_system(input, cells, states, std::span(calculations).first(1), packed.scales, options)),
            "shared TOF lattice internal array invariant failed");
  auto shorter = calculations;
  shorter[1].y.pop_back();
  EXPECT_EQ(failure(lattice_system(input, cells, states, shorter, packed.scales, options)),
            "shared TOF lattice internal array invariant failed");

  // One included point per bank: two rows for three lattice variables.
  auto sparse = two_banks();
  for (auto& bank : sparse.banks) {
    model::PatternMask mask(bank.input.pattern.sample_count(), 0);
    // A single point in the middle of each bank remains. Two rows cannot determine three
    // variables, since the rank is at most 2, so the solve has to fail.
    mask[mask.size() / 2] = 1;
    const auto& p = bank.input.pattern;
    bank.input.pattern = value_of(
        model::TofPatternRecord::create(p.tof_us(), p.observed_y(), p.uncertainty(), mask, p.background_y()));
  }
  // The calculations made before masking can be reused, because they cover each point of a pattern
  // and the mask only decides which points become rows.
  const TofMultiBankLatticeInput few{sparse, input.lattice_phases};
  EXPECT_EQ(failure(lattice_system(few, cells, states, calculations, packed.scales, options)),
            "shared TOF lattice linear solve failed");
}

}  // namespace
}  // namespace velkarinth::workflows
