// Record identifiers in stored records: their texts, checked again by the
// RecordId rule when read back, and the project's records they name.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "model/project_record.hpp"
#include "model/record_id.hpp"
#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence::wire {

std::vector<std::string> encode_record_ids(const std::vector<model::RecordId>& ids);

// In order; the first text that is no identifier fails with "invalid stable
// record ID {}" and the texts after it are not examined.
std::expected<std::vector<model::RecordId>, PersistenceError> decode_record_ids(std::vector<std::string> texts);
std::expected<model::RecordId, PersistenceError> decode_record_id(std::string text);

// The project's first record of `id`; none fails with the invalid project
// message "{unknown} {id}".
std::expected<const model::HistogramRecord*, PersistenceError> get_histogram(const model::ProjectRecord& project,
                                                                             const model::RecordId& id,
                                                                             std::string_view unknown);
std::expected<const model::TofHistogramRecord*, PersistenceError> get_tof_histogram(
    const model::ProjectRecord& project, const model::RecordId& id, std::string_view unknown);
std::expected<const model::StructuralPhaseRecord*, PersistenceError> get_phase(const model::ProjectRecord& project,
                                                                               const model::RecordId& id,
                                                                               std::string_view unknown);

}  // namespace velkarinth::persistence::wire
