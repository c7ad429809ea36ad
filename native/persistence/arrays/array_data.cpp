/*
 * Builds typed arrays through factories that check the values against the shape, then hands them
 * out as typed spans, moved vectors, raw bytes or a descriptor. The element type is not stored
 * apart: it is the index of the variant's alternative, so the enum, the variant and the name table
 * share one order. The raw bytes are a view of the vectors' own memory, and hashing, equality and
 * raw_bytes all work from that view.
 */
#include "persistence/arrays/array_data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "persistence/arrays/sha256.hpp"

namespace velkarinth::persistence {

// The descriptor as JSON: {"dtype", "shape", "sha256"} or the array of the
// three values; only the JSON types are checked here.
VELKARINTH_DESCRIBE(ArrayDescriptor, dtype, shape, sha256)

VELKARINTH_RECORD_CODEC_DEFINITIONS(ArrayDescriptor)

// The stored bytes are the values' bytes in memory, which holds on the
// little-endian machines this is built for.
static_assert(std::endian::native == std::endian::little);

namespace {

// Indexed by ArrayDtype, whose order is also that of the alternatives in ArrayData::Values.
// Reordering one of the three alone would give arrays the wrong type name.
constexpr std::array<std::string_view, 4> kDtypeNames = {"float64", "int32", "uint64", "bool"};

// The span borrows the vector's storage and is valid only while the vector is neither resized nor
// destroyed.
template <class T>
std::span<const unsigned char> bytes_of(const std::vector<T>& values) {
  return {reinterpret_cast<const unsigned char*>(values.data()), values.size() * sizeof(T)};
}

// Shape {2, 3} needs 6 values, an empty shape exactly 1, and a shape with a zero dimension none,
// unless its product overflows first.
std::expected<void, PersistenceError> check_count(std::size_t value_count, const std::vector<std::uint64_t>& shape) {
  auto count = shape_element_count(shape);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count != value_count) {
    return std::unexpected(PersistenceError::invalid_array("array shape does not match its element count"));
  }
  return {};
}

// On a match the vector is moved out while the shape stays behind, so the ArrayData must not be
// used as an array afterwards. This is why the into_ methods can be called on rvalues only.
template <class T, class Values>
std::expected<std::vector<T>, PersistenceError> take(Values& values, ArrayDtype wanted) {
  auto* held = std::get_if<std::vector<T>>(&values);
  if (held == nullptr) {
    return std::unexpected(PersistenceError::invalid_array(fmt::format("array dtype is not {}", dtype_name(wanted))));
  }
  return std::move(*held);
}

}  // namespace

std::string_view dtype_name(ArrayDtype dtype) { return kDtypeNames[static_cast<std::size_t>(dtype)]; }

// The position in the name table is the enum value. The match is exact, so "Float64" gives
// nullopt.
std::optional<ArrayDtype> dtype_from_name(std::string_view name) {
  const auto found = std::find(kDtypeNames.begin(), kDtypeNames.end(), name);
  if (found == kDtypeNames.end()) return std::nullopt;
  return static_cast<ArrayDtype>(found - kDtypeNames.begin());
}

// The two 8-byte types leave the switch and share the final return.
std::size_t item_size(ArrayDtype dtype) {
  switch (dtype) {
    case ArrayDtype::Int32:
      return 4;
    case ArrayDtype::Bool:
      return 1;
    case ArrayDtype::Float64:
    case ArrayDtype::Uint64:
      break;
  }
  return 8;
}

// Starting from 1 gives an empty shape one element. The order of dimensions matters: {2^32, 2^32,
// 0} fails at the second multiplication, while {0, 2^32, 2^32} gives 0.
std::expected<std::uint64_t, PersistenceError> shape_element_count(std::span<const std::uint64_t> shape) {
  std::uint64_t count = 1;
  for (const std::uint64_t dimension : shape) {
    if (__builtin_mul_overflow(count, dimension, &count)) {
      return std::unexpected(PersistenceError::invalid_array("array shape element count overflow"));
    }
  }
  return count;
}

// The reader of the array archive appends ".npy" to such a name to get the member name. Slashes
// and backslashes are not in the set, so a name holds no path separator.
bool is_valid_array_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// The count is checked before the values, so an array wrong in both respects reports its shape.
// NaN and both infinities are refused.
std::expected<ArrayData, PersistenceError> ArrayData::f64(std::vector<double> values,
                                                          std::vector<std::uint64_t> shape) {
  if (auto ok = check_count(values.size(), shape); !ok) return std::unexpected(std::move(ok.error()));
  if (!std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); })) {
    return std::unexpected(PersistenceError::invalid_array("float array contains a non-finite value"));
  }
  return ArrayData(std::move(values), std::move(shape));
}

