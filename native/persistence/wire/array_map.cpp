/*
 * Keeps bulk arrays in a map by unique name, so that a JSON record holds just the name. Saving
 * adds an array and hands back the reference to store; loading looks the name up and removes the
 * entry. The typed takers build on the untyped one and then convert the values, so a name can be
 * taken once per load.
 */
#include "persistence/wire/array_map.hpp"

#include <fmt/format.h>

#include "crystallography/quoted_text.hpp"

namespace velkarinth::persistence::wire {

// {"array": name}, or the one-element array [name]; an optional reference
// is a std::optional<ArrayReference>, written as null when absent.
constexpr auto describe(const ArrayReference*) {
  return json::record<ArrayReference>("struct ArrayReference", json::field("array", &ArrayReference::array));
}

VELKARINTH_RECORD_CODEC_DEFINITIONS(ArrayReference)

std::expected<ArrayReference, PersistenceError> ArrayWriter::add(std::string name, ArrayData data) {
  // The name is copied into the key because it is still needed below, for the message or for the
  // returned reference.
  const auto [at, inserted] = arrays_.try_emplace(name, std::move(data));
  if (!inserted) {
    return std::unexpected(
        PersistenceError::invalid_project(fmt::format("duplicate wire array name {}", crystallography::quoted(name))));
  }
  return ArrayReference{std::move(name)};
}

std::expected<ArrayData, PersistenceError> take_array(ArrayMap& arrays, std::string_view name,
                                                      const std::vector<std::uint64_t>& shape) {
  const auto found = arrays.find(std::string(name));
  if (found == arrays.end()) {
    return std::unexpected(
        PersistenceError::invalid_project(fmt::format("referenced array {} is missing", crystallography::quoted(name))));
  }
  // The array is moved out before erase, which invalidates the iterator. The messages read the
  // name after the erase, so it must not be a view of the map's own key.
  ArrayData array = std::move(found->second);
  arrays.erase(found);
  if (array.shape() != shape) {
    return std::unexpected(
        PersistenceError::invalid_project(fmt::format("array {} has an unexpected shape", crystallography::quoted(name))));
  }
  return array;
}

std::expected<std::vector<double>, PersistenceError> take_f64(ArrayMap& arrays, std::string_view name,
                                                              const std::vector<std::uint64_t>& shape) {
  auto array = take_array(arrays, name, shape);
  if (!array) return std::unexpected(std::move(array.error()));
  // The dtype is checked after the removal, so an array of the wrong type is gone from the map as
  // well.
  return std::move(*array).into_f64();
}

std::expected<std::vector<std::uint8_t>, PersistenceError> take_bool(ArrayMap& arrays, std::string_view name,
                                                                     const std::vector<std::uint64_t>& shape) {
  auto array = take_array(arrays, name, shape);
  if (!array) return std::unexpected(std::move(array.error()));
  return std::move(*array).into_bool();
}

}  // namespace velkarinth::persistence::wire
