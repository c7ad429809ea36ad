// The CW Rietveld pattern of an input: every phase through the structural
// multiphase engine (monochromatic or under the fixed spectrum), summed in
// phase order with the background, and the residual statistics against the
// observations; with the steps that the prepared objective shares.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/structural_multiphase.hpp"
#include "execution/execution_policy.hpp"
#include "model/experiment_record.hpp"
#include "model/record_id.hpp"
#include "profiles/cw_contributions.hpp"
#include "workflows/refinement/residuals.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"

namespace velkarinth::workflows {

struct RietveldPhaseCalculation {
  model::RecordId phase_id;
  std::string name;
  engine::StructuralPatternResult pattern;
};

struct RietveldCalculation {
  std::vector<double> profile_y;     // Σ over phases, in phase order
  std::vector<double> background_y;  // the pattern's background_y plus the background model
  std::vector<double> calculated_y;  // profile_y + background_y
  std::vector<RietveldPhaseCalculation> phases;
  ResidualEvaluation residuals;      // no free parameters
};

// Validates the input and the options, prepares every phase afresh, runs them
// on the options' execution context and assembles the result. With
// LocalRows::dropped the phases' patterns hold no local rows (a refinement's
// own calculations: it reads values and global rows only), and a
// monochromatic phase never holds all of its reflections' rows at once.
std::expected<RietveldCalculation, RietveldError> calculate_rietveld_pattern(
    const RietveldInput& input, const RietveldCalculationOptions& options,
    engine::LocalRows local_rows = engine::LocalRows::kept);

// A spectrum of the phase's definition under the fixed spectrum
// (StructuralSpectrum), else a monochromatic phase (StructuralPattern).
// Running out of memory throws std::bad_alloc here, in
// resolve_phase_contributions and in build_engine_request:
// calculate_rietveld_pattern and the prepared structural objective map it to
// the allocation failure.
std::expected<engine::PreparedStructuralModel, RietveldError> prepare_phase_model(
    const RietveldPhase& phase, const std::optional<model::FixedWavelengthSpectrum>& fixed_spectrum,
    const execution::ExecutionPolicy& execution);

// One contribution batch per wavelength component (the instrument's, or the
// spectrum's in order): the phase's resolved sample physics at the instrument
// with that wavelength and the input's position correction.
std::expected<std::vector<profiles::OwnedCwContributions>, RietveldError> resolve_phase_contributions(
    const RietveldPhase& phase, const RietveldInput& input);

// The engine's conditions of a call: the input's instrument, position
// correction and axial geometry, the options' accuracy and support width, and
// the axial rows wanted.
engine::CwPatternConditions pattern_conditions(const RietveldInput& input, const RietveldCalculationOptions& options);

// The engine request of a call: its conditions, a copy of the grid and per
// phase its resolved contributions.
std::expected<engine::StructuralMultiphaseRequest, RietveldError> build_engine_request(
    const RietveldInput& input, const RietveldCalculationOptions& options);

// The calculation from the engine's per-phase results (taken over):
// PhaseShapeMismatch unless there is one result of grid length per phase,
// then the background (Background), NonFinitePattern, the pattern record
// again and the residuals (Residual).
std::expected<RietveldCalculation, RietveldError> assemble_rietveld_calculation(
    const RietveldInput& input, const RietveldCalculationOptions& options,
    std::vector<engine::StructuralPatternResult> results);

}  // namespace velkarinth::workflows
