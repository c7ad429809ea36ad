/*
 * Supports least-squares refinement of unit cells shared by several time-of-flight banks by moving
 * the same unknowns between three forms: cells, one flat vector of lattice variables, and the
 * d-spacings of each bank's phases. pack_lattice flattens cells, unpack_lattice turns trial values
 * back into cells, and apply_cells carries cells into the bank states. lattice_system takes cells,
 * states and calculations that belong together and builds the residual and Jacobian. These
 * functions walk the shared phases in input order, so a variable's position is the total variable
 * count of the earlier phases plus its own index.
 */
#include "workflows/tof_multibank/tof_multibank_lattice.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "workflows/lattice/lattice_geometry.hpp"

namespace velkarinth::workflows {

namespace {

using Kind = TofMultiBankLatticeError::Kind;

std::unexpected<TofMultiBankLatticeError> fail(Kind kind) {
  return std::unexpected(TofMultiBankLatticeError::of_kind(kind));
}
std::unexpected<TofMultiBankLatticeError> invalid(std::string_view text) {
  return std::unexpected(TofMultiBankLatticeError::invalid_input(text));
}
std::unexpected<TofMultiBankLatticeError> lattice_failure(LatticeError error) {
  return std::unexpected(TofMultiBankLatticeError::lattice(std::move(error)));
}
std::unexpected<TofMultiBankLatticeError> multi_bank_failure(TofMultiBankError error) {
  return std::unexpected(TofMultiBankLatticeError::multi_bank(std::move(error)));
}

// The first phase of that ID, or the list's end.
std::size_t find_phase(std::span<const TofLeBailPhase> phases, const model::RecordId& phase_id) {
  return static_cast<std::size_t>(std::ranges::find(phases, phase_id, &TofLeBailPhase::phase_id) - phases.begin());
}

// The input check, the Jacobian and apply_cells all take their geometry from here, so d-spacings
// and their derivatives come from one computation. The instrument is an argument because the same
// cell is evaluated separately for each bank.
std::expected<TofLatticeGeometry, TofMultiBankLatticeError> bank_geometry(const TofSharedLatticePhase& shared,
                                                                         const crystallography::UnitCell& cell,
                                                                         const TofLeBailPhase& phase,
                                                                         const TofLeBailBank& bank) {
  auto geometry = tof_lattice_geometry(shared.parameterization, cell, phase.hkl, bank.input.instrument);
  if (!geometry) return lattice_failure(std::move(geometry.error()));
  return std::move(*geometry);
}

// Adds one bank's lattice derivatives into its rows of J (`row_of` maps a grid
// point to its row, or to npos when the mask leaves it out), then weights them.
std::expected<void, TofMultiBankLatticeError> add_bank_columns(const TofMultiBankLatticeInput& input,
                                                               std::span<const crystallography::UnitCell> cells,
                                                               const TofLeBailBank& bank,
                                                               const AcceptedBankState& state,
                                                               const TofLeBailCalculation& calculation,
                                                               std::span<const double> scales,
                                                               std::span<const std::size_t> row_of,
                                                               Eigen::MatrixXd& jacobian) {
  constexpr std::size_t kWidth = 2;  // unit profile, then ∂contribution/∂d
  const profiles::Accumulation& accumulation = calculation.accumulation;
  const std::size_t peaks = accumulation.support_starts.size();
  // These shapes are tested before the raw indexing below. Each stored profile row must hold two
  // values, and phase_offsets needs one entry more than there are phases, so that every phase
  // found has a valid offset.
  if (accumulation.local_parameter_count != kWidth || !blocks_fit(accumulation, row_of.size()) ||
      calculation.phase_offsets.size() != state.phases.size() + 1) {
    return fail(Kind::InternalArrayInvariant);
  }
  // c0 is the first Jacobian column of the current shared phase. With phases of 1 and 3 variables
  // it runs 0, 1, 4, and the final 4 must equal the number of scales.
  std::size_t c0 = 0;
  for (std::size_t p = 0; p < input.lattice_phases.size(); ++p) {
    const TofSharedLatticePhase& shared = input.lattice_phases[p];
    // A shared phase may sit at a different position in each bank, so it is looked up by ID: p
    // selects the cell and columns, j selects the bank's phase and peaks.
    const std::size_t j = find_phase(state.phases, shared.phase_id);
    if (j == state.phases.size()) return fail(Kind::InternalArrayInvariant);
    const TofLeBailPhase& phase = state.phases[j];
    auto geometry = bank_geometry(shared, cells[p], phase, bank);
    if (!geometry) return std::unexpected(std::move(geometry.error()));
    const std::size_t variables = shared.parameterization.variable_count();
    const std::size_t reflections = phase.reflection_ids.size();
    const std::size_t first_peak = calculation.phase_offsets[j];
    const RowMajorMatrix& derivatives = geometry->d_spacing_derivatives;
    // The order matters: first_peak is tested against peaks first, so the unsigned subtraction
    // cannot wrap. With 10 peaks and first_peak 8, a phase of 3 reflections fails because only 2
    // peaks remain.
    if (first_peak > peaks || reflections > peaks - first_peak || derivatives.rows < reflections ||
        derivatives.columns != variables || c0 + variables > scales.size()) {
      return fail(Kind::InternalArrayInvariant);
    }
    for (std::size_t k = 0; k < reflections; ++k) {
      const std::size_t g = first_peak + k;
      // The offsets delimit the peak's entries in the accumulation, while start is the grid point
      // of its first entry. With entries 40 to 44 and start 100, entry 42 belongs to grid point
      // 102.
      const std::size_t first_row = accumulation.support_offsets[g];
      const std::size_t end_row = accumulation.support_offsets[g + 1];
      const std::size_t start = accumulation.support_starts[g];
      for (std::size_t v = 0; v < variables; ++v) {
        // The solver's variable is x/scale, so by the chain rule the derivative is multiplied by
        // the scale. The factor is the same for all points of the peak and is computed once
        // outside the inner loop.
        const double factor = derivatives(k, v) * scales[c0 + v];
        const auto column = static_cast<Eigen::Index>(c0 + v);
        for (std::size_t q = first_row; q < end_row; ++q) {
          const std::size_t row = row_of[start + (q - first_row)];
          if (row == std::numeric_limits<std::size_t>::max()) continue;
          // Entry q holds the unit profile at 2q and the d-spacing derivative at 2q + 1, so entry
          // 3 is read at index 7. The sum must accumulate, because neighbouring peaks can cover
          // the same grid point.
          jacobian(static_cast<Eigen::Index>(row), column) += accumulation.local_jacobian[q * kWidth + 1] * factor;
        }
      }
    }
    c0 += variables;
  }
  // Leftover scales would mean that some columns were never filled, so the columns used must match
  // exactly.
  if (c0 != scales.size()) return fail(Kind::InternalArrayInvariant);
  return {};
}

// Stacks the included points of the banks below one another while all banks share the same
// columns, which is what ties one cell to every bank's data. Allocation failures leave this
// function as exceptions and are turned into errors by lattice_system.
std::expected<MultiBankSystem, TofMultiBankLatticeError> build_lattice_system(
    const TofMultiBankLatticeInput& input, std::span<const crystallography::UnitCell> cells,
    std::span<const AcceptedBankState> states, std::span<const TofLeBailCalculation> calculations,
    std::span<const double> scales, const TofLeBailOptions& options) {
  const auto n = lattice_variable_count(input.lattice_phases);
  if (!n) return std::unexpected(std::move(n.error()));
  const std::vector<TofLeBailBank>& banks = input.banks.banks;
  if (*n != scales.size() || cells.size() != input.lattice_phases.size() || states.size() != banks.size() ||
      calculations.size() != banks.size()) {
    return fail(Kind::InternalArrayInvariant);
  }
  const auto rows = included_point_count(banks);
  if (!rows) return fail(Kind::AllocationOverflow);
  // Fewer points than unknowns cannot determine the solution: 3 points with 4 variables fail here,
  // while 4 with 4 go on.
  if (*rows < *n) return fail(Kind::LinearSolveFailed);
  auto system = zero_system(*rows, *n);
  if (!system) return fail(Kind::AllocationOverflow);

  std::size_t next = 0;
  for (std::size_t b = 0; b < banks.size(); ++b) {
    if (!bank_arrays_fit(banks[b], calculations[b])) return fail(Kind::InternalArrayInvariant);
    auto bank = bank_rows(banks[b], calculations[b], options);
    if (!bank) return multi_bank_failure(std::move(bank.error()));
    const std::size_t count = bank->points.size();
    // next never exceeds *rows, so the subtraction cannot wrap. The test keeps the writes below
    // inside the matrix and the residual.
    if (count > *rows - next) return fail(Kind::InternalArrayInvariant);
    // The map covers the whole grid, masked points included, because peak supports are given in
    // grid points. With next = 50 and included points 0 and 2, it sends 0 to row 50 and 2 to row
    // 51, and leaves point 1 at the marker that add_bank_columns skips.
    std::vector<std::size_t> row_of(banks[b].input.pattern.sample_count(), std::numeric_limits<std::size_t>::max());
    for (std::size_t j = 0; j < count; ++j) row_of[bank->points[j]] = next + j;

    auto added = add_bank_columns(input, cells, banks[b], states[b], calculations[b], scales, row_of,
                                  system->jacobian);
    if (!added) return std::unexpected(std::move(added.error()));
    // Weighting waits until every reflection of this bank has been added, and touches only the
    // bank's own rows, so earlier banks are not weighted twice. The column loop is outside because
    // Eigen::MatrixXd stores each column contiguously.
    for (std::size_t c = 0; c < *n; ++c) {
      for (std::size_t j = 0; j < count; ++j) {
        system->jacobian(static_cast<Eigen::Index>(next + j), static_cast<Eigen::Index>(c)) *= bank->weights[j];
      }
    }
    // The residual goes into the same rows as the derivatives, in the order of bank->points. It is
    // copied as bank_rows returned it, with no weight applied here.
    std::ranges::copy(bank->residual, system->residual.begin() + static_cast<std::ptrdiff_t>(next));
    next += count;
  }
  // included_point_count and bank_rows must agree on the number of points. A shortfall would leave
  // unfilled rows at the end of the system.
  if (next != *rows) return fail(Kind::InternalArrayInvariant);
  return std::move(*system);
}

}  // namespace

std::expected<std::size_t, TofMultiBankLatticeError> lattice_variable_count(
    std::span<const TofSharedLatticePhase> phases) {
  std::size_t total = 0;
  for (const TofSharedLatticePhase& phase : phases) {
    // The builtin returns true when the sum does not fit, so a wrapped total is never passed on as
    // a size. An empty list gives 0.
    if (__builtin_add_overflow(total, phase.parameterization.variable_count(), &total)) {
      return fail(Kind::AllocationOverflow);
    }
  }
  return total;
}

std::expected<TofSharedLatticePhase, TofMultiBankLatticeError> TofSharedLatticePhase::create(
    model::RecordId phase_id, LatticeParameterization parameterization, LatticeBounds bounds,
    crystallography::UnitCell cell) try {
  TofSharedLatticePhase phase{std::move(phase_id), std::move(parameterization), std::move(bounds), cell};
  // The finished phase is checked through its own validate_cell, so creation applies the same
  // rules as later checks. The returned values are not needed here.
  if (auto values = phase.validate_cell(phase.cell); !values) return std::unexpected(std::move(values.error()));
  return phase;
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankLatticeError::out_of_memory());
}

