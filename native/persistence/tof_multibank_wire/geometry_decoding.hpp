// Stored joint TOF geometry analyses back to a validated project state: banks
// take their pattern and instrument from the project's TOF histograms,
// lattice phases their space group and cell from the project's phases,
// arrays are taken by the names the references hold, execution policies come
// from the load's shared contexts. Record IDs fail as Domain errors, workflow
// constructors as InvalidProject "invalid joint TOF analysis record: {}".
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/execution_contexts.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/tof_multibank_wire/geometry_records.hpp"
#include "persistence/wire/array_map.hpp"
#include "workflows/tof_multibank/tof_multibank_project_state.hpp"

namespace velkarinth::persistence::tof_multibank_wire {

// More records than max_histograms fail before any is read; then each
// analysis in order, then the state's validate ("invalid joint TOF project
// state: {}").
std::expected<workflows::TofMultiBankGeometryProjectState, PersistenceError> decode_state(
    model::ProjectRecord project, std::vector<WireTofMultiBankGeometryAnalysis> records, ArrayMap& arrays,
    const ProjectReadLimits& limits, LoadExecutionContexts& contexts);

// Banks, lattice phases, instrument models, options, checkpoint, and the
// analysis ID last.
std::expected<workflows::TofMultiBankGeometryAnalysis, PersistenceError> decode_analysis(
    WireTofMultiBankGeometryAnalysis record, const model::ProjectRecord& project, ArrayMap& arrays,
    const ProjectReadLimits& limits, LoadExecutionContexts& contexts);
std::expected<workflows::TofLeBailBank, PersistenceError> decode_bank(WireBank record,
                                                                      const model::ProjectRecord& project,
                                                                      ArrayMap& arrays,
                                                                      const ProjectReadLimits& limits);
std::expected<workflows::TofSharedLatticePhase, PersistenceError> decode_lattice_phase(
    WireLatticePhase record, const model::ProjectRecord& project);
// Each bound (name, then finite and increasing), then the bank ID.
std::expected<workflows::TofBankInstrumentModel, PersistenceError> decode_instrument_model(
    WireInstrumentModel record);
// "unknown TOF instrument parameter {}" (quoted) for a name outside the 15.
std::expected<profiles::TofInstrumentParameter, PersistenceError> decode_parameter(std::string_view name);
std::expected<workflows::TofMultiBankGeometryOptions, PersistenceError> decode_options(
    const WireGeometryOptions& record, LoadExecutionContexts& contexts);
std::expected<workflows::TofMultiBankGeometryCheckpoint, PersistenceError> decode_checkpoint(
    WireGeometryCheckpoint record, const workflows::TofMultiBankGeometryInput& input, ArrayMap& arrays);
std::expected<workflows::TofMultiBankGeometryCheckpointBank, PersistenceError> decode_checkpoint_bank(
    WireCheckpointBank record, ArrayMap& arrays);
std::expected<workflows::TofMultiBankGeometryIterationRecord, PersistenceError> decode_iteration(
    WireGeometryIteration record, const std::vector<workflows::TofLeBailBank>& banks, ArrayMap& arrays);
std::expected<workflows::ResidualEvaluation, PersistenceError> decode_residual(const WireResidual& record,
                                                                               ArrayMap& arrays,
                                                                               std::size_t points);

// InvalidProject "invalid joint TOF analysis record: {}"; phases and
// backgrounds are decoded by the TOF Le Bail decoders with lebail_error.
PersistenceError invalid_record(std::string_view message);
PersistenceError lebail_error(const workflows::TofLeBailError& error);

}  // namespace velkarinth::persistence::tof_multibank_wire
