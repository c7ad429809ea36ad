// The arrays of a measured pattern, CW or TOF, in the array map: the grid
// (x_deg or tof_us), the optional observed values, σ and mask, and the
// background, each under "{prefix}.{key}".
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "model/pattern_record.hpp"
#include "persistence/arrays/array_data.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/wire/array_map.hpp"

namespace velkarinth::persistence::wire {

// The in-memory form of WirePattern (coordinates: x_deg) and WireTofPattern
// (coordinates: tof_us).
struct PatternReferences {
  ArrayReference coordinates;
  std::optional<ArrayReference> observed_y;
  std::optional<ArrayReference> uncertainty;
  std::optional<ArrayReference> mask;
  ArrayReference background_y;
  friend bool operator==(const PatternReferences&, const PatternReferences&) = default;
};

// Copies each array once into the writer, in the order grid, observed_y,
// uncertainty, mask, background_y; every shape is the grid's length, so an
// array of another length fails with the element-count message.
std::expected<PatternReferences, PersistenceError> add_pattern_arrays(
    ArrayWriter& writer, std::string_view prefix, std::string_view coordinate_key,
    const std::vector<double>& coordinates, const std::optional<std::vector<double>>& observed_y,
    const std::optional<std::vector<double>>& uncertainty, const std::optional<model::PatternMask>& mask,
    const std::vector<double>& background_y);

// Takes the grid whatever its shape (its element count is the sample count
// n), then each other array with shape (n), in the order above; the values
// are moved out of the map.
std::expected<model::PatternArrays, PersistenceError> take_pattern_arrays(ArrayMap& arrays,
                                                                         const PatternReferences& references);

// The JSON record of the five references: the grid's key first, then
// observed_y, uncertainty, mask (each null when absent) and background_y.
template <class Pattern>
constexpr auto describe_pattern(std::string_view name, std::string_view coordinate_key) {
  using R = PatternReferences;
  return json::record<Pattern>(name, json::field(coordinate_key, &R::coordinates),
                               json::optional("observed_y", &R::observed_y),
                               json::optional("uncertainty", &R::uncertainty), json::optional("mask", &R::mask),
                               json::field("background_y", &R::background_y));
}

}  // namespace velkarinth::persistence::wire
