// The accepted state of a joint TOF geometry refinement: the record of one
// accepted cycle, the checkpoint handed out after every cycle and returned
// with the result, the rules a checkpoint must meet before a run resumes from
// it or a project stores it, and the run state restored from a request or a
// checkpoint.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crystallography/cell.hpp"
#include "model/record_id.hpp"
#include "profiles/tof_instrument.hpp"
#include "workflows/refinement/residuals.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry.hpp"

namespace velkarinth::workflows {

// One accepted cycle. The change lists are empty and the step norm 0 when the
// geometry did not move.
struct TofMultiBankGeometryIterationRecord {
  std::uint64_t iteration = 0;  // the attempted-iteration number, 1-based, contiguous over resumed runs
  std::vector<ResidualEvaluation> bank_metrics;  // bank order
  AggregateMetrics metrics;
  double maximum_relative_intensity_change = 0.0;
  double maximum_absolute_background_change = 0.0;
  double scaled_geometry_step_norm = 0.0;  // f·√(Σ δ_i²) of the accepted trial
  std::vector<TofLatticeParameterChange> lattice_parameter_changes;
  std::vector<TofInstrumentParameterChange> instrument_parameter_changes;

  friend bool operator==(const TofMultiBankGeometryIterationRecord&,
                         const TofMultiBankGeometryIterationRecord&) = default;
};

struct TofMultiBankGeometryCheckpointBank {
  model::RecordId bank_id;
  std::vector<TofLeBailPhase> phases;                // the request's topology, accepted d-spacings and intensities
  std::optional<TofChebyshevBackground> background;  // present exactly when the bank refines one
  profiles::TofInstrument instrument;                // the accepted 15 coefficients

  friend bool operator==(const TofMultiBankGeometryCheckpointBank&,
                         const TofMultiBankGeometryCheckpointBank&) = default;
};

// Immutable once built; a run resumes after its completed cycles on a fresh
// runtime.
struct TofMultiBankGeometryCheckpoint {
  std::vector<TofMultiBankGeometryCheckpointBank> banks;  // bank order
  std::vector<TofSharedLatticeState> lattice_phases;      // lattice phase order
  std::vector<TofMultiBankGeometryIterationRecord> history;  // oldest first
  std::uint64_t completed_iterations = 0;                 // the history length

  // First failure wins: the request (as its validate reports), the options;
  // then Checkpoint texts and the borrowed rules' own errors: the counts; the
  // lattice states (order, then each cell's rules); per bank its instrument,
  // identity and phase count, per phase its rules, topology (scale bit for
  // bit), d-spacings (those of the checkpoint cell for a shared phase, else
  // the request's) and peaks, the coefficients (validate_checkpoint_instrument)
  // and the background contract; the history numbered 1, 2, 3, … with one
  // metric per bank.
  std::expected<void, TofMultiBankGeometryError> validate_for(const TofMultiBankGeometryInput& input,
                                                              const TofMultiBankGeometryOptions& options) const;

  // Numerical on the cells, as the records they hold.
  friend bool operator==(const TofMultiBankGeometryCheckpoint& x, const TofMultiBankGeometryCheckpoint& y);
};

// Per bank (up to the shortest list) its ID, the state's phases and
// background and the instrument; the lattice states of the cells; the history
// and its length.
TofMultiBankGeometryCheckpoint checkpoint_from_state(const TofMultiBankGeometryInput& input,
                                                     std::span<const AcceptedBankState> states,
                                                     std::span<const crystallography::UnitCell> cells,
                                                     std::span<const profiles::TofInstrument> instruments,
                                                     std::vector<TofMultiBankGeometryIterationRecord> history);

// The checkpoint bank's 15 coefficients against the first model of its bank:
// without one every coefficient equals the request's numerically; with one a
// selected coefficient lies within its first bound (inclusive, NaN fails:
// "… lies outside its bounds") and any other equals the request's
// ("unselected … changed …"); the first failing coefficient decides.
std::expected<void, TofMultiBankGeometryError> validate_checkpoint_instrument(
    const TofMultiBankGeometryCheckpointBank& bank, const TofLeBailBank& request,
    std::span<const TofBankInstrumentModel> models);
// The same rules on plain coefficient values, which need not form a valid
// instrument.
std::expected<void, TofMultiBankGeometryError> validate_checkpoint_coefficients(
    const model::RecordId& bank_id, const profiles::TofInstrument::Coefficients& values,
    const profiles::TofInstrument::Coefficients& request, std::span<const TofBankInstrumentModel> models);

// What a run starts its cycles from.
struct TofMultiBankGeometryRunState {
  std::vector<AcceptedBankState> states;
  std::vector<crystallography::UnitCell> cells;
  std::vector<profiles::TofInstrument> instruments;
  std::vector<TofMultiBankGeometryIterationRecord> history;
  std::uint64_t next_iteration = 1;
};

// Without a checkpoint: every bank's starting intensities (the TOF Le Bail
// rule; MultiBank) and background, the starting cells applied to the bank
// states (Lattice), every bank's own instrument. From a checkpoint already
// checked with validate_for: copies of its states, cells, instruments and
// history, the next iteration after its completed ones (AllocationOverflow).
std::expected<TofMultiBankGeometryRunState, TofMultiBankGeometryError> restore_state(
    const TofMultiBankGeometryInput& input, const TofMultiBankGeometryOptions& options,
    const TofMultiBankGeometryCheckpoint* checkpoint);

}  // namespace velkarinth::workflows
