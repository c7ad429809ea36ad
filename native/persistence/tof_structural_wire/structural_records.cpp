#include "persistence/tof_structural_wire/structural_records.hpp"

#include "persistence/wire/unit_variant.hpp"

namespace velkarinth::persistence::tof_structural_wire {
namespace {

using json::Presence;

constexpr std::string_view kCorrectionNames[] = {"neutral", "time_of_flight_neutron_lorentz"};
constexpr json::VariantTable kCorrectionTable{"enum WireTofCorrection", kCorrectionNames};

constexpr json::Field kAnalysisFields[] = {{"analysis_id"},
                                           {"phase_id"},
                                           {"site_ids"},
                                           {"structural_selection"},
                                           {"lattice_bounds", Presence::Optional},
                                           {"banks"},
                                           {"input_options"},
                                           {"options"},
                                           {"checkpoint", Presence::Optional}};
constexpr json::RecordTable kAnalysisTable{"struct WireStructuralTofAnalysis", kAnalysisFields};

constexpr json::Field kSelectionFields[] = {{"lattice"}, {"coordinates"}, {"occupancy"}, {"u_iso"}};
constexpr json::RecordTable kSelectionTable{"struct WireStructuralSelection", kSelectionFields};

constexpr json::Field kLatticeBoundsFields[] = {{"lower"}, {"upper"}};
constexpr json::RecordTable kLatticeBoundsTable{"struct WireLatticeBounds", kLatticeBoundsFields};

constexpr json::Field kBankFields[] = {{"bank_id"},
                                       {"two_theta_deg"},
                                       {"correction"},
                                       {"scale"},
                                       {"scale_bounds"},
                                       {"refine_scale"},
                                       {"background", Presence::Optional},
                                       {"refine_background"},
                                       {"instrument_bounds"}};
constexpr json::RecordTable kBankTable{"struct WireStructuralBank", kBankFields};

constexpr json::Field kInputOptionsFields[] = {{"support_fwhm"},
                                               {"tail_log"},
                                               {"use_uncertainty"},
                                               {"requested_threads", Presence::Optional},
                                               {"minimum_parallel_tasks"}};
constexpr json::RecordTable kInputOptionsTable{"struct WireInputOptions", kInputOptionsFields};

constexpr json::Field kOptionsFields[] = {{"max_iterations"},
                                          {"max_evaluations"},
                                          {"max_runtime_seconds", Presence::Optional},
                                          {"max_consecutive_rejections"},
                                          {"min_iterations"},
                                          {"objective_tolerance"},
                                          {"parameter_tolerance"},
                                          {"initial_damping"},
                                          {"damping_increase"},
                                          {"damping_decrease"},
                                          {"max_scaled_parameter_step"},
                                          {"max_backtracks"}};
constexpr json::RecordTable kOptionsTable{"struct WireRefinementOptions", kOptionsFields};

constexpr json::Field kCheckpointFields[] = {{"phase"},     {"banks"},   {"parameters"},
                                             {"objective"}, {"damping"}, {"history"}};
constexpr json::RecordTable kCheckpointTable{"struct WireCheckpoint", kCheckpointFields};

constexpr json::Field kAcceptedPhaseFields[] = {{"cell"}, {"fractional_xyz"}, {"occupancy"}, {"u_iso_angstrom2"}};
constexpr json::RecordTable kAcceptedPhaseTable{"struct WireAcceptedPhase", kAcceptedPhaseFields};

constexpr json::Field kAcceptedBankFields[] = {
    {"bank_id"}, {"instrument"}, {"scale"}, {"background_coefficients", Presence::Optional}};
constexpr json::RecordTable kAcceptedBankTable{"struct WireAcceptedBank", kAcceptedBankFields};

constexpr json::Field kParameterFields[] = {{"module"}, {"owner_id"}, {"name"},  {"value"},
                                            {"unit"},   {"bounds"},   {"scale"}, {"refine"}};
constexpr json::RecordTable kParameterTable{"struct WireParameter", kParameterFields};

constexpr json::Field kIterationFields[] = {{"iteration"}, {"objective"},  {"objective_change"},
                                            {"scaled_step_norm"}, {"damping"}, {"backtracks"},
                                            {"parameter_changes"}};
constexpr json::RecordTable kIterationTable{"struct WireIteration", kIterationFields};

constexpr json::Field kChangeFields[] = {{"module"}, {"owner_id"}, {"name"},
                                         {"before"}, {"after"},    {"scaled_change"}};
constexpr json::RecordTable kChangeTable{"struct WireParameterChange", kChangeFields};

}  // namespace

json::Status read_into(json::Reader& in, WireTofCorrection& out) {
  std::size_t variant = 0;
  if (auto ok = wire::read_unit_variant(in, kCorrectionTable, variant); !ok) return ok;
  out = static_cast<WireTofCorrection>(variant);
  return {};
}

json::Status read_into(json::Reader& in, WireStructuralSelection& out) {
  out = WireStructuralSelection{};
  bool* const fields[] = {&out.lattice, &out.coordinates, &out.occupancy, &out.u_iso};
  return json::read_record(in, kSelectionTable, [&](json::Reader& value, std::size_t field) {
    return json::read_into(value, *fields[field]);
  });
}

json::Status read_into(json::Reader& in, WireLatticeBounds& out) {
  out = WireLatticeBounds{};
  return json::read_record(in, kLatticeBoundsTable, [&](json::Reader& value, std::size_t field) {
    return json::read_into(value, field == 0 ? out.lower : out.upper);
  });
}

json::Status read_into(json::Reader& in, WireStructuralBank& out) {
  out = WireStructuralBank{};
  return json::read_record(in, kBankTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.bank_id);
      case 1:
        return json::read_into(value, out.two_theta_deg);
      case 2:
        return read_into(value, out.correction);
      case 3:
        return json::read_into(value, out.scale);
      case 4:
        return json::read_into(value, out.scale_bounds);
      case 5:
        return json::read_into(value, out.refine_scale);
      case 6:
        return json::read_into(value, out.background);
      case 7:
        return json::read_into(value, out.refine_background);
      default:
        return json::read_into(value, out.instrument_bounds);
    }
  });
}