std::expected<std::vector<double>, TofMultiBankLatticeError> TofSharedLatticePhase::validate_cell(
    const crystallography::UnitCell& candidate) const try {
  // Values and bounds are matched by index below, so the names must agree in order as well as
  // content. Otherwise one parameter would be tested against the limits of another.
  if (bounds.names() != parameterization.names()) {
    return invalid("TOF lattice bounds use a different independent-parameter order");
  }
  auto values = parameterization.values_from_cell(candidate);
  if (!values) return lattice_failure(std::move(values.error()));
  const std::vector<double>& lower = bounds.lower();
  const std::vector<double>& upper = bounds.upper();
  for (std::size_t i = 0; i < std::min({lower.size(), upper.size(), values->size()}); ++i) {
    if ((*values)[i] < lower[i] || (*values)[i] > upper[i]) {
      return invalid("TOF lattice cell lies outside its declared bounds");
    }
  }
  // The corners depend on the bounds and not on the candidate. They are tried because limits that
  // are reasonable one by one can still combine into values that form no cell.
  for (const std::vector<double>& corner : bounds.corner_values()) {
    if (auto corner_cell = parameterization.to_cell(corner); !corner_cell) {
      return lattice_failure(std::move(corner_cell.error()));
    }
  }
  return std::move(*values);
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankLatticeError::out_of_memory());
}

