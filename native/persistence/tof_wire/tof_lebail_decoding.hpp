// The TOF Le Bail analyses of a loaded project rebuilt from their stored
// records: limits first, every identifier checked, every referenced array
// taken out of the load's map by name with its element type and shape, and
// every object rebuilt through the workflow's checking constructors, the
// execution policies through the load's shared contexts.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/arrays/array_data.hpp"
#include "persistence/execution_contexts.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/tof_wire/tof_lebail_records.hpp"
#include "workflows/tof_lebail/tof_lebail_error.hpp"
#include "workflows/tof_lebail/tof_project_state.hpp"

namespace velkarinth::persistence::tof_wire {

// More records than max_histograms ("project exceeds max_histograms TOF
// analyses", LimitExceeded) before anything else; the records in order;
// then TofLeBailProjectState::validate ("invalid native TOF project state:
// {}"). Every referenced array is removed from `arrays`.
std::expected<workflows::TofLeBailProjectState, PersistenceError> decode_state(
    model::ProjectRecord project, std::vector<WireTofLeBailAnalysis> records, ArrayMap& arrays,
    const ProjectReadLimits& limits, LoadExecutionContexts& contexts);

// In order: more phases than max_phases ("TOF analysis exceeds max_phases",
// LimitExceeded), the histogram ID (Domain), its TOF histogram ("unknown TOF
// histogram {}"), the phases, the input, the background, the options, the
// checkpoint.
std::expected<workflows::TofLeBailAnalysis, PersistenceError> decode_analysis(WireTofLeBailAnalysis record,
                                                                             const model::ProjectRecord& project,
                                                                             ArrayMap& arrays,
                                                                             const ProjectReadLimits& limits,
                                                                             LoadExecutionContexts& contexts);
// A constructor's TofLeBailError as the decoding's error; the joint TOF
// analyses, which share these records, word it their own way.
using WorkflowErrorWrap = PersistenceError (*)(const workflows::TofLeBailError&);
// InvalidProject "invalid TOF analysis record: {}" with the workflow's message.
PersistenceError workflow_error(const workflows::TofLeBailError& error);

std::expected<workflows::TofLeBailPhase, PersistenceError> decode_phase(WireTofPhase record, ArrayMap& arrays,
                                                                        WorkflowErrorWrap wrap = workflow_error);
std::expected<workflows::TofChebyshevBackground, PersistenceError> decode_background(
    const WireTofBackground& record, WorkflowErrorWrap wrap = workflow_error);
// The policy ("invalid TOF execution policy: {}"), the options, then the
// redistribution flag of the record.
std::expected<workflows::TofLeBailOptions, PersistenceError> decode_options(const WireTofOptions& record,
                                                                           LoadExecutionContexts& contexts);
// Only what the record itself fixes; its agreement with the input is the
// state validation's.
std::expected<workflows::TofLeBailCheckpoint, PersistenceError> decode_checkpoint(
    WireTofCheckpoint record, const workflows::TofLeBailInput& input, ArrayMap& arrays);
std::expected<workflows::TofLeBailIterationRecord, PersistenceError> decode_iteration(const WireTofIteration& record,
                                                                                     ArrayMap& arrays,
                                                                                     std::size_t points);

}  // namespace velkarinth::persistence::tof_wire
