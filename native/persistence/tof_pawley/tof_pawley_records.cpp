/*
 * Ties the wire records to their JSON keys, reads a whole document into them, and writes them back
 * with bank arrays that may live elsewhere. Writing nests from write_document through write_input
 * to write_bank, and each level replaces part of what the record's description would write by
 * itself. The views that carry the arrays are plain pointers, so whatever they were made from must
 * outlive the write.
 */
#include "persistence/tof_pawley/tof_pawley_records.hpp"

namespace velkarinth::persistence::tof_pawley {

VELKARINTH_DESCRIBE(WirePhase, id, reflection_ids, hkl, d_spacing_angstrom, intensities)

VELKARINTH_DESCRIBE(WireBackground, id, coefficients, domain_us)

VELKARINTH_DESCRIBE(WireCell, id, cell, reference_cell, operations, lower, upper)

constexpr auto describe(const WireBank*) {
  using R = WireBank;
  // Spelled out field by field so that mask can name its own codec. The member pointers used here
  // are also the ones write_bank substitutes, so an array added to this list needs its counterpart
  // there if it is to come from a view.
  return json::record<R>(
      "struct WireBank", json::field("id", &R::id), json::field("tof_us", &R::tof_us),
      json::optional("observed_y", &R::observed_y), json::optional("uncertainty", &R::uncertainty),
      json::optional<pawley::MaskCodec>("mask", &R::mask), json::field("background_y", &R::background_y),
      json::field("instrument", &R::instrument), json::field("phases", &R::phases),
      json::optional("background", &R::background), json::field("normalization", &R::normalization));
}

VELKARINTH_DESCRIBE(WireInput, banks, shared_lattice, signed_intensities, tail_log, parameters, constraints)

VELKARINTH_DESCRIBE(WireProject, format, version, input, options, checkpoint)

VELKARINTH_RECORD_CODEC_DEFINITIONS(WirePhase, WireBackground, WireCell, WireBank, WireInput, WireProject)

BankArraysView BankArraysView::of(const WireBank& bank) {
  // Points into the record itself; moving or destroying the bank leaves the view dangling.
  return {&bank.tof_us, &bank.observed_y, &bank.uncertainty, &bank.mask, &bank.background_y, &bank.instrument};
}

// Takes the addresses of what the accessors return by reference, so a long pattern is not copied.
// Both the pattern and the instrument must outlive the view.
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

// The project is filled in place while reading and dropped if the read fails, so a caller does not
// see a half-read record.
std::expected<WireProject, json::JsonError> parse_document(std::string_view text) {
  WireProject project;
  auto read = json::read_document(text, [&](json::Reader& in) { return read_into(in, project); });
  if (!read) return std::unexpected(std::move(read.error()));
  return project;
}

// The six array members of the bank are ignored even when filled; id, phases, background and
// normalization still come from the record.
void write_bank(json::Writer& out, const WireBank& bank, const BankArraysView& arrays) {
  using R = WireBank;
  json::write_described(out, json::kDescription<WireBank>, bank, json::substitute(&R::tof_us, *arrays.tof_us),
                        json::substitute(&R::observed_y, *arrays.observed_y),
                        json::substitute(&R::uncertainty, *arrays.uncertainty),
                        json::substitute(&R::mask, *arrays.mask),
                        json::substitute(&R::background_y, *arrays.background_y),
                        json::substitute(&R::instrument, *arrays.instrument));
}

// Views are matched to banks by index and the span's subscript does not check its range, so there
// must be at least as many views as banks. The remaining members follow the description.
void write_input(json::Writer& out, const WireInput& input, std::span<const BankArraysView> arrays) {
  json::write_described(out, json::kDescription<WireInput>, input,
                        json::write_with(&WireInput::banks, [&](json::Writer& writer) {
                          // The callback has to write one complete JSON value, hence the explicit
                          // begin and end; with no banks this gives an empty array.
                          writer.begin_array();
                          for (std::size_t i = 0; i < input.banks.size(); ++i) {
                            write_bank(writer, input.banks[i], arrays[i]);
                          }
                          writer.end_array();
                        }));
}

void write_document(json::Writer& out, const WireProject& project, std::span<const BankArraysView> arrays) {
  json::write_described(out, json::kDescription<WireProject>, project,
                        json::write_with(&WireProject::input, [&](json::Writer& writer) {
                          write_input(writer, project.input, arrays);
                        }));
}

}  // namespace velkarinth::persistence::tof_pawley
