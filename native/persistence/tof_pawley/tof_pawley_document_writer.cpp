/*
 * Turns a TOF Pawley request into wire records and compact JSON text, and decides whether a
 * checkpoint may go with it. Both public encoders go through encode_records, which validates
 * options and input before it builds a record. Pattern arrays and instrument coefficients are not
 * copied into the bank records; they travel beside them as views into the caller's input, which
 * therefore has to stay alive and unchanged until the text is written. The checkpoint comes last,
 * because its digest is computed from the finished input and option records.
 */
#include "persistence/tof_pawley/tof_pawley_document_writer.hpp"

#include <cmath>
#include <new>

#include "persistence/pawley/pawley_allocation.hpp"
#include "persistence/pawley/pawley_document_writer.hpp"
#include "persistence/store/tof_pawley_file.hpp"
#include "persistence/wire/phase_codec.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace velkarinth::persistence::tof_pawley {
namespace {

using workflows::PawleyOptions;
using workflows::TofPawleyCheckpoint;
using workflows::TofPawleyInput;

constexpr const char* kStaleCheckpoint = "stale or corrupt TOF Pawley checkpoint";

std::unexpected<PawleyError> fail(const char* message) { return std::unexpected(PawleyError(message)); }

// Stores the current cell and the parameterisation's reference cell separately, since the two are
// independent values of the phase and the lattice bounds belong to the parameterisation.
WireCell encode_cell(const workflows::TofSharedLatticePhase& phase) {
  WireCell wire;
  wire.id = phase.phase_id.text();
  wire.cell = workflows::cell_parameters(phase.cell);
  wire.reference_cell = workflows::cell_parameters(phase.parameterization.reference_cell());
  const auto& operations = phase.parameterization.space_group().operations();
  wire.operations.reserve(operations.size());
  // The space group goes out as its list of operations, in the order held; no group symbol is
  // recorded.
  for (const crystallography::SymmetryOperation& operation : operations) {
    wire.operations.push_back(WireOperation{wire::encode_operation(operation)});
  }
  wire.lower = phase.bounds.lower();
  wire.upper = phase.bounds.upper();
  return wire;
}

// The bank record without its pattern arrays and instrument.
WireBank encode_bank(const workflows::TofPawleyBank& bank) {
  WireBank wire;
  wire.id = bank.id;
  wire.phases.reserve(bank.phases.size());
  for (const workflows::TofPawleyPhase& phase : bank.phases) {
    wire.phases.push_back(
        WirePhase{phase.id, phase.reflection_ids, phase.hkl, phase.d_spacing_angstrom, phase.intensities});
  }
  // A bank without a background leaves the optional empty, so the key is still written, as null.
  if (bank.background) {
    wire.background = WireBackground{bank.background->background_id, bank.background->coefficients,
                                     bank.background->domain_us};
  }
  wire.normalization = bank.normalization;
  return wire;
}

// Runs from the cheap comparisons to the constraint transform and stops at the first rule broken.
// It allocates without a guard of its own, so callers wrap it.
std::expected<void, PawleyError> check_rules(const TofPawleyInput& input, const PawleyOptions& options,
                                             const TofPawleyCheckpoint& checkpoint) {
  if (!(checkpoint.input == input) || !(checkpoint.options == options) || checkpoint.support_local) {
    return fail(kStaleCheckpoint);
  }
  // The finiteness test turns away NaN and infinity, the second test zero and negative values.
  if (!std::isfinite(checkpoint.damping) || !(checkpoint.damping > 0.0)) return fail(kStaleCheckpoint);
  const std::vector<double>& history = checkpoint.chi_square_history;
  if (history.empty()) return fail(kStaleCheckpoint);
  // Equal neighbours count as a failure: {10.0, 4.0, 4.0} stops at k = 2 because 4.0 < 4.0 is
  // false, while {10.0, 4.0} passes. A single entry has no predecessor and needs only to be finite
  // and not negative.
  for (std::size_t k = 0; k < history.size(); ++k) {
    if (!std::isfinite(history[k]) || history[k] < 0.0) return fail(kStaleCheckpoint);
    if (k > 0 && !(history[k] < history[k - 1])) return fail(kStaleCheckpoint);
  }
  auto transform = workflows::ConstraintTransform::create(input.parameters, input.constraints);
  if (!transform) return std::unexpected(PawleyError::from(transform.error()));
  // The unpacked values are dropped; the call is made for its verdict on whether the free values
  // fit this transform.
  if (auto values = transform->unpack(checkpoint.free, false); !values) {
    return std::unexpected(PawleyError::from(values.error()));
  }
  return {};
}

// Shared by both public encoders, which supply the allocation guard. The checkpoint is checked
// against the same input and options that have just been validated.
std::expected<WireProject, PawleyError> encode_records(const TofPawleyInput& input, const PawleyOptions& options,
                                                      const std::optional<TofPawleyCheckpoint>& checkpoint) {
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  WireProject wire;
  wire.format = std::string(kDocumentFormat);
  wire.version = kDocumentVersion;
  wire.input.banks.reserve(input.banks.size());
  for (const workflows::TofPawleyBank& bank : input.banks) wire.input.banks.push_back(encode_bank(bank));
  wire.input.shared_lattice.reserve(input.shared_lattice.size());
  for (const workflows::TofSharedLatticePhase& phase : input.shared_lattice) {
    wire.input.shared_lattice.push_back(encode_cell(phase));
  }
  wire.input.signed_intensities = input.signed_intensities;
  wire.input.tail_log = input.tail_log;
  wire.input.parameters = pawley::encode_parameters(input.parameters);
  wire.input.constraints = pawley::encode_constraints(input.constraints);
  wire.options = pawley::encode_options(options);
  if (checkpoint) {
    if (auto valid = check_rules(input, options, *checkpoint); !valid) return std::unexpected(std::move(valid.error()));
    // The bank records built above hold empty arrays, so the digest has to be given the views. The
    // two-argument digest would hash the empty arrays and yield a value that does not match the
    // written document.
    const std::vector<BankArraysView> arrays = bank_arrays(input);
    auto request = digest(wire.input, arrays, wire.options);
    if (!request) return std::unexpected(std::move(request.error()));
    // check_rules has already refused a support-local checkpoint, so the first member can be a
    // constant.
    wire.checkpoint = WireCheckpoint{false,
                                     std::move(*request),
                                     checkpoint->linear_initialized,
                                     checkpoint->free,
                                     checkpoint->chi_square_history,
                                     checkpoint->damping};
  }
  return wire;
}

}  // namespace

