// Bulk arrays of stored records kept out of the JSON: a save adds each array
// to the ArrayWriter under a stable name and the record stores an
// ArrayReference {"array": name}; a load takes each referenced array out of
// the decoded map, checking its shape, so that every array is taken once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/arrays/array_data.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/wire/map_each.hpp"

namespace velkarinth::persistence::wire {

struct ArrayReference {
  std::string array;

  friend bool operator==(const ArrayReference&, const ArrayReference&) = default;
};

// The arrays of one save, by name. Names are checked by the archive writer.
class ArrayWriter {
 public:
  // Fails with "duplicate wire array name {}" (quoted) when the name is
  // already taken; the map then holds the earlier array.
  std::expected<ArrayReference, PersistenceError> add(std::string name, ArrayData data);

  const ArrayMap& arrays() const { return arrays_; }
  ArrayMap into_arrays() && { return std::move(arrays_); }

 private:
  ArrayMap arrays_;
};

// The records of a list of analyses with the arrays they reference.
template <class Record>
struct EncodedRecords {
  std::vector<Record> records;  // in the analyses' order
  ArrayMap arrays;              // only the arrays these records reference
};

// encode(analysis, writer) for each analysis in order, all into one writer;
// the first failure ends the encoding.
template <class Record, class Analyses, class Encode>
std::expected<EncodedRecords<Record>, PersistenceError> encode_with_arrays(const Analyses& analyses, Encode&& encode) {
  ArrayWriter arrays;
  auto records = map_each(analyses, [&](const auto& analysis) { return encode(analysis, arrays); });
  if (!records) return std::unexpected(std::move(records.error()));
  return EncodedRecords<Record>{std::move(*records), std::move(arrays).into_arrays()};
}

// Removes the named array from a load's map and checks its shape: "referenced
// array {} is missing", "array {} has an unexpected shape" (names quoted; a
// removed array of the wrong shape is dropped). The element type is not
// examined.
std::expected<ArrayData, PersistenceError> take_array(ArrayMap& arrays, std::string_view name,
                                                      const std::vector<std::uint64_t>& shape);
// take_array, then the values ("array dtype is not float64" / "... bool").
std::expected<std::vector<double>, PersistenceError> take_f64(ArrayMap& arrays, std::string_view name,
                                                              const std::vector<std::uint64_t>& shape);
std::expected<std::vector<std::uint8_t>, PersistenceError> take_bool(ArrayMap& arrays, std::string_view name,
                                                                     const std::vector<std::uint64_t>& shape);

// Described, and compiled once, in array_map.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(ArrayReference)

}  // namespace velkarinth::persistence::wire
