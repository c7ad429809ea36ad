// The writer of the "velkarinth-pawley" document: a CW Pawley request
// (input, controls, optional checkpoint) validated and written compact as
// version 2, a checkpoint only when it belongs to exactly this request and is
// consistent; and the request digest, SHA-256 over "[" input "," options "]"
// as written, which binds a checkpoint to its request.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "persistence/json/json_records.hpp"
#include "persistence/json/json_writer.hpp"
#include "persistence/pawley/pawley_records.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/lattice/lattice_reflection_domain.hpp"
#include "workflows/pawley/cw_pawley.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_input.hpp"
#include "workflows/pawley/pawley_options.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameters.hpp"

namespace velkarinth::persistence::pawley {

using workflows::PawleyError;

inline constexpr std::string_view kDocumentFormat = "velkarinth-pawley";
inline constexpr std::uint32_t kDocumentVersion = 2;

// A Pawley request as one value.
struct PawleyProject {
  workflows::PawleyInput input;
  workflows::PawleyOptions options;
  std::optional<workflows::CwPawleyCheckpoint> checkpoint;
};

// In order: the controls, the input, the input record (a background without
// one fails), the options record, the checkpoint (check_checkpoint, then the
// digest), then the compact text. Every failure is the message of the rule
// or of the JSON writer.
std::expected<std::string, PawleyError> encode_pawley_project(const PawleyProject& project);

// The same steps up to the records, the text not written: the input record's
// five pattern arrays are left empty, they are input.pattern's (write_input
// with PatternArraysView::of(input.pattern)).
std::expected<WireProject, PawleyError> encode_pawley_records(
    const workflows::PawleyInput& input, const workflows::PawleyOptions& options,
    const std::optional<workflows::CwPawleyCheckpoint>& checkpoint);

// Writes a document whose input record's pattern arrays are `pattern`.
void write_document(json::Writer& out, const WireProject& project, const PatternArraysView& pattern);

// The checkpoint's own rules against the request, in order: its input and
// options equal the request's, free values finite, a history that is not
// empty, finite and not negative, a damping finite and > 0 ("invalid Pawley
// checkpoint"); the transform of the input's parameters and constraints and
// the free values unpacked by it without clamping (the constraint error's
// message); a strictly decreasing history ("Pawley accepted history must
// decrease").
std::expected<void, PawleyError> check_checkpoint(const workflows::PawleyInput& input,
                                                  const workflows::PawleyOptions& options,
                                                  const workflows::CwPawleyCheckpoint& checkpoint);

// 64 lower-case hexadecimal digits of SHA-256 over "[" input "," options "]"
// written compact, streamed into the digest piece by piece; the JSON
// writer's message on failure.
std::expected<std::string, PawleyError> digest(const WireInput& input, const WireOptions& options);
// The digest of "[" request "]" as `write_request` writes it into the
// compact writer it is given (the TOF Pawley document's digest too).
std::expected<std::string, PawleyError> request_digest(json::FunctionRef<void(json::Writer&)> write_request);
std::expected<std::string, PawleyError> digest(const WireInput& input, const PatternArraysView& pattern,
                                               const WireOptions& options);

// The record of the input with the pattern arrays copied; fails only for an
// amorphous background.
std::expected<WireInput, PawleyError> encode_input(const workflows::PawleyInput& input);
WireDomain encode_domain(const workflows::LatticeReflectionDomain& domain);
// "nonlinear Pawley background is unsupported" for an amorphous model at any
// depth.
std::expected<WireBackground, PawleyError> encode_background(const workflows::BackgroundModel& background);
std::vector<WireSpec> encode_parameters(const workflows::ParameterSet& parameters);
std::vector<WireConstraint> encode_constraints(const std::vector<workflows::Constraint>& constraints);
WireOptions encode_options(const workflows::PawleyOptions& options);
KeySegments key(const workflows::ParameterKey& parameter_key);

}  // namespace velkarinth::persistence::pawley
