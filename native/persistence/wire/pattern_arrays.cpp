/*
 * Moves a diffraction pattern's columns into and out of the array map. The grid always comes
 * first, because its length n fixes the shape (n) that the other columns must have. Observed
 * values, uncertainty and mask may be absent, and an empty reference records that; grid and
 * background are always stored. The two directions handle the columns in the same order and stop
 * at the first failure.
 */
#include "persistence/wire/pattern_arrays.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "persistence/wire/named_arrays.hpp"

namespace velkarinth::persistence::wire {
namespace {

// Present arrays are written even when empty: presence, not length, says
// whether the pattern has them.
std::expected<std::optional<ArrayReference>, PersistenceError> add_present_f64(
    ArrayWriter& writer, std::string_view prefix, std::string_view key,
    const std::optional<std::vector<double>>& values, std::uint64_t n) {
  // An absent column gives no reference, while a present but empty one in a pattern of no points
  // is stored with shape (0) and loads again as present and empty.
  if (!values) return std::nullopt;
  return add_site_f64(writer, prefix, key, *values, n);
}

std::expected<std::optional<std::vector<double>>, PersistenceError> take_optional_f64(
    ArrayMap& arrays, const std::optional<ArrayReference>& reference, std::uint64_t n) {
  // No reference means the pattern had no such column, which is not an error; a reference to a
  // missing array is one, raised in take_f64.
  if (!reference) return std::nullopt;
  return take_f64(arrays, reference->array, {n});
}

}  // namespace

std::expected<PatternReferences, PersistenceError> add_pattern_arrays(
    ArrayWriter& writer, std::string_view prefix, std::string_view coordinate_key,
    const std::vector<double>& coordinates, const std::optional<std::vector<double>>& observed_y,
    const std::optional<std::vector<double>>& uncertainty, const std::optional<model::PatternMask>& mask,
    const std::vector<double>& background_y) {
  // Each column is added with this count, whatever its own length: with 3 coordinates, an
  // observed_y of 2 values is refused rather than stored as shape (2).
  const std::uint64_t n = coordinates.size();
  PatternReferences references;
  auto grid = add_site_f64(writer, prefix, coordinate_key, coordinates, n);
  // Arrays added before a later failure stay in the writer, so a caller that gets an error should
  // discard the whole writer, as encode_with_arrays does.
  if (!grid) return std::unexpected(std::move(grid.error()));
  references.coordinates = std::move(*grid);
  auto observed = add_present_f64(writer, prefix, "observed_y", observed_y, n);
  if (!observed) return std::unexpected(std::move(observed.error()));
  references.observed_y = std::move(*observed);
  auto sigma = add_present_f64(writer, prefix, "uncertainty", uncertainty, n);
  if (!sigma) return std::unexpected(std::move(sigma.error()));
  references.uncertainty = std::move(*sigma);
  if (mask) {
    // The mask is stored as a boolean array, so it cannot go through the float64 helper and
    // composes its name itself, in the same prefix.key form.
    auto data = ArrayData::boolean(*mask, {n});
    if (!data) return std::unexpected(std::move(data.error()));
    auto added = writer.add(fmt::format("{}.mask", prefix), std::move(*data));
    if (!added) return std::unexpected(std::move(added.error()));
    references.mask = std::move(*added);
  }
  auto background = add_site_f64(writer, prefix, "background_y", background_y, n);
  if (!background) return std::unexpected(std::move(background.error()));
  references.background_y = std::move(*background);
  return references;
}

std::expected<model::PatternArrays, PersistenceError> take_pattern_arrays(ArrayMap& arrays,
                                                                         const PatternReferences& references) {
  model::PatternArrays out;
  // Nothing in the record states the number of points, so the grid is taken without a shape
  // requirement.
  auto grid = take_array_of_any_shape(arrays, references.coordinates.array);
  if (!grid) return std::unexpected(std::move(grid.error()));
  auto grid_values = std::move(*grid).into_f64();
  if (!grid_values) return std::unexpected(std::move(grid_values.error()));
  out.coordinates = std::move(*grid_values);
  // Counts values, not dimensions, after the conversion: a grid of 6 values gives n = 6, and each
  // later column must then have shape (6) exactly.
  const std::uint64_t n = out.coordinates.size();
  auto observed = take_optional_f64(arrays, references.observed_y, n);
  if (!observed) return std::unexpected(std::move(observed.error()));
  out.observed_y = std::move(*observed);
  auto sigma = take_optional_f64(arrays, references.uncertainty, n);
  if (!sigma) return std::unexpected(std::move(sigma.error()));
  out.uncertainty = std::move(*sigma);
  if (references.mask) {
    // Taken as boolean, so a mask name that points to a float64 array fails on its dtype even when
    // the length fits.
    auto flags = take_bool(arrays, references.mask->array, {n});
    if (!flags) return std::unexpected(std::move(flags.error()));
    out.mask = std::move(*flags);
  }
  auto background = take_f64(arrays, references.background_y.array, {n});
  if (!background) return std::unexpected(std::move(background.error()));
  out.background_y = std::move(*background);
  return out;
}

}  // namespace velkarinth::persistence::wire
