#include "persistence/tof_pawley/tof_pawley_records.hpp"

namespace velkarinth::persistence::tof_pawley {
namespace {

using json::Presence;

constexpr json::Field kProjectFields[] = {
    {"format"}, {"version"}, {"input"}, {"options"}, {"checkpoint", Presence::Optional}};
constexpr json::RecordTable kProjectTable{"struct WireProject", kProjectFields};

constexpr json::Field kInputFields[] = {{"banks"},    {"shared_lattice"},
                                        {"signed_intensities"}, {"tail_log"},
                                        {"parameters", Presence::Optional}, {"constraints"}};
constexpr json::RecordTable kInputTable{"struct WireInput", kInputFields};

constexpr json::Field kBankFields[] = {{"id"},
                                       {"tof_us"},
                                       {"observed_y", Presence::Optional},
                                       {"uncertainty", Presence::Optional},
                                       {"mask", Presence::Optional},
                                       {"background_y"},
                                       {"instrument"},
                                       {"phases"},
                                       {"background", Presence::Optional},
                                       {"normalization"}};
constexpr json::RecordTable kBankTable{"struct WireBank", kBankFields};

constexpr json::Field kPhaseFields[] = {
    {"id"}, {"reflection_ids"}, {"hkl"}, {"d_spacing_angstrom"}, {"intensities"}};
constexpr json::RecordTable kPhaseTable{"struct WirePhase", kPhaseFields};

constexpr json::Field kBackgroundFields[] = {{"id"}, {"coefficients"}, {"domain_us"}};
constexpr json::RecordTable kBackgroundTable{"struct WireBackground", kBackgroundFields};

constexpr json::Field kCellFields[] = {{"id"}, {"cell"}, {"reference_cell"}, {"operations"}, {"lower"}, {"upper"}};
constexpr json::RecordTable kCellTable{"struct WireCell", kCellFields};

}  // namespace

BankArraysView BankArraysView::of(const WireBank& bank) {
  return {&bank.tof_us, &bank.observed_y, &bank.uncertainty, &bank.mask, &bank.background_y, &bank.instrument};
}

BankArraysView BankArraysView::of(const model::TofPatternRecord& pattern, const profiles::TofInstrument& instrument) {
  return {&pattern.tof_us(), &pattern.observed_y(), &pattern.uncertainty(), &pattern.mask(), &pattern.background_y(),
          &instrument.values()};
}

std::vector<BankArraysView> own_arrays(const WireInput& input) {
  std::vector<BankArraysView> views;
  views.reserve(input.banks.size());
  for (const WireBank& bank : input.banks) views.push_back(BankArraysView::of(bank));
  return views;
}

std::expected<WireProject, json::JsonError> parse_document(std::string_view text) {
  WireProject project;
  auto read = json::read_document(text, [&](json::Reader& in) { return read_into(in, project); });
  if (!read) return std::unexpected(std::move(read.error()));
  return project;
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
        return json::read_into(value, out.hkl);
      case 3:
        return json::read_into(value, out.d_spacing_angstrom);
      default:
        return json::read_into(value, out.intensities);
    }
  });
}

json::Status read_into(json::Reader& in, WireBackground& out) {
  out = WireBackground{};
  return json::read_record(in, kBackgroundTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.id);
      case 1:
        return json::read_into(value, out.coefficients);
      default:
        return json::read_into(value, out.domain_us);
    }
  });
}

json::Status read_into(json::Reader& in, WireCell& out) {
  out = WireCell{};
  return json::read_record(in, kCellTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.id);
      case 1:
        return json::read_into(value, out.cell);
      case 2:
        return json::read_into(value, out.reference_cell);
      case 3:
        return json::read_into(value, out.operations);
      case 4:
        return json::read_into(value, out.lower);
      default:
        return json::read_into(value, out.upper);
    }
  });
}

