// The writer of the "velkarinth-tof-pawley" document: a TOF Pawley request
// (input, controls, optional checkpoint) validated and written compact as
// version 1, a checkpoint only when it belongs to exactly this request; the
// request digest, SHA-256 over "[" input "," options "]" as written, which
// binds a checkpoint to its request; and the save of a document to a new file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/tof_pawley/tof_pawley_records.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_options.hpp"
#include "workflows/tof_pawley/tof_pawley.hpp"

namespace velkarinth::persistence::tof_pawley {

using workflows::PawleyError;

inline constexpr std::string_view kDocumentFormat = "velkarinth-tof-pawley";
inline constexpr std::uint32_t kDocumentVersion = 1;

// A TOF Pawley request as one value.
struct TofPawleyProject {
  workflows::TofPawleyInput input;
  workflows::PawleyOptions options;
  std::optional<workflows::TofPawleyCheckpoint> checkpoint;
};

// In order: the controls, the input, the records, the checkpoint
// (check_checkpoint, then the digest), then the compact text. Every failure
// is the message of the rule or of the JSON writer (a non-finite number is
// refused with its path).
std::expected<std::string, PawleyError> encode_tof_pawley_project(const TofPawleyProject& project);

// The same steps up to the records, the text not written: each bank
// record's pattern arrays and instrument are left empty, they are the
// input's (write_document with bank_arrays(input)).
std::expected<WireProject, PawleyError> encode_tof_pawley_records(
    const workflows::TofPawleyInput& input, const workflows::PawleyOptions& options,
    const std::optional<workflows::TofPawleyCheckpoint>& checkpoint);

// One view per bank of the input: its pattern's arrays and its instrument.
std::vector<BankArraysView> bank_arrays(const workflows::TofPawleyInput& input);

// "stale or corrupt TOF Pawley checkpoint" unless the checkpoint's input and
// options equal the request's, it is not support-local, its damping is
// finite and > 0 and its history is not empty, finite, not negative and
// strictly decreasing; then the transform of the input's parameters and
// constraints and the free values unpacked by it without clamping (the
// constraint error's message).
std::expected<void, PawleyError> check_checkpoint(const workflows::TofPawleyInput& input,
                                                  const workflows::PawleyOptions& options,
                                                  const workflows::TofPawleyCheckpoint& checkpoint);

// 64 lower-case hexadecimal digits of SHA-256 over "[" input "," options "]"
// written compact, streamed into the digest piece by piece; the JSON
// writer's message on failure. The second form writes bank i's arrays from
// arrays[i].
std::expected<std::string, PawleyError> digest(const WireInput& input, const WireOptions& options);
std::expected<std::string, PawleyError> digest(const WireInput& input, std::span<const BankArraysView> arrays,
                                               const WireOptions& options);

// The project's document written to a new file at `path` (the destination
// is never replaced): the encoding's error, or the file's with its message
// (PawleyError::from), memory running out in either reported as such.
std::expected<void, PawleyError> save_tof_pawley_project(const std::filesystem::path& path,
                                                         const TofPawleyProject& project);

}  // namespace velkarinth::persistence::tof_pawley
