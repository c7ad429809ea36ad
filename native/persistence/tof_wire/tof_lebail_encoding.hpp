// The TOF Le Bail analyses of a project as stored records: texts, scalars,
// options and background coefficients inline, every per-reflection and
// per-point vector added to the array map under "tof_analysis.{histogram}."
// names (phase.{i}.hkl, .d_spacing_angstrom, .integrated_intensity;
// checkpoint_phase.{j}.integrated_intensity; history.{k}.included,
// .residual, .weighted_residual) and referenced from the record.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "persistence/arrays/array_data.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/tof_wire/tof_lebail_records.hpp"
#include "persistence/wire/array_map.hpp"
#include "workflows/tof_lebail/tof_project_state.hpp"

namespace velkarinth::persistence::tof_wire {

using EncodedTofAnalyses = wire::EncodedRecords<WireTofLeBailAnalysis>;

// Every analysis in order into one map; the state is not validated. The
// first failure ends the encoding: the array's own ("array shape does not
// match its element count", "float array contains a non-finite value"),
// "TOF checkpoint history contains mismatched or non-finite metrics" or
// "duplicate wire array name {}".
std::expected<EncodedTofAnalyses, PersistenceError> encode_analyses(const workflows::TofLeBailProjectState& state);

std::expected<WireTofLeBailAnalysis, PersistenceError> encode_analysis(const workflows::TofLeBailAnalysis& analysis,
                                                                      wire::ArrayWriter& arrays);
// `prefix` is "tof_analysis.{histogram}.phase.{i}".
std::expected<WireTofPhase, PersistenceError> encode_phase(const workflows::TofLeBailPhase& phase,
                                                          std::string_view prefix, wire::ArrayWriter& arrays);
// `prefix` is the analysis prefix "tof_analysis.{histogram}".
std::expected<WireTofCheckpoint, PersistenceError> encode_checkpoint(const workflows::TofLeBailCheckpoint& checkpoint,
                                                                    std::string_view prefix,
                                                                    wire::ArrayWriter& arrays);
// `prefix` is "tof_analysis.{histogram}.history.{k}"; the lengths and the six
// metrics are checked before any array is added.
std::expected<WireTofIteration, PersistenceError> encode_iteration(
    const workflows::TofLeBailIterationRecord& iteration, std::string_view prefix, wire::ArrayWriter& arrays);

WireTofBackground encode_background(const workflows::TofChebyshevBackground& background);
WireTofOptions encode_options(const workflows::TofLeBailOptions& options);

}  // namespace velkarinth::persistence::tof_wire