json::Status read_into(json::Reader& in, WireInputOptions& out) {
  out = WireInputOptions{};
  return json::read_record(in, kInputOptionsTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.support_fwhm);
      case 1:
        return json::read_into(value, out.tail_log);
      case 2:
        return json::read_into(value, out.use_uncertainty);
      case 3:
        return json::read_into(value, out.requested_threads);
      default:
        return json::read_into(value, out.minimum_parallel_tasks);
    }
  });
}

json::Status read_into(json::Reader& in, WireRefinementOptions& out) {
  out = WireRefinementOptions{};
  return json::read_record(in, kOptionsTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.max_iterations);
      case 1:
        return json::read_into(value, out.max_evaluations);
      case 2:
        return json::read_into(value, out.max_runtime_seconds);
      case 3:
        return json::read_into(value, out.max_consecutive_rejections);
      case 4:
        return json::read_into(value, out.min_iterations);
      case 5:
        return json::read_into(value, out.objective_tolerance);
      case 6:
        return json::read_into(value, out.parameter_tolerance);
      case 7:
        return json::read_into(value, out.initial_damping);
      case 8:
        return json::read_into(value, out.damping_increase);
      case 9:
        return json::read_into(value, out.damping_decrease);
      case 10:
        return json::read_into(value, out.max_scaled_parameter_step);
      default:
        return json::read_into(value, out.max_backtracks);
    }
  });
}

json::Status read_into(json::Reader& in, WireAcceptedPhase& out) {
  out = WireAcceptedPhase{};
  return json::read_record(in, kAcceptedPhaseTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.cell);
      case 1:
        return json::read_into(value, out.fractional_xyz);
      case 2:
        return json::read_into(value, out.occupancy);
      default:
        return json::read_into(value, out.u_iso_angstrom2);
    }
  });
}

json::Status read_into(json::Reader& in, WireAcceptedBank& out) {
  out = WireAcceptedBank{};
  return json::read_record(in, kAcceptedBankTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.bank_id);
      case 1:
        return json::read_into(value, out.instrument);
      case 2:
        return json::read_into(value, out.scale);
      default:
        return json::read_into(value, out.background_coefficients);
    }
  });
}

