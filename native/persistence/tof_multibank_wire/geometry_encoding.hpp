// Joint TOF geometry analyses to their stored records: arrays under
// "tof_multibank.{analysis}.bank.{i}.phase.{j}.…",
// ".checkpoint_bank.{i}.phase.{j}.…" and ".history.{k}.bank.{i}.…", added
// through one ArrayWriter; bank patterns and instruments stay with the
// project's TOF histograms.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "persistence/persistence_error.hpp"
#include "persistence/tof_multibank_wire/geometry_records.hpp"
#include "persistence/wire/array_map.hpp"
#include "workflows/tof_multibank/tof_multibank_project_state.hpp"

namespace velkarinth::persistence::tof_multibank_wire {

using EncodedGeometryAnalyses = wire::EncodedRecords<WireTofMultiBankGeometryAnalysis>;

// Stops at the first failure: an array that cannot be built, a repeated
// name ("duplicate wire array name {}") or unsound residual metrics.
std::expected<EncodedGeometryAnalyses, PersistenceError> encode_analyses(
    const workflows::TofMultiBankGeometryProjectState& state);
std::expected<WireTofMultiBankGeometryAnalysis, PersistenceError> encode_analysis(
    const workflows::TofMultiBankGeometryAnalysis& analysis, wire::ArrayWriter& arrays);
std::expected<WireBank, PersistenceError> encode_bank(const workflows::TofLeBailBank& bank, std::string_view name,
                                                      wire::ArrayWriter& arrays);
WireInstrumentModel encode_instrument_model(const workflows::TofBankInstrumentModel& model);
std::vector<WireInstrumentBound> encode_instrument_bounds(
    const std::vector<workflows::TofInstrumentParameterBound>& bounds);
std::expected<WireGeometryIteration, PersistenceError> encode_iteration(
    const workflows::TofMultiBankGeometryIterationRecord& iteration, std::string_view name,
    wire::ArrayWriter& arrays);
// "joint TOF history contains invalid metrics" unless the three lists have one
// length and the four statistics are finite, before any array is added.
std::expected<WireResidual, PersistenceError> encode_residual(const workflows::ResidualEvaluation& residual,
                                                              std::string_view name, wire::ArrayWriter& arrays);

}  // namespace velkarinth::persistence::tof_multibank_wire