bool operator==(const TofSharedLatticePhase& x, const TofSharedLatticePhase& y) {
  return x.phase_id == y.phase_id && x.parameterization == y.parameterization && x.bounds == y.bounds &&
         cell_parameters(x.cell) == cell_parameters(y.cell);
}

std::expected<void, TofMultiBankLatticeError> TofMultiBankLatticeInput::validate() const try {
  // The banks are checked first, since the loops below read their phases and instruments.
  if (auto valid = banks.validate(); !valid) return multi_bank_failure(std::move(valid.error()));
  if (lattice_phases.empty()) return invalid("shared TOF lattice refinement requires at least one phase");
  for (std::size_t p = 0; p < lattice_phases.size(); ++p) {
    const TofSharedLatticePhase& shared = lattice_phases[p];
    // Two entries with one ID would both find the same bank phase: apply_cells would let the later
    // cell overwrite the earlier one, and the Jacobian would hold two sets of columns for it.
    for (std::size_t earlier = 0; earlier < p; ++earlier) {
      if (lattice_phases[earlier].phase_id == shared.phase_id) {
        return invalid("shared TOF lattice phase IDs must be unique");
      }
    }
    if (auto values = shared.validate_cell(shared.cell); !values) return std::unexpected(std::move(values.error()));
    // Every bank must carry the shared phase. This is why add_bank_columns and apply_cells treat a
    // missing phase as a broken internal rule and not as bad input.
    for (const TofLeBailBank& bank : banks.banks) {
      const std::vector<TofLeBailPhase>& phases = bank.input.phases;
      const std::size_t j = find_phase(phases, shared.phase_id);
      if (j == phases.size()) return invalid("shared TOF lattice phase is absent from the bank topology");
      auto geometry = bank_geometry(shared, shared.cell, phases[j], bank);
      if (!geometry) return std::unexpected(std::move(geometry.error()));
      // The stored d-spacings have to be the exact doubles this geometry yields. A value rounded
      // to 2.3512 where the cell gives 2.35124 is rejected, so callers should fill them from the
      // same calculation.
      if (geometry->d_spacings != phases[j].d_spacing_angstrom) {
        return invalid("shared TOF lattice initial cell disagrees with bank d-spacings");
      }
    }
  }
  return {};
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankLatticeError::out_of_memory());
}

