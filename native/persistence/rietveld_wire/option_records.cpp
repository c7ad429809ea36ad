/*
 * Stores how a refinement is set up and rebuilds it on load: which parameters are refined, the
 * solver's options and the covariance options. Encoding is a plain copy, with instrument
 * parameters written as names and the worker policy written by a shared helper. Decoding passes
 * the parts through their create functions where these exist and through validate where a struct
 * is filled directly. It stops at the first refusal and puts a prefix before the message that
 * names the part at fault.
 */
#include "persistence/rietveld_wire/option_records.hpp"

#include <fmt/format.h>

#include <utility>

#include "crystallography/quoted_text.hpp"
#include "persistence/rietveld_wire/rietveld_wire_error.hpp"
#include "persistence/wire/stored_policy.hpp"

namespace velkarinth::persistence::rietveld_wire {

VELKARINTH_DESCRIBE(WireSelection, phase_scale, lattice, coordinates, occupancy, u_iso, instrument, background,
                    sample_physics)

constexpr auto describe(const WireOptions*) {
  using R = WireOptions;
  using json::Written::UnlessDefault;
  // Two kinds of optional member meet here. The tolerance is marked UnlessDefault and loses its
  // key when absent, while requested_threads and max_runtime_seconds keep theirs and show the
  // absence as null.
  return json::record<R>(
      "struct WireOptions", json::field("support_fwhm", &R::support_fwhm),
      json::defaulted("fast_fcj", &R::fast_fcj, UnlessDefault),
      json::optional("tail_area_tolerance", &R::tail_area_tolerance, UnlessDefault),
      json::field("use_uncertainty", &R::use_uncertainty), json::optional("requested_threads", &R::requested_threads),
      json::field("minimum_parallel_tasks", &R::minimum_parallel_tasks),
      json::field("max_iterations", &R::max_iterations), json::field("max_evaluations", &R::max_evaluations),
      json::optional("max_runtime_seconds", &R::max_runtime_seconds),
      json::field("max_consecutive_rejections", &R::max_consecutive_rejections),
      json::field("min_iterations", &R::min_iterations), json::field("objective_tolerance", &R::objective_tolerance),
      json::field("parameter_tolerance", &R::parameter_tolerance),
      json::field("initial_damping", &R::initial_damping), json::field("damping_increase", &R::damping_increase),
      json::field("damping_decrease", &R::damping_decrease), json::field("cg_tolerance", &R::cg_tolerance),
      json::field("max_cg_iterations", &R::max_cg_iterations),
      json::field("max_scaled_parameter_step", &R::max_scaled_parameter_step),
      json::field("max_backtracks", &R::max_backtracks));
}

VELKARINTH_DESCRIBE(WireCovarianceOptions, enabled, max_parameters, unresolved_correlation)

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireSelection, WireOptions, WireCovarianceOptions)

namespace {

using workflows::RietveldInstrumentParameter;

}  // namespace

WireSelection encode_selection(const workflows::RietveldParameterSelection& selection) {
  // Filled by position: five structural flags, the still empty instrument list, then background
  // and sample physics. Neighbouring flags are all bool, so a swapped pair would compile and
  // silently refine the wrong family.
  WireSelection out{selection.structural.phase_scale, selection.structural.lattice,
                    selection.structural.coordinates, selection.structural.occupancy,
                    selection.structural.u_iso,       {},
                    selection.background,             selection.sample_physics};
  out.instrument.reserve(selection.instrument.size());
  for (const RietveldInstrumentParameter parameter : selection.instrument) {
    // The name is stored, not the enumerator's number, so reordering the enumeration does not
    // change what a stored selection means. decode_instrument_parameter looks the name up again.
    out.instrument.emplace_back(workflows::name(parameter));
  }
  return out;
}

WireOptions encode_options(const workflows::RietveldRefinementOptions& options) {
  const workflows::RietveldCalculationOptions& calculation = options.calculation;
  const workflows::RefinementLimits& limits = options.limits;
  WireOptions out;
  out.support_fwhm = calculation.support_fwhm;
  out.fast_fcj = calculation.accuracy.fast_fcj;
  out.tail_area_tolerance = calculation.accuracy.tail_area_tolerance;
  out.use_uncertainty = calculation.use_uncertainty;
  // Fills the policy members of out, requested_threads and minimum_parallel_tasks, which is why no
  // line here assigns them. stored_policy reads them back in decode_options.
  wire::store_policy(calculation.execution, out);
  // The four run limits come from the limits object; min_iterations further down belongs to the
  // options themselves and is checked separately on load.
  out.max_iterations = limits.max_iterations();
  out.max_evaluations = limits.max_evaluations();
  out.max_runtime_seconds = limits.max_runtime_seconds();
  out.max_consecutive_rejections = limits.max_consecutive_rejections();
  out.min_iterations = options.min_iterations;
  out.objective_tolerance = options.objective_tolerance;
  out.parameter_tolerance = options.parameter_tolerance;
  out.initial_damping = options.initial_damping;
  out.damping_increase = options.damping_increase;
  out.damping_decrease = options.damping_decrease;
  out.cg_tolerance = options.cg_tolerance;
  out.max_cg_iterations = options.max_cg_iterations;
  out.max_scaled_parameter_step = options.max_scaled_parameter_step;
  out.max_backtracks = options.max_backtracks;
  return out;
}