json::Status read_into(json::Reader& in, WireBank& out) {
  out = WireBank{};
  return json::read_record(in, kBankTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.id);
      case 1:
        return json::read_into(value, out.tof_us);
      case 2:
        return json::read_into(value, out.observed_y);
      case 3:
        return json::read_into(value, out.uncertainty);
      case 4:
        return pawley::read_mask(value, out.mask);
      case 5:
        return json::read_into(value, out.background_y);
      case 6:
        return json::read_into(value, out.instrument);
      case 7:
        return json::read_into(value, out.phases);
      case 8:
        return json::read_into(value, out.background);
      default:
        return json::read_into(value, out.normalization);
    }
  });
}

json::Status read_into(json::Reader& in, WireInput& out) {
  out = WireInput{};
  return json::read_record(in, kInputTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.banks);
      case 1:
        return json::read_into(value, out.shared_lattice);
      case 2:
        return json::read_into(value, out.signed_intensities);
      case 3:
        return json::read_into(value, out.tail_log);
      case 4:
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

void write_value(json::Writer& out, const WirePhase& phase) {
  out.begin_object();
  json::write_member(out, "id", phase.id);
  json::write_member(out, "reflection_ids", phase.reflection_ids);
  json::write_member(out, "hkl", phase.hkl);
  json::write_member(out, "d_spacing_angstrom", phase.d_spacing_angstrom);
  json::write_member(out, "intensities", phase.intensities);
  out.end_object();
}

void write_value(json::Writer& out, const WireBackground& background) {
  out.begin_object();
  json::write_member(out, "id", background.id);
  json::write_member(out, "coefficients", background.coefficients);
  json::write_member(out, "domain_us", background.domain_us);
  out.end_object();
}

void write_value(json::Writer& out, const WireCell& cell) {
  out.begin_object();
  json::write_member(out, "id", cell.id);
  json::write_member(out, "cell", cell.cell);
  json::write_member(out, "reference_cell", cell.reference_cell);
  json::write_member(out, "operations", cell.operations);
  json::write_member(out, "lower", cell.lower);
  json::write_member(out, "upper", cell.upper);
  out.end_object();
}

void write_bank(json::Writer& out, const WireBank& bank, const BankArraysView& arrays) {
  out.begin_object();
  json::write_member(out, "id", bank.id);
  json::write_member(out, "tof_us", *arrays.tof_us);
  json::write_member(out, "observed_y", *arrays.observed_y);
  json::write_member(out, "uncertainty", *arrays.uncertainty);
  out.key("mask");
  pawley::write_mask(out, *arrays.mask);
  json::write_member(out, "background_y", *arrays.background_y);
  json::write_member(out, "instrument", *arrays.instrument);
  json::write_member(out, "phases", bank.phases);
  json::write_member(out, "background", bank.background);
  json::write_member(out, "normalization", bank.normalization);
  out.end_object();
}

void write_value(json::Writer& out, const WireBank& bank) { write_bank(out, bank, BankArraysView::of(bank)); }

void write_input(json::Writer& out, const WireInput& input, std::span<const BankArraysView> arrays) {
  out.begin_object();
  out.key("banks");
  out.begin_array();
  for (std::size_t i = 0; i < input.banks.size(); ++i) write_bank(out, input.banks[i], arrays[i]);
  out.end_array();
  json::write_member(out, "shared_lattice", input.shared_lattice);
  json::write_member(out, "signed_intensities", input.signed_intensities);
  json::write_member(out, "tail_log", input.tail_log);
  json::write_member(out, "parameters", input.parameters);
  json::write_member(out, "constraints", input.constraints);
  out.end_object();
}

void write_value(json::Writer& out, const WireInput& input) { write_input(out, input, own_arrays(input)); }

void write_document(json::Writer& out, const WireProject& project, std::span<const BankArraysView> arrays) {
  out.begin_object();
  json::write_member(out, "format", project.format);
  json::write_member(out, "version", project.version);
  out.key("input");
  write_input(out, project.input, arrays);
  json::write_member(out, "options", project.options);
  json::write_member(out, "checkpoint", project.checkpoint);
  out.end_object();
}

void write_value(json::Writer& out, const WireProject& project) {
  write_document(out, project, own_arrays(project.input));
}

}  // namespace velkarinth::persistence::tof_pawley
