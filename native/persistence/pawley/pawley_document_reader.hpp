// The reader of the "velkarinth-pawley" document, versions 1 and 2: byte
// limit, parse, format and version with the version-1 restrictions, the
// checkpoint's request digest before anything is decoded, every record
// rebuilt through its checking constructor, and last the writer's checkpoint
// rules, so that only a document the writer could write again is accepted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "persistence/pawley/pawley_document_writer.hpp"
#include "persistence/pawley/pawley_records.hpp"

namespace velkarinth::persistence::pawley {

// "Pawley project byte limit exceeded" for a text longer than max_bytes,
// before it is parsed; then the JSON reader's message ("{} at line {}
// column {}") or the steps of decode_pawley_records.
std::expected<PawleyProject, PawleyError> decode_pawley_project(std::string_view text, std::uint64_t max_bytes);

// The steps after the parse on the records as read. `candidate_limit`, when
// given, bounds the candidate box of every phase generated from its domain
// below the domain's own max_candidates (which the phase keeps).
std::expected<PawleyProject, PawleyError> decode_pawley_records(
    WireProject project, std::optional<std::uint64_t> candidate_limit = std::nullopt);

// In order: the fixed spectrum, the phases (a phase with a lattice and no
// reflections generated from its domain), the background, the parameter
// table (the canonical one when none is given), the constraints, the
// pattern, then PawleyInput::validate.
std::expected<workflows::PawleyInput, PawleyError> decode_input(
    WireInput input, std::optional<std::uint64_t> candidate_limit = std::nullopt);
std::expected<workflows::LatticeReflectionDomain, PawleyError> decode_domain(const WireDomain& domain);
// The lattice of the space group of `operations` around `cell` (a, b, c in
// Å, alpha, beta, gamma in degrees), the CW domains' and the TOF cells'.
std::expected<workflows::LatticeParameterization, PawleyError> decode_lattice(
    const std::vector<WireOperation>& operations, const std::array<double, 6>& cell);
std::expected<workflows::BackgroundModel, PawleyError> decode_background(const WireBackground& background);
// Absent bounds are infinite; a bound pair that is not ordered fails before
// the parameter is built.
std::expected<workflows::ParameterSet, PawleyError> decode_parameters(const std::vector<WireSpec>& specs);
std::expected<std::vector<workflows::Constraint>, PawleyError> decode_constraints(
    const std::vector<WireConstraint>& constraints);
// "unknown Pawley solver" unless "dense" or "matrix_free", then
// PawleyOptions::validate.
std::expected<workflows::PawleyOptions, PawleyError> decode_options(const WireOptions& options);

// A document's checkpoint record rebuilt against the project's input and
// options (CW or TOF), then the writer's remaining rules (`check`): the input
// and options have passed theirs, and records read from JSON hold only
// finite numbers, so they write.
template <class Checkpoint, class Project, class Check>
std::expected<void, PawleyError> attach_checkpoint(Project& project, std::optional<WireCheckpoint>& record,
                                                   Check&& check) {
  if (!record) return {};
  project.checkpoint = Checkpoint{project.input,         std::move(record->free),
                                  std::move(record->chi_square_history), project.options,
                                  record->damping,       record->linear_initialized,
                                  record->support_local};
  return check(project.input, project.options, *project.checkpoint);
}

}  // namespace velkarinth::persistence::pawley
