/*
 * Turns one JSON value into a position in a variant table. read_unit_variant picks the accepted
 * form from the kind of the next value, looks names up with find_variant and, for the object form,
 * lets read_unit_value consume what follows the key. Each failure returns before `out` is
 * assigned, so the caller's old value survives it.
 */
#include "persistence/json/unit_variant.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

namespace velkarinth::persistence::json {
namespace {

// The expectation quoted by both object errors, for no key at all and for a second one.
constexpr std::string_view kSingleKey = "map with a single key";

std::optional<std::size_t> find_variant(const VariantTable& table, std::string_view name) {
  const auto found = std::find(table.tags.begin(), table.tags.end(), name);
  if (found == table.tags.end()) return std::nullopt;
  return static_cast<std::size_t>(found - table.tags.begin());
}

// The value of the one-key form: null, or inside a parsed value also {}.
Status read_unit_value(Reader& in) {
  if (in.peek() == ValueKind::Object && in.is_buffered()) {
    if (auto ok = in.begin_object("unit variant"); !ok) return ok;
    // Only an object that ends at once passes: {} is accepted, {"x": 1} is reported at its key
    // before the 1 is read.
    auto key = in.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key) return std::unexpected(in.key_error(invalid_type_message("map", "unit variant")));
    return {};
  }
  auto is_null = in.read_null_if_present();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (!*is_null) return std::unexpected(in.invalid_type("unit variant"));
  return {};
}

}  // namespace

Status read_unit_variant(Reader& in, const VariantTable& table, std::size_t& out) {
  switch (in.peek()) {
    case ValueKind::String: {
      auto name = in.read_string_view();
      if (!name) return std::unexpected(std::move(name.error()));
      auto variant = find_variant(table, *name);
      if (!variant) return std::unexpected(in.error(unknown_variant(*name, table)));
      out = *variant;
      return {};
    }
    case ValueKind::Object: {
      if (auto ok = in.begin_object(table.name); !ok) return ok;
      auto key = in.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return std::unexpected(in.error(invalid_value_message("map", kSingleKey)));
      // The name is resolved before its value is read, so an unknown name is reported at its key,
      // ahead of any fault in the value.
      auto variant = find_variant(table, **key);
      if (!variant) return std::unexpected(in.key_error(unknown_variant(**key, table)));
      if (auto ok = read_unit_value(in); !ok) return ok;
      // No further key may follow: {"a": null, "b": null} fails here even when both names are in
      // the table.
      auto next = in.next_key();
      if (!next) return std::unexpected(std::move(next.error()));
      if (*next) return std::unexpected(in.key_error(invalid_value_message("map", kSingleKey)));
      out = *variant;
      return {};
    }
    case ValueKind::Number:
      if (in.is_buffered()) {
        auto index = read_variant_index(in, table);
        if (!index) return std::unexpected(std::move(index.error()));
        out = *index;
        return {};
      }
      // Outside a parsed value a number is no variant and ends in the invalid-type error below.
      break;
    default:
      break;
  }
  return std::unexpected(in.invalid_type(table.name));
}

}  // namespace velkarinth::persistence::json
