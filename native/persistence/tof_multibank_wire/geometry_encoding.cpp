/*
 * Converts in-memory joint TOF geometry analyses into plain wire records, handing bulk arrays to
 * an ArrayWriter and keeping IDs, scalars and short coefficient lists in the records.
 * encode_analyses passes encode_analysis to the array-collecting helper; from there control
 * descends through banks, lattice phases, instrument models and the optional checkpoint with its
 * history. Each level extends a dotted name prefix with its own index, which keeps the arrays of
 * different parts apart. Fallible steps return std::expected, and the first error is passed up
 * unchanged while the half-filled record is dropped.
 */
#include "persistence/tof_multibank_wire/geometry_encoding.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "persistence/guard_allocation.hpp"
#include "persistence/tof_multibank_wire/tof_parameter_names.hpp"
#include "persistence/tof_wire/tof_lebail_encoding.hpp"

namespace velkarinth::persistence::tof_multibank_wire {
namespace {

// Names come from the position in the list, not from the phase's ID: with the name
// "tof_multibank.A.bank.0" the second phase is encoded under "tof_multibank.A.bank.0.phase.1".
// Input banks and checkpoint banks both come through here, and their different prefixes keep their
// arrays apart.
std::expected<std::vector<WirePhase>, PersistenceError> encode_phases(
    const std::vector<workflows::TofLeBailPhase>& phases, std::string_view name, wire::ArrayWriter& arrays) {
  std::vector<WirePhase> records;
  records.reserve(phases.size());
  for (std::size_t j = 0; j < phases.size(); ++j) {
    auto phase = tof_wire::encode_phase(phases[j], fmt::format("{}.phase.{}", name, j), arrays);
    if (!phase) return std::unexpected(std::move(phase.error()));
    records.push_back(std::move(*phase));
  }
  return records;
}

// An absent background stays absent in the record. There is no ArrayWriter and no error path here,
// so the background is stored wholly inside the record.
std::optional<WireBackground> encode_background(const std::optional<workflows::TofChebyshevBackground>& background) {
  if (!background) return std::nullopt;
  return tof_wire::encode_background(*background);
}

// The prefix is the analysis's own name. Bank arrays go under "{prefix}.checkpoint_bank.{i}" and
// history arrays under "{prefix}.history.{k}", so neither can meet the input's
// "{prefix}.bank.{i}".
std::expected<WireGeometryCheckpoint, PersistenceError> encode_checkpoint(
    const workflows::TofMultiBankGeometryCheckpoint& checkpoint, std::string_view prefix,
    wire::ArrayWriter& arrays) {
  WireGeometryCheckpoint record;
  record.banks.reserve(checkpoint.banks.size());
  for (std::size_t i = 0; i < checkpoint.banks.size(); ++i) {
    const workflows::TofMultiBankGeometryCheckpointBank& bank = checkpoint.banks[i];
    auto phases = encode_phases(bank.phases, fmt::format("{}.checkpoint_bank.{}", prefix, i), arrays);
    if (!phases) return std::unexpected(std::move(phases.error()));
    const auto& values = bank.instrument.values();
    record.banks.push_back(WireCheckpointBank{bank.bank_id.text(), std::vector<double>(values.begin(), values.end()),
                                              std::move(*phases), encode_background(bank.background)});
  }
  record.lattice_phases.reserve(checkpoint.lattice_phases.size());
  for (const workflows::TofSharedLatticeState& state : checkpoint.lattice_phases) {
    const crystallography::UnitCell& cell = state.cell;
    // The six cell numbers are stored without keys, so position is their only meaning; swapping
    // two of them here would still compile and would write a different cell.
    record.lattice_phases.push_back(WireLatticeState{
        state.phase_id.text(),
        {cell.a_angstrom, cell.b_angstrom, cell.c_angstrom, cell.alpha_deg, cell.beta_deg, cell.gamma_deg}});
  }
  record.history.reserve(checkpoint.history.size());
  // k is the position in the history list, not the iteration number, which encode_iteration stores
  // separately inside the record.
  for (std::size_t k = 0; k < checkpoint.history.size(); ++k) {
    auto iteration = encode_iteration(checkpoint.history[k], fmt::format("{}.history.{}", prefix, k), arrays);
    if (!iteration) return std::unexpected(std::move(iteration.error()));
    record.history.push_back(std::move(*iteration));
  }
  record.completed_iterations = checkpoint.completed_iterations;
  return record;
}

// The initializers must follow the member order of WireGeometryOptions. The damping and the
// maximum step are neighbouring doubles, so exchanging them would compile without a complaint.
WireGeometryOptions encode_options(const workflows::TofMultiBankGeometryOptions& options) {
  return WireGeometryOptions{tof_wire::encode_options(options.lebail), options.geometry_damping,
                             options.max_scaled_geometry_step, options.max_geometry_backtracks,
                             options.unresolved_correlation};
}

}  // namespace

std::expected<EncodedGeometryAnalyses, PersistenceError> encode_analyses(
    const workflows::TofMultiBankGeometryProjectState& state) {
  // The encoding runs inside the lambda so that the strings and vectors it grows are allocated
  // within guard_allocation's call. encode_analysis is the callback for one analysis and receives
  // its ArrayWriter as an argument.
  return guard_allocation(
      [&] { return wire::encode_with_arrays<WireTofMultiBankGeometryAnalysis>(state.analyses, encode_analysis); });
}

std::expected<WireTofMultiBankGeometryAnalysis, PersistenceError> encode_analysis(
    const workflows::TofMultiBankGeometryAnalysis& analysis, wire::ArrayWriter& arrays) {
  // The names start with the analysis ID, so two analyses that share an ID and both hold a phase
  // in bank 0 would ask for the same array name, and encoding would stop with the duplicate-name
  // error.
  const std::string prefix = fmt::format("tof_multibank.{}", analysis.analysis_id.text());
  const workflows::TofMultiBankGeometryInput& input = analysis.input;
  WireTofMultiBankGeometryAnalysis record;
  record.banks.reserve(input.banks.size());
  for (std::size_t i = 0; i < input.banks.size(); ++i) {
    auto bank = encode_bank(input.banks[i], fmt::format("{}.bank.{}", prefix, i), arrays);
    if (!bank) return std::unexpected(std::move(bank.error()));
    record.banks.push_back(std::move(*bank));
  }
  record.lattice_phases.reserve(input.lattice_phases.size());
  for (const workflows::TofSharedLatticePhase& phase : input.lattice_phases) {
    record.lattice_phases.push_back(
        WireLatticePhase{phase.phase_id.text(), phase.bounds.lower(), phase.bounds.upper()});
  }
  record.instrument_models.reserve(input.instrument_models.size());
  for (const workflows::TofBankInstrumentModel& model : input.instrument_models) {
    record.instrument_models.push_back(encode_instrument_model(model));
  }
  // Without a checkpoint the optional stays empty, which keeps such an analysis distinct from one
  // whose checkpoint has zero completed iterations.
  if (analysis.checkpoint) {
    auto checkpoint = encode_checkpoint(*analysis.checkpoint, prefix, arrays);
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    record.checkpoint = std::move(*checkpoint);
  }
  record.options = encode_options(analysis.options);
  record.analysis_id = analysis.analysis_id.text();
  return record;
}

// The name is passed on unchanged as the prefix of the phases, so index 2 in the phase list of
// bank 1 ends up under "{analysis prefix}.bank.1.phase.2".
std::expected<WireBank, PersistenceError> encode_bank(const workflows::TofLeBailBank& bank, std::string_view name,
                                                      wire::ArrayWriter& arrays) {
  auto phases = encode_phases(bank.input.phases, name, arrays);
  if (!phases) return std::unexpected(std::move(phases.error()));
  return WireBank{bank.bank_id.text(), std::move(*phases), encode_background(bank.input.background)};
}

// The coefficient is stored by name rather than by enum number, so stored bounds stay readable if
// the enum and its name table are reordered together. The name is a string_view and is copied into
// a string that the record owns.
std::vector<WireInstrumentBound> encode_instrument_bounds(
    const std::vector<workflows::TofInstrumentParameterBound>& bounds) {
  std::vector<WireInstrumentBound> records;
  records.reserve(bounds.size());
  for (const workflows::TofInstrumentParameterBound& bound : bounds) {
    records.push_back(WireInstrumentBound{std::string(tof_parameter_name(bound.parameter)), bound.lower, bound.upper});
  }
  return records;
}

// An empty bounds list still yields a model record, so a bank without bounds keeps its entry.
WireInstrumentModel encode_instrument_model(const workflows::TofBankInstrumentModel& model) {
  return WireInstrumentModel{model.bank_id.text(), encode_instrument_bounds(model.bounds)};
}

// The residuals are the only part that can fail or add arrays, and they are encoded before the
// scalars are copied. For bank 0 of history entry 3 the name becomes "{prefix}.history.3.bank.0".
std::expected<WireGeometryIteration, PersistenceError> encode_iteration(
    const workflows::TofMultiBankGeometryIterationRecord& iteration, std::string_view name,
    wire::ArrayWriter& arrays) {
  WireGeometryIteration record;
  record.bank_metrics.reserve(iteration.bank_metrics.size());
  for (std::size_t k = 0; k < iteration.bank_metrics.size(); ++k) {
    auto residual = encode_residual(iteration.bank_metrics[k], fmt::format("{}.bank.{}", name, k), arrays);
    if (!residual) return std::unexpected(std::move(residual.error()));
    record.bank_metrics.push_back(std::move(*residual));
  }
  record.iteration = iteration.iteration;
  const workflows::AggregateMetrics& metrics = iteration.metrics;
  record.metrics =
      WireAggregateMetrics{metrics.included_samples, metrics.rp, metrics.rwp, metrics.chi_square,
                           metrics.reduced_chi_square};
  record.maximum_relative_intensity_change = iteration.maximum_relative_intensity_change;
  record.maximum_absolute_background_change = iteration.maximum_absolute_background_change;
  record.scaled_geometry_step_norm = iteration.scaled_geometry_step_norm;
  record.lattice_parameter_changes.reserve(iteration.lattice_parameter_changes.size());
  // Phase IDs and lattice parameter names are copied as they stand, whereas the instrument changes
  // below carry an enum value that has to go through tof_parameter_name.
  for (const workflows::TofLatticeParameterChange& change : iteration.lattice_parameter_changes) {
    record.lattice_parameter_changes.push_back(
        WireLatticeChange{change.phase_id, change.parameter_name, change.before, change.after, change.scaled_change});
  }
  record.instrument_parameter_changes.reserve(iteration.instrument_parameter_changes.size());
  for (const workflows::TofInstrumentParameterChange& change : iteration.instrument_parameter_changes) {
    record.instrument_parameter_changes.push_back(
        WireInstrumentChange{change.bank_id, std::string(tof_parameter_name(change.parameter)), change.before,
                             change.after, change.scaled_change});
  }
  return record;
}

// Adds the soundness test and its joint-TOF message to the shared Le Bail encoder. A failure
// leaves through encode_iteration, encode_checkpoint and encode_analysis, so one bad history entry
// prevents the whole analysis from being encoded.
std::expected<WireResidual, PersistenceError> encode_residual(const workflows::ResidualEvaluation& residual,
                                                              std::string_view name, wire::ArrayWriter& arrays) {
  if (!tof_wire::is_sound_residual(residual)) {
    return std::unexpected(PersistenceError::invalid_project("joint TOF history contains invalid metrics"));
  }
  return tof_wire::encode_residual(residual, name, arrays);
}

}  // namespace velkarinth::persistence::tof_multibank_wire
