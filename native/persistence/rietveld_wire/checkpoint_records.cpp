/*
 * Writes an accepted refinement state into its stored record and rebuilds it from there. Encoding
 * copies values out without checks. Decoding lays out the parameters anew from the analysis it is
 * given, matches the stored keys to that layout by position, applies the values to the input and
 * finally puts back the stored coordinates, if there are some. Each step needs the result of the
 * one before, and the first error ends the decoding, so a caller gets either a checkpoint that
 * passed validate_for or an error.
 */
#include "persistence/rietveld_wire/checkpoint_records.hpp"

#include <memory>
#include <utility>

#include "persistence/rietveld_wire/rietveld_wire_error.hpp"
#include "persistence/wire/map_each.hpp"

namespace velkarinth::persistence::rietveld_wire {

VELKARINTH_DESCRIBE(WireParameterValue, key, value)

// The accuracy's defaults and the coordinates of a selection that does not
// refine them are left out.
constexpr auto describe(const WireCheckpoint*) {
  using R = WireCheckpoint;
  using json::Written::UnlessDefault;
  // A selection without coordinates leaves accepted_fractional_xyz empty in encode_checkpoint,
  // which is its default, so the key disappears in the same way as a false fast_fcj or an absent
  // tolerance.
  return json::record<R>(
      "struct WireCheckpoint", json::defaulted("fast_fcj", &R::fast_fcj, UnlessDefault),
      json::optional("tail_area_tolerance", &R::tail_area_tolerance, UnlessDefault),
      json::field("completed_iterations", &R::completed_iterations), json::field("parameters", &R::parameters),
      json::field("objective", &R::objective), json::field("damping", &R::damping),
      json::field("history", &R::history),
      json::defaulted("accepted_fractional_xyz", &R::accepted_fractional_xyz, UnlessDefault));
}

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireParameterValue, WireCheckpoint)

namespace {


// The accepted input with the stored coordinates of every site.
std::expected<workflows::RietveldInput, PersistenceError> with_coordinates(
    workflows::RietveldInput input, std::vector<std::vector<std::array<double, 3>>> coordinates) {
  // Compared before the loop because the loop indexes input.phases by the position in the stored
  // list: three stored phases against an input of two would otherwise read past the end.
  if (coordinates.size() != input.phases.size()) {
    return std::unexpected(PersistenceError::invalid_project(
        "invalid checkpoint accepted state: accepted coordinates do not match the phases' sites"));
  }
  for (std::size_t p = 0; p < coordinates.size(); ++p) {
    // Edits a copy of the definition; the phase in input is replaced only once with_definition has
    // accepted the new coordinates.
    engine::StructuralPhaseDefinition definition = input.phases[p].definition();
    if (coordinates[p].size() != definition.fractional_xyz.size()) {
      return std::unexpected(PersistenceError::invalid_project(
          "invalid checkpoint accepted state: accepted coordinates do not match the phases' sites"));
    }
    // Only the coordinates are replaced, so every other part of the definition stays as
    // apply_values left it.
    definition.fractional_xyz = std::move(coordinates[p]);
    auto phase = input.phases[p].with_definition(std::move(definition));
    if (!phase) return std::unexpected(invalid_with("invalid checkpoint accepted state: ", phase.error()));
    input.phases[p] = std::move(*phase);
  }
  return input;
}

}  // namespace

WireCheckpoint encode_checkpoint(const workflows::RietveldGeneralCheckpoint& checkpoint) {
  WireCheckpoint out;
  out.fast_fcj = checkpoint.accuracy.fast_fcj;
  out.tail_area_tolerance = checkpoint.accuracy.tail_area_tolerance;
  out.completed_iterations = checkpoint.completed_iterations;
  out.parameters.reserve(checkpoint.parameters.size());
  for (const workflows::ParameterSpec& spec : checkpoint.parameters.specs()) {
    // The key is stored beside its value so that decode_checkpoint can tell a changed parameter
    // order from a matching one.
    out.parameters.push_back({encode_key(spec.key()), spec.value()});
  }
  out.objective = checkpoint.objective;
  out.damping = checkpoint.damping;
  out.history.reserve(checkpoint.history.size());
  for (const workflows::RietveldIterationRecord& record : checkpoint.history) {
    out.history.push_back(encode_iteration(record));
  }
  // The selection decides, not whether the coordinates moved, so refined but unchanged coordinates
  // are stored too. All phases are then written, in the input's order, which with_coordinates
  // relies on.
  if (checkpoint.selection.structural.coordinates) {
    for (const workflows::RietveldPhase& phase : checkpoint.input->phases) {
      out.accepted_fractional_xyz.push_back(phase.definition().fractional_xyz);
    }
  }
  return out;
}

