// Writing the array archive arrays.npz: one NPY member "{name}.npy" per
// named array, Deflate-compressed, in name order, with a fixed time stamp and
// mode, so that the same arrays always give the same bytes.
#pragma once

#include <expected>
#include <string>

#include "persistence/arrays/array_data.hpp"
#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence {

// Every name must be non-empty ASCII letters, digits, '.', '_' and '-'.
// Members: Deflate at level 6, MS-DOS time 0 and date 0x0021 (1980-01-01
// 00:00:00), Unix mode 0o100644, no extra fields, comments or alignment. An
// empty map gives the 22-byte end record alone.
std::expected<std::string, PersistenceError> write_npz(const ArrayMap& arrays);

}  // namespace velkarinth::persistence
