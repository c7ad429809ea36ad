#include "persistence/rietveld_wire/option_records.hpp"

#include <fmt/format.h>

#include <utility>

#include "crystallography/quoted_text.hpp"
#include "persistence/rietveld_wire/rietveld_wire_error.hpp"

namespace velkarinth::persistence::rietveld_wire {
namespace {

using json::Presence;
using workflows::RietveldInstrumentParameter;

constexpr json::Field kSelectionFields[] = {{"phase_scale"}, {"lattice"},    {"coordinates"}, {"occupancy"},
                                            {"u_iso"},       {"instrument"}, {"background"},  {"sample_physics"}};
constexpr json::RecordTable kSelectionTable{"struct WireSelection", kSelectionFields};

constexpr json::Field kOptionsFields[] = {{"support_fwhm"},
                                          {"fast_fcj", Presence::Defaulted},
                                          {"tail_area_tolerance", Presence::Optional},
                                          {"use_uncertainty"},
                                          {"requested_threads", Presence::Optional},
                                          {"minimum_parallel_tasks"},
                                          {"max_iterations"},
                                          {"max_evaluations"},
                                          {"max_runtime_seconds", Presence::Optional},
                                          {"max_consecutive_rejections"},
                                          {"min_iterations"},
                                          {"objective_tolerance"},
                                          {"parameter_tolerance"},
                                          {"initial_damping"},
                                          {"damping_increase"},
                                          {"damping_decrease"},
                                          {"cg_tolerance"},
                                          {"max_cg_iterations"},
                                          {"max_scaled_parameter_step"},
                                          {"max_backtracks"}};
constexpr json::RecordTable kOptionsTable{"struct WireOptions", kOptionsFields};

constexpr json::Field kCovarianceFields[] = {{"enabled"}, {"max_parameters"}, {"unresolved_correlation"}};
constexpr json::RecordTable kCovarianceTable{"struct WireCovarianceOptions", kCovarianceFields};

}  // namespace

WireSelection encode_selection(const workflows::RietveldParameterSelection& selection) {
  WireSelection out{selection.structural.phase_scale, selection.structural.lattice,
                    selection.structural.coordinates, selection.structural.occupancy,
                    selection.structural.u_iso,       {},
                    selection.background,             selection.sample_physics};
  out.instrument.reserve(selection.instrument.size());
  for (const RietveldInstrumentParameter parameter : selection.instrument) {
    out.instrument.emplace_back(workflows::name(parameter));
  }
  return out;
}

WireOptions encode_options(const workflows::RietveldRefinementOptions& options) {
  const workflows::RietveldCalculationOptions& calculation = options.calculation();
  const workflows::RefinementLimits& limits = options.limits();
  WireOptions out;
  out.support_fwhm = calculation.support_fwhm;
  out.fast_fcj = calculation.accuracy.fast_fcj;
  out.tail_area_tolerance = calculation.accuracy.tail_area_tolerance;
  out.use_uncertainty = calculation.use_uncertainty;
  if (const auto& threads = calculation.execution.threads()) out.requested_threads = *threads;
  out.minimum_parallel_tasks = calculation.execution.minimum_parallel_tasks();
  out.max_iterations = limits.max_iterations();
  out.max_evaluations = limits.max_evaluations();
  out.max_runtime_seconds = limits.max_runtime_seconds();
  out.max_consecutive_rejections = limits.max_consecutive_rejections();
  out.min_iterations = options.min_iterations();
  out.objective_tolerance = options.objective_tolerance();
  out.parameter_tolerance = options.parameter_tolerance();
  out.initial_damping = options.initial_damping();
  out.damping_increase = options.damping_increase();
  out.damping_decrease = options.damping_decrease();
  out.cg_tolerance = options.cg_tolerance();
  out.max_cg_iterations = options.max_cg_iterations();
  out.max_scaled_parameter_step = options.max_scaled_parameter_step();
  out.max_backtracks = options.max_backtracks();
  return out;
}

WireCovarianceOptions encode_covariance(const workflows::RietveldCovarianceOptions& options) {
  return {options.enabled(), options.max_parameters(), options.unresolved_correlation()};
}

std::expected<RietveldInstrumentParameter, PersistenceError> decode_instrument_parameter(std::string_view name) {
  if (const auto parameter = workflows::find_instrument_parameter(name)) return *parameter;
  return std::unexpected(PersistenceError::invalid_project(
      fmt::format("unknown Rietveld instrument parameter {}", crystallography::quoted(name))));
}

std::expected<workflows::RietveldParameterSelection, PersistenceError> decode_selection(WireSelection record) {
  std::vector<RietveldInstrumentParameter> instrument;
  instrument.reserve(record.instrument.size());
  for (const std::string& name : record.instrument) {
    auto parameter = decode_instrument_parameter(name);
    if (!parameter) return std::unexpected(std::move(parameter.error()));
    instrument.push_back(*parameter);
  }
  const workflows::RietveldStructuralSelection structural{record.phase_scale, record.lattice, record.coordinates,
                                                          record.occupancy, record.u_iso};
  auto selection = workflows::RietveldParameterSelection::create(structural, std::move(instrument), record.background,
                                                                 record.sample_physics);
  if (!selection) return std::unexpected(invalid_with("invalid parameter selection: ", selection.error()));
  return std::move(*selection);
}

std::expected<workflows::RietveldRefinementOptions, PersistenceError> decode_options(const WireOptions& record,
                                                                                    LoadExecutionContexts& contexts) {
  std::optional<std::size_t> threads;
  if (record.requested_threads) threads = static_cast<std::size_t>(*record.requested_threads);
  auto policy = contexts.policy(threads, static_cast<std::size_t>(record.minimum_parallel_tasks));
  if (!policy) return std::unexpected(invalid_with("invalid execution policy: ", policy.error()));
  auto calculation =
      workflows::RietveldCalculationOptions::create(record.use_uncertainty, std::move(*policy), record.support_fwhm);
  if (!calculation) return std::unexpected(invalid_with("invalid calculation options: ", calculation.error()));
  calculation->accuracy = profiles::ProfileAccuracy{record.fast_fcj, record.tail_area_tolerance};
  auto limits = workflows::RefinementLimits::create(record.max_runtime_seconds, record.max_iterations,
                                                    record.max_evaluations, record.max_consecutive_rejections);
  if (!limits) return std::unexpected(invalid_with("invalid refinement limits: ", limits.error()));
  auto options = workflows::RietveldRefinementOptions::create(
      std::move(*calculation), std::move(*limits), record.min_iterations, record.objective_tolerance,
      record.parameter_tolerance, record.initial_damping, record.damping_increase, record.damping_decrease,
      record.cg_tolerance, record.max_cg_iterations, record.max_scaled_parameter_step, record.max_backtracks);
  if (!options) return std::unexpected(invalid_with("invalid Rietveld options: ", options.error()));
  return std::move(*options);
}

std::expected<workflows::RietveldCovarianceOptions, PersistenceError> decode_covariance(
    const WireCovarianceOptions& record) {
  auto options =
      workflows::RietveldCovarianceOptions::create(record.enabled, record.max_parameters, record.unresolved_correlation);
  if (!options) return std::unexpected(invalid_with("invalid covariance options: ", options.error()));
  return std::move(*options);
}

json::Status read_into(json::Reader& in, WireSelection& out) {
  return json::read_record(in, kSelectionTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.phase_scale);
      case 1:
        return json::read_into(value, out.lattice);
      case 2:
        return json::read_into(value, out.coordinates);
      case 3:
        return json::read_into(value, out.occupancy);
      case 4:
        return json::read_into(value, out.u_iso);
      case 5:
        return json::read_into(value, out.instrument);
      case 6:
        return json::read_into(value, out.background);
      default:
        return json::read_into(value, out.sample_physics);
    }
  });
}

