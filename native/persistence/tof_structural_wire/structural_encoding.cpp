/*
 * Flattens in-memory structural TOF analyses into the plain records that are stored.
 * encode_analyses walks the state in order, and encode_analysis builds each record from the input,
 * the options and, when present, the checkpoint. Bank settings go through encode_bank, while
 * encode_checkpoint gathers the accepted values and hands its history to encode_iteration. Each
 * function reads const references and returns a fresh record by value, so nothing is shared
 * between calls. There is no error path: values are copied as held, apart from non-finite bounds.
 */
#include "persistence/tof_structural_wire/structural_encoding.hpp"

#include <cmath>
#include <variant>

#include "persistence/tof_multibank_wire/geometry_encoding.hpp"
#include "persistence/tof_wire/tof_lebail_encoding.hpp"
#include "persistence/wire/record_ids.hpp"
#include "persistence/wire/stored_policy.hpp"

namespace velkarinth::persistence::tof_structural_wire {
namespace {

// Tests for finiteness rather than infinity, so a NaN also becomes null.
std::optional<double> finite_or_null(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// The sign of an infinity is not kept; the position in the pair tells which side is open. Bounds
// of 0.0 and +infinity give {0.0, null}.
WireBounds encode_bounds(double lower, double upper) { return {finite_or_null(lower), finite_or_null(upper)}; }

// The thread count and the minimum parallel tasks are not assigned here; store_policy receives the
// record to take them from the execution policy.
WireInputOptions encode_input_options(const workflows::StructuralTofMultiBankInput& input) {
  WireInputOptions options;
  options.support_fwhm = input.support_fwhm;
  options.tail_log = input.tail_log;
  options.use_uncertainty = input.use_uncertainty;
  wire::store_policy(input.execution, options);
  return options;
}

// Initialised by position, so the order must follow the member order of WireRefinementOptions.
// Many neighbours share a type, and two swapped values would still compile.
WireRefinementOptions encode_options(const workflows::StructuralTofMultiBankRefinementOptions& options) {
  const workflows::RefinementLimits& limits = options.limits;
  return WireRefinementOptions{limits.max_iterations(),     limits.max_evaluations(),
                               limits.max_runtime_seconds(), limits.max_consecutive_rejections(),
                               options.min_iterations,       options.objective_tolerance,
                               options.parameter_tolerance,  options.initial_damping,
                               options.damping_increase,     options.damping_decrease,
                               options.max_scaled_parameter_step, options.max_backtracks};
}

}  // namespace

std::vector<WireStructuralTofAnalysis> encode_analyses(const workflows::StructuralTofMultiBankProjectState& state) {
  std::vector<WireStructuralTofAnalysis> records;
  records.reserve(state.analyses.size());
  for (const workflows::StructuralTofMultiBankAnalysis& analysis : state.analyses) {
    records.push_back(encode_analysis(analysis));
  }
  return records;
}

// The phase is stored only as its ID and site IDs. The refinement options come from the analysis
// itself, whereas the input options come from its input.
WireStructuralTofAnalysis encode_analysis(const workflows::StructuralTofMultiBankAnalysis& analysis) {
  const workflows::StructuralTofMultiBankInput& input = analysis.input;
  WireStructuralTofAnalysis record;
  record.analysis_id = analysis.analysis_id.text();
  record.phase_id = input.phase.phase_id().text();
  record.site_ids = wire::encode_record_ids(input.phase.site_ids());
  const workflows::RietveldStructuralSelection& selection = input.structural_selection;
  record.structural_selection =
      WireStructuralSelection{selection.lattice, selection.coordinates, selection.occupancy, selection.u_iso};
  // Without bounds the optional stays empty, which differs from a stored pair of empty lists.
  if (input.lattice_bounds) {
    record.lattice_bounds = WireLatticeBounds{input.lattice_bounds->lower(), input.lattice_bounds->upper()};
  }
  record.banks.reserve(input.banks.size());
  for (const workflows::StructuralTofBank& bank : input.banks) record.banks.push_back(encode_bank(bank));
  record.input_options = encode_input_options(input);
  record.options = encode_options(analysis.options);
  if (analysis.checkpoint) record.checkpoint = encode_checkpoint(*analysis.checkpoint);
  return record;
}

// Holds the bank's settings from the analysis input; refined values are stored separately by
// encode_checkpoint.
WireStructuralBank encode_bank(const workflows::StructuralTofBank& bank) {
  WireStructuralBank record;
  record.bank_id = bank.bank_id.text();
  record.two_theta_deg = bank.two_theta_deg;
  // Only the Lorentz alternative is tested for, so whatever else the variant holds is written as
  // Neutral. The precondition in the header is what makes that exact.
  record.correction =
      std::holds_alternative<crystallography::IntegratedIntensityCorrectionModel::TimeOfFlightNeutronLorentz>(
          bank.correction.model())
          ? WireTofCorrection::TimeOfFlightNeutronLorentz
          : WireTofCorrection::Neutral;
  record.scale = bank.scale;
  record.scale_bounds = encode_bounds(bank.scale_bounds[0], bank.scale_bounds[1]);
  record.refine_scale = bank.refine_scale;
  if (bank.background) record.background = tof_wire::encode_background(*bank.background);
  record.refine_background = bank.refine_background;
  record.instrument_bounds = tof_multibank_wire::encode_instrument_bounds(bank.instrument_bounds);
  return record;
}

// Reads the checkpoint's own input, not the analysis input, so phase, instrument and scale are the
// accepted values. Bounds and refine flags of the banks are left to encode_bank.
WireCheckpoint encode_checkpoint(const workflows::StructuralTofMultiBankCheckpoint& checkpoint) {
  WireCheckpoint record;
  const engine::StructuralPhaseDefinition& definition = checkpoint.input.phase.definition();
  const crystallography::UnitCell& cell = definition.cell;
  // Positional again: the cell must stay in the order a, b, c, alpha, beta, gamma, because the
  // record keeps six unnamed numbers.
  record.phase = WireAcceptedPhase{
      {cell.a_angstrom, cell.b_angstrom, cell.c_angstrom, cell.alpha_deg, cell.beta_deg, cell.gamma_deg},
      definition.fractional_xyz,
      definition.occupancy,
      definition.u_iso_angstrom2};
  record.banks.reserve(checkpoint.input.banks.size());
  for (const workflows::StructuralTofBank& bank : checkpoint.input.banks) {
    const auto& values = bank.instrument.values();
    // Empty means the bank has no background, as opposed to one with no coefficients. The
    // background's ID and domain are not repeated here.
    std::optional<std::vector<double>> coefficients;
    if (bank.background) coefficients = bank.background->coefficients;
    record.banks.push_back(WireAcceptedBank{bank.bank_id.text(), std::vector<double>(values.begin(), values.end()),
                                            bank.scale, std::move(coefficients)});
  }
  record.parameters.reserve(checkpoint.parameters.size());
  for (const workflows::ParameterSpec& spec : checkpoint.parameters.specs()) {
    const workflows::ParameterKey& key = spec.key();
    // The key is split into its three strings. spec.scale() is the parameter's own scale, not a
    // bank scale.
    record.parameters.push_back(WireParameter{key.module(), key.owner_id(), key.name(), spec.value(), spec.unit(),
                                              encode_bounds(spec.lower(), spec.upper()), spec.scale(),
                                              spec.refine()});
  }
  record.objective = checkpoint.objective;
  record.damping = checkpoint.damping;
  record.history.reserve(checkpoint.history.size());
  for (const workflows::StructuralTofMultiBankIterationRecord& iteration : checkpoint.history) {
    record.history.push_back(encode_iteration(iteration));
  }
  return record;
}

WireIteration encode_iteration(const workflows::StructuralTofMultiBankIterationRecord& record) {
  // The trailing {} starts the change list empty; the loop below fills it.
  WireIteration wire{record.iteration, record.objective, record.objective_change, record.scaled_step_norm,
                     record.damping,   record.backtracks, {}};
  wire.parameter_changes.reserve(record.parameter_changes.size());
  for (const workflows::ParameterChange& change : record.parameter_changes) {
    wire.parameter_changes.push_back(WireParameterChange{change.key.module(), change.key.owner_id(),
                                                         change.key.name(), change.before, change.after,
                                                         change.scaled_change});
  }
  return wire;
}

}  // namespace velkarinth::persistence::tof_structural_wire
