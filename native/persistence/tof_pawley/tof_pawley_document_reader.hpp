// The reader of the "velkarinth-tof-pawley" document: byte limit, parse,
// format and version, the checkpoint's request digest before anything is
// decoded, every record rebuilt through its checking constructor, and last
// the writer's checkpoint rules, so that only a document the writer could
// write again is accepted.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "persistence/tof_pawley/tof_pawley_document_writer.hpp"
#include "persistence/tof_pawley/tof_pawley_records.hpp"

namespace velkarinth::persistence::tof_pawley {

// "TOF Pawley project byte limit exceeded" for a text longer than max_bytes,
// before it is parsed; then the JSON reader's message ("{} at line {}
// column {}") or the steps of decode_tof_pawley_records.
std::expected<TofPawleyProject, PawleyError> decode_tof_pawley_project(std::string_view text,
                                                                       std::uint64_t max_bytes);

// The steps after the parse on the records as read, in order: format and
// version ("unsupported TOF Pawley format/version"), the checkpoint's digest
// ("TOF Pawley checkpoint request digest mismatch"), the banks, the shared
// cells, the parameter table (derived when absent), the constraints,
// TofPawleyInput::validate, the options, then the checkpoint's rules. Every
// other failure is the failing constructor's message unchanged.
std::expected<TofPawleyProject, PawleyError> decode_tof_pawley_records(WireProject project);

}  // namespace velkarinth::persistence::tof_pawley
