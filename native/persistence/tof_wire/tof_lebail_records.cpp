#include "persistence/tof_wire/tof_lebail_records.hpp"

namespace velkarinth::persistence::tof_wire {
namespace {

using json::Presence;

constexpr json::Field kAnalysisFields[] = {{"histogram_id"},
                                           {"phases"},
                                           {"background", Presence::Optional},
                                           {"options"},
                                           {"checkpoint", Presence::Optional}};
constexpr json::RecordTable kAnalysisTable{"struct WireTofLeBailAnalysis", kAnalysisFields};

constexpr json::Field kPhaseFields[] = {{"phase_id"}, {"name"}, {"reflection_ids"},      {"hkl"},
                                        {"d_spacing_angstrom"}, {"integrated_intensity"}, {"scale"}};
constexpr json::RecordTable kPhaseTable{"struct WireTofPhase", kPhaseFields};

constexpr json::Field kBackgroundFields[] = {{"background_id"}, {"coefficients"}, {"domain_us"}};
constexpr json::RecordTable kBackgroundTable{"struct WireTofBackground", kBackgroundFields};

constexpr json::Field kOptionsFields[] = {{"cycles"},
                                          {"redistribution_damping"},
                                          {"initial_intensity_floor"},
                                          {"minimum_calculated"},
                                          {"support_fwhm"},
                                          {"tail_log"},
                                          {"use_uncertainty"},
                                          {"redistribution_use_uncertainty"},
                                          {"requested_threads", Presence::Optional},
                                          {"minimum_parallel_tasks"}};
constexpr json::RecordTable kOptionsTable{"struct WireTofOptions", kOptionsFields};

constexpr json::Field kCheckpointFields[] = {{"completed_iterations"},
                                             {"phase_integrated_intensity"},
                                             {"background_coefficients", Presence::Optional},
                                             {"history"}};
constexpr json::RecordTable kCheckpointTable{"struct WireTofCheckpoint", kCheckpointFields};

constexpr json::Field kIterationFields[] = {{"iteration"},
                                            {"included"},
                                            {"residual"},
                                            {"weighted_residual"},
                                            {"rp"},
                                            {"rwp"},
                                            {"chi_square"},
                                            {"reduced_chi_square"},
                                            {"maximum_relative_intensity_change"},
                                            {"maximum_absolute_background_change"}};
constexpr json::RecordTable kIterationTable{"struct WireTofIteration", kIterationFields};

}  // namespace

json::Status read_into(json::Reader& in, WireTofPhase& out) {
  out = WireTofPhase{};
  return json::read_record(in, kPhaseTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.phase_id);
      case 1:
        return json::read_into(value, out.name);
      case 2:
        return json::read_into(value, out.reflection_ids);
      case 3:
        return read_into(value, out.hkl);
      case 4:
        return read_into(value, out.d_spacing_angstrom);
      case 5:
        return read_into(value, out.integrated_intensity);
      default:
        return json::read_into(value, out.scale);
    }
  });
}

json::Status read_into(json::Reader& in, WireTofBackground& out) {
  out = WireTofBackground{};
  return json::read_record(in, kBackgroundTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.background_id);
      case 1:
        return json::read_into(value, out.coefficients);
      default:
        return json::read_into(value, out.domain_us);
    }
  });
}

json::Status read_options_field(json::Reader& in, WireTofOptions& out, std::size_t field) {
  switch (field) {
    case 0:
      return json::read_into(in, out.cycles);
    case 1:
      return json::read_into(in, out.redistribution_damping);
    case 2:
      return json::read_into(in, out.initial_intensity_floor);
    case 3:
      return json::read_into(in, out.minimum_calculated);
    case 4:
      return json::read_into(in, out.support_fwhm);
    case 5:
      return json::read_into(in, out.tail_log);
    case 6:
      return json::read_into(in, out.use_uncertainty);
    case 7:
      return json::read_into(in, out.redistribution_use_uncertainty);
    case 8:
      return json::read_into(in, out.requested_threads);
    default:
      return json::read_into(in, out.minimum_parallel_tasks);
  }
}

json::Status read_into(json::Reader& in, WireTofOptions& out) {
  out = WireTofOptions{};
  return json::read_record(in, kOptionsTable, [&](json::Reader& value, std::size_t field) {
    return read_options_field(value, out, field);
  });
}

json::Status read_into(json::Reader& in, WireTofIteration& out) {
  out = WireTofIteration{};
  return json::read_record(in, kIterationTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.iteration);
      case 1:
        return read_into(value, out.included);
      case 2:
        return read_into(value, out.residual);
      case 3:
        return read_into(value, out.weighted_residual);
      case 4:
        return json::read_into(value, out.rp);
      case 5:
        return json::read_into(value, out.rwp);
      case 6:
        return json::read_into(value, out.chi_square);
      case 7:
        return json::read_into(value, out.reduced_chi_square);
      case 8:
        return json::read_into(value, out.maximum_relative_intensity_change);
      default:
        return json::read_into(value, out.maximum_absolute_background_change);
    }
  });
}

