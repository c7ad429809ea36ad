// Enumerations without data (the probe, the scattering model), stored as the
// variant's name. Read from a string or from the one-key object {"name":
// null}; inside a parsed value also from {"name": {}} and from the variant's
// position as an integer.
#pragma once

#include <cstddef>

#include "persistence/json/json_reader.hpp"
#include "persistence/json/json_records.hpp"

namespace velkarinth::persistence::json {

// `out` is the variant's position in the table. A name outside it fails with
// "unknown variant `{}`, expected {}", a position past it with "variant index
// 0 <= i < {}", any other value as an invalid type expecting the table's name.
Status read_unit_variant(Reader& in, const VariantTable& table, std::size_t& out);

}  // namespace velkarinth::persistence::json
