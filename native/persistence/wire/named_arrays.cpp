/*
 * Adds one-dimensional float64 arrays under a composed name and takes arrays whose shape is not
 * known beforehand. The optional form treats an empty span as absent and otherwise defers to the
 * plain one.
 */
#include "persistence/wire/named_arrays.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace velkarinth::persistence::wire {

std::expected<ArrayReference, PersistenceError> add_site_f64(ArrayWriter& writer, std::string_view prefix,
                                                             std::string_view key, std::span<const double> values,
                                                             std::uint64_t count) {
  // The span owns nothing, so the values are copied; count must match their number.
  auto data = ArrayData::f64(std::vector<double>(values.begin(), values.end()), {count});
  if (!data) return std::unexpected(std::move(data.error()));
  return writer.add(fmt::format("{}.{}", prefix, key), std::move(*data));
}

std::expected<std::optional<ArrayReference>, PersistenceError> add_optional_f64(ArrayWriter& writer,
                                                                                std::string_view prefix,
                                                                                std::string_view key,
                                                                                std::span<const double> values,
                                                                                std::uint64_t count) {
  if (values.empty()) return std::nullopt;
  return add_site_f64(writer, prefix, key, values, count);
}

std::expected<ArrayData, PersistenceError> take_array_of_any_shape(ArrayMap& arrays, std::string_view name) {
  const auto found = arrays.find(std::string(name));
  // A missing array fails in take_array with its own message.
  std::vector<std::uint64_t> shape;
  // Asking for the array's own shape makes the check in take_array pass. For a missing name the
  // shape stays empty and is never compared, because the lookup there fails first.
  if (found != arrays.end()) shape = found->second.shape();
  return take_array(arrays, name, shape);
}

}  // namespace velkarinth::persistence::wire
