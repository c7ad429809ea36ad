// Reading the array archive arrays.npz against the manifest's `arrays` map,
// trusting nothing: exactly the declared arrays, each matching its
// descriptor (shape, dtype, length, SHA-256), within the read limits.
#pragma once

#include <expected>
#include <string_view>

#include "persistence/arrays/array_data.hpp"
#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence {

// Uses max_arrays, max_array_elements and max_uncompressed_array_bytes.
// The member count is checked from the archive's end record before the ZIP
// library reads its directory, the members' recorded sizes before any
// member is read, and no member is inflated past its recorded size plus one
// byte; CRC-32 is checked on every member.
std::expected<ArrayMap, PersistenceError> read_npz(std::string_view archive, const ArrayDescriptorMap& manifest,
                                                   const ProjectReadLimits& limits);

}  // namespace velkarinth::persistence
