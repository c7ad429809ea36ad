// The joint TOF geometry refinement: a fixed number of cycles, each of which
// repartitions every bank's Le Bail intensities and refits its background,
// then takes one damped, bounded least-squares step of the shared cells and
// selected instrument coefficients, halving it until χ² falls; under a
// refinement runtime (limits, cancellation, events, checkpoints), resumable
// from the checkpoint of an earlier run. Every cycle is accepted.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "model/record_id.hpp"
#include "workflows/refinement/refinement_runtime.hpp"
#include "workflows/refinement/termination_reason.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_checkpoint.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_system.hpp"

namespace velkarinth::workflows {

struct TofMultiBankResultBank {
  model::RecordId bank_id;
  TofLeBailCalculation calculation;  // of the final state
  ResidualEvaluation residuals;      // of the final state, with the bank's own fitted parameter count
  std::vector<TofLeBailPhase> phases;
  std::vector<TofReflectionIntensity> reflections;
  std::optional<TofChebyshevBackground> background;
};

struct TofMultiBankGeometryResult {
  std::vector<TofMultiBankResultBank> banks;
  std::vector<TofSharedLatticeState> lattice_phases;
  std::vector<TofBankInstrumentState> instruments;
  AggregateMetrics metrics;  // of the final state, with the geometry parameters counted
  TofGeometryDiagnostics diagnostics;  // of the final joint Jacobian
  std::vector<TofMultiBankGeometryIterationRecord> history;  // resumed records first
  TofMultiBankGeometryCheckpoint checkpoint;
  TerminationReason termination_reason = TerminationReason::MaxIterations;
};

using TofMultiBankGeometryRuntime = RefinementRuntime<TofMultiBankGeometryCheckpoint>;

// A fresh runtime without run-time limit, cancellation or sinks, with
// `cycles` iterations and cycles·(max_geometry_backtracks + 4) evaluations
// (AllocationOverflow when that overflows).
std::expected<TofMultiBankGeometryResult, TofMultiBankGeometryError> refine_tof_multibank_geometry(
    const TofMultiBankGeometryInput& input, const TofMultiBankGeometryOptions& options);

// The run on the caller's runtime, which keeps its counters and sinks; a
// cycle counts three evaluations and one per geometry attempt. A runtime
// stop ends the run with its reason and the last accepted state. A request
// with fewer included points than lattice variables fails before any event
// (the lattice block's LinearSolveFailed); one whose included observations
// all vanish (Rwp undefined) runs no cycle and ends with NoObservations.
// Halving stops at an attempt whose trial values all equal the current ones
// bit for bit (not evaluated: the geometry does not move), so the attempts
// of a cycle stay bounded whatever max_geometry_backtracks says. The
// calculations read the runtime's cancellation before each reflection and
// stop part way for it; a cancelled run that accepted no cycle of its own
// returns its state without a calculation (every bank's patterns and
// residuals empty, statistics 0, the diagnostics of no parameter).
std::expected<TofMultiBankGeometryResult, TofMultiBankGeometryError> refine_tof_multibank_geometry_with_runtime(
    const TofMultiBankGeometryInput& input, const TofMultiBankGeometryOptions& options,
    const TofMultiBankGeometryCheckpoint* checkpoint, TofMultiBankGeometryRuntime& runtime);

}  // namespace velkarinth::workflows
