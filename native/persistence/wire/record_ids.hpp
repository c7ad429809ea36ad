// Record identifiers in stored records: their texts, checked again by the
// RecordId rule when read back.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "model/record_id.hpp"
#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence::wire {

std::vector<std::string> encode_record_ids(const std::vector<model::RecordId>& ids);

// In order; the first text that is no identifier fails with "invalid stable
// record ID {}" and the texts after it are not examined.
std::expected<std::vector<model::RecordId>, PersistenceError> decode_record_ids(std::vector<std::string> texts);
std::expected<model::RecordId, PersistenceError> decode_record_id(std::string text);

}  // namespace velkarinth::persistence::wire