json::Status read_into(json::Reader& in, WireOptions& out) {
  out = WireOptions{};
  return json::read_record(in, kOptionsTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.support_fwhm);
      case 1:
        return json::read_into(value, out.fast_fcj);
      case 2:
        return json::read_into(value, out.tail_area_tolerance);
      case 3:
        return json::read_into(value, out.use_uncertainty);
      case 4:
        return json::read_into(value, out.requested_threads);
      case 5:
        return json::read_into(value, out.minimum_parallel_tasks);
      case 6:
        return json::read_into(value, out.max_iterations);
      case 7:
        return json::read_into(value, out.max_evaluations);
      case 8:
        return json::read_into(value, out.max_runtime_seconds);
      case 9:
        return json::read_into(value, out.max_consecutive_rejections);
      case 10:
        return json::read_into(value, out.min_iterations);
      case 11:
        return json::read_into(value, out.objective_tolerance);
      case 12:
        return json::read_into(value, out.parameter_tolerance);
      case 13:
        return json::read_into(value, out.initial_damping);
      case 14:
        return json::read_into(value, out.damping_increase);
      case 15:
        return json::read_into(value, out.damping_decrease);
      case 16:
        return json::read_into(value, out.cg_tolerance);
      case 17:
        return json::read_into(value, out.max_cg_iterations);
      case 18:
        return json::read_into(value, out.max_scaled_parameter_step);
      default:
        return json::read_into(value, out.max_backtracks);
    }
  });
}

