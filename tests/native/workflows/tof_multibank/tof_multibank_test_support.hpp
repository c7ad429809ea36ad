// Shared fixtures of the multi-bank TOF tests: synthetic banks of one sample
// seen with different DIFC, DIFA and ZERO, a cubic (Pm-3m, a = 4 Å) and a
// tetragonal (P4/mmm, a = 3.7 Å, c = 5.5 Å) shared cell whose reflections sit
// at the d-spacings of those cells, and their observed patterns (σ = √y).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crystallography/space_group_lookup.hpp"
#include "tof_lebail_test_support.hpp"
#include "workflows/lattice/lattice_geometry.hpp"
#include "workflows/tof_multibank/tof_multibank_cycle.hpp"
#include "workflows/tof_multibank/tof_multibank_instrument.hpp"
#include "workflows/tof_multibank/tof_multibank_lattice.hpp"

namespace velkarinth::workflows::tof_multibank_test {

using namespace tof_lebail_test;
using crystallography::Hkl;
using crystallography::UnitCell;

// Turns a result into one comparable string: a success becomes "ok" and its value is dropped, a
// failure becomes its message. One EXPECT_EQ can then check both the outcome and the exact
// wording.
template <typename T, typename E>
std::string failure(const std::expected<T, E>& result) {
  return result ? std::string("ok") : result.error().message();
}

// Rise 1/d, decay 0.5 per µs, Gaussian variance 4 + d² µs².
inline profiles::TofInstrument instrument(double zero, double difc, double difa) {
  return value_of(profiles::TofInstrument::from_values(
      {zero, difc, difa, 0.0, 1.0, 0.5, 0.0, 0.0, 4.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
}

// Each point is computed from its index instead of by adding the step repeatedly, so rounding does
// not build up along the grid. The last point is first + step·(count − 1), and a count of 0 gives
// an empty grid.
inline std::vector<double> grid(double first, double step, std::size_t count) {
  std::vector<double> t(count);
  for (std::size_t i = 0; i < count; ++i) t[i] = first + step * static_cast<double>(i);
  return t;
}

// The banks of the tests: bank k (0, 1, 2) covers d from 1.6 to 4.1 Å.
struct BankGeometry {
  profiles::TofInstrument instrument;
  std::vector<double> tof_us;
};
// The grids differ in step and length so that a mix-up between banks shows. Bank 0 ends at 1500 +
// 2.5·1080 = 4200 µs, while d = 4.1 Å arrives at 5 + 4100 + 2·16.81 ≈ 4139 µs and so still lies
// inside. An index above 1 gives the third bank.
inline BankGeometry bank_geometry(std::size_t k) {
  switch (k) {
    case 0: return {instrument(5.0, 1000.0, 2.0), grid(1500.0, 2.5, 1081)};
    case 1: return {instrument(-3.0, 1500.0, -1.5), grid(2250.0, 3.5, 1115)};
    default: return {instrument(0.0, 2000.0, 0.0), grid(3000.0, 5.0, 1041)};
  }
}

inline LatticeParameterization parameterization(std::int32_t group, const UnitCell& cell) {
  return value_of(LatticeParameterization::create(value_of(crystallography::space_group_by_number(group)).space_group,
                                                  cell));
}

// The d-spacings are 4/√(h² + k² + l²), from 4.0 Å for 100 down to about 1.63 Å for 211, so the
// whole list fits the banks' range. The order must match truth_cubic(), which is paired with it by
// position.
inline const std::vector<Hkl>& cubic_hkl() {
  static const std::vector<Hkl> hkl = {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {2, 0, 0}, {2, 1, 0}, {2, 1, 1}};
  return hkl;
}
// The order is not by falling d: 110 lies at 2.62 Å, 111 at 2.36 Å and 002 at 2.75 Å.
// truth_tetragonal() follows this same order.
inline const std::vector<Hkl>& tetragonal_hkl() {
  static const std::vector<Hkl> hkl = {{1, 0, 1}, {1, 1, 0}, {1, 1, 1}, {0, 0, 2}, {2, 0, 0}, {1, 1, 2}};
  return hkl;
}

// A cubic cell has one free length, so each bound list holds one entry, here 0.2 Å either side of
// the start. The bounds are built from the setting before it is moved into the phase; swapping
// these steps would read a moved-from object.
inline TofSharedLatticePhase cubic_phase() {
  const UnitCell cell{4.0, 4.0, 4.0, 90.0, 90.0, 90.0};
  auto setting = parameterization(221, cell);
  auto bounds = value_of(LatticeBounds::create(setting, {3.8}, {4.2}));
  return value_of(TofSharedLatticePhase::create(id("cub"), std::move(setting), std::move(bounds), cell));
}
// Two free lengths here, so the bounds are ordered a then c: a within 3.5 to 3.9 Å and c within
// 5.2 to 5.8 Å.
inline TofSharedLatticePhase tetragonal_phase() {
  const UnitCell cell{3.7, 3.7, 5.5, 90.0, 90.0, 90.0};
  auto setting = parameterization(123, cell);
  auto bounds = value_of(LatticeBounds::create(setting, {3.5, 5.2}, {3.9, 5.8}));
  return value_of(TofSharedLatticePhase::create(id("tet"), std::move(setting), std::move(bounds), cell));
}

// The bank's phase of a shared cell: the reflections at the d-spacings of
// `cell` for the bank's instrument.
inline TofLeBailPhase bank_phase(const TofSharedLatticePhase& shared, const UnitCell& cell,
                                 const std::vector<Hkl>& hkl, std::vector<double> intensities,
                                 const profiles::TofInstrument& bank_instrument) {
  // The d-spacings come from the `cell` argument and not from shared.cell, so a caller can place
  // the reflections for a cell other than the phase's starting one.
  const auto geometry = value_of(tof_lattice_geometry(shared.parameterization, cell, hkl, bank_instrument));
  std::vector<std::string> ids;
  // The indices are joined without a separator, {1, 0, 1} giving "101". That stays unique for the
  // single-digit, non-negative indices of the lists above.
  for (const Hkl& h : hkl) ids.push_back(fmt::format("{}{}{}", h[0], h[1], h[2]));
  return value_of(TofLeBailPhase::create(shared.phase_id, "phase " + shared.phase_id.text(), std::move(ids), hkl,
                                         geometry.d_spacings, std::move(intensities), 1.0));
}

inline std::vector<double> truth_cubic() { return {900.0, 1400.0, 700.0, 1100.0, 600.0, 800.0}; }
inline std::vector<double> truth_tetragonal() { return {500.0, 1000.0, 650.0, 400.0, 750.0, 300.0}; }

// The defaults give an unmasked bank with the flat background alone and phases that start from the
// true intensities.
struct BankOptions {
  std::optional<model::PatternMask> mask;
  bool chebyshev = false;        // a refinable 3-term background starting at 0
  double start_intensity = 0.0;  // 0: the truth
};

// A bank observing both shared phases (cubic first) over a flat background
// of 10 (plus 4 + T₁ from the Chebyshev background when asked), exactly.
inline TofLeBailBank make_bank(const char* bank_id, std::size_t k, const BankOptions& how = {}) {
  const BankGeometry g = bank_geometry(k);
  const auto cub = cubic_phase();
  const auto tet = tetragonal_phase();
  // The phases hold the true intensities here because the observed pattern is computed from them;
  // other starting values are put into a copy afterwards.
  const std::vector<TofLeBailPhase> truth = {
      bank_phase(cub, cub.cell, cubic_hkl(), truth_cubic(), g.instrument),
      bank_phase(tet, tet.cell, tetragonal_hkl(), truth_tetragonal(), g.instrument)};
  std::vector<double> background(g.tof_us.size(), 10.0);
  std::optional<TofChebyshevBackground> chebyshev;
  if (how.chebyshev) {
    // The domain runs from the first to the last grid point, so the grid lies exactly within it.
    const auto shape = value_of(TofChebyshevBackground::create("cheb", {4.0, 1.0, 0.0},
                                                               {g.tof_us.front(), g.tof_us.back()}));
    const auto values = value_of(shape.calculate(g.tof_us));
    // The true curve is added before the pattern is computed, and the coefficients are then reset
    // to zero. The data therefore contain 4 + T₁ that the starting model lacks, and a refinement
    // has to recover it.
    for (std::size_t i = 0; i < background.size(); ++i) background[i] += values[i];
    chebyshev = value_of(shape.with_coefficients({0.0, 0.0, 0.0}));
  }
  auto observed = exact_pattern(g.tof_us, g.instrument, truth, background);
  // The record is built anew from the exact values to add the mask and a fixed background of 10.
  // That background leaves out the Chebyshev part, which would otherwise be counted in the model
  // as well as refined.
  auto pattern = value_of(model::TofPatternRecord::create(g.tof_us, observed.observed_y(), observed.uncertainty(),
                                                          how.mask, std::vector<double>(g.tof_us.size(), 10.0)));
  std::vector<TofLeBailPhase> phases = truth;
  // Zero is the marker for keeping the truth, so a start at exactly zero intensity cannot be
  // requested through this option.
  if (how.start_intensity != 0.0) {
    for (auto& phase : phases) {
      phase = value_of(phase.with_intensities(std::vector<double>(phase.reflection_count(), how.start_intensity)));
    }
  }
  auto input = value_of(TofLeBailInput::create(std::move(pattern), g.instrument, std::move(phases)));
  if (chebyshev) input = value_of(std::move(input).with_refinable_background(std::move(*chebyshev)));
  return {id(bank_id), std::move(input)};
}

inline BankOptions masked(model::PatternMask mask) {
  BankOptions how;
  how.mask = std::move(mask);
  return how;
}
inline BankOptions refinable(double start_intensity) {
  BankOptions how;
  how.chebyshev = true;
  how.start_intensity = start_intensity;
  return how;
}

// Both banks receive the same options although their grids have 1081 and 1115 points, so a mask
// with one flag per point can suit only one of them.
inline TofMultiBankInput two_banks(const BankOptions& how = {}) {
  return {{make_bank("b1", 0, how), make_bank("b2", 1, how)}};
}

// Collects what each bank starts from, phases and background, in bank order, so that index k of
// the result belongs to banks.banks[k].
inline std::vector<AcceptedBankState> input_states(const TofMultiBankInput& banks) {
  std::vector<AcceptedBankState> states;
  for (const auto& bank : banks.banks) states.push_back({bank.input.phases, bank.input.background});
  return states;
}

inline std::vector<profiles::TofInstrument> instruments_of(const TofMultiBankInput& banks) {
  std::vector<profiles::TofInstrument> out;
  for (const auto& bank : banks.banks) out.push_back(bank.input.instrument);
  return out;
}

// Stricter than ==: +0 and −0 count as different, while NaNs with the same bits count as equal.
// Spans of unequal length differ, and two empty spans are the same.
inline bool same_bits(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// Every mask-included point of the banks in bank and grid order, with the
// weight 1/σ.
struct Row {
  std::size_t bank;
  // Index within its own bank's grid, not along the joined rows.
  std::size_t point;
  double weight;
};
// The position in the returned list is the row number in the joined system, so masked points leave
// no gap in the numbering. Without a mask all points are kept. The uncertainty is dereferenced
// unchecked, so each bank's pattern must carry sigmas, and they must be nonzero for a finite
// weight.
inline std::vector<Row> included_rows(const TofMultiBankInput& banks) {
  std::vector<Row> rows;
  for (std::size_t b = 0; b < banks.banks.size(); ++b) {
    const auto& pattern = banks.banks[b].input.pattern;
    for (std::size_t i = 0; i < pattern.sample_count(); ++i) {
      if (pattern.mask() && (*pattern.mask())[i] == 0) continue;
      rows.push_back({b, i, 1.0 / (*pattern.uncertainty())[i]});
    }
  }
  return rows;
}

// max |column − expected| over max |expected|.
inline double relative_deviation(const Eigen::MatrixXd& jacobian, std::size_t column,
                                  const std::vector<double>& expected) {
  double deviation = 0.0;
  double largest = 0.0;
  for (std::size_t r = 0; r < expected.size(); ++r) {
    // Row r of the matrix is compared with expected[r], so the matrix needs at least as many rows
    // as `expected` has entries.
    deviation = std::max(deviation, std::abs(jacobian(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(column)) -
                                             expected[r]));
    largest = std::max(largest, std::abs(expected[r]));
  }
  // The largest expected magnitude is the divisor, so `expected` must hold at least one nonzero
  // entry. Scaling by the whole column keeps near-zero entries from dominating the result.
  return deviation / largest;
}

}  // namespace velkarinth::workflows::tof_multibank_test
