#include "persistence/tof_multibank_wire/geometry_records.hpp"

namespace velkarinth::persistence::tof_multibank_wire {
namespace {

using json::Presence;

constexpr json::Field kAnalysisFields[] = {{"analysis_id"},       {"banks"},   {"lattice_phases"},
                                           {"instrument_models"}, {"options"}, {"checkpoint", Presence::Optional}};
constexpr json::RecordTable kAnalysisTable{"struct WireTofMultiBankGeometryAnalysis", kAnalysisFields};

constexpr json::Field kBankFields[] = {{"bank_id"}, {"phases"}, {"background", Presence::Optional}};
constexpr json::RecordTable kBankTable{"struct WireBank", kBankFields};

constexpr json::Field kLatticePhaseFields[] = {{"phase_id"}, {"lower"}, {"upper"}};
constexpr json::RecordTable kLatticePhaseTable{"struct WireLatticePhase", kLatticePhaseFields};

constexpr json::Field kBoundFields[] = {{"parameter"}, {"lower"}, {"upper"}};
constexpr json::RecordTable kBoundTable{"struct WireInstrumentBound", kBoundFields};

constexpr json::Field kModelFields[] = {{"bank_id"}, {"bounds"}};
constexpr json::RecordTable kModelTable{"struct WireInstrumentModel", kModelFields};

constexpr json::Field kOptionsFields[] = {{"cycles"},
                                          {"redistribution_damping"},
                                          {"initial_intensity_floor"},
                                          {"minimum_calculated"},
                                          {"support_fwhm"},
                                          {"tail_log"},
                                          {"use_uncertainty"},
                                          {"redistribution_use_uncertainty"},
                                          {"requested_threads", Presence::Optional},
                                          {"minimum_parallel_tasks"},
                                          {"geometry_damping"},
                                          {"max_scaled_geometry_step"},
                                          {"max_geometry_backtracks"},
                                          {"unresolved_correlation"}};
constexpr json::RecordTable kOptionsTable{"struct WireGeometryOptions", kOptionsFields};

constexpr json::Field kCheckpointFields[] = {{"completed_iterations"}, {"banks"}, {"lattice_phases"}, {"history"}};
constexpr json::RecordTable kCheckpointTable{"struct WireGeometryCheckpoint", kCheckpointFields};

constexpr json::Field kCheckpointBankFields[] = {
    {"bank_id"}, {"instrument"}, {"phases"}, {"background", Presence::Optional}};
constexpr json::RecordTable kCheckpointBankTable{"struct WireCheckpointBank", kCheckpointBankFields};

constexpr json::Field kLatticeStateFields[] = {{"phase_id"}, {"cell"}};
constexpr json::RecordTable kLatticeStateTable{"struct WireLatticeState", kLatticeStateFields};

constexpr json::Field kIterationFields[] = {{"iteration"},
                                            {"bank_metrics"},
                                            {"metrics"},
                                            {"maximum_relative_intensity_change"},
                                            {"maximum_absolute_background_change"},
                                            {"scaled_geometry_step_norm"},
                                            {"lattice_parameter_changes"},
                                            {"instrument_parameter_changes"}};
constexpr json::RecordTable kIterationTable{"struct WireGeometryIteration", kIterationFields};

constexpr json::Field kResidualFields[] = {{"included"}, {"residual"},   {"weighted_residual"}, {"rp"},
                                           {"rwp"},      {"chi_square"}, {"reduced_chi_square"}};
constexpr json::RecordTable kResidualTable{"struct WireResidual", kResidualFields};

constexpr json::Field kMetricsFields[] = {
    {"included_samples"}, {"rp"}, {"rwp"}, {"chi_square"}, {"reduced_chi_square"}};
constexpr json::RecordTable kMetricsTable{"struct WireAggregateMetrics", kMetricsFields};

constexpr json::Field kLatticeChangeFields[] = {
    {"phase_id"}, {"parameter_name"}, {"before"}, {"after"}, {"scaled_change"}};
constexpr json::RecordTable kLatticeChangeTable{"struct WireLatticeChange", kLatticeChangeFields};

constexpr json::Field kInstrumentChangeFields[] = {
    {"bank_id"}, {"parameter"}, {"before"}, {"after"}, {"scaled_change"}};
constexpr json::RecordTable kInstrumentChangeTable{"struct WireInstrumentChange", kInstrumentChangeFields};

// The two change records: a text, a second text and three numbers.
template <class Change>
json::Status read_change(json::Reader& in, const json::RecordTable& table, std::string& first, std::string& second,
                         Change& out) {
  return json::read_record(in, table, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, first);
      case 1:
        return json::read_into(value, second);
      case 2:
        return json::read_into(value, out.before);
      case 3:
        return json::read_into(value, out.after);
      default:
        return json::read_into(value, out.scaled_change);
    }
  });
}

}  // namespace