json::Status read_into(json::Reader& in, WireParameter& out) {
  out = WireParameter{};
  return json::read_record(in, kParameterTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.module);
      case 1:
        return json::read_into(value, out.owner_id);
      case 2:
        return json::read_into(value, out.name);
      case 3:
        return json::read_into(value, out.value);
      case 4:
        return json::read_into(value, out.unit);
      case 5:
        return json::read_into(value, out.bounds);
      case 6:
        return json::read_into(value, out.scale);
      default:
        return json::read_into(value, out.refine);
    }
  });
}

json::Status read_into(json::Reader& in, WireParameterChange& out) {
  out = WireParameterChange{};
  return json::read_record(in, kChangeTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.module);
      case 1:
        return json::read_into(value, out.owner_id);
      case 2:
        return json::read_into(value, out.name);
      case 3:
        return json::read_into(value, out.before);
      case 4:
        return json::read_into(value, out.after);
      default:
        return json::read_into(value, out.scaled_change);
    }
  });
}

json::Status read_into(json::Reader& in, WireIteration& out) {
  out = WireIteration{};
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
        return json::read_into(value, out.backtracks);
      default:
        return json::read_into(value, out.parameter_changes);
    }
  });
}

json::Status read_into(json::Reader& in, WireCheckpoint& out) {
  out = WireCheckpoint{};
  return json::read_record(in, kCheckpointTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return read_into(value, out.phase);
      case 1:
        return json::read_into(value, out.banks);
      case 2:
        return json::read_into(value, out.parameters);
      case 3:
        return json::read_into(value, out.objective);
      case 4:
        return json::read_into(value, out.damping);
      default:
        return json::read_into(value, out.history);
    }
  });
}

json::Status read_into(json::Reader& in, WireStructuralTofAnalysis& out) {
  out = WireStructuralTofAnalysis{};
  return json::read_record(in, kAnalysisTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.analysis_id);
      case 1:
        return json::read_into(value, out.phase_id);
      case 2:
        return json::read_into(value, out.site_ids);
      case 3:
        return read_into(value, out.structural_selection);
      case 4:
        return json::read_into(value, out.lattice_bounds);
      case 5:
        return json::read_into(value, out.banks);
      case 6:
        return read_into(value, out.input_options);
      case 7:
        return read_into(value, out.options);
      default:
        return json::read_into(value, out.checkpoint);
    }
  });
}

void write_value(json::Writer& out, WireTofCorrection correction) {
  json::write_value(out, kCorrectionNames[static_cast<std::size_t>(correction)]);
}

void write_value(json::Writer& out, const WireStructuralSelection& selection) {
  out.begin_object();
  json::write_member(out, "lattice", selection.lattice);
  json::write_member(out, "coordinates", selection.coordinates);
  json::write_member(out, "occupancy", selection.occupancy);
  json::write_member(out, "u_iso", selection.u_iso);
  out.end_object();
}

void write_value(json::Writer& out, const WireLatticeBounds& bounds) {
  out.begin_object();
  json::write_member(out, "lower", bounds.lower);
  json::write_member(out, "upper", bounds.upper);
  out.end_object();
}

void write_value(json::Writer& out, const WireStructuralBank& bank) {
  out.begin_object();
  json::write_member(out, "bank_id", bank.bank_id);
  json::write_member(out, "two_theta_deg", bank.two_theta_deg);
  json::write_member(out, "correction", bank.correction);
  json::write_member(out, "scale", bank.scale);
  json::write_member(out, "scale_bounds", bank.scale_bounds);
  json::write_member(out, "refine_scale", bank.refine_scale);
  json::write_member(out, "background", bank.background);
  json::write_member(out, "refine_background", bank.refine_background);
  json::write_member(out, "instrument_bounds", bank.instrument_bounds);
  out.end_object();
}

