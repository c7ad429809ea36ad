// Stored structural TOF multi-bank analyses back to a validated project
// state: each bank joined with its project TOF histogram, the shared phase
// with its project phase, execution policies from the load's shared
// contexts; every failure InvalidProject with the failing check's own
// message (sizes LimitExceeded).
#pragma once

#include <expected>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/execution_contexts.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/tof_structural_wire/structural_records.hpp"
#include "workflows/tof_structural/tof_structural_project_state.hpp"

namespace velkarinth::persistence::tof_structural_wire {

// More records than max_histograms fail before any is read; then each
// analysis in order, then the state's validate ("invalid structural TOF
// project state: {}").
std::expected<workflows::StructuralTofMultiBankProjectState, PersistenceError> decode_state(
    model::ProjectRecord project, std::vector<WireStructuralTofAnalysis> records, const ProjectReadLimits& limits,
    LoadExecutionContexts& contexts);
// The read limits before anything else, then IDs, phase, sites, lattice
// bounds, banks, policy, the validated request, options and checkpoint.
std::expected<workflows::StructuralTofMultiBankAnalysis, PersistenceError> decode_analysis(
    const model::ProjectRecord& project, WireStructuralTofAnalysis record, const ProjectReadLimits& limits,
    LoadExecutionContexts& contexts);
std::expected<workflows::StructuralTofBank, PersistenceError> decode_bank(const model::ProjectRecord& project,
                                                                          WireStructuralBank record);
std::expected<workflows::TofInstrumentParameterBound, PersistenceError> decode_instrument_bound(
    const WireInstrumentBound& record);
std::expected<workflows::StructuralTofMultiBankRefinementOptions, PersistenceError> decode_options(
    const WireRefinementOptions& record);
std::expected<workflows::StructuralTofMultiBankCheckpoint, PersistenceError> decode_checkpoint(
    const workflows::StructuralTofMultiBankInput& request, WireCheckpoint record);
std::expected<workflows::StructuralTofMultiBankIterationRecord, PersistenceError> decode_iteration(
    WireIteration record);

}  // namespace velkarinth::persistence::tof_structural_wire
