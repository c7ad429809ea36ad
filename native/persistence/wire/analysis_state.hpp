// The project state of one family of stored analyses, rebuilt from its
// manifest records: the count bounded, each record decoded in order against
// the state's project, then the whole state validated; and the records of a
// state that passes its own validation, one analysis at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/guard_allocation.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/wire/map_each.hpp"

namespace velkarinth::persistence::wire {

// More than max_records records give too_many; decode(project, record) gives
// one analysis or the error that ends the load; a state that fails its own
// validation gives the invalid project message "{invalid_state}{validation
// message}". A failed allocation is ENOMEM.
template <class State, class Record, class Decode>
std::expected<State, PersistenceError> decode_analysis_state(model::ProjectRecord project,
                                                             std::vector<Record> records, std::size_t max_records,
                                                             PersistenceError too_many, std::string_view invalid_state,
                                                             Decode&& decode) {
  return guard_allocation([&]() -> std::expected<State, PersistenceError> {
    if (records.size() > max_records) return std::unexpected(std::move(too_many));
    State state{std::move(project), {}};
    state.analyses.reserve(records.size());
    for (Record& record : records) {
      auto analysis = decode(state.project, std::move(record));
      if (!analysis) return std::unexpected(std::move(analysis.error()));
      state.analyses.push_back(std::move(*analysis));
    }
    if (auto valid = state.validate(); !valid) {
      std::string message(invalid_state);
      message += valid.error().message();
      return std::unexpected(PersistenceError::invalid_project(std::move(message), valid.error()));
    }
    return state;
  });
}

// The records of a state that validates (its message as an invalid project
// otherwise), encode(analysis) for each analysis in order. A failed
// allocation is ENOMEM.
template <class State, class Encode>
auto encode_analysis_state(const State& state, Encode&& encode) {
  return guard_allocation([&]() -> decltype(map_each(state.analyses, encode)) {
    if (auto valid = state.validate(); !valid) {
      return std::unexpected(PersistenceError::invalid_project(std::string(valid.error().message()), valid.error()));
    }
    return map_each(state.analyses, encode);
  });
}

}  // namespace velkarinth::persistence::wire
