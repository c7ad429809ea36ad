/*
 * Converts one iteration of the refinement history to its stored record and back. Both directions
 * copy the numbers unchanged and walk the two nested lists in order, so entries keep their places.
 * Text identifiers are the only parts that can fail to decode: parameter keys go through
 * decode_key and phase IDs through RecordId::create, and the first failure discards the whole
 * iteration.
 */
#include "persistence/rietveld_wire/history_records.hpp"

#include <utility>

#include "model/record_id.hpp"
#include "persistence/rietveld_wire/rietveld_wire_error.hpp"

namespace velkarinth::persistence::rietveld_wire {

VELKARINTH_DESCRIBE(WireParameterChange, key, before, after, scaled_change)

VELKARINTH_DESCRIBE(WireTopologyChange, phase_id, added_reflection_ids, removed_reflection_ids,
                    preserved_reflection_count)

VELKARINTH_DESCRIBE(WireIteration, iteration, objective, objective_change, scaled_step_norm, damping, cg_iterations,
                    backtracks, parameter_changes, topology_changes, rwp, rp, chi_square, reduced_chi_square)

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireParameterChange, WireTopologyChange, WireIteration)

WireIteration encode_iteration(const workflows::RietveldIterationRecord& record) {
  // Filled by position, in the order WireIteration declares its members. The two empty braces
  // stand for parameter_changes and topology_changes, which are filled below. Most neighbours are
  // plain numbers, so two swapped entries would still compile and store the wrong values.
  WireIteration out{record.iteration,  record.objective,     record.objective_change, record.scaled_step_norm,
                    record.damping,    record.cg_iterations, record.backtracks,       {},
                    {},                record.rwp,           record.rp,               record.chi_square,
                    record.reduced_chi_square};
  out.parameter_changes.reserve(record.parameter_changes.size());
  for (const workflows::ParameterChange& change : record.parameter_changes) {
    out.parameter_changes.push_back({encode_key(change.key), change.before, change.after, change.scaled_change});
  }
  out.topology_changes.reserve(record.topology_changes.size());
  for (const workflows::RietveldTopologyChange& change : record.topology_changes) {
    // The phase ID is stored as its text, which decode_iteration turns back into a RecordId. The
    // reflection IDs are copied because the source record is const.
    out.topology_changes.push_back({change.phase_id.text(), change.added_reflection_ids,
                                    change.removed_reflection_ids, change.preserved_reflection_count});
  }
  return out;
}

std::expected<workflows::RietveldIterationRecord, PersistenceError> decode_iteration(WireIteration record) {
  workflows::RietveldIterationRecord out;
  out.parameter_changes.reserve(record.parameter_changes.size());
  for (WireParameterChange& change : record.parameter_changes) {
    // Only the key is moved out of the change, so its three numbers can still be read below.
    auto key = decode_key(std::move(change.key));
    if (!key) return std::unexpected(std::move(key.error()));
    out.parameter_changes.push_back({std::move(*key), change.before, change.after, change.scaled_change});
  }
  out.topology_changes.reserve(record.topology_changes.size());
  for (WireTopologyChange& change : record.topology_changes) {
    // Parameter changes are finished by now, so a record with both a bad key and a bad phase ID
    // reports the key.
    auto phase_id = model::RecordId::create(std::move(change.phase_id));
    if (!phase_id) return std::unexpected(invalid_with("invalid topology phase ID: ", phase_id.error()));
    // The reflection IDs are moved across as plain strings and the preserved count is taken as
    // stored, without comparing it to the lists.
    out.topology_changes.push_back({std::move(*phase_id), std::move(change.added_reflection_ids),
                                    std::move(change.removed_reflection_ids), change.preserved_reflection_count});
  }
  // Assigned by name, so unlike the encoder this part does not depend on the order of the members.
  // A number added to the record needs a line here and an entry there, or it is lost on the way.
  out.iteration = record.iteration;
  out.objective = record.objective;
  out.objective_change = record.objective_change;
  out.scaled_step_norm = record.scaled_step_norm;
  out.damping = record.damping;
  out.cg_iterations = record.cg_iterations;
  out.backtracks = record.backtracks;
  out.rwp = record.rwp;
  out.rp = record.rp;
  out.chi_square = record.chi_square;
  out.reduced_chi_square = record.reduced_chi_square;
  return out;
}

}  // namespace velkarinth::persistence::rietveld_wire