void write_value(json::Writer& out, const WireInputOptions& options) {
  out.begin_object();
  json::write_member(out, "support_fwhm", options.support_fwhm);
  json::write_member(out, "tail_log", options.tail_log);
  json::write_member(out, "use_uncertainty", options.use_uncertainty);
  json::write_member(out, "requested_threads", options.requested_threads);
  json::write_member(out, "minimum_parallel_tasks", options.minimum_parallel_tasks);
  out.end_object();
}

void write_value(json::Writer& out, const WireRefinementOptions& options) {
  out.begin_object();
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
  json::write_member(out, "max_scaled_parameter_step", options.max_scaled_parameter_step);
  json::write_member(out, "max_backtracks", options.max_backtracks);
  out.end_object();
}

void write_value(json::Writer& out, const WireAcceptedPhase& phase) {
  out.begin_object();
  json::write_member(out, "cell", phase.cell);
  json::write_member(out, "fractional_xyz", phase.fractional_xyz);
  json::write_member(out, "occupancy", phase.occupancy);
  json::write_member(out, "u_iso_angstrom2", phase.u_iso_angstrom2);
  out.end_object();
}

void write_value(json::Writer& out, const WireAcceptedBank& bank) {
  out.begin_object();
  json::write_member(out, "bank_id", bank.bank_id);
  json::write_member(out, "instrument", bank.instrument);
  json::write_member(out, "scale", bank.scale);
  json::write_member(out, "background_coefficients", bank.background_coefficients);
  out.end_object();
}

void write_value(json::Writer& out, const WireParameter& parameter) {
  out.begin_object();
  json::write_member(out, "module", parameter.module);
  json::write_member(out, "owner_id", parameter.owner_id);
  json::write_member(out, "name", parameter.name);
  json::write_member(out, "value", parameter.value);
  json::write_member(out, "unit", parameter.unit);
  json::write_member(out, "bounds", parameter.bounds);
  json::write_member(out, "scale", parameter.scale);
  json::write_member(out, "refine", parameter.refine);
  out.end_object();
}

void write_value(json::Writer& out, const WireParameterChange& change) {
  out.begin_object();
  json::write_member(out, "module", change.module);
  json::write_member(out, "owner_id", change.owner_id);
  json::write_member(out, "name", change.name);
  json::write_member(out, "before", change.before);
  json::write_member(out, "after", change.after);
  json::write_member(out, "scaled_change", change.scaled_change);
  out.end_object();
}

void write_value(json::Writer& out, const WireIteration& iteration) {
  out.begin_object();
  json::write_member(out, "iteration", iteration.iteration);
  json::write_member(out, "objective", iteration.objective);
  json::write_member(out, "objective_change", iteration.objective_change);
  json::write_member(out, "scaled_step_norm", iteration.scaled_step_norm);
  json::write_member(out, "damping", iteration.damping);
  json::write_member(out, "backtracks", iteration.backtracks);
  json::write_member(out, "parameter_changes", iteration.parameter_changes);
  out.end_object();
}

void write_value(json::Writer& out, const WireCheckpoint& checkpoint) {
  out.begin_object();
  json::write_member(out, "phase", checkpoint.phase);
  json::write_member(out, "banks", checkpoint.banks);
  json::write_member(out, "parameters", checkpoint.parameters);
  json::write_member(out, "objective", checkpoint.objective);
  json::write_member(out, "damping", checkpoint.damping);
  json::write_member(out, "history", checkpoint.history);
  out.end_object();
}

void write_value(json::Writer& out, const WireStructuralTofAnalysis& analysis) {
  out.begin_object();
  json::write_member(out, "analysis_id", analysis.analysis_id);
  json::write_member(out, "phase_id", analysis.phase_id);
  json::write_member(out, "site_ids", analysis.site_ids);
  json::write_member(out, "structural_selection", analysis.structural_selection);
  json::write_member(out, "lattice_bounds", analysis.lattice_bounds);
  json::write_member(out, "banks", analysis.banks);
  json::write_member(out, "input_options", analysis.input_options);
  json::write_member(out, "options", analysis.options);
  json::write_member(out, "checkpoint", analysis.checkpoint);
  out.end_object();
}

}  // namespace velkarinth::persistence::tof_structural_wire
