#include "persistence/pawley/pawley_records.hpp"

#include <bit>
#include <string_view>

namespace velkarinth::persistence::pawley {
namespace {

using json::Presence;

constexpr json::Field kProjectFields[] = {
    {"format"}, {"version"}, {"input"}, {"options"}, {"checkpoint", Presence::Optional}};
constexpr json::RecordTable kProjectTable{"struct WireProject", kProjectFields};

constexpr json::Field kInputFields[] = {{"x_deg"},
                                        {"observed_y", Presence::Optional},
                                        {"uncertainty", Presence::Optional},
                                        {"mask", Presence::Optional},
                                        {"background_y"},
                                        {"instrument"},
                                        {"axial", Presence::Optional},
                                        {"fixed_spectrum", Presence::Optional},
                                        {"phases"},
                                        {"background", Presence::Optional},
                                        {"signed_intensities"},
                                        {"parameters", Presence::Optional},
                                        {"constraints"}};
constexpr json::RecordTable kInputTable{"struct WireInput", kInputFields};

constexpr json::Field kOptionsFields[] = {{"solver", Presence::Defaulted},
                                          {"linear_tolerance", Presence::Defaulted},
                                          {"max_linear_iterations", Presence::Defaulted},
                                          {"support_fwhm"},
                                          {"use_uncertainty"},
                                          {"max_elements"},
                                          {"rank_tolerance"},
                                          {"tolerance"},
                                          {"damping"},
                                          {"max_active_iterations"}};
constexpr json::RecordTable kOptionsTable{"struct WireOptions", kOptionsFields};

constexpr json::Field kCheckpointFields[] = {{"support_local", Presence::Defaulted},
                                             {"request_sha256"},
                                             {"linear_initialized"},
                                             {"free"},
                                             {"chi_square_history"},
                                             {"damping"}};
constexpr json::RecordTable kCheckpointTable{"struct WireCheckpoint", kCheckpointFields};

constexpr json::Field kPhaseFields[] = {{"id"},           {"reflection_ids"}, {"two_theta_deg"},
                                        {"intensities"},  {"hkl"},            {"lattice", Presence::Optional}};
constexpr json::RecordTable kPhaseTable{"struct WirePhase", kPhaseFields};

constexpr json::Field kDomainFields[] = {{"cell"},
                                         {"operations"},
                                         {"lower"},
                                         {"upper"},
                                         {"wavelength_angstrom"},
                                         {"visible_two_theta_deg"},
                                         {"initial_intensity"},
                                         {"merge_friedel"},
                                         {"max_candidates"},
                                         {"guard_scale"}};
constexpr json::RecordTable kDomainTable{"struct WireDomain", kDomainFields};

constexpr json::Field kOperationFields[] = {{"rotation"}, {"translation"}};
constexpr json::RecordTable kOperationTable{"struct WireOperation", kOperationFields};

constexpr json::Field kSpecFields[] = {{"key"},
                                       {"value"},
                                       {"unit"},
                                       {"lower", Presence::Optional},
                                       {"upper", Presence::Optional},
                                       {"scale"},
                                       {"refine"}};
constexpr json::RecordTable kSpecTable{"struct WireSpec", kSpecFields};

}  // namespace

std::string dense_solver() { return std::string(kDenseSolver); }

bool is_default_linear_tolerance(double value) {
  return std::bit_cast<std::uint64_t>(value) == std::bit_cast<std::uint64_t>(kDefaultLinearTolerance);
}

json::Status read_mask(json::Reader& in, std::optional<model::PatternMask>& out) {
  auto is_null = in.read_null_if_present();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) {
    out.reset();
    return {};
  }
  out.emplace();
  return json::read_list(in, *out, [](json::Reader& element, std::uint8_t& flag) -> json::Status {
    auto value = element.read_bool();
    if (!value) return std::unexpected(std::move(value.error()));
    flag = *value ? 1 : 0;
    return {};
  });
}

void write_mask(json::Writer& out, const std::optional<model::PatternMask>& mask) {
  if (!mask) return out.null();
  out.begin_array();
  for (const std::uint8_t flag : *mask) out.boolean(flag != 0);
  out.end_array();
}

PatternArraysView PatternArraysView::of(const WireInput& input) {
  return {&input.x_deg, &input.observed_y, &input.uncertainty, &input.mask, &input.background_y};
}

PatternArraysView PatternArraysView::of(const model::PatternRecord& pattern) {
  return {&pattern.x_deg(), &pattern.observed_y(), &pattern.uncertainty(), &pattern.mask(), &pattern.background_y()};
}

