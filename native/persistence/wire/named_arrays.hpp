// Helpers of the record codecs around the array map: one-dimensional float64
// arrays added under "{prefix}.{key}", and arrays taken whatever their shape.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "persistence/arrays/array_data.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/wire/array_map.hpp"

namespace velkarinth::persistence::wire {

// A copy of the values as float64 of shape (count), added under
// "{prefix}.{key}": the element-count, finiteness or duplicate-name failure
// otherwise.
std::expected<ArrayReference, PersistenceError> add_site_f64(ArrayWriter& writer, std::string_view prefix,
                                                             std::string_view key, std::span<const double> values,
                                                             std::uint64_t count);
// None, with nothing added, for no values; add_site_f64 otherwise.
std::expected<std::optional<ArrayReference>, PersistenceError> add_optional_f64(ArrayWriter& writer,
                                                                                std::string_view prefix,
                                                                                std::string_view key,
                                                                                std::span<const double> values,
                                                                                std::uint64_t count);

// take_array without a shape requirement.
std::expected<ArrayData, PersistenceError> take_array_of_any_shape(ArrayMap& arrays, std::string_view name);

}  // namespace velkarinth::persistence::wire
