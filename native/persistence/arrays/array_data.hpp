// Typed arrays of stored projects: float64, int32, uint64 or bool values in
// row-major order with their shape, checked when built; their little-endian
// bytes; and the manifest's record of one array (dtype, shape, SHA-256).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence {

enum class ArrayDtype { Float64, Int32, Uint64, Bool };

// "float64", "int32", "uint64", "bool".
std::string_view dtype_name(ArrayDtype dtype);
std::optional<ArrayDtype> dtype_from_name(std::string_view name);
// Bytes per element: 8, 4, 8, 1.
std::size_t item_size(ArrayDtype dtype);

// The product of the dimensions (1 for none), each multiplication checked
// from first to last, so a running overflow before a zero dimension is an
// overflow: "array shape element count overflow".
std::expected<std::uint64_t, PersistenceError> shape_element_count(std::span<const std::uint64_t> shape);

// Non-empty and only ASCII letters, digits, '.', '_' and '-'.
bool is_valid_array_name(std::string_view name);

// The manifest's record of one array.
struct ArrayDescriptor {
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::string sha256;  // of the raw bytes, 64 lower-case hexadecimal digits

  friend bool operator==(const ArrayDescriptor&, const ArrayDescriptor&) = default;
};

using ArrayDescriptorMap = std::map<std::string, ArrayDescriptor>;

class ArrayData {
 public:
  // Each checks the element count against the shape; float64 values must be
  // finite (negative zero is kept), bool values 0 or 1.
  static std::expected<ArrayData, PersistenceError> f64(std::vector<double> values, std::vector<std::uint64_t> shape);
  static std::expected<ArrayData, PersistenceError> i32(std::vector<std::int32_t> values,
                                                        std::vector<std::uint64_t> shape);
  static std::expected<ArrayData, PersistenceError> u64(std::vector<std::uint64_t> values,
                                                        std::vector<std::uint64_t> shape);
  static std::expected<ArrayData, PersistenceError> boolean(std::vector<std::uint8_t> values,
                                                            std::vector<std::uint64_t> shape);

  ArrayDtype dtype() const { return static_cast<ArrayDtype>(values_.index()); }
  const std::vector<std::uint64_t>& shape() const { return shape_; }
  std::size_t size() const;

  // The values, empty when the array holds another type.
  std::span<const double> f64_values() const;
  std::span<const std::int32_t> i32_values() const;
  std::span<const std::uint64_t> u64_values() const;
  std::span<const std::uint8_t> bool_values() const;

  // The values, consuming the array either way; another element type fails
  // with "array dtype is not {}".
  std::expected<std::vector<double>, PersistenceError> into_f64() &&;
  std::expected<std::vector<std::int32_t>, PersistenceError> into_i32() &&;
  std::expected<std::vector<std::uint64_t>, PersistenceError> into_u64() &&;
  std::expected<std::vector<std::uint8_t>, PersistenceError> into_bool() &&;

  // The stored bytes: IEEE-754 bit patterns, two's complement and unsigned
  // integers little-endian, bool as 0x00 or 0x01. raw_view is the same bytes
  // in place.
  std::span<const unsigned char> raw_view() const;
  std::string raw_bytes() const;
  ArrayDescriptor descriptor() const;

  // Same type, shape and bytes (so -0.0 differs from 0.0).
  friend bool operator==(const ArrayData& a, const ArrayData& b);

 private:
  using Values =
      std::variant<std::vector<double>, std::vector<std::int32_t>, std::vector<std::uint64_t>, std::vector<std::uint8_t>>;
  ArrayData(Values values, std::vector<std::uint64_t> shape) : values_(std::move(values)), shape_(std::move(shape)) {}

  Values values_;
  std::vector<std::uint64_t> shape_;
};

// Named arrays, ordered by the names' bytes: what a save writes into the
// archive and a load reads out of it.
using ArrayMap = std::map<std::string, ArrayData>;

// The manifest's `arrays` map: names to descriptors; a name given twice keeps
// its later descriptor. Written with the names in ascending byte order.
json::Status read_into(json::Reader& in, ArrayDescriptorMap& out);
void write_value(json::Writer& out, const ArrayDescriptorMap& descriptors);

// Described, and compiled once, in array_data.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(ArrayDescriptor)

}  // namespace velkarinth::persistence