std::expected<WireProject, json::JsonError> parse_document(std::string_view text) {
  WireProject project;
  auto read = json::read_document(text, [&](json::Reader& in) { return read_into(in, project); });
  if (!read) return std::unexpected(std::move(read.error()));
  return project;
}

json::Status read_into(json::Reader& in, WireOperation& out) {
  return json::read_record(in, kOperationTable, [&](json::Reader& value, std::size_t field) {
    return field == 0 ? json::read_into(value, out.rotation) : json::read_into(value, out.translation);
  });
}

json::Status read_into(json::Reader& in, WireDomain& out) {
  return json::read_record(in, kDomainTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.cell);
      case 1:
        return json::read_into(value, out.operations);
      case 2:
        return json::read_into(value, out.lower);
      case 3:
        return json::read_into(value, out.upper);
      case 4:
        return json::read_into(value, out.wavelength_angstrom);
      case 5:
        return json::read_into(value, out.visible_two_theta_deg);
      case 6:
        return json::read_into(value, out.initial_intensity);
      case 7:
        return json::read_into(value, out.merge_friedel);
      case 8:
        return json::read_into(value, out.max_candidates);
      default:
        return json::read_into(value, out.guard_scale);
    }
  });
}

json::Status read_into(json::Reader& in, WirePhase& out) {
  out = WirePhase{};
  return json::read_record(in, kPhaseTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.id);
      case 1:
        return json::read_into(value, out.reflection_ids);
      case 2:
        return json::read_into(value, out.two_theta_deg);
      case 3:
        return json::read_into(value, out.intensities);
      case 4:
        return json::read_into(value, out.hkl);
      default:
        return json::read_into(value, out.lattice);
    }
  });
}

json::Status read_into(json::Reader& in, WireSpec& out) {
  out = WireSpec{};
  return json::read_record(in, kSpecTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.key);
      case 1:
        return json::read_into(value, out.value);
      case 2:
        return json::read_into(value, out.unit);
      case 3:
        return json::read_into(value, out.lower);
      case 4:
        return json::read_into(value, out.upper);
      case 5:
        return json::read_into(value, out.scale);
      default:
        return json::read_into(value, out.refine);
    }
  });
}

json::Status read_into(json::Reader& in, WireOptions& out) {
  out = WireOptions{};
  return json::read_record(in, kOptionsTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.solver);
      case 1:
        return json::read_into(value, out.linear_tolerance);
      case 2:
        return json::read_into(value, out.max_linear_iterations);
      case 3:
        return json::read_into(value, out.support_fwhm);
      case 4:
        return json::read_into(value, out.use_uncertainty);
      case 5:
        return json::read_into(value, out.max_elements);
      case 6:
        return json::read_into(value, out.rank_tolerance);
      case 7:
        return json::read_into(value, out.tolerance);
      case 8:
        return json::read_into(value, out.damping);
      default:
        return json::read_into(value, out.max_active_iterations);
    }
  });
}

json::Status read_into(json::Reader& in, WireCheckpoint& out) {
  out = WireCheckpoint{};
  return json::read_record(in, kCheckpointTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.support_local);
      case 1:
        return json::read_into(value, out.request_sha256);
      case 2:
        return json::read_into(value, out.linear_initialized);
      case 3:
        return json::read_into(value, out.free);
      case 4:
        return json::read_into(value, out.chi_square_history);
      default:
        return json::read_into(value, out.damping);
    }
  });
}

json::Status read_into(json::Reader& in, WireInput& out) {
  out = WireInput{};
  return json::read_record(in, kInputTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.x_deg);
      case 1:
        return json::read_into(value, out.observed_y);
      case 2:
        return json::read_into(value, out.uncertainty);
      case 3:
        return read_mask(value, out.mask);
      case 4:
        return json::read_into(value, out.background_y);
      case 5:
        return json::read_into(value, out.instrument);
      case 6:
        return json::read_into(value, out.axial);
      case 7:
        return json::read_into(value, out.fixed_spectrum);
      case 8:
        return json::read_into(value, out.phases);
      case 9:
        return json::read_into(value, out.background);
      case 10:
        return json::read_into(value, out.signed_intensities);
      case 11:
        return json::read_into(value, out.parameters);
      default:
        return json::read_into(value, out.constraints);
    }
  });
}

json::Status read_into(json::Reader& in, WireProject& out) {
  out = WireProject{};
  return json::read_record(in, kProjectTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.format);
      case 1:
        return json::read_into(value, out.version);
      case 2:
        return read_into(value, out.input);
      case 3:
        return read_into(value, out.options);
      default:
        return json::read_into(value, out.checkpoint);
    }
  });
}

void write_value(json::Writer& out, const WireOperation& operation) {
  out.begin_object();
  json::write_member(out, "rotation", operation.rotation);
  json::write_member(out, "translation", operation.translation);
  out.end_object();
}

