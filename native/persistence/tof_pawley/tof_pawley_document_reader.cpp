/*
 * Builds a TOF Pawley project from document text or from records that are already parsed. Both
 * entry points end in decode_records, which compares format and version, verifies the checkpoint's
 * digest, and then converts banks, cells, parameters, constraints and options in that order. The
 * assembled input is validated before the checkpoint is attached, because the checkpoint is
 * checked against the decoded input and options. The first failing step decides the error, and no
 * partial project is returned.
 */
#include "persistence/tof_pawley/tof_pawley_document_reader.hpp"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "model/record_id.hpp"
#include "persistence/pawley/pawley_allocation.hpp"
#include "persistence/pawley/pawley_document_reader.hpp"
#include "persistence/wire/map_each.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/tof_pawley/tof_pawley_parameters.hpp"

namespace velkarinth::persistence::tof_pawley {
namespace {

// The std::unexpected converts to any std::expected whose error is a PawleyError, so one helper
// serves functions with different results.
std::unexpected<PawleyError> fail(const char* message) { return std::unexpected(PawleyError(message)); }

// For errors of other types, such as those from the model and profile factories; an error that is
// already a PawleyError is returned directly instead.
template <class Error>
std::unexpected<PawleyError> fail_with(const Error& error) {
  return std::unexpected(PawleyError::from(error));
}

// Takes the bank by value so that its arrays can be moved into the pattern and the phases instead
// of being copied. Pattern errors come before instrument errors, and those before background
// errors.
std::expected<workflows::TofPawleyBank, PawleyError> decode_bank(WireBank wire) {
  auto pattern = model::TofPatternRecord::create(std::move(wire.tof_us), std::move(wire.observed_y),
                                                 std::move(wire.uncertainty), std::move(wire.mask),
                                                 std::move(wire.background_y));
  if (!pattern) return fail_with(pattern.error());
  auto instrument = profiles::TofInstrument::from_values(wire.instrument);
  if (!instrument) return fail_with(instrument.error());
  std::vector<workflows::TofPawleyPhase> phases;
  phases.reserve(wire.phases.size());
  for (WirePhase& phase : wire.phases) {
    phases.push_back(workflows::TofPawleyPhase{std::move(phase.id), std::move(phase.reflection_ids),
                                               std::move(phase.hkl), std::move(phase.d_spacing_angstrom),
                                               std::move(phase.intensities)});
  }
  std::optional<workflows::TofChebyshevBackground> background;
  if (wire.background) {
    // The RecordId is built only to test the text and is then discarded. The string must not be
    // moved here, because the background's own create call takes it next.
    auto id = model::RecordId::create(wire.background->id);
    if (!id) return fail_with(id.error());
    auto decoded = workflows::TofChebyshevBackground::create(std::move(wire.background->id),
                                                             std::move(wire.background->coefficients),
                                                             wire.background->domain_us);
    if (!decoded) return fail_with(decoded.error());
    background = std::move(*decoded);
  }
  return workflows::TofPawleyBank{std::move(wire.id),     std::move(*pattern),    *instrument,
                                  std::move(phases),      std::move(background), std::move(wire.normalization)};
}

// The bounds are created against the decoded lattice, so the lattice may be moved only afterwards,
// into the phase. The lattice is decoded from reference_cell, while the separate cell field
// supplies the phase's cell parameters.
std::expected<workflows::TofSharedLatticePhase, PawleyError> decode_cell(WireCell wire) {
  auto lattice = pawley::decode_lattice(wire.operations, wire.reference_cell);
  if (!lattice) return std::unexpected(std::move(lattice.error()));
  auto bounds = workflows::LatticeBounds::create(*lattice, std::move(wire.lower), std::move(wire.upper));
  if (!bounds) return fail_with(bounds.error());
  auto id = model::RecordId::create(std::move(wire.id));
  if (!id) return fail_with(id.error());
  auto phase = workflows::TofSharedLatticePhase::create(std::move(*id), std::move(*lattice), std::move(*bounds),
                                                        workflows::cell_from_parameters(wire.cell));
  if (!phase) return fail_with(phase.error());
  return std::move(*phase);
}

std::expected<TofPawleyProject, PawleyError> decode_records(WireProject wire) {
  if (wire.format != kDocumentFormat || wire.version != kDocumentVersion) {
    return fail("unsupported TOF Pawley format/version");
  }
  // The digest is taken from the records as read, before their parts go to the conversions below.
  // It covers input and options together, so a checkpoint saved for another request is refused
  // here; without a checkpoint no digest is computed.
  if (wire.checkpoint) {
    auto request = digest(wire.input, wire.options);
    if (!request) return std::unexpected(std::move(request.error()));
    if (*request != wire.checkpoint->request_sha256) return fail("TOF Pawley checkpoint request digest mismatch");
  }
  WireInput& records = wire.input;
  auto banks = wire::map_each(records.banks, decode_bank);
  if (!banks) return std::unexpected(std::move(banks.error()));
  auto shared_lattice = wire::map_each(records.shared_lattice, decode_cell);
  if (!shared_lattice) return std::unexpected(std::move(shared_lattice.error()));
  // An absent list and an empty list differ: absent means the parameters are derived, which needs
  // the banks and cells decoded first, while a list that is present is decoded as given, even with
  // no entries.
  auto parameters = records.parameters
                        ? pawley::decode_parameters(*records.parameters)
                        : workflows::tof_pawley_parameters(*banks, *shared_lattice, records.signed_intensities);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  auto constraints = pawley::decode_constraints(records.constraints);
  if (!constraints) return std::unexpected(std::move(constraints.error()));
  workflows::TofPawleyInput input{std::move(*banks),         std::move(*shared_lattice), records.signed_intensities,
                                  records.tail_log,          std::move(*parameters),    std::move(*constraints)};
  // The pieces were converted one by one; this is the first check that sees them together.
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto options = pawley::decode_options(wire.options);
  if (!options) return std::unexpected(std::move(options.error()));
  // The project starts without a checkpoint. The lambda lets the shared Pawley helper call this
  // document's own check_checkpoint with the decoded input and options.
  TofPawleyProject project{std::move(input), *options, std::nullopt};
  auto attached = pawley::attach_checkpoint<workflows::TofPawleyCheckpoint>(
      project, wire.checkpoint,
      [](const auto& checked_input, const auto& checked_options, const auto& checkpoint) {
        return check_checkpoint(checked_input, checked_options, checkpoint);
      });
  if (!attached) return std::unexpected(std::move(attached.error()));
  return project;
}

}  // namespace

std::expected<TofPawleyProject, PawleyError> decode_tof_pawley_project(std::string_view text,
                                                                       std::uint64_t max_bytes) {
  // Tested before parsing, so an oversized text is refused without being read; a text of exactly
  // max_bytes passes.
  if (text.size() > max_bytes) return fail("TOF Pawley project byte limit exceeded");
  // The return type is spelled out because the lambda returns both std::unexpected and
  // std::expected values, from which no single type could be deduced.
  return pawley::guard_pawley_allocation([&]() -> std::expected<TofPawleyProject, PawleyError> {
    auto parsed = parse_document(text);
    if (!parsed) return std::unexpected(PawleyError::from(parsed.error()));
    return decode_records(std::move(*parsed));
  });
}

// No text means no byte limit and no parsing, so bounding the size of the records is left to the
// caller, as decode_analysis does for banks and operations.
std::expected<TofPawleyProject, PawleyError> decode_tof_pawley_records(WireProject project) {
  return pawley::guard_pawley_allocation([&] { return decode_records(std::move(project)); });
}

}  // namespace velkarinth::persistence::tof_pawley