std::expected<PackedLattice, TofMultiBankLatticeError> pack_lattice(const TofMultiBankLatticeInput& input,
                                                                    std::span<const crystallography::UnitCell> cells) try {
  if (cells.size() != input.lattice_phases.size()) return fail(Kind::InternalArrayInvariant);
  PackedLattice packed;
  for (std::size_t p = 0; p < cells.size(); ++p) {
    const TofSharedLatticePhase& shared = input.lattice_phases[p];
    auto values = shared.validate_cell(cells[p]);
    if (!values) return std::unexpected(std::move(values.error()));
    for (const double v : *values) {
      packed.values.push_back(v);
      // The floor of 1 keeps small or zero values from giving tiny or zero divisors. A value of
      // 5.4 gets scale 5.4, so a scaled step of 0.01 moves it by 0.054; a value of 0.2 gets scale
      // 1.
      packed.scales.push_back(std::max(std::abs(v), 1.0));
    }
    // validate_cell has just confirmed that the bounds use the parameterisation's order, so entry
    // i of lower and upper belongs to entry i of values.
    packed.lower.insert(packed.lower.end(), shared.bounds.lower().begin(), shared.bounds.lower().end());
    packed.upper.insert(packed.upper.end(), shared.bounds.upper().begin(), shared.bounds.upper().end());
  }
  return packed;
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankLatticeError::out_of_memory());
}

std::expected<MultiBankSystem, TofMultiBankLatticeError> lattice_system(
    const TofMultiBankLatticeInput& input, std::span<const crystallography::UnitCell> cells,
    std::span<const AcceptedBankState> states, std::span<const TofLeBailCalculation> calculations,
    std::span<const double> scales, const TofLeBailOptions& options) try {
  // The work sits in a separate function so that a failed allocation anywhere inside it, such as
  // for a row map, comes back as an error value.
  return build_lattice_system(input, cells, states, calculations, scales, options);
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankLatticeError::out_of_memory());
}

std::expected<std::vector<crystallography::UnitCell>, TofMultiBankLatticeError> unpack_lattice(
    const TofMultiBankLatticeInput& input, std::span<const double> values) try {
  const auto n = lattice_variable_count(input.lattice_phases);
  if (!n) return std::unexpected(std::move(n.error()));
  // The exact length is what makes the subspans below valid, since subspan does not check its
  // range. Counts of 1 and 3 take entries 0 and then 1 to 3.
  if (values.size() != *n) return fail(Kind::InternalArrayInvariant);
  std::vector<crystallography::UnitCell> cells;
  cells.reserve(input.lattice_phases.size());
  std::size_t offset = 0;
  for (const TofSharedLatticePhase& shared : input.lattice_phases) {
    const std::size_t count = shared.parameterization.variable_count();
    auto cell = shared.parameterization.to_cell(values.subspan(offset, count));
    if (!cell) return lattice_failure(std::move(cell.error()));
    // The bounds are tested on values read back from the new cell, not on the trial values
    // directly.
    if (auto checked = shared.validate_cell(*cell); !checked) return std::unexpected(std::move(checked.error()));
    cells.push_back(*cell);
    offset += count;
  }
  return cells;
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankLatticeError::out_of_memory());
}

