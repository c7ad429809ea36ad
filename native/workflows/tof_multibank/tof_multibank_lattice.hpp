// Unit cells shared by several TOF banks: the shared phase (a parameterised,
// bounded cell whose reflections every bank carries), the lattice view of a
// multi-bank request and its checks, packing of the lattice variables with
// their scales, the lattice block of the joint least-squares system, trial
// values back to cells and cells onto the bank states, and change records.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "crystallography/cell.hpp"
#include "model/record_id.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/tof_multibank/tof_multibank.hpp"
#include "workflows/tof_multibank/tof_multibank_lattice_error.hpp"

namespace velkarinth::workflows {

// Invariant (set by create, tested again by every check, packing and
// unpacking): the bounds name the parameterisation's variables in its order,
// the cell's variables lie within them and every corner of the box is a
// valid cell.
struct TofSharedLatticePhase {
  model::RecordId phase_id;  // the phase of this ID in every bank
  LatticeParameterization parameterization;
  LatticeBounds bounds;
  crystallography::UnitCell cell;  // the starting cell

  static std::expected<TofSharedLatticePhase, TofMultiBankLatticeError> create(
      model::RecordId phase_id, LatticeParameterization parameterization, LatticeBounds bounds,
      crystallography::UnitCell cell);

  // The cell's variable values, after, in order: the bound names against the
  // parameterisation's (InvalidInput), the conversion (Lattice), each value
  // within its inclusive bounds (InvalidInput), every corner a valid cell
  // (Lattice).
  std::expected<std::vector<double>, TofMultiBankLatticeError> validate_cell(
      const crystallography::UnitCell& candidate) const;

  // Exact: IDs and bound names byte for byte, the parameterisations, bounds
  // and cells numerically (a NaN matches nothing).
  friend bool operator==(const TofSharedLatticePhase& x, const TofSharedLatticePhase& y);
};

struct TofSharedLatticeState {
  model::RecordId phase_id;
  crystallography::UnitCell cell;  // the accepted cell
};

// The lattice variables of a request: every shared phase's variables in phase
// order, each in its parameterisation's order.
struct TofMultiBankLatticeInput {
  TofMultiBankInput banks;  // the banks with their current instruments
  std::vector<TofSharedLatticePhase> lattice_phases;

  // First failure wins: the banks (MultiBank); at least one shared phase;
  // per shared phase a new ID, its cell (validate_cell) and in every bank a
  // phase of that ID whose d-spacings equal, with no tolerance, those of the
  // shared cell for its Miller indices and the bank's instrument.
  std::expected<void, TofMultiBankLatticeError> validate() const;
};

// One entry per lattice variable in variable order.
struct PackedLattice {
  std::vector<double> values;
  std::vector<double> scales;  // max(|value|, 1)
  std::vector<double> lower;
  std::vector<double> upper;
};

struct TofLatticeParameterChange {
  std::string phase_id;
  std::string parameter_name;
  double before = 0.0;
  double after = 0.0;
  double scaled_change = 0.0;  // (after − before) / scale

  friend bool operator==(const TofLatticeParameterChange&, const TofLatticeParameterChange&) = default;
};

// Σ n_p over the shared phases; AllocationOverflow when it overflows.
std::expected<std::size_t, TofMultiBankLatticeError> lattice_variable_count(
    std::span<const TofSharedLatticePhase> phases);

// One cell per shared phase in phase order.
std::expected<PackedLattice, TofMultiBankLatticeError> pack_lattice(const TofMultiBankLatticeInput& input,
                                                                    std::span<const crystallography::UnitCell> cells);

// J holds ∂(w·calculated)/∂(x/scale): for every reflection of a shared
// phase in every bank, the peak's d-spacing derivative (intensity included)
// times ∂d/∂x·scale, summed over reflections in order, then weighted.
// LinearSolveFailed when there are fewer rows than lattice variables.
std::expected<MultiBankSystem, TofMultiBankLatticeError> lattice_system(
    const TofMultiBankLatticeInput& input, std::span<const crystallography::UnitCell> cells,
    std::span<const AcceptedBankState> states, std::span<const TofLeBailCalculation> calculations,
    std::span<const double> scales, const TofLeBailOptions& options);

// The cells of n unscaled values, each checked with validate_cell (so a
// value outside its bounds fails).
std::expected<std::vector<crystallography::UnitCell>, TofMultiBankLatticeError> unpack_lattice(
    const TofMultiBankLatticeInput& input, std::span<const double> values);

// Per bank, the state with every shared phase's d-spacings recomputed from
// its cell and the bank's instrument.
std::expected<std::vector<AcceptedBankState>, TofMultiBankLatticeError> apply_cells(
    const TofMultiBankLatticeInput& input, std::span<const AcceptedBankState> states,
    std::span<const crystallography::UnitCell> cells);

// Paired by position.
std::vector<TofSharedLatticeState> lattice_states(std::span<const TofSharedLatticePhase> phases,
                                                  std::span<const crystallography::UnitCell> cells);
std::vector<crystallography::UnitCell> restore_state(std::span<const TofSharedLatticeState> states);

// One record per variable whose value changed bit for bit (0 → −0 counts).
std::expected<std::vector<TofLatticeParameterChange>, TofMultiBankLatticeError> lattice_changes(
    const TofMultiBankLatticeInput& input, std::span<const double> before, std::span<const double> after,
    std::span<const double> scales);

}  // namespace velkarinth::workflows