json::Status read_into(json::Reader& in, WireCovarianceOptions& out) {
  return json::read_record(in, kCovarianceTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.enabled);
      case 1:
        return json::read_into(value, out.max_parameters);
      default:
        return json::read_into(value, out.unresolved_correlation);
    }
  });
}

void write_value(json::Writer& out, const WireSelection& selection) {
  out.begin_object();
  json::write_member(out, "phase_scale", selection.phase_scale);
  json::write_member(out, "lattice", selection.lattice);
  json::write_member(out, "coordinates", selection.coordinates);
  json::write_member(out, "occupancy", selection.occupancy);
  json::write_member(out, "u_iso", selection.u_iso);
  json::write_member(out, "instrument", selection.instrument);
  json::write_member(out, "background", selection.background);
  json::write_member(out, "sample_physics", selection.sample_physics);
  out.end_object();
}

void write_value(json::Writer& out, const WireOptions& options) {
  out.begin_object();
  json::write_member(out, "support_fwhm", options.support_fwhm);
  if (options.fast_fcj) json::write_member(out, "fast_fcj", true);
  if (options.tail_area_tolerance) json::write_member(out, "tail_area_tolerance", *options.tail_area_tolerance);
  json::write_member(out, "use_uncertainty", options.use_uncertainty);
  json::write_member(out, "requested_threads", options.requested_threads);
  json::write_member(out, "minimum_parallel_tasks", options.minimum_parallel_tasks);
  json::write_member(out, "max_iterations", options.max_iterations);
  json::write_member(out, "max_evaluations", options.max_evaluations);
  json::write_member(out, "max_runtime_seconds", options.max_runtime_seconds);
  json::write_member(out, "max_consecutive_rejections", options.max_consecutive_rejections);
  json::write_member(out, "min_iterations", options.min_iterations);
  json::write_member(out, "objective_tolerance", options.objective_tolerance);
  json::write_member(out, "parameter_tolerance", options.parameter_tolerance);
  json::write_member(out, "initial_damping", options.initial_damping);
  json::write_member(out, "damping_increase", options.damping_increase);
  json::write_member(out, "damping_decrease", options.damping_decrease);
  json::write_member(out, "cg_tolerance", options.cg_tolerance);
  json::write_member(out, "max_cg_iterations", options.max_cg_iterations);
  json::write_member(out, "max_scaled_parameter_step", options.max_scaled_parameter_step);
  json::write_member(out, "max_backtracks", options.max_backtracks);
  out.end_object();
}

void write_value(json::Writer& out, const WireCovarianceOptions& options) {
  out.begin_object();
  json::write_member(out, "enabled", options.enabled);
  json::write_member(out, "max_parameters", options.max_parameters);
  json::write_member(out, "unresolved_correlation", options.unresolved_correlation);
  out.end_object();
}

}  // namespace velkarinth::persistence::rietveld_wire
