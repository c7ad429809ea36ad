// The project state of one family of stored analyses, rebuilt from its
// manifest records: the count bounded, each record decoded in order against
// the state's project, then the whole state validated.
#pragma once

#include <cstddef>
#include <expected>
#include <utility>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence::wire {

// More than max_records records give too_many; decode(project, record) gives
// one analysis or the error that ends the load; a state that fails its own
// validation gives invalid(validation error).
template <class State, class Record, class Decode, class Invalid>
std::expected<State, PersistenceError> decode_analysis_state(model::ProjectRecord project,
                                                             std::vector<Record> records, std::size_t max_records,
                                                             PersistenceError too_many, Decode&& decode,
                                                             Invalid&& invalid) {
  if (records.size() > max_records) return std::unexpected(std::move(too_many));
  State state{std::move(project), {}};
  state.analyses.reserve(records.size());
  for (Record& record : records) {
    auto analysis = decode(state.project, std::move(record));
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    state.analyses.push_back(std::move(*analysis));
  }
  if (auto valid = state.validate(); !valid) return std::unexpected(invalid(valid.error()));
  return state;
}

}  // namespace velkarinth::persistence::wire