void write_value(json::Writer& out, const WireDomain& domain) {
  out.begin_object();
  json::write_member(out, "cell", domain.cell);
  json::write_member(out, "operations", domain.operations);
  json::write_member(out, "lower", domain.lower);
  json::write_member(out, "upper", domain.upper);
  json::write_member(out, "wavelength_angstrom", domain.wavelength_angstrom);
  json::write_member(out, "visible_two_theta_deg", domain.visible_two_theta_deg);
  json::write_member(out, "initial_intensity", domain.initial_intensity);
  json::write_member(out, "merge_friedel", domain.merge_friedel);
  json::write_member(out, "max_candidates", domain.max_candidates);
  json::write_member(out, "guard_scale", domain.guard_scale);
  out.end_object();
}

void write_value(json::Writer& out, const WirePhase& phase) {
  out.begin_object();
  json::write_member(out, "id", phase.id);
  json::write_member(out, "reflection_ids", phase.reflection_ids);
  json::write_member(out, "two_theta_deg", phase.two_theta_deg);
  json::write_member(out, "intensities", phase.intensities);
  json::write_member(out, "hkl", phase.hkl);
  json::write_member(out, "lattice", phase.lattice);
  out.end_object();
}

void write_value(json::Writer& out, const WireSpec& spec) {
  out.begin_object();
  json::write_member(out, "key", spec.key);
  json::write_member(out, "value", spec.value);
  json::write_member(out, "unit", spec.unit);
  json::write_member(out, "lower", spec.lower);
  json::write_member(out, "upper", spec.upper);
  json::write_member(out, "scale", spec.scale);
  json::write_member(out, "refine", spec.refine);
  out.end_object();
}

void write_value(json::Writer& out, const WireOptions& options) {
  out.begin_object();
  if (options.solver != kDenseSolver) json::write_member(out, "solver", options.solver);
  if (!is_default_linear_tolerance(options.linear_tolerance)) {
    json::write_member(out, "linear_tolerance", options.linear_tolerance);
  }
  if (options.max_linear_iterations != kDefaultMaxLinearIterations) {
    json::write_member(out, "max_linear_iterations", options.max_linear_iterations);
  }
  json::write_member(out, "support_fwhm", options.support_fwhm);
  json::write_member(out, "use_uncertainty", options.use_uncertainty);
  json::write_member(out, "max_elements", options.max_elements);
  json::write_member(out, "rank_tolerance", options.rank_tolerance);
  json::write_member(out, "tolerance", options.tolerance);
  json::write_member(out, "damping", options.damping);
  json::write_member(out, "max_active_iterations", options.max_active_iterations);
  out.end_object();
}

void write_value(json::Writer& out, const WireCheckpoint& checkpoint) {
  out.begin_object();
  if (checkpoint.support_local) json::write_member(out, "support_local", true);
  json::write_member(out, "request_sha256", checkpoint.request_sha256);
  json::write_member(out, "linear_initialized", checkpoint.linear_initialized);
  json::write_member(out, "free", checkpoint.free);
  json::write_member(out, "chi_square_history", checkpoint.chi_square_history);
  json::write_member(out, "damping", checkpoint.damping);
  out.end_object();
}

void write_input(json::Writer& out, const WireInput& input, const PatternArraysView& pattern) {
  out.begin_object();
  json::write_member(out, "x_deg", *pattern.x_deg);
  json::write_member(out, "observed_y", *pattern.observed_y);
  json::write_member(out, "uncertainty", *pattern.uncertainty);
  out.key("mask");
  write_mask(out, *pattern.mask);
  json::write_member(out, "background_y", *pattern.background_y);
  json::write_member(out, "instrument", input.instrument);
  json::write_member(out, "axial", input.axial);
  if (input.fixed_spectrum) json::write_member(out, "fixed_spectrum", *input.fixed_spectrum);
  json::write_member(out, "phases", input.phases);
  json::write_member(out, "background", input.background);
  json::write_member(out, "signed_intensities", input.signed_intensities);
  json::write_member(out, "parameters", input.parameters);
  json::write_member(out, "constraints", input.constraints);
  out.end_object();
}

void write_value(json::Writer& out, const WireInput& input) { write_input(out, input, PatternArraysView::of(input)); }

void write_value(json::Writer& out, const WireProject& project) {
  out.begin_object();
  json::write_member(out, "format", project.format);
  json::write_member(out, "version", project.version);
  json::write_member(out, "input", project.input);
  json::write_member(out, "options", project.options);
  json::write_member(out, "checkpoint", project.checkpoint);
  out.end_object();
}

}  // namespace velkarinth::persistence::pawley