json::Status read_into(json::Reader& in, WireBank& out) {
  out = WireBank{};
  return json::read_record(in, kBankTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.bank_id);
      case 1:
        return json::read_into(value, out.phases);
      default:
        return json::read_into(value, out.background);
    }
  });
}

json::Status read_into(json::Reader& in, WireLatticePhase& out) {
  out = WireLatticePhase{};
  return json::read_record(in, kLatticePhaseTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.phase_id);
      case 1:
        return json::read_into(value, out.lower);
      default:
        return json::read_into(value, out.upper);
    }
  });
}

json::Status read_into(json::Reader& in, WireInstrumentBound& out) {
  out = WireInstrumentBound{};
  return json::read_record(in, kBoundTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.parameter);
      case 1:
        return json::read_into(value, out.lower);
      default:
        return json::read_into(value, out.upper);
    }
  });
}

json::Status read_into(json::Reader& in, WireInstrumentModel& out) {
  out = WireInstrumentModel{};
  return json::read_record(in, kModelTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    return field == 0 ? json::read_into(value, out.bank_id) : json::read_into(value, out.bounds);
  });
}

json::Status read_into(json::Reader& in, WireGeometryOptions& out) {
  out = WireGeometryOptions{};
  return json::read_record(in, kOptionsTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 10:
        return json::read_into(value, out.geometry_damping);
      case 11:
        return json::read_into(value, out.max_scaled_geometry_step);
      case 12:
        return json::read_into(value, out.max_geometry_backtracks);
      case 13:
        return json::read_into(value, out.unresolved_correlation);
      default:
        return tof_wire::read_options_field(value, out.lebail, field);
    }
  });
}

json::Status read_into(json::Reader& in, WireCheckpointBank& out) {
  out = WireCheckpointBank{};
  return json::read_record(in, kCheckpointBankTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.bank_id);
      case 1:
        return json::read_into(value, out.instrument);
      case 2:
        return json::read_into(value, out.phases);
      default:
        return json::read_into(value, out.background);
    }
  });
}

json::Status read_into(json::Reader& in, WireLatticeState& out) {
  out = WireLatticeState{};
  return json::read_record(in, kLatticeStateTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    return field == 0 ? json::read_into(value, out.phase_id) : json::read_into(value, out.cell);
  });
}

json::Status read_into(json::Reader& in, WireResidual& out) {
  out = WireResidual{};
  return json::read_record(in, kResidualTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return read_into(value, out.included);
      case 1:
        return read_into(value, out.residual);
      case 2:
        return read_into(value, out.weighted_residual);
      case 3:
        return json::read_into(value, out.rp);
      case 4:
        return json::read_into(value, out.rwp);
      case 5:
        return json::read_into(value, out.chi_square);
      default:
        return json::read_into(value, out.reduced_chi_square);
    }
  });
}

