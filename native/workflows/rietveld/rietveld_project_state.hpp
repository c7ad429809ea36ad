// The CW Rietveld side of a project: an analysis holds the complete
// refinement request for one histogram (input, selection, lattice bounds,
// constraints, solver and covariance options) and, once a refinement has
// run, its last accepted checkpoint; the project state holds the shared
// project record with its analyses, and is made from a request and the
// project's identity for a save. Every save and load validates both.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/experiment_record.hpp"
#include "model/project_record.hpp"
#include "model/record_id.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/rietveld/rietveld_checkpoint.hpp"
#include "workflows/rietveld/rietveld_covariance.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_project_error.hpp"
#include "workflows/rietveld/rietveld_request.hpp"
#include "workflows/rietveld/rietveld_solver_kernels.hpp"

namespace velkarinth::workflows {

struct RietveldAnalysis {
  model::RecordId histogram_id;  // the project's CW histogram that the analysis refines
  RietveldInput input;           // repeats the histogram's pattern, instrument, radiation and geometry
  RietveldParameterSelection selection;
  std::vector<std::optional<LatticeBounds>> lattice_bounds;  // one per phase of the input, in phase order
  std::vector<Constraint> constraints;
  RietveldRefinementOptions options;
  RietveldCovarianceOptions covariance;
  std::optional<RietveldGeneralCheckpoint> checkpoint;

  // The first failure, in order: the input (Rietveld); instrument members
  // repeated in the selection (GeneralParameter); the options (Refinement);
  // the covariance options (GeneralRefinement); one lattice bound per phase
  // (LatticeBoundsMisaligned); the layout (GeneralParameter); the constraint
  // transform packing and unpacking the initial values (Constraint), which
  // must give back every value within 2e-12 (InitialConstraintViolation).
  // Then for a checkpoint: the options' profile accuracy, at most
  // max_iterations completed (CheckpointBeyondLimit) and validate_for this
  // request (GeneralRefinement).
  std::expected<void, RietveldProjectError> validate() const;
};

struct RietveldProjectState {
  model::ProjectRecord project;
  std::vector<RietveldAnalysis> analyses;  // at most one per histogram, in stored order

  // The project record (Domain), then per analysis in order: its own rules,
  // a histogram not analysed before (DuplicateAnalysis), a CW histogram of
  // that ID (UnknownHistogram), the histogram's pattern, instrument,
  // radiation, axial geometry and position correction exactly
  // (StateMismatch), the histogram's phase order (PhaseOrderMismatch), and
  // per input phase: a project phase of its ID (PhaseOrderMismatch) without
  // required providers (ProviderRequired), neutral contributions unless a
  // sample-physics model computes them (OpaqueContributions), the same name
  // and definition (PhaseMismatch).
  std::expected<void, RietveldProjectError> validate() const;
};

// What a saved project records beside a request: the project's identity and
// metadata, and the one histogram's identity and probe.
struct RietveldProjectIdentity {
  model::RecordId project_id;
  std::uint64_t revision = 0;
  std::string project_name;
  model::RecordId histogram_id;
  std::string histogram_name;
  model::RadiationProbe probe = model::RadiationProbe::xray;
  std::map<std::string, std::string> metadata;
};

// The project of one CW histogram refined by the request: the histogram
// repeats the input's pattern, instrument, radiation (the fixed spectrum, or
// the instrument's wavelength), axial geometry and position correction and
// names its phases in order; the project holds one phase record per input
// phase and one analysis, the request with the checkpoint if given. The
// experiment record's failure (Domain) is the only one; the state is not
// validated here (a save validates it).
std::expected<RietveldProjectState, RietveldProjectError> make_rietveld_project_state(
    const RietveldRequest& request, RietveldProjectIdentity identity, const RietveldGeneralCheckpoint* checkpoint);

}  // namespace velkarinth::workflows