json::Status read_into(json::Reader& in, WireTofCheckpoint& out) {
  out = WireTofCheckpoint{};
  return json::read_record(in, kCheckpointTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.completed_iterations);
      case 1:
        return json::read_into(value, out.phase_integrated_intensity);
      case 2:
        return json::read_into(value, out.background_coefficients);
      default:
        return json::read_into(value, out.history);
    }
  });
}

json::Status read_into(json::Reader& in, WireTofLeBailAnalysis& out) {
  out = WireTofLeBailAnalysis{};
  return json::read_record(in, kAnalysisTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.histogram_id);
      case 1:
        return json::read_into(value, out.phases);
      case 2:
        return json::read_into(value, out.background);
      case 3:
        return read_into(value, out.options);
      default:
        return json::read_into(value, out.checkpoint);
    }
  });
}

void write_value(json::Writer& out, const WireTofPhase& phase) {
  out.begin_object();
  json::write_member(out, "phase_id", phase.phase_id);
  json::write_member(out, "name", phase.name);
  json::write_member(out, "reflection_ids", phase.reflection_ids);
  json::write_member(out, "hkl", phase.hkl);
  json::write_member(out, "d_spacing_angstrom", phase.d_spacing_angstrom);
  json::write_member(out, "integrated_intensity", phase.integrated_intensity);
  json::write_member(out, "scale", phase.scale);
  out.end_object();
}

void write_value(json::Writer& out, const WireTofBackground& background) {
  out.begin_object();
  json::write_member(out, "background_id", background.background_id);
  json::write_member(out, "coefficients", background.coefficients);
  json::write_member(out, "domain_us", background.domain_us);
  out.end_object();
}

void write_options_members(json::Writer& out, const WireTofOptions& options) {
  json::write_member(out, "cycles", options.cycles);
  json::write_member(out, "redistribution_damping", options.redistribution_damping);
  json::write_member(out, "initial_intensity_floor", options.initial_intensity_floor);
  json::write_member(out, "minimum_calculated", options.minimum_calculated);
  json::write_member(out, "support_fwhm", options.support_fwhm);
  json::write_member(out, "tail_log", options.tail_log);
  json::write_member(out, "use_uncertainty", options.use_uncertainty);
  json::write_member(out, "redistribution_use_uncertainty", options.redistribution_use_uncertainty);
  json::write_member(out, "requested_threads", options.requested_threads);
  json::write_member(out, "minimum_parallel_tasks", options.minimum_parallel_tasks);
}

void write_value(json::Writer& out, const WireTofOptions& options) {
  out.begin_object();
  write_options_members(out, options);
  out.end_object();
}

void write_value(json::Writer& out, const WireTofIteration& iteration) {
  out.begin_object();
  json::write_member(out, "iteration", iteration.iteration);
  json::write_member(out, "included", iteration.included);
  json::write_member(out, "residual", iteration.residual);
  json::write_member(out, "weighted_residual", iteration.weighted_residual);
  json::write_member(out, "rp", iteration.rp);
  json::write_member(out, "rwp", iteration.rwp);
  json::write_member(out, "chi_square", iteration.chi_square);
  json::write_member(out, "reduced_chi_square", iteration.reduced_chi_square);
  json::write_member(out, "maximum_relative_intensity_change", iteration.maximum_relative_intensity_change);
  json::write_member(out, "maximum_absolute_background_change", iteration.maximum_absolute_background_change);
  out.end_object();
}

void write_value(json::Writer& out, const WireTofCheckpoint& checkpoint) {
  out.begin_object();
  json::write_member(out, "completed_iterations", checkpoint.completed_iterations);
  json::write_member(out, "phase_integrated_intensity", checkpoint.phase_integrated_intensity);
  json::write_member(out, "background_coefficients", checkpoint.background_coefficients);
  json::write_member(out, "history", checkpoint.history);
  out.end_object();
}

void write_value(json::Writer& out, const WireTofLeBailAnalysis& analysis) {
  out.begin_object();
  json::write_member(out, "histogram_id", analysis.histogram_id);
  json::write_member(out, "phases", analysis.phases);
  json::write_member(out, "background", analysis.background);
  json::write_member(out, "options", analysis.options);
  json::write_member(out, "checkpoint", analysis.checkpoint);
  out.end_object();
}

}  // namespace velkarinth::persistence::tof_wire