std::expected<ArrayData, PersistenceError> ArrayData::i32(std::vector<std::int32_t> values,
                                                          std::vector<std::uint64_t> shape) {
  if (auto ok = check_count(values.size(), shape); !ok) return std::unexpected(std::move(ok.error()));
  return ArrayData(std::move(values), std::move(shape));
}

std::expected<ArrayData, PersistenceError> ArrayData::u64(std::vector<std::uint64_t> values,
                                                          std::vector<std::uint64_t> shape) {
  if (auto ok = check_count(values.size(), shape); !ok) return std::unexpected(std::move(ok.error()));
  return ArrayData(std::move(values), std::move(shape));
}

// Bools are kept as one byte each and compared and hashed as bytes, so a second nonzero value for
// true would make equal arrays differ.
std::expected<ArrayData, PersistenceError> ArrayData::boolean(std::vector<std::uint8_t> values,
                                                              std::vector<std::uint64_t> shape) {
  if (auto ok = check_count(values.size(), shape); !ok) return std::unexpected(std::move(ok.error()));
  if (!std::all_of(values.begin(), values.end(), [](std::uint8_t value) { return value <= 1; })) {
    return std::unexpected(PersistenceError::invalid_array("boolean array contains a non-boolean byte"));
  }
  return ArrayData(std::move(values), std::move(shape));
}

// Counts elements, not bytes; the factories have made it equal to the product of the shape.
std::size_t ArrayData::size() const {
  return std::visit([](const auto& values) { return values.size(); }, values_);
}

// An empty span can also mean a float64 array with no elements; dtype() tells the two cases apart.
// The same holds for the three getters below.
std::span<const double> ArrayData::f64_values() const {
  const auto* values = std::get_if<std::vector<double>>(&values_);
  return values ? std::span<const double>(*values) : std::span<const double>();
}

std::span<const std::int32_t> ArrayData::i32_values() const {
  const auto* values = std::get_if<std::vector<std::int32_t>>(&values_);
  return values ? std::span<const std::int32_t>(*values) : std::span<const std::int32_t>();
}

std::span<const std::uint64_t> ArrayData::u64_values() const {
  const auto* values = std::get_if<std::vector<std::uint64_t>>(&values_);
  return values ? std::span<const std::uint64_t>(*values) : std::span<const std::uint64_t>();
}

std::span<const std::uint8_t> ArrayData::bool_values() const {
  const auto* values = std::get_if<std::vector<std::uint8_t>>(&values_);
  return values ? std::span<const std::uint8_t>(*values) : std::span<const std::uint8_t>();
}

std::expected<std::vector<double>, PersistenceError> ArrayData::into_f64() && {
  return take<double>(values_, ArrayDtype::Float64);
}

std::expected<std::vector<std::int32_t>, PersistenceError> ArrayData::into_i32() && {
  return take<std::int32_t>(values_, ArrayDtype::Int32);
}

std::expected<std::vector<std::uint64_t>, PersistenceError> ArrayData::into_u64() && {
  return take<std::uint64_t>(values_, ArrayDtype::Uint64);
}

std::expected<std::vector<std::uint8_t>, PersistenceError> ArrayData::into_bool() && {
  return take<std::uint8_t>(values_, ArrayDtype::Bool);
}

// Points into values_, so the view must not outlive this array or a move out of it.
std::span<const unsigned char> ArrayData::raw_view() const {
  return std::visit([](const auto& values) { return bytes_of(values); }, values_);
}

std::string ArrayData::raw_bytes() const {
  const auto bytes = raw_view();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The hash covers the element bytes alone, without type, shape or any NPY header; read_npy hashes
// the same part of a member.
ArrayDescriptor ArrayData::descriptor() const {
  const auto bytes = raw_view();
  return {std::string(dtype_name(dtype())), shape_, sha256_hex(bytes.data(), bytes.size())};
}

// Because NaN cannot be stored, comparing bytes differs from comparing numbers only for the two
// float zeros.
bool operator==(const ArrayData& a, const ArrayData& b) {
  if (a.dtype() != b.dtype() || a.shape_ != b.shape_) return false;
  const auto x = a.raw_view();
  const auto y = b.raw_view();
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}

json::Status read_into(json::Reader& in, ArrayDescriptorMap& out) {
  return json::read_map(in, out, [](json::Reader& value, ArrayDescriptor& descriptor) {
    return read_into(value, descriptor);
  });
}

// The map iterates in key order, so equal maps are written with their members in the same order.
void write_value(json::Writer& out, const ArrayDescriptorMap& descriptors) {
  out.begin_object();
  for (const auto& [name, descriptor] : descriptors) {
    out.key(name);
    write_value(out, descriptor);
  }
  out.end_object();
}

}  // namespace velkarinth::persistence
