// The records of the complete CW Rietveld solver: one accepted step
// (RietveldIterationRecord) and the accepted state a refinement resumes from
// (RietveldGeneralCheckpoint), with the test whether a checkpoint may
// continue a request and the predicates it uses.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "profiles/accuracy.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameter_change.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_general_refinement_error.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"

namespace velkarinth::workflows {

// One accepted step. A valid history numbers its records 1, 2, … and holds
// finite, non-negative objective, objective change, step norm and χ², a
// finite positive damping, finite Rwp and Rp, a reduced χ² that is ≥ 0 (+∞
// allowed) and finite parameter changes.
struct RietveldIterationRecord {
  std::uint64_t iteration = 0;
  double objective = 0.0;          // ½χ² after the step
  double objective_change = 0.0;   // before minus after
  double scaled_step_norm = 0.0;   // ‖direction‖ × backtracking factor, free units, before clamping
  double damping = 0.0;            // the step's damping, before its update
  std::uint64_t cg_iterations = 0;  // 0 for a direct solve
  std::uint64_t backtracks = 0;     // level of the accepted trial
  std::vector<ParameterChange> parameter_changes;      // bit-wise changes, in set order
  std::vector<RietveldTopologyChange> topology_changes;  // in phase order
  double rwp = 0.0;
  double rp = 0.0;
  double chi_square = 0.0;
  double reduced_chi_square = 0.0;

  friend bool operator==(const RietveldIterationRecord&, const RietveldIterationRecord&) = default;
};

// An accepted state. The input is shared, never changed: the solver's state,
// its checkpoints and its result hold one copy of it.
struct RietveldGeneralCheckpoint {
  profiles::ProfileAccuracy accuracy;
  std::shared_ptr<const RietveldInput> input;
  RietveldParameterSelection selection;
  std::vector<std::optional<LatticeBounds>> lattice_bounds;
  std::vector<Constraint> constraints;
  ParameterSet parameters;
  std::vector<RietveldIterationRecord> history;
  std::uint64_t completed_iterations = 0;  // history.size()
  double objective = 0.0;                  // finite, ≥ 0
  double damping = 0.0;                    // finite, > 0

  // Whether this checkpoint may continue the request, first failure
  // returned: its input valid (Rietveld); its accuracy valid; the same
  // selection, lattice bounds and constraints; a compatible request input;
  // the count, objective, damping and history valid (InvalidCheckpoint with
  // its text); both inputs' layouts (Parameters) with the request's
  // parameter contract and the checkpoint's own values; the constraint
  // state of the checkpoint's parameters.
  std::expected<void, RietveldGeneralRefinementError> validate_for(
      const RietveldInput& request, const RietveldParameterSelection& request_selection,
      std::span<const std::optional<LatticeBounds>> request_lattice_bounds,
      std::span<const Constraint> request_constraints) const;
};

// The request may continue from the checkpoint's input with this selection:
// the same pattern and axial geometry; phases restart-compatible (the
// wavelength may differ when refined) whose unrefined families are equal; a
// compatible background; unrefined instrument values and position
// correction bit for bit.
bool checkpoint_request_compatible(const RietveldInput& checkpoint_input, const RietveldInput& request,
                                   const RietveldParameterSelection& selection);
// Zero shift, Bragg-Brentano and Debye-Scherrer displacements bit for bit
// unless `selected` holds their parameter; the radii always; a displacement
// present on one side only fails.
bool position_correction_compatible(const engine::PositionCorrection& checkpoint,
                                    const engine::PositionCorrection& request,
                                    const std::function<bool(RietveldInstrumentParameter)>& selected);
// Records numbered from 1 with valid numbers; topology changes only of
// `phases`, without repeated or both added and removed identifiers.
bool valid_history(std::span<const RietveldIterationRecord> history, std::span<const RietveldPhase> phases);
// The stated values of `specs` equal, within 2e-12 absolute, the values the
// transform's constraints imply from its own parameter values
// (InitialConstraint naming the first that does not).
std::expected<void, RietveldGeneralRefinementError> validate_constraint_state(std::span<const ParameterSpec> specs,
                                                                             const ConstraintTransform& transform);

}  // namespace velkarinth::workflows
