/*
 * Rebuilds joint TOF analyses from their stored records, working from the outside in: decode_state
 * hands each record to decode_analysis, which decodes banks, lattice phases, instrument models and
 * options into an input and then reads an optional checkpoint against that input. Each step
 * returns std::expected, and the first failure ends the whole decoding, so the order of the steps
 * decides which error a record with several faults reports. The ArrayMap and the execution
 * contexts are passed down by reference and shared by all analyses of one load. Records are taken
 * mostly by value so that their strings and vectors can be moved into the result.
 */
#include "persistence/tof_multibank_wire/geometry_decoding.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "crystallography/quoted_text.hpp"
#include "persistence/tof_multibank_wire/tof_parameter_names.hpp"
#include "persistence/tof_wire/tof_lebail_decoding.hpp"
#include "persistence/wire/record_ids.hpp"
#include "persistence/wire/analysis_state.hpp"
#include "persistence/wire/map_each.hpp"
#include "persistence/wire/stored_policy.hpp"

namespace velkarinth::persistence::tof_multibank_wire {
namespace {

// Turns an error of any type that has a message() member into an InvalidProject error. The error
// object itself is passed along after the text, so more than the formatted string reaches
// PersistenceError. An error whose message is "bad step" reads "invalid joint TOF analysis record:
// bad step".
template <class Error>
PersistenceError workflow(const Error& error) {
  return PersistenceError::invalid_project(fmt::format("invalid joint TOF analysis record: {}", error.message()),
                                           error);
}

}  // namespace

// For failures found by the decoders themselves, where there is only a text and no workflow error
// object to pass on. The prefix must stay the same as the one in workflow(), so that both kinds of
// failure read alike.
PersistenceError invalid_record(std::string_view message) {
  return PersistenceError::invalid_project(fmt::format("invalid joint TOF analysis record: {}", message));
}

// Gives the template above a plain name with one fixed error type, which is the form handed to the
// tof_wire decoders as their error converter. Le Bail failures inside phases and backgrounds thus
// get the joint TOF prefix.
PersistenceError lebail_error(const workflows::TofLeBailError& error) { return workflow(error); }

std::expected<workflows::TofMultiBankGeometryProjectState, PersistenceError> decode_state(
    model::ProjectRecord project, std::vector<WireTofMultiBankGeometryAnalysis> records, ArrayMap& arrays,
    const ProjectReadLimits& limits, LoadExecutionContexts& contexts) {
  // The shared helper receives the limit, the error for exceeding it and the prefix for a failed
  // validation; this call adds only the decoding of one record.
  return wire::decode_analysis_state<workflows::TofMultiBankGeometryProjectState>(
      std::move(project), std::move(records), limits.max_histograms,
      PersistenceError::limit_exceeded("project exceeds max_histograms joint TOF analyses"),
      "invalid joint TOF project state: ",
      [&](const model::ProjectRecord& owner, WireTofMultiBankGeometryAnalysis record) {
        // Lookups must go through owner: project is handed over by move in this same call, so the
        // outer variable must not be read from within the lambda.
        return decode_analysis(std::move(record), owner, arrays, limits, contexts);
      });
}

std::expected<workflows::TofMultiBankGeometryAnalysis, PersistenceError> decode_analysis(
    WireTofMultiBankGeometryAnalysis record, const model::ProjectRecord& project, ArrayMap& arrays,
    const ProjectReadLimits& limits, LoadExecutionContexts& contexts) {
  // Both counts are checked before any element is decoded, so an oversized record costs no lookups
  // or arrays. A count equal to its limit passes; with max_phases 8, eight lattice phases are
  // accepted and nine refused.
  if (record.banks.size() > limits.max_histograms || record.lattice_phases.size() > limits.max_phases) {
    return std::unexpected(PersistenceError::limit_exceeded("joint TOF analysis exceeds project limits"));
  }
  // The lambda takes its bank by value and so owns it, which lets decode_bank move the ID and the
  // phases out of it.
  auto banks = wire::map_each(record.banks, [&](WireBank bank) {
    return decode_bank(std::move(bank), project, arrays, limits);
  });
  if (!banks) return std::unexpected(std::move(banks.error()));
  auto lattice_phases = wire::map_each(record.lattice_phases, [&](WireLatticePhase phase) {
    return decode_lattice_phase(std::move(phase), project);
  });
  if (!lattice_phases) return std::unexpected(std::move(lattice_phases.error()));
  auto models = wire::map_each(record.instrument_models,
                            [](WireInstrumentModel model) { return decode_instrument_model(std::move(model)); });
  if (!models) return std::unexpected(std::move(models.error()));
  auto options = decode_options(record.options, contexts);
  if (!options) return std::unexpected(std::move(options.error()));
  // The input is assembled before the checkpoint because the history in a checkpoint is checked
  // against input.banks. It is only lent to decode_checkpoint and is moved into the analysis at
  // the very end.
  workflows::TofMultiBankGeometryInput input{std::move(*banks), std::move(*lattice_phases), std::move(*models)};
  std::optional<workflows::TofMultiBankGeometryCheckpoint> checkpoint;
  // A record without a checkpoint is valid and leaves the optional empty.
  if (record.checkpoint) {
    auto decoded = decode_checkpoint(std::move(*record.checkpoint), input, arrays);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    checkpoint = std::move(*decoded);
  }
  auto analysis_id = wire::decode_record_id(std::move(record.analysis_id));
  if (!analysis_id) return std::unexpected(std::move(analysis_id.error()));
  return workflows::TofMultiBankGeometryAnalysis{std::move(*analysis_id), std::move(input), std::move(*options),
                                                 std::move(checkpoint)};
}

std::expected<workflows::TofLeBailBank, PersistenceError> decode_bank(WireBank record,
                                                                      const model::ProjectRecord& project,
                                                                      ArrayMap& arrays,
                                                                      const ProjectReadLimits& limits) {
  // This limit holds for each bank by itself, apart from the limit on shared lattice phases in
  // decode_analysis, and is checked before the histogram is looked up.
  if (record.phases.size() > limits.max_phases) {
    return std::unexpected(PersistenceError::limit_exceeded("joint TOF bank exceeds max_phases"));
  }
  auto bank_id = wire::decode_record_id(std::move(record.bank_id));
  if (!bank_id) return std::unexpected(std::move(bank_id.error()));
  // The bank ID doubles as the ID of a histogram in the project. It is only read here, since the
  // finished bank takes it over in the return statement.
  auto histogram = wire::get_tof_histogram(project, *bank_id, "unknown joint TOF histogram");
  if (!histogram) return std::unexpected(std::move(histogram.error()));
  auto phases = wire::map_each(record.phases, [&](WirePhase phase) {
    return tof_wire::decode_phase(std::move(phase), arrays, lebail_error);
  });
  if (!phases) return std::unexpected(std::move(phases.error()));
  auto input =
      workflows::TofLeBailInput::create((*histogram)->pattern, (*histogram)->experiment.instrument(), std::move(*phases));
  if (!input) return std::unexpected(workflow(input.error()));
  if (record.background) {
    auto background = tof_wire::decode_background(*record.background, lebail_error);
    if (!background) return std::unexpected(std::move(background.error()));
    // The call consumes the old input and yields a new expected, which replaces it. That result
    // can be an error too, so input has to be checked a second time before it is dereferenced.
    input = std::move(*input).with_refinable_background(std::move(*background));
    if (!input) return std::unexpected(workflow(input.error()));
  }
  return workflows::TofLeBailBank{std::move(*bank_id), std::move(*input)};
}

std::expected<workflows::TofSharedLatticePhase, PersistenceError> decode_lattice_phase(
    WireLatticePhase record, const model::ProjectRecord& project) {
  // The ID is decoded first because it is the key for the phase lookup, and it is moved away only
  // once the shared phase is created.
  auto phase_id = wire::decode_record_id(std::move(record.phase_id));
  if (!phase_id) return std::unexpected(std::move(phase_id.error()));
  auto phase = wire::get_phase(project, *phase_id, "unknown joint TOF lattice phase");
  if (!phase) return std::unexpected(std::move(phase.error()));
  // These are references reached through the phase that was found, not copies. The cell is used
  // twice below: to build the parameterization and as the last argument of the shared phase.
  const engine::StructuralPhaseDefinition& definition = (*phase)->definition;
  const crystallography::UnitCell& cell = definition.cell;
  auto parameterization = workflows::LatticeParameterization::create(definition.space_group, cell);
  if (!parameterization) return std::unexpected(workflow(parameterization.error()));
  // The bounds are made against the parameterization, so this must come before the
  // parameterization is moved into the shared phase. The stored lower and upper vectors are given
  // up here.
  auto bounds = workflows::LatticeBounds::create(*parameterization, std::move(record.lower), std::move(record.upper));
  if (!bounds) return std::unexpected(workflow(bounds.error()));
  auto shared = workflows::TofSharedLatticePhase::create(std::move(*phase_id), std::move(*parameterization),
                                                         std::move(*bounds), cell);
  if (!shared) return std::unexpected(workflow(shared.error()));
  // The result has another error type than shared, so the value is taken out of it; without
  // std::move it would be copied.
  return std::move(*shared);
}

std::expected<workflows::TofBankInstrumentModel, PersistenceError> decode_instrument_model(
    WireInstrumentModel record) {
  std::vector<workflows::TofInstrumentParameterBound> bounds;
  bounds.reserve(record.bounds.size());
  for (const WireInstrumentBound& bound : record.bounds) {
    auto parameter = decode_parameter(bound.parameter);
    if (!parameter) return std::unexpected(std::move(parameter.error()));
    // Written as a negated conjunction so that everything not proven good is refused, NaN and
    // infinities included. The comparison is strict: 0.5 to 1.5 passes, while 1.0 to 1.0 fails, as
    // does 1.5 to 0.5.
    if (!(std::isfinite(bound.lower) && std::isfinite(bound.upper) && bound.lower < bound.upper)) {
      return std::unexpected(invalid_record("TOF instrument bounds must be finite and increasing"));
    }
    bounds.push_back(workflows::TofInstrumentParameterBound{*parameter, bound.lower, bound.upper});
  }
  auto bank_id = wire::decode_record_id(std::move(record.bank_id));
  if (!bank_id) return std::unexpected(std::move(bank_id.error()));
  auto model = workflows::TofBankInstrumentModel::create(std::move(*bank_id), std::move(bounds));
  if (!model) return std::unexpected(workflow(model.error()));
  return std::move(*model);
}

// Instrument bounds and the instrument changes in a history both resolve their names here, so the
// two accept the same set. The error text stands without the joint TOF prefix.
std::expected<profiles::TofInstrumentParameter, PersistenceError> decode_parameter(std::string_view name) {
  if (auto parameter = find_tof_parameter(name)) return *parameter;
  return std::unexpected(PersistenceError::invalid_project(
      fmt::format("unknown TOF instrument parameter {}", crystallography::quoted(name))));
}

// Builds the options in two layers: the Le Bail options with their execution policy first, then
// the geometry options that take them over.
std::expected<workflows::TofMultiBankGeometryOptions, PersistenceError> decode_options(
    const WireGeometryOptions& record, LoadExecutionContexts& contexts) {
  const tof_wire::WireTofOptions& stored = record.lebail;
  auto policy = wire::stored_policy(stored, contexts);
  if (!policy) return std::unexpected(workflow(policy.error()));
  auto lebail = workflows::TofLeBailOptions::create(
      stored.cycles, stored.use_uncertainty, std::move(*policy), stored.redistribution_damping,
      stored.initial_intensity_floor, stored.minimum_calculated, stored.support_fwhm, stored.tail_log);
  if (!lebail) return std::unexpected(workflow(lebail.error()));
  // This flag is not among the arguments of create, so it is set afterwards. It must be set before
  // lebail is moved into the geometry options below; without this line the stored value would be
  // lost.
  lebail->redistribution_use_uncertainty = stored.redistribution_use_uncertainty;
  auto options = workflows::TofMultiBankGeometryOptions::create(
      std::move(*lebail), record.geometry_damping, record.max_scaled_geometry_step, record.max_geometry_backtracks,
      record.unresolved_correlation);
  if (!options) return std::unexpected(workflow(options.error()));
  return std::move(*options);
}

// Decodes the banks, then the lattice states, then the history. Only the history needs the input,
// whose banks give the expected number of metrics and the length of each residual.
std::expected<workflows::TofMultiBankGeometryCheckpoint, PersistenceError> decode_checkpoint(
    WireGeometryCheckpoint record, const workflows::TofMultiBankGeometryInput& input, ArrayMap& arrays) {
  workflows::TofMultiBankGeometryCheckpoint checkpoint;
  auto banks = wire::map_each(record.banks, [&](WireCheckpointBank bank) {
    return decode_checkpoint_bank(std::move(bank), arrays);
  });
  if (!banks) return std::unexpected(std::move(banks.error()));
  checkpoint.banks = std::move(*banks);
  checkpoint.lattice_phases.reserve(record.lattice_phases.size());
  for (WireLatticeState& state : record.lattice_phases) {
    auto phase_id = wire::decode_record_id(std::move(state.phase_id));
    if (!phase_id) return std::unexpected(std::move(phase_id.error()));
    const auto& c = state.cell;
    // The six stored numbers are passed by position, so their order in the record must match the
    // order of the UnitCell members.
    const crystallography::UnitCell cell{c[0], c[1], c[2], c[3], c[4], c[5]};
    // The geometry is computed only to find out whether the cell is valid, and its value is
    // dropped. Its error is turned into text by a free function, hence invalid_record and not
    // workflow().
    if (auto geometry = cell.geometry(); !geometry) {
      return std::unexpected(invalid_record(crystallography::message(geometry.error())));
    }
    checkpoint.lattice_phases.push_back(workflows::TofSharedLatticeState{std::move(*phase_id), cell});
  }
  auto history = wire::map_each(record.history, [&](WireGeometryIteration iteration) {
    return decode_iteration(std::move(iteration), input.banks, arrays);
  });
  if (!history) return std::unexpected(std::move(history.error()));
  checkpoint.history = std::move(*history);
  checkpoint.completed_iterations = record.completed_iterations;
  return checkpoint;
}

std::expected<workflows::TofMultiBankGeometryCheckpointBank, PersistenceError> decode_checkpoint_bank(
    WireCheckpointBank record, ArrayMap& arrays) {
  profiles::TofInstrument::Coefficients values{};
  // The check must precede the std::copy below, which writes as many values as the record holds: a
  // sixteenth would run past the end of the array, and with fourteen the last would stay zero.
  if (record.instrument.size() != values.size()) {
    return std::unexpected(PersistenceError::invalid_project("joint TOF instrument must contain 15 coefficients"));
  }
  auto bank_id = wire::decode_record_id(std::move(record.bank_id));
  if (!bank_id) return std::unexpected(std::move(bank_id.error()));
  std::copy(record.instrument.begin(), record.instrument.end(), values.begin());
  // The checkpoint carries its own coefficients, so this instrument is built from the record and
  // not from the project's histogram, unlike the one in decode_bank.
  auto instrument = profiles::TofInstrument::from_values(values);
  if (!instrument) return std::unexpected(workflow(instrument.error()));
  auto phases = wire::map_each(record.phases, [&](WirePhase phase) {
    return tof_wire::decode_phase(std::move(phase), arrays, lebail_error);
  });
  if (!phases) return std::unexpected(std::move(phases.error()));
  std::optional<workflows::TofChebyshevBackground> background;
  if (record.background) {
    auto decoded = tof_wire::decode_background(*record.background, lebail_error);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    background = std::move(*decoded);
  }
  return workflows::TofMultiBankGeometryCheckpointBank{std::move(*bank_id), std::move(*phases),
                                                       std::move(background), *instrument};
}

std::expected<workflows::TofMultiBankGeometryIterationRecord, PersistenceError> decode_iteration(
    WireGeometryIteration record, const std::vector<workflows::TofLeBailBank>& banks, ArrayMap& arrays) {
  // Metrics carry no bank ID in this pairing; they belong to banks by position alone. Equal counts
  // make the index k valid in both vectors below.
  if (record.bank_metrics.size() != banks.size()) {
    return std::unexpected(PersistenceError::invalid_project("joint TOF history bank count differs from input"));
  }
  workflows::TofMultiBankGeometryIterationRecord iteration;
  iteration.bank_metrics.reserve(banks.size());
  for (std::size_t k = 0; k < banks.size(); ++k) {
    // The length of the bank's own tof_us array is passed as the point count, so each residual is
    // decoded against the pattern of the bank at the same position.
    auto residual = decode_residual(record.bank_metrics[k], arrays, banks[k].input.pattern.tof_us().size());
    if (!residual) return std::unexpected(std::move(residual.error()));
    iteration.bank_metrics.push_back(std::move(*residual));
  }
  iteration.lattice_parameter_changes.reserve(record.lattice_parameter_changes.size());
  for (WireLatticeChange& change : record.lattice_parameter_changes) {
    // Decoded only to check it: the ID is passed without std::move because the stored text itself
    // goes into the change below, and the decoded value is dropped.
    auto phase_id = wire::decode_record_id(change.phase_id);
    if (!phase_id) return std::unexpected(std::move(phase_id.error()));
    iteration.lattice_parameter_changes.push_back(workflows::TofLatticeParameterChange{
        std::move(change.phase_id), std::move(change.parameter_name), change.before, change.after,
        change.scaled_change});
  }
  iteration.instrument_parameter_changes.reserve(record.instrument_parameter_changes.size());
  for (WireInstrumentChange& change : record.instrument_parameter_changes) {
    auto bank_id = wire::decode_record_id(change.bank_id);
    if (!bank_id) return std::unexpected(std::move(bank_id.error()));
    // Unlike the lattice parameter name above, which is kept as stored text, this name is resolved
    // to a parameter value, so an unknown one fails the load.
    auto parameter = decode_parameter(change.parameter);
    if (!parameter) return std::unexpected(std::move(parameter.error()));
    iteration.instrument_parameter_changes.push_back(workflows::TofInstrumentParameterChange{
        std::move(change.bank_id), *parameter, change.before, change.after, change.scaled_change});
  }
  const WireAggregateMetrics& metrics = record.metrics;
  iteration.metrics = workflows::AggregateMetrics{metrics.included_samples, metrics.rp, metrics.rwp,
                                                  metrics.chi_square, metrics.reduced_chi_square};
  iteration.iteration = record.iteration;
  iteration.maximum_relative_intensity_change = record.maximum_relative_intensity_change;
  iteration.maximum_absolute_background_change = record.maximum_absolute_background_change;
  iteration.scaled_geometry_step_norm = record.scaled_geometry_step_norm;
  return iteration;
}

std::expected<workflows::ResidualEvaluation, PersistenceError> decode_residual(const WireResidual& record,
                                                                               ArrayMap& arrays,
                                                                               std::size_t points) {
  workflows::ResidualEvaluation residual;
  // The shared decoder fills residual through its last argument and returns only success or an
  // error. On an error the local residual is discarded, so no partly filled one reaches the
  // caller.
  if (auto decoded = tof_wire::decode_residual(record, arrays, points, residual); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return residual;
}

}  // namespace velkarinth::persistence::tof_multibank_wire
