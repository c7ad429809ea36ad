#include "persistence/rietveld_wire/history_records.hpp"

#include <utility>

#include "model/record_id.hpp"
#include "persistence/rietveld_wire/rietveld_wire_error.hpp"

namespace velkarinth::persistence::rietveld_wire {
namespace {

constexpr json::Field kChangeFields[] = {{"key"}, {"before"}, {"after"}, {"scaled_change"}};
constexpr json::RecordTable kChangeTable{"struct WireParameterChange", kChangeFields};
constexpr json::Field kTopologyFields[] = {
    {"phase_id"}, {"added_reflection_ids"}, {"removed_reflection_ids"}, {"preserved_reflection_count"}};
constexpr json::RecordTable kTopologyTable{"struct WireTopologyChange", kTopologyFields};
constexpr json::Field kIterationFields[] = {{"iteration"},        {"objective"},
                                            {"objective_change"}, {"scaled_step_norm"},
                                            {"damping"},          {"cg_iterations"},
                                            {"backtracks"},       {"parameter_changes"},
                                            {"topology_changes"}, {"rwp"},
                                            {"rp"},               {"chi_square"},
                                            {"reduced_chi_square"}};
constexpr json::RecordTable kIterationTable{"struct WireIteration", kIterationFields};

}  // namespace

WireIteration encode_iteration(const workflows::RietveldIterationRecord& record) {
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
    out.topology_changes.push_back({change.phase_id.text(), change.added_reflection_ids,
                                    change.removed_reflection_ids, change.preserved_reflection_count});
  }
  return out;
}

std::expected<workflows::RietveldIterationRecord, PersistenceError> decode_iteration(WireIteration record) {
  workflows::RietveldIterationRecord out;
  out.parameter_changes.reserve(record.parameter_changes.size());
  for (WireParameterChange& change : record.parameter_changes) {
    auto key = decode_key(std::move(change.key));
    if (!key) return std::unexpected(std::move(key.error()));
    out.parameter_changes.push_back({std::move(*key), change.before, change.after, change.scaled_change});
  }
  out.topology_changes.reserve(record.topology_changes.size());
  for (WireTopologyChange& change : record.topology_changes) {
    auto phase_id = model::RecordId::create(std::move(change.phase_id));
    if (!phase_id) return std::unexpected(invalid_with("invalid topology phase ID: ", phase_id.error()));
    out.topology_changes.push_back({std::move(*phase_id), std::move(change.added_reflection_ids),
                                    std::move(change.removed_reflection_ids), change.preserved_reflection_count});
  }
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

json::Status read_into(json::Reader& in, WireParameterChange& out) {
  return json::read_record(in, kChangeTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return read_into(value, out.key);
      case 1:
        return json::read_into(value, out.before);
      case 2:
        return json::read_into(value, out.after);
      default:
        return json::read_into(value, out.scaled_change);
    }
  });
}

json::Status read_into(json::Reader& in, WireTopologyChange& out) {
  return json::read_record(in, kTopologyTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.phase_id);
      case 1:
        return json::read_into(value, out.added_reflection_ids);
      case 2:
        return json::read_into(value, out.removed_reflection_ids);
      default:
        return json::read_into(value, out.preserved_reflection_count);
    }
  });
}

json::Status read_into(json::Reader& in, WireIteration& out) {
  return json::read_record(in, kIterationTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.iteration);
      case 1:
        return json::read_into(value, out.objective);
      case 2:
        return json::read_into(value, out.objective_change);
      case 3:
        return json::read_into(value, out.scaled_step_norm);
      case 4:
        return json::read_into(value, out.damping);
      case 5:
        return json::read_into(value, out.cg_iterations);
      case 6:
        return json::read_into(value, out.backtracks);
      case 7:
        return json::read_into(value, out.parameter_changes);
      case 8:
        return json::read_into(value, out.topology_changes);
      case 9:
        return json::read_into(value, out.rwp);
      case 10:
        return json::read_into(value, out.rp);
      case 11:
        return json::read_into(value, out.chi_square);
      default:
        return json::read_into(value, out.reduced_chi_square);
    }
  });
}

void write_value(json::Writer& out, const WireParameterChange& change) {
  out.begin_object();
  json::write_member(out, "key", change.key);
  json::write_member(out, "before", change.before);
  json::write_member(out, "after", change.after);
  json::write_member(out, "scaled_change", change.scaled_change);
  out.end_object();
}

void write_value(json::Writer& out, const WireTopologyChange& change) {
  out.begin_object();
  json::write_member(out, "phase_id", change.phase_id);
  json::write_member(out, "added_reflection_ids", change.added_reflection_ids);
  json::write_member(out, "removed_reflection_ids", change.removed_reflection_ids);
  json::write_member(out, "preserved_reflection_count", change.preserved_reflection_count);
  out.end_object();
}

void write_value(json::Writer& out, const WireIteration& iteration) {
  out.begin_object();
  json::write_member(out, "iteration", iteration.iteration);
  json::write_member(out, "objective", iteration.objective);
  json::write_member(out, "objective_change", iteration.objective_change);
  json::write_member(out, "scaled_step_norm", iteration.scaled_step_norm);
  json::write_member(out, "damping", iteration.damping);
  json::write_member(out, "cg_iterations", iteration.cg_iterations);
  json::write_member(out, "backtracks", iteration.backtracks);
  json::write_member(out, "parameter_changes", iteration.parameter_changes);
  json::write_member(out, "topology_changes", iteration.topology_changes);
  json::write_member(out, "rwp", iteration.rwp);
  json::write_member(out, "rp", iteration.rp);
  json::write_member(out, "chi_square", iteration.chi_square);
  json::write_member(out, "reduced_chi_square", iteration.reduced_chi_square);
  out.end_object();
}

}  // namespace velkarinth::persistence::rietveld_wire