json::Status read_into(json::Reader& in, WireAggregateMetrics& out) {
  out = WireAggregateMetrics{};
  return json::read_record(in, kMetricsTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.included_samples);
      case 1:
        return json::read_into(value, out.rp);
      case 2:
        return json::read_into(value, out.rwp);
      case 3:
        return json::read_into(value, out.chi_square);
      default:
        return json::read_into(value, out.reduced_chi_square);
    }
  });
}

json::Status read_into(json::Reader& in, WireLatticeChange& out) {
  out = WireLatticeChange{};
  return read_change(in, kLatticeChangeTable, out.phase_id, out.parameter_name, out);
}

json::Status read_into(json::Reader& in, WireInstrumentChange& out) {
  out = WireInstrumentChange{};
  return read_change(in, kInstrumentChangeTable, out.bank_id, out.parameter, out);
}

json::Status read_into(json::Reader& in, WireGeometryIteration& out) {
  out = WireGeometryIteration{};
  return json::read_record(in, kIterationTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.iteration);
      case 1:
        return json::read_into(value, out.bank_metrics);
      case 2:
        return read_into(value, out.metrics);
      case 3:
        return json::read_into(value, out.maximum_relative_intensity_change);
      case 4:
        return json::read_into(value, out.maximum_absolute_background_change);
      case 5:
        return json::read_into(value, out.scaled_geometry_step_norm);
      case 6:
        return json::read_into(value, out.lattice_parameter_changes);
      default:
        return json::read_into(value, out.instrument_parameter_changes);
    }
  });
}

json::Status read_into(json::Reader& in, WireGeometryCheckpoint& out) {
  out = WireGeometryCheckpoint{};
  return json::read_record(in, kCheckpointTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.completed_iterations);
      case 1:
        return json::read_into(value, out.banks);
      case 2:
        return json::read_into(value, out.lattice_phases);
      default:
        return json::read_into(value, out.history);
    }
  });
}

json::Status read_into(json::Reader& in, WireTofMultiBankGeometryAnalysis& out) {
  out = WireTofMultiBankGeometryAnalysis{};
  return json::read_record(in, kAnalysisTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.analysis_id);
      case 1:
        return json::read_into(value, out.banks);
      case 2:
        return json::read_into(value, out.lattice_phases);
      case 3:
        return json::read_into(value, out.instrument_models);
      case 4:
        return read_into(value, out.options);
      default:
        return json::read_into(value, out.checkpoint);
    }
  });
}

void write_value(json::Writer& out, const WireBank& bank) {
  out.begin_object();
  json::write_member(out, "bank_id", bank.bank_id);
  json::write_member(out, "phases", bank.phases);
  json::write_member(out, "background", bank.background);
  out.end_object();
}

void write_value(json::Writer& out, const WireLatticePhase& phase) {
  out.begin_object();
  json::write_member(out, "phase_id", phase.phase_id);
  json::write_member(out, "lower", phase.lower);
  json::write_member(out, "upper", phase.upper);
  out.end_object();
}

void write_value(json::Writer& out, const WireInstrumentBound& bound) {
  out.begin_object();
  json::write_member(out, "parameter", bound.parameter);
  json::write_member(out, "lower", bound.lower);
  json::write_member(out, "upper", bound.upper);
  out.end_object();
}

void write_value(json::Writer& out, const WireInstrumentModel& model) {
  out.begin_object();
  json::write_member(out, "bank_id", model.bank_id);
  json::write_member(out, "bounds", model.bounds);
  out.end_object();
}

void write_value(json::Writer& out, const WireGeometryOptions& options) {
  out.begin_object();
  tof_wire::write_options_members(out, options.lebail);
  json::write_member(out, "geometry_damping", options.geometry_damping);
  json::write_member(out, "max_scaled_geometry_step", options.max_scaled_geometry_step);
  json::write_member(out, "max_geometry_backtracks", options.max_geometry_backtracks);
  json::write_member(out, "unresolved_correlation", options.unresolved_correlation);
  out.end_object();
}

