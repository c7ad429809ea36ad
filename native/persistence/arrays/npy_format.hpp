// NPY members of the array archive: the version 1.0 header this system
// writes, and the strict parse of a member (versions 1.0 to 3.0, row-major,
// "<f8", "<i4", "<u8", "|b1") against the manifest's descriptor.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "persistence/arrays/array_data.hpp"
#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence {

// Magic, version 1.0, header length and the header text padded with spaces
// and a line feed so that the data start at a multiple of 64 bytes. A header
// longer than 65535 bytes fails with "NPY header is too long".
std::expected<std::string, PersistenceError> npy_preamble(ArrayDtype dtype, std::span<const std::uint64_t> shape);

// The array of one member, checked in order: magic, version, header bounds,
// UTF-8, fortran_order, shape (against the descriptor, then
// max_array_elements), dtype, byte length and SHA-256 of the data, values.
std::expected<ArrayData, PersistenceError> read_npy(std::span<const unsigned char> member,
                                                    const ArrayDescriptor& descriptor,
                                                    std::uint64_t max_array_elements);

}  // namespace velkarinth::persistence