// By position as well: the three values must stay in the order WireCovarianceOptions declares
// them.
WireCovarianceOptions encode_covariance(const workflows::RietveldCovarianceOptions& options) {
  return {options.enabled, options.max_parameters, options.unresolved_correlation};
}

std::expected<RietveldInstrumentParameter, PersistenceError> decode_instrument_parameter(std::string_view name) {
  // The lookup yields an empty result for a name it does not know, so the dereference happens only
  // on a match.
  if (const auto parameter = workflows::find_instrument_parameter(name)) return *parameter;
  return std::unexpected(PersistenceError::invalid_project(
      fmt::format("unknown Rietveld instrument parameter {}", crystallography::quoted(name))));
}

std::expected<workflows::RietveldParameterSelection, PersistenceError> decode_selection(WireSelection record) {
  // Keeps the stored order. The loop does not compare names with each other: a name listed twice
  // gives two entries, and accepting or refusing them is up to RietveldParameterSelection::create.
  std::vector<RietveldInstrumentParameter> instrument;
  instrument.reserve(record.instrument.size());
  for (const std::string& name : record.instrument) {
    auto parameter = decode_instrument_parameter(name);
    if (!parameter) return std::unexpected(std::move(parameter.error()));
    instrument.push_back(*parameter);
  }
  // The same five flags in the same order as encode_selection reads them; changing one side alone
  // would exchange their meaning in stored analyses.
  const workflows::RietveldStructuralSelection structural{record.phase_scale, record.lattice, record.coordinates,
                                                          record.occupancy, record.u_iso};
  auto selection = workflows::RietveldParameterSelection::create(structural, std::move(instrument), record.background,
                                                                 record.sample_physics);
  if (!selection) return std::unexpected(invalid_with("invalid parameter selection: ", selection.error()));
  return std::move(*selection);
}

std::expected<workflows::RietveldRefinementOptions, PersistenceError> decode_options(const WireOptions& record,
                                                                                    LoadExecutionContexts& contexts) {
  // Taken before the calculation options because their create needs the finished policy.
  auto policy = wire::stored_policy(record, contexts);
  if (!policy) return std::unexpected(invalid_with("invalid execution policy: ", policy.error()));
  // The argument order differs from the record's: the uncertainty flag comes first and
  // support_fwhm last.
  auto calculation =
      workflows::RietveldCalculationOptions::create(record.use_uncertainty, std::move(*policy), record.support_fwhm);
  if (!calculation) return std::unexpected(invalid_with("invalid calculation options: ", calculation.error()));
  // Set afterwards because create does not take it. A bad tolerance therefore gets past this point
  // and is reported by options.validate below, under the prefix for the Rietveld options.
  calculation->accuracy = profiles::ProfileAccuracy{record.fast_fcj, record.tail_area_tolerance};
  // The runtime comes first here although the record lists it after the two counts. max_iterations
  // and max_evaluations share a type, so exchanging them would compile and swap the limits.
  auto limits = workflows::RefinementLimits::create(record.max_runtime_seconds, record.max_iterations,
                                                    record.max_evaluations, record.max_consecutive_rejections);
  if (!limits) return std::unexpected(invalid_with("invalid refinement limits: ", limits.error()));
  // Filled by position from the checked calculation and limits, both moved from here, and from the
  // record's remaining numbers, which have not been checked yet.
  workflows::RietveldRefinementOptions options{
      std::move(*calculation),   std::move(*limits),     record.min_iterations,  record.objective_tolerance,
      record.parameter_tolerance, record.initial_damping, record.damping_increase, record.damping_decrease,
      record.cg_tolerance,       record.max_cg_iterations, record.max_scaled_parameter_step, record.max_backtracks};
  // The first check of the minimum iterations, tolerances, damping factors and step limits, so the
  // options must not be returned before it.
  if (auto valid = options.validate(); !valid) {
    return std::unexpected(invalid_with("invalid Rietveld options: ", valid.error()));
  }
  return options;
}

std::expected<workflows::RietveldCovarianceOptions, PersistenceError> decode_covariance(
    const WireCovarianceOptions& record) {
  // There is no create for this struct, so it is filled as stored and validate is the only thing
  // between the record and the caller.
  const workflows::RietveldCovarianceOptions options{record.enabled, record.max_parameters,
                                                     record.unresolved_correlation};
  if (auto valid = options.validate(); !valid) {
    return std::unexpected(invalid_with("invalid covariance options: ", valid.error()));
  }
  return options;
}

}  // namespace velkarinth::persistence::rietveld_wire