std::expected<workflows::RietveldGeneralCheckpoint, PersistenceError> decode_checkpoint(
    WireCheckpoint record, const workflows::RietveldInput& input,
    const workflows::RietveldParameterSelection& selection,
    std::span<const std::optional<workflows::LatticeBounds>> lattice_bounds,
    std::span<const workflows::Constraint> constraints) {
  // Built from the analysis and not from the record: its specs fix how many parameters are
  // expected and in which order.
  auto layout = workflows::RietveldParameterLayout::create(input, selection, lattice_bounds);
  if (!layout) return std::unexpected(invalid_with("invalid checkpoint layout: ", layout.error()));
  const std::vector<workflows::ParameterSpec>& specs = layout->parameters().specs();
  // This check also keeps the indexing of record.parameters in the loop below within range.
  if (record.parameters.size() != specs.size()) {
    return std::unexpected(PersistenceError::invalid_project("checkpoint parameter count changed"));
  }
  workflows::ParameterValues values;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    auto key = decode_key(std::move(record.parameters[i].key));
    if (!key) return std::unexpected(std::move(key.error()));
    // Keys are compared place by place, not as a set. Stored keys b, a against a layout of a, b
    // fail at index 0 although both hold the same two parameters.
    if (*key != specs[i].key()) {
      return std::unexpected(PersistenceError::invalid_project("checkpoint parameter order changed"));
    }
    values.emplace(std::move(*key), record.parameters[i].value);
  }
  // Values go in by key here, then come out below as a bare list in the set's order, because
  // apply_values takes numbers without keys.
  auto accepted = layout->parameters().replace_values(values);
  if (!accepted) return std::unexpected(invalid_with("invalid checkpoint parameters: ", accepted.error()));
  std::vector<double> accepted_values;
  accepted_values.reserve(accepted->size());
  for (const workflows::ParameterSpec& spec : accepted->specs()) accepted_values.push_back(spec.value());
  auto accepted_input = layout->apply_values(input, accepted_values);
  if (!accepted_input) {
    return std::unexpected(invalid_with("invalid checkpoint accepted state: ", accepted_input.error()));
  }
  // Must come after apply_values, so that the stored coordinates replace those it produced. An
  // empty list skips the step and keeps its result.
  if (!record.accepted_fractional_xyz.empty()) {
    auto placed = with_coordinates(std::move(*accepted_input), std::move(record.accepted_fractional_xyz));
    if (!placed) return std::unexpected(std::move(placed.error()));
    accepted_input = std::move(*placed);
  }
  // One history entry that cannot be decoded rejects the whole checkpoint.
  auto history = wire::map_each(record.history, decode_iteration);
  if (!history) return std::unexpected(std::move(history.error()));
  // Filled by position, so the order must follow the members of RietveldGeneralCheckpoint.
  // Accuracy, counts, objective and damping come from the record; selection, bounds and
  // constraints come from the caller. The accepted input, parameters and history are moved from
  // and must not be read after this.
  workflows::RietveldGeneralCheckpoint checkpoint{
      profiles::ProfileAccuracy{record.fast_fcj, record.tail_area_tolerance},
      std::make_shared<const workflows::RietveldInput>(std::move(*accepted_input)),
      selection,
      {lattice_bounds.begin(), lattice_bounds.end()},
      {constraints.begin(), constraints.end()},
      std::move(*accepted),
      std::move(*history),
      record.completed_iterations,
      record.objective,
      record.damping};
  // Nothing above has looked at the accuracy, the completed iterations, the objective or the
  // damping; judging them is left to this call.
  if (auto valid = checkpoint.validate_for(input, selection, lattice_bounds, constraints); !valid) {
    return std::unexpected(invalid_with("invalid checkpoint: ", valid.error()));
  }
  return checkpoint;
}

}  // namespace velkarinth::persistence::rietveld_wire