std::expected<std::vector<AcceptedBankState>, TofMultiBankLatticeError> apply_cells(
    const TofMultiBankLatticeInput& input, std::span<const AcceptedBankState> states,
    std::span<const crystallography::UnitCell> cells) try {
  const std::vector<TofLeBailBank>& banks = input.banks.banks;
  if (states.size() != banks.size() || cells.size() != input.lattice_phases.size()) {
    return fail(Kind::InternalArrayInvariant);
  }
  std::vector<AcceptedBankState> updated;
  updated.reserve(states.size());
  for (std::size_t b = 0; b < banks.size(); ++b) {
    // Works on a copy, so a failure part way leaves the caller's states untouched. Phases that are
    // not shared keep their d-spacings.
    std::vector<TofLeBailPhase> phases = states[b].phases;
    for (std::size_t p = 0; p < cells.size(); ++p) {
      const TofSharedLatticePhase& shared = input.lattice_phases[p];
      const std::size_t j = find_phase(phases, shared.phase_id);
      if (j == phases.size()) return fail(Kind::InternalArrayInvariant);
      // The reflections come from the state and the instrument from the input bank at the same
      // index, so states must be in bank order.
      auto geometry = bank_geometry(shared, cells[p], phases[j], banks[b]);
      if (!geometry) return std::unexpected(std::move(geometry.error()));
      auto moved = phases[j].with_d_spacings(std::move(geometry->d_spacings));
      // The phase's own error is wrapped twice, first as a multi-bank error and then as a lattice
      // error, and the phase is replaced only after success.
      if (!moved) return multi_bank_failure(TofMultiBankError::lebail(std::move(moved.error())));
      phases[j] = std::move(*moved);
    }
    updated.push_back({std::move(phases), states[b].background});
  }
  return updated;
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankLatticeError::out_of_memory());
}

// Extra entries in the longer list are dropped. A failed allocation is not caught here and reaches
// the caller as an exception.
std::vector<TofSharedLatticeState> lattice_states(std::span<const TofSharedLatticePhase> phases,
                                                  std::span<const crystallography::UnitCell> cells) {
  std::vector<TofSharedLatticeState> states;
  for (std::size_t p = 0; p < std::min(phases.size(), cells.size()); ++p) states.push_back({phases[p].phase_id, cells[p]});
  return states;
}

// The phase IDs are dropped, so the states must already be in the order of the input's lattice
// phases for the cells to fit the other functions.
std::vector<crystallography::UnitCell> restore_state(std::span<const TofSharedLatticeState> states) {
  std::vector<crystallography::UnitCell> cells;
  cells.reserve(states.size());
  for (const TofSharedLatticeState& state : states) cells.push_back(state.cell);
  return cells;
}

std::expected<std::vector<TofLatticeParameterChange>, TofMultiBankLatticeError> lattice_changes(
    const TofMultiBankLatticeInput& input, std::span<const double> before, std::span<const double> after,
    std::span<const double> scales) try {
  const auto n = lattice_variable_count(input.lattice_phases);
  if (!n) return std::unexpected(std::move(n.error()));
  if (before.size() != *n || after.size() != *n || scales.size() != *n) return fail(Kind::InternalArrayInvariant);
  std::vector<TofLatticeParameterChange> changes;
  std::size_t i = 0;
  for (const TofSharedLatticePhase& shared : input.lattice_phases) {
    for (const std::string& name : shared.parameterization.names()) {
      // Comparing bit patterns also treats a NaN with unchanged bits as no change, which a plain
      // != would report.
      if (std::bit_cast<std::uint64_t>(before[i]) != std::bit_cast<std::uint64_t>(after[i])) {
        // A move from 5.40 to 5.43 with scale 5.40 is recorded as a scaled change of about 0.0056.
        changes.push_back({shared.phase_id.text(), name, before[i], after[i], (after[i] - before[i]) / scales[i]});
      }
      // The index advances for unchanged variables too; otherwise later names would be paired with
      // the wrong values.
      ++i;
    }
  }
  return changes;
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankLatticeError::out_of_memory());
}

}  // namespace velkarinth::workflows