// View i belongs to bank i, the same order in which encode_records fills the bank records; the
// writers pair the two by index. The views hold pointers into the input and own nothing.
std::vector<BankArraysView> bank_arrays(const TofPawleyInput& input) {
  std::vector<BankArraysView> views;
  views.reserve(input.banks.size());
  for (const workflows::TofPawleyBank& bank : input.banks) {
    views.push_back(BankArraysView::of(bank.pattern, bank.instrument));
  }
  return views;
}

std::expected<WireProject, PawleyError> encode_tof_pawley_records(
    const TofPawleyInput& input, const PawleyOptions& options, const std::optional<TofPawleyCheckpoint>& checkpoint) {
  return pawley::guard_pawley_allocation([&] { return encode_records(input, options, checkpoint); });
}

// Calls encode_records directly, so that building the records, writing them and finishing the text
// all run under one guard.
std::expected<std::string, PawleyError> encode_tof_pawley_project(const TofPawleyProject& project) {
  return pawley::guard_pawley_allocation([&]() -> std::expected<std::string, PawleyError> {
    auto records = encode_records(project.input, project.options, project.checkpoint);
    if (!records) return std::unexpected(std::move(records.error()));
    json::Writer writer(json::Layout::Compact);
    write_document(writer, *records, bank_arrays(project.input));
    auto text = writer.finish();
    if (!text) return std::unexpected(PawleyError::from(text.error()));
    return std::move(*text);
  });
}

std::expected<void, PawleyError> check_checkpoint(const TofPawleyInput& input, const PawleyOptions& options,
                                                  const TofPawleyCheckpoint& checkpoint) {
  return pawley::guard_pawley_allocation([&] { return check_rules(input, options, checkpoint); });
}

// For records that own their arrays, such as those from parse_document. Records from
// encode_tof_pawley_records have empty arrays and need the form that takes views.
std::expected<std::string, PawleyError> digest(const WireInput& input, const WireOptions& options) {
  return pawley::guard_pawley_allocation([&] { return digest(input, own_arrays(input), options); });
}

// Uses the same write_input as the document does, so a change to how the input is written also
// changes the digest, and stored checkpoints would stop matching. The span needs a view for each
// bank record.
std::expected<std::string, PawleyError> digest(const WireInput& input, std::span<const BankArraysView> arrays,
                                               const WireOptions& options) {
  return pawley::request_digest([&](json::Writer& writer) {
    write_input(writer, input, arrays);
    write_value(writer, options);
  });
}

// The text is complete before the path is touched, so a request that cannot be encoded creates no
// file. The encoder guards its own allocations; the second guard covers the write and the
// conversion of its error.
std::expected<void, PawleyError> save_tof_pawley_project(const std::filesystem::path& path,
                                                         const TofPawleyProject& project) {
  auto text = encode_tof_pawley_project(project);
  if (!text) return std::unexpected(std::move(text.error()));
  return pawley::guard_pawley_allocation([&]() -> std::expected<void, PawleyError> {
    auto written = write_tof_pawley_file(path, *text);
    if (!written) return std::unexpected(PawleyError::from(written.error()));
    return {};
  });
}

}  // namespace velkarinth::persistence::tof_pawley