void write_value(json::Writer& out, const WireCheckpointBank& bank) {
  out.begin_object();
  json::write_member(out, "bank_id", bank.bank_id);
  json::write_member(out, "instrument", bank.instrument);
  json::write_member(out, "phases", bank.phases);
  json::write_member(out, "background", bank.background);
  out.end_object();
}

void write_value(json::Writer& out, const WireLatticeState& state) {
  out.begin_object();
  json::write_member(out, "phase_id", state.phase_id);
  json::write_member(out, "cell", state.cell);
  out.end_object();
}

void write_value(json::Writer& out, const WireResidual& residual) {
  out.begin_object();
  json::write_member(out, "included", residual.included);
  json::write_member(out, "residual", residual.residual);
  json::write_member(out, "weighted_residual", residual.weighted_residual);
  json::write_member(out, "rp", residual.rp);
  json::write_member(out, "rwp", residual.rwp);
  json::write_member(out, "chi_square", residual.chi_square);
  json::write_member(out, "reduced_chi_square", residual.reduced_chi_square);
  out.end_object();
}

void write_value(json::Writer& out, const WireAggregateMetrics& metrics) {
  out.begin_object();
  json::write_member(out, "included_samples", metrics.included_samples);
  json::write_member(out, "rp", metrics.rp);
  json::write_member(out, "rwp", metrics.rwp);
  json::write_member(out, "chi_square", metrics.chi_square);
  json::write_member(out, "reduced_chi_square", metrics.reduced_chi_square);
  out.end_object();
}

void write_value(json::Writer& out, const WireLatticeChange& change) {
  out.begin_object();
  json::write_member(out, "phase_id", change.phase_id);
  json::write_member(out, "parameter_name", change.parameter_name);
  json::write_member(out, "before", change.before);
  json::write_member(out, "after", change.after);
  json::write_member(out, "scaled_change", change.scaled_change);
  out.end_object();
}

void write_value(json::Writer& out, const WireInstrumentChange& change) {
  out.begin_object();
  json::write_member(out, "bank_id", change.bank_id);
  json::write_member(out, "parameter", change.parameter);
  json::write_member(out, "before", change.before);
  json::write_member(out, "after", change.after);
  json::write_member(out, "scaled_change", change.scaled_change);
  out.end_object();
}

void write_value(json::Writer& out, const WireGeometryIteration& iteration) {
  out.begin_object();
  json::write_member(out, "iteration", iteration.iteration);
  json::write_member(out, "bank_metrics", iteration.bank_metrics);
  json::write_member(out, "metrics", iteration.metrics);
  json::write_member(out, "maximum_relative_intensity_change", iteration.maximum_relative_intensity_change);
  json::write_member(out, "maximum_absolute_background_change", iteration.maximum_absolute_background_change);
  json::write_member(out, "scaled_geometry_step_norm", iteration.scaled_geometry_step_norm);
  json::write_member(out, "lattice_parameter_changes", iteration.lattice_parameter_changes);
  json::write_member(out, "instrument_parameter_changes", iteration.instrument_parameter_changes);
  out.end_object();
}

void write_value(json::Writer& out, const WireGeometryCheckpoint& checkpoint) {
  out.begin_object();
  json::write_member(out, "completed_iterations", checkpoint.completed_iterations);
  json::write_member(out, "banks", checkpoint.banks);
  json::write_member(out, "lattice_phases", checkpoint.lattice_phases);
  json::write_member(out, "history", checkpoint.history);
  out.end_object();
}

void write_value(json::Writer& out, const WireTofMultiBankGeometryAnalysis& analysis) {
  out.begin_object();
  json::write_member(out, "analysis_id", analysis.analysis_id);
  json::write_member(out, "banks", analysis.banks);
  json::write_member(out, "lattice_phases", analysis.lattice_phases);
  json::write_member(out, "instrument_models", analysis.instrument_models);
  json::write_member(out, "options", analysis.options);
  json::write_member(out, "checkpoint", analysis.checkpoint);
  out.end_object();
}

}  // namespace velkarinth::persistence::tof_multibank_wire
