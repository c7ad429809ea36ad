/*
 * Rebuilds structural TOF analyses from their wire records on top of a project that is already
 * decoded. An analysis refers to its phase and histograms by id, so structure, patterns and
 * instruments are looked up in the project, and the record adds bounds, selections and options.
 * Control runs from decode_state to decode_analysis, which checks sizes, builds and validates the
 * input, and then decodes the optional checkpoint against that input. Values pass through the
 * checking constructors of the workflow types, and the first failure ends the decoding with a
 * PersistenceError.
 */
#include "persistence/tof_structural_wire/structural_decoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "crystallography/quoted_text.hpp"
#include "persistence/tof_multibank_wire/tof_parameter_names.hpp"
#include "persistence/wire/analysis_state.hpp"
#include "persistence/wire/map_each.hpp"
#include "persistence/wire/record_ids.hpp"
#include "persistence/wire/stored_policy.hpp"

namespace velkarinth::persistence::tof_structural_wire {
namespace {

// Stands in for a bound that is stored as null.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Reported for whatever the background constructor refuses; the specific error is passed along
// with it.
constexpr std::string_view kBackgroundMessage = "invalid TOF Chebyshev background coefficients or domain";

// Keeps the failing constructor's own message as the project error's text and hands over the error
// itself as well. It is a template because the constructors used here fail with different error
// types.
template <class Error>
PersistenceError invalid(const Error& error) {
  return PersistenceError::invalid_project(std::string(error.message()), error);
}

std::expected<model::RecordId, PersistenceError> record_id(std::string text) {
  auto id = model::RecordId::create(std::move(text));
  if (!id) return std::unexpected(invalid(id.error()));
  return std::move(*id);
}

// null: unbounded on that side; "parameter bounds must be ordered and must
// not contain NaN" unless lower ≤ upper.
std::expected<std::array<double, 2>, PersistenceError> decode_bounds(const WireBounds& bounds) {
  // {null, 5.0} becomes [-infinity, 5.0] and {null, null} is unbounded on both sides. Equal bounds
  // such as {2.0, 2.0} pass, {3.0, 1.0} does not. The test is a negated <= because a comparison
  // with NaN is false, so NaN on either side is refused too.
  const double lower = bounds[0].value_or(-kInfinity);
  const double upper = bounds[1].value_or(kInfinity);
  if (!(lower <= upper)) return std::unexpected(invalid(workflows::ParameterError::invalid_bounds()));
  return std::array<double, 2>{lower, upper};
}

std::expected<workflows::ParameterKey, PersistenceError> decode_key(std::string module, std::string owner_id,
                                                                    std::string name) {
  auto key = workflows::ParameterKey::create(std::move(module), std::move(owner_id), std::move(name));
  if (!key) return std::unexpected(invalid(key.error()));
  return std::move(*key);
}

// Specs keep the order of the records. A parameter is checked in three steps, key, bounds and then
// spec, and the finished list once more as a set.
std::expected<workflows::ParameterSet, PersistenceError> decode_parameters(std::vector<WireParameter> records) {
  std::vector<workflows::ParameterSpec> specs;
  specs.reserve(records.size());
  for (WireParameter& record : records) {
    auto key = decode_key(std::move(record.module), std::move(record.owner_id), std::move(record.name));
    if (!key) return std::unexpected(std::move(key.error()));
    // Bounds are resolved first because ParameterSpec::create takes plain numbers and has no
    // notion of null.
    auto bounds = decode_bounds(record.bounds);
    if (!bounds) return std::unexpected(std::move(bounds.error()));
    auto spec = workflows::ParameterSpec::create(std::move(*key), std::move(record.unit), record.value, (*bounds)[0],
                                                 (*bounds)[1], record.scale, record.refine);
    if (!spec) return std::unexpected(invalid(spec.error()));
    specs.push_back(std::move(*spec));
  }
  auto set = workflows::ParameterSet::create(std::move(specs));
  if (!set) return std::unexpected(invalid(set.error()));
  return std::move(*set);
}

// Used for the request's background and for the one rebuilt from a checkpoint, so both obey the
// same constructor and report the same message.
std::expected<workflows::TofChebyshevBackground, PersistenceError> background(std::string id,
                                                                            std::vector<double> coefficients,
                                                                            std::array<double, 2> domain_us) {
  auto built = workflows::TofChebyshevBackground::create(std::move(id), std::move(coefficients), domain_us);
  if (!built) return std::unexpected(PersistenceError::invalid_project(std::string(kBackgroundMessage), built.error()));
  return std::move(*built);
}

// Compares counts only, before the contents are decoded. A count equal to its limit passes: with
// max_histograms at 8, eight banks are accepted and nine are not. The checkpoint's bank list has
// to be tested separately because it is not compared with the request until decode_checkpoint.
bool exceeds_limits(const WireStructuralTofAnalysis& record, const ProjectReadLimits& limits) {
  if (const auto& checkpoint = record.checkpoint) {
    if (checkpoint->history.size() > limits.max_array_elements ||
        checkpoint->parameters.size() > limits.max_array_elements || checkpoint->banks.size() > limits.max_histograms) {
      return true;
    }
  }
  return record.banks.size() > limits.max_histograms || record.site_ids.size() > limits.max_array_elements;
}

}  // namespace

// Hands the shared analysis-state decoder what is particular to this kind of analysis: the limit
// on the number of records, its error, the message prefix and the callback for one record. The
// callback gets the project as owner, since the analyses look up their phases and histograms
// there.
std::expected<workflows::StructuralTofMultiBankProjectState, PersistenceError> decode_state(
    model::ProjectRecord project, std::vector<WireStructuralTofAnalysis> records, const ProjectReadLimits& limits,
    LoadExecutionContexts& contexts) {
  return wire::decode_analysis_state<workflows::StructuralTofMultiBankProjectState>(
      std::move(project), std::move(records), limits.max_histograms,
      PersistenceError::limit_exceeded("project exceeds max_histograms structural TOF analyses"),
      "invalid structural TOF project state: ",
      [&](const model::ProjectRecord& owner, WireStructuralTofAnalysis record) {
        return decode_analysis(owner, std::move(record), limits, contexts);
      });
}

// The steps depend on each other: the phase is needed for the lattice bounds, the validated input
// for the checkpoint. The record is taken by value and emptied piece by piece, so a member that
// has been moved out must not be read again further down.
std::expected<workflows::StructuralTofMultiBankAnalysis, PersistenceError> decode_analysis(
    const model::ProjectRecord& project, WireStructuralTofAnalysis record, const ProjectReadLimits& limits,
    LoadExecutionContexts& contexts) {
  // Comes first so that an oversized record is refused before ids, banks or checkpoint parts are
  // built from it.
  if (exceeds_limits(record, limits)) {
    return std::unexpected(PersistenceError::limit_exceeded("structural TOF analysis exceeds project read limits"));
  }
  auto analysis_id = record_id(std::move(record.analysis_id));
  if (!analysis_id) return std::unexpected(std::move(analysis_id.error()));
  auto phase_id = record_id(std::move(record.phase_id));
  if (!phase_id) return std::unexpected(std::move(phase_id.error()));
  auto found = wire::get_phase(project, *phase_id, "unknown structural TOF phase");
  if (!found) return std::unexpected(std::move(found.error()));
  const model::StructuralPhaseRecord& stored = **found;
  auto site_ids = wire::map_each(record.site_ids, record_id);
  if (!site_ids) return std::unexpected(std::move(site_ids.error()));
  // The structure comes from the project's phase, while the site ids come from the analysis
  // record. The contributions are neutral and sized by the reflection list, so a phase with 120
  // reflections gets neutral(120).
  auto phase = workflows::RietveldPhase::new_with_site_ids(
      stored.phase_id, stored.name, std::move(*site_ids), stored.definition,
      profiles::OwnedCwContributions::neutral(stored.definition.hkl.size()));
  if (!phase) return std::unexpected(invalid(phase.error()));
  std::optional<workflows::LatticeBounds> lattice_bounds;
  // Bounds are built against a parameterisation made from this phase's own space group and cell.
  // This has to happen before the phase is moved into the input below. Without stored bounds the
  // optional stays empty.
  if (record.lattice_bounds) {
    const engine::StructuralPhaseDefinition& definition = phase->definition();
    auto parameterization = workflows::LatticeParameterization::create(definition.space_group, definition.cell);
    if (!parameterization) return std::unexpected(invalid(parameterization.error()));
    auto bounds = workflows::LatticeBounds::create(*parameterization, std::move(record.lattice_bounds->lower),
                                                   std::move(record.lattice_bounds->upper));
    if (!bounds) return std::unexpected(invalid(bounds.error()));
    lattice_bounds = std::move(*bounds);
  }
  auto banks = wire::map_each(record.banks, [&](WireStructuralBank bank) { return decode_bank(project, std::move(bank)); });
  if (!banks) return std::unexpected(std::move(banks.error()));
  const WireInputOptions& input_options = record.input_options;
  // The execution policy is derived from the stored input options together with the contexts
  // supplied for this load, which is why contexts is passed down from decode_state.
  auto policy = wire::stored_policy(input_options, contexts);
  if (!policy) return std::unexpected(invalid(policy.error()));
  const WireStructuralSelection& selection = record.structural_selection;
  // Phase, banks and lattice bounds are moved in here, so from this point they are reached through
  // input. phase_scale is set to false rather than read from the record; the scale and its refine
  // flag are held by the individual banks.
  workflows::StructuralTofMultiBankInput input{
      .execution = std::move(*policy),
      .phase = std::move(*phase),
      .banks = std::move(*banks),
      .lattice_bounds = std::move(lattice_bounds),
      .support_fwhm = input_options.support_fwhm,
      .tail_log = input_options.tail_log,
      .structural_selection = {.phase_scale = false,
                               .lattice = selection.lattice,
                               .coordinates = selection.coordinates,
                               .occupancy = selection.occupancy,
                               .u_iso = selection.u_iso},
      .use_uncertainty = input_options.use_uncertainty,
  };
  // Checks the assembled input as a whole. It precedes the checkpoint because decode_checkpoint
  // copies this input and relies on it as the request.
  if (auto valid = input.validate(); !valid) return std::unexpected(invalid(valid.error()));
  auto options = decode_options(record.options);
  if (!options) return std::unexpected(std::move(options.error()));
  std::optional<workflows::StructuralTofMultiBankCheckpoint> checkpoint;
  // The checkpoint decoder borrows input by reference, so input may be moved into the result only
  // after this block.
  if (record.checkpoint) {
    auto decoded = decode_checkpoint(input, std::move(*record.checkpoint));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    checkpoint = std::move(*decoded);
  }
  return workflows::StructuralTofMultiBankAnalysis{std::move(*analysis_id), std::move(input), std::move(*options),
                                                   std::move(checkpoint)};
}

// The bank id doubles as the histogram id: it selects the histogram in the project that supplies
// pattern and instrument. The record contributes angle, correction, scale, background and bounds.
std::expected<workflows::StructuralTofBank, PersistenceError> decode_bank(const model::ProjectRecord& project,
                                                                          WireStructuralBank record) {
  auto bank_id = record_id(std::move(record.bank_id));
  if (!bank_id) return std::unexpected(std::move(bank_id.error()));
  auto histogram = wire::get_tof_histogram(project, *bank_id, "unknown structural TOF bank");
  if (!histogram) return std::unexpected(std::move(histogram.error()));
  auto scale_bounds = decode_bounds(record.scale_bounds);
  if (!scale_bounds) return std::unexpected(std::move(scale_bounds.error()));
  std::optional<workflows::TofChebyshevBackground> bank_background;
  if (record.background) {
    // The id is checked as a record id here, on a copy, because the original string is still
    // needed and is moved into the background in the next step.
    auto background_id = record_id(record.background->background_id);
    if (!background_id) return std::unexpected(std::move(background_id.error()));
    auto built = background(std::move(record.background->background_id), std::move(record.background->coefficients),
                            record.background->domain_us);
    if (!built) return std::unexpected(std::move(built.error()));
    bank_background = std::move(*built);
  }
  auto instrument_bounds = wire::map_each(record.instrument_bounds, decode_instrument_bound);
  if (!instrument_bounds) return std::unexpected(std::move(instrument_bounds.error()));
  // The angle enters the correction only for the Lorentz case; other stored values select the
  // neutral model. The bank keeps two_theta_deg either way.
  const auto correction =
      record.correction == WireTofCorrection::TimeOfFlightNeutronLorentz
          ? crystallography::IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(record.two_theta_deg)
          : crystallography::IntegratedIntensityCorrectionModel::neutral();
  return workflows::StructuralTofBank{
      .bank_id = std::move(*bank_id),
      .pattern = (*histogram)->pattern,
      .instrument = (*histogram)->experiment.instrument(),
      .two_theta_deg = record.two_theta_deg,
      .correction = correction,
      .scale = record.scale,
      .scale_bounds = *scale_bounds,
      .refine_scale = record.refine_scale,
      .background = std::move(bank_background),
      .refine_background = record.refine_background,
      .instrument_bounds = std::move(*instrument_bounds),
  };
}

// Resolves the parameter by name and quotes an unknown one in the message. It is stricter than
// decode_bounds: both ends must be finite and differ, so 1.0 to 1.0 is refused here although it is
// a valid parameter bound there.
std::expected<workflows::TofInstrumentParameterBound, PersistenceError> decode_instrument_bound(
    const WireInstrumentBound& record) {
  const auto parameter = tof_multibank_wire::find_tof_parameter(record.parameter);
  if (!parameter) {
    return std::unexpected(PersistenceError::invalid_project(fmt::format(
        "unknown structural TOF instrument parameter {}", crystallography::quoted(record.parameter))));
  }
  if (!(std::isfinite(record.lower) && std::isfinite(record.upper) && record.lower < record.upper)) {
    return std::unexpected(PersistenceError::invalid_project("TOF instrument bounds must be finite and increasing"));
  }
  return workflows::TofInstrumentParameterBound{*parameter, record.lower, record.upper};
}

// The run limits form a checked value of their own, which the options constructor takes as its
// first argument, so they are built first.
std::expected<workflows::StructuralTofMultiBankRefinementOptions, PersistenceError> decode_options(
    const WireRefinementOptions& record) {
  auto limits = workflows::RefinementLimits::create(record.max_runtime_seconds, record.max_iterations,
                                                    record.max_evaluations, record.max_consecutive_rejections);
  if (!limits) return std::unexpected(invalid(limits.error()));
  auto options = workflows::StructuralTofMultiBankRefinementOptions::create(
      *limits, record.min_iterations, record.max_backtracks, record.objective_tolerance, record.parameter_tolerance,
      record.initial_damping, record.damping_increase, record.damping_decrease, record.max_scaled_parameter_step);
  if (!options) return std::unexpected(invalid(options.error()));
  return std::move(*options);
}

// Rebuilds the accepted state as the request with the refined values laid over it. What a
// checkpoint cannot change, such as site ids, reflections and patterns, is taken from the request,
// so the record holds only the cell, the site values, and each bank's instrument, scale and
// background coefficients.
std::expected<workflows::StructuralTofMultiBankCheckpoint, PersistenceError> decode_checkpoint(
    const workflows::StructuralTofMultiBankInput& request, WireCheckpoint record) {
  const workflows::RietveldPhase& request_phase = request.phase;
  // A copy of the request's definition, in which cell, coordinates, occupancies and displacement
  // values are replaced; space group and reflection list stay as they are.
  engine::StructuralPhaseDefinition definition = request_phase.definition();
  const auto& c = record.phase.cell;
  definition.cell = crystallography::UnitCell{c[0], c[1], c[2], c[3], c[4], c[5]};
  definition.fractional_xyz = std::move(record.phase.fractional_xyz);
  definition.occupancy = std::move(record.phase.occupancy);
  definition.u_iso_angstrom2 = std::move(record.phase.u_iso_angstrom2);
  // Counted before the call below moves the definition away. The order in which arguments are
  // evaluated is unspecified, so reading the size inside that call could see an emptied list.
  const std::size_t reflections = definition.hkl.size();
  auto phase = workflows::RietveldPhase::new_with_site_ids(request_phase.phase_id(), request_phase.name(),
                                                           request_phase.site_ids(), std::move(definition),
                                                           profiles::OwnedCwContributions::neutral(reflections));
  if (!phase) return std::unexpected(invalid(phase.error()));
  // The loop below uses one index for both bank lists, so the counts must agree first; two stored
  // banks for a request with three are refused.
  if (record.banks.size() != request.banks.size()) {
    return std::unexpected(
        PersistenceError::invalid_project("structural TOF checkpoint bank count does not match request"));
  }
  // Starts as a full copy, so bounds, refine flags, corrections and patterns remain the request's;
  // the loop replaces instrument, scale and background.
  workflows::StructuralTofMultiBankInput accepted = request;
  accepted.phase = std::move(*phase);
  for (std::size_t i = 0; i < record.banks.size(); ++i) {
    WireAcceptedBank& wire_bank = record.banks[i];
    workflows::StructuralTofBank& bank = accepted.banks[i];
    // Banks are matched by position, and the id confirms the match. For a request with banks A, B
    // a checkpoint with B, A fails at i = 0 rather than being reordered.
    if (wire_bank.bank_id != bank.bank_id.text()) {
      return std::unexpected(
          PersistenceError::invalid_project("structural TOF checkpoint bank order does not match request"));
    }
    profiles::TofInstrument::Coefficients values{};
    // The stored list has a free length while the coefficients are a fixed array of 15; without
    // this test a longer list would make the copy write past its end.
    if (wire_bank.instrument.size() != values.size()) {
      return std::unexpected(
          PersistenceError::invalid_project("structural TOF checkpoint instrument length is invalid"));
    }
    std::copy(wire_bank.instrument.begin(), wire_bank.instrument.end(), values.begin());
    auto instrument = profiles::TofInstrument::from_values(values);
    if (!instrument) return std::unexpected(invalid(instrument.error()));
    bank.instrument = *instrument;
    bank.scale = wire_bank.scale;
    // Both sides must have a background or both must lack one. This also makes the dereference of
    // the stored coefficients below valid, since it tests only the bank's side.
    if (bank.background.has_value() != wire_bank.background_coefficients.has_value()) {
      return std::unexpected(PersistenceError::invalid_project(
          "structural TOF checkpoint background contract does not match request"));
    }
    if (bank.background) {
      // Only the coefficients come from the checkpoint; id and domain are the request's, so the
      // polynomial keeps the interval it was defined on.
      auto built = background(bank.background->background_id, std::move(*wire_bank.background_coefficients),
                              bank.background->domain_us);
      if (!built) return std::unexpected(std::move(built.error()));
      bank.background = std::move(*built);
    }
  }
  // The accepted state must satisfy the same input rules as the request, now with the refined
  // values in place.
  if (auto valid = accepted.validate(); !valid) return std::unexpected(invalid(valid.error()));
  auto parameters = decode_parameters(std::move(record.parameters));
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  auto history = wire::map_each(record.history, decode_iteration);
  if (!history) return std::unexpected(std::move(history.error()));
  // Holds its own copy of the request beside the accepted state, so it stays complete once the
  // caller moves its input away. The members are set by position and must follow their declared
  // order.
  workflows::StructuralTofMultiBankCheckpoint checkpoint{request,          std::move(accepted), std::move(*parameters),
                                                         std::move(*history), record.objective,  record.damping};
  // Runs last because it needs the whole checkpoint: request, accepted state, parameters, history,
  // objective and damping.
  if (auto valid = checkpoint.validate_for(request); !valid) return std::unexpected(invalid(valid.error()));
  return checkpoint;
}

// The numbers are carried over as stored; what is checked here is the key of each changed
// parameter.
std::expected<workflows::StructuralTofMultiBankIterationRecord, PersistenceError> decode_iteration(
    WireIteration record) {
  // The last member starts empty and is filled by the loop below, in the order of the record.
  workflows::StructuralTofMultiBankIterationRecord iteration{record.iteration,        record.objective,
                                                             record.objective_change, record.scaled_step_norm,
                                                             record.damping,          record.backtracks,
                                                             {}};
  iteration.parameter_changes.reserve(record.parameter_changes.size());
  // A key that is refused fails the iteration, and with it the checkpoint and the analysis, so a
  // history is not shortened silently.
  for (WireParameterChange& change : record.parameter_changes) {
    auto key = decode_key(std::move(change.module), std::move(change.owner_id), std::move(change.name));
    if (!key) return std::unexpected(std::move(key.error()));
    iteration.parameter_changes.push_back(
        workflows::ParameterChange{std::move(*key), change.before, change.after, change.scaled_change});
  }
  return iteration;
}

}  // namespace velkarinth::persistence::tof_structural_wire
