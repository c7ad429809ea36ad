/*
 * Maps JSON values onto records through tables of keys and tags, while the caller's callback
 * stores each value under the position it is given. read_record takes a record straight from the
 * reader, as an object by key or as an array through read_positions, which read_tuple shares. A
 * tagged record takes two calls: read_tagged finds the variant and keeps the other values as
 * spans, then read_variant reads those spans against the table of that variant. The first fault
 * ends a read and is passed up as the error, so a target may by then be partly filled.
 */
#include "persistence/json/json_records.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velkarinth::persistence::json {
namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `none` when there are no names.
template <class Names, class Name>
std::string expected_names(const Names& names, Name name_of, std::string_view none) {
  switch (names.size()) {
    case 0:
      return std::string(none);
    case 1:
      return fmt::format("`{}`", name_of(names[0]));
    case 2:
      return fmt::format("`{}` or `{}`", name_of(names[0]), name_of(names[1]));
    default:
      break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", name_of(names[i]));
  }
  return out;
}

// The match is exact and the scan linear. The index found is both the slot in the caller's `seen`
// list and the number handed to the field callback, so reordering a table means reordering the
// callback's cases with it.
std::optional<std::size_t> find_field(const RecordTable& table, std::string_view key) {
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (table.fields[i].key == key) return i;
  }
  return std::nullopt;
}

// Number of leading positions a positional record must fill: up to the last
// field that is not Defaulted.
std::size_t required_positions(const RecordTable& table) {
  std::size_t required = 0;
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (table.fields[i].presence != Presence::Defaulted) required = i + 1;
  }
  return required;
}

// Positional values after the opening bracket: `count` values (`fields`, or
// every one required when `fields` is empty). An array that closes early
// leaves the Defaulted positions their defaults and fails at the first
// position after them that is not Defaulted.
Status read_positions(Reader& in, std::size_t count, std::span<const Field> fields, std::string_view short_expected,
                      FieldReader read_element) {
  for (std::size_t i = 0; i < count; ++i) {
    auto more = in.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // next_element has already consumed the closing bracket here, so this branch must return
    // without calling end_array.
    if (!*more) {
      if (fields.empty()) return std::unexpected(in.error(invalid_length(i, short_expected)));
      // The length reported is the first position that has no default, not the number of values
      // read. With Required, Defaulted, Required and one value, i is 1, position 1 is passed over
      // and the message says "invalid length 2". Optional counts as needed here: in an array an
      // absent value has to be written as null.
      for (std::size_t j = i; j < count; ++j) {
        if (fields[j].presence != Presence::Defaulted) {
          return std::unexpected(in.error(invalid_length(j, short_expected)));
        }
      }
      return {};
    }
    if (auto ok = read_element(in, i); !ok) return ok;
  }
  // The closing bracket is still unread at this point. In direct text end_array consumes it or
  // refuses a further element; in a kept value the surplus is skipped and counted, so that the
  // message can give the full length.
  if (!in.is_buffered()) return in.end_array();
  std::uint64_t extra = 0;
  for (;;) {
    auto more = in.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto ok = in.skip(); !ok) return ok;
    ++extra;
  }
  if (extra == 0) return {};
  // With a count of 3 and an array of five values, extra is 2 and the text reads "invalid length
  // 5, expected 3 elements in sequence".
  return std::unexpected(in.error(invalid_length(count + extra, elements_in_sequence(count))));
}

// Moves a successful result into `out` and turns a failed one into a Status; on failure `out`
// keeps its former value.
template <class T>
Status assign(std::expected<T, JsonError> value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// Gives the position of the tag in the table, which callers use as the variant's index. The tag's
// text is a view that lasts until the next call on the reader, so it is looked up and put into any
// message before the reader moves on.
std::expected<std::size_t, JsonError> read_tag(Reader& in, const VariantTable& table, bool accept_index_tag) {
  const ValueKind kind = in.peek();
  if (kind == ValueKind::String) {
    auto tag = in.read_string_view();
    if (!tag) return std::unexpected(std::move(tag.error()));
    const auto found = std::find(table.tags.begin(), table.tags.end(), *tag);
    if (found == table.tags.end()) return std::unexpected(in.error(unknown_variant(*tag, table)));
    return static_cast<std::size_t>(found - table.tags.begin());
  }
  // Without accept_index_tag a number falls through to the invalid type error below, like any
  // other value that is not a string.
  if (accept_index_tag && kind == ValueKind::Number) return read_variant_index(in, table);
  return std::unexpected(in.invalid_type("variant identifier"));
}

}  // namespace

std::expected<std::size_t, JsonError> read_variant_index(Reader& in, const VariantTable& table) {
  auto number = in.read_number("variant identifier");
  if (!number) return std::unexpected(std::move(number.error()));
  const std::string found = describe_number(*number);
  // -1 arrives as Signed, and 2.0 and -0 as Float, so all three are refused as a wrong type rather
  // than as a value out of range.
  if (number->kind != Number::Kind::Unsigned) {
    return std::unexpected(in.error(invalid_type_message(found, "variant identifier")));
  }
  // Compared at 64 bits before the cast, so a huge number can't be narrowed into a valid index.
  // With three tags, 2 is the last index accepted and 3 fails with "variant index 0 <= i < 3".
  if (number->unsigned_value >= table.tags.size()) {
    return std::unexpected(
        in.error(invalid_value_message(found, fmt::format("variant index 0 <= i < {}", table.tags.size()))));
  }
  return static_cast<std::size_t>(number->unsigned_value);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_field(std::string_view key, const RecordTable& table) {
  return fmt::format("unknown field `{}`, expected {}", key,
                     expected_names(table.fields, [](const Field& field) { return field.key; }, "there are no fields"));
}

std::string unknown_variant(std::string_view tag, const VariantTable& table) {
  return fmt::format("unknown variant `{}`, expected {}", tag,
                     expected_names(table.tags, [](std::string_view name) { return name; }, "there are no variants"));
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::uint64_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

std::string elements_in_sequence(std::uint64_t count) {
  return count == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", count);
}

std::string record_length_text(const RecordTable& table) {
  const std::size_t count = table.fields.size();
  return fmt::format("{} with {} element{}", table.name, count, count == 1 ? "" : "s");
}

Status read_record(Reader& in, const RecordTable& table, FieldReader read_field) {
  const ValueKind kind = in.peek();
  if (kind == ValueKind::Array) {
    if (auto ok = in.begin_array(table.name); !ok) return ok;
    return read_positions(in, table.fields.size(), table.fields, record_length_text(table), read_field);
  }
  // Every kind other than an array comes here, so begin_object also produces the invalid type
  // error for scalars and null.
  if (auto ok = in.begin_object(table.name); !ok) return ok;
  std::vector<bool> seen(table.fields.size(), false);
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // The key is a view into the reader that ends with its next call. The lookup and both messages
    // therefore come before read_field, which must consume exactly the one value that follows the
    // key.
    const auto index = find_field(table, **key);
    if (!index) return std::unexpected(in.key_error(unknown_field(**key, table)));
    if (seen[*index]) return std::unexpected(in.key_error(duplicate_field(**key)));
    seen[*index] = true;
    if (auto ok = read_field(in, *index); !ok) return ok;
  }
  // Absent keys are reported in table order. Absent Optional and Defaulted fields get no callback,
  // so the target must already hold their none or default value.
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (!seen[i] && table.fields[i].presence == Presence::Required) {
      return std::unexpected(in.error(missing_field(table.fields[i].key)));
    }
  }
  return {};
}

Status read_tuple(Reader& in, std::size_t count, std::string_view expected, FieldReader read_element) {
  if (auto ok = in.begin_array(expected); !ok) return ok;
  // The empty field list makes every position required, and the same `expected` text serves for a
  // wrong kind and for too few values.
  return read_positions(in, count, {}, expected, read_element);
}

// The tag may stand after other members, whose types are unknown until it is read. They are
// therefore captured as spans, with syntax faults reported at once and key and type faults left to
// read_variant.
std::expected<TaggedValue, JsonError> read_tagged(Reader& in, const VariantTable& table, bool accept_index_tag) {
  TaggedValue tagged;
  std::optional<std::size_t> variant;
  if (in.peek() == ValueKind::Array) {
    if (auto ok = in.begin_array(table.name); !ok) return std::unexpected(std::move(ok.error()));
    tagged.body.positional = true;
    for (;;) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (!variant) {
        auto tag = read_tag(in, table, accept_index_tag);
        if (!tag) return std::unexpected(std::move(tag.error()));
        variant = *tag;
        continue;
      }
      auto value = in.capture();
      if (!value) return std::unexpected(std::move(value.error()));
      tagged.body.elements.push_back(*value);
    }
  } else {
    if (auto ok = in.begin_object(table.name); !ok) return std::unexpected(std::move(ok.error()));
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // A second "type" is refused here because the tag never enters the kept members. Other
      // repeated keys are kept as they come, and read_variant finds them.
      if (**key == "type") {
        if (variant) return std::unexpected(in.key_error(duplicate_field("type")));
        auto tag = read_tag(in, table, accept_index_tag);
        if (!tag) return std::unexpected(std::move(tag.error()));
        variant = *tag;
        continue;
      }
      // Copied before capture, which is the next call on the reader and ends the life of the key's
      // view.
      std::string name(**key);
      auto value = in.capture();
      if (!value) return std::unexpected(std::move(value.error()));
      tagged.body.members.emplace_back(std::move(name), *value);
    }
  }
  // An empty array ends here too, since its first element would have been the tag.
  if (!variant) return std::unexpected(in.error(missing_field("type")));
  tagged.variant = *variant;
  tagged.body.end_offset = in.offset();
  return tagged;
}

// Each value is read by its own reader over the same text, so faults inside a value carry their
// true position, and `in` itself doesn't move. Faults of the record as a whole are placed at
// end_offset, as the position of a key is not kept.
Status read_variant(Reader& in, const TaggedBody& body, const RecordTable& variant, FieldReader read_field) {
  if (variant.fields.empty()) return {};
  if (body.positional) {
    const std::size_t count = body.elements.size();
    const std::size_t fields = variant.fields.size();
    // The values present are read before the length is judged, so a bad value is reported ahead of
    // a wrong count. The smaller bound keeps the callback from getting an index outside the table.
    for (std::size_t i = 0; i < std::min(count, fields); ++i) {
      Reader value = in.reader_of(body.elements[i]);
      if (auto ok = read_field(value, i); !ok) return ok;
    }
    if (count < required_positions(variant)) {
      return std::unexpected(in.error_at(invalid_length(count, record_length_text(variant)), body.end_offset));
    }
    if (count > fields) {
      return std::unexpected(in.error_at(invalid_length(count, elements_in_sequence(fields)), body.end_offset));
    }
    return {};
  }
  std::vector<bool> seen(variant.fields.size(), false);
  // Members go in text order, so the first faulty one decides the error, whether its key or its
  // value is at fault.
  for (const auto& [key, raw] : body.members) {
    const auto index = find_field(variant, key);
    if (!index) return std::unexpected(in.error_at(unknown_field(key, variant), body.end_offset));
    if (seen[*index]) return std::unexpected(in.error_at(duplicate_field(key), body.end_offset));
    seen[*index] = true;
    Reader value = in.reader_of(raw);
    if (auto ok = read_field(value, *index); !ok) return ok;
  }
  for (std::size_t i = 0; i < variant.fields.size(); ++i) {
    if (!seen[i] && variant.fields[i].presence == Presence::Required) {
      return std::unexpected(in.error_at(missing_field(variant.fields[i].key), body.end_offset));
    }
  }
  return {};
}

// The overload chosen by the target's type picks the reader call, and with it the accepted range
// and the type named in errors. The templates for lists, arrays and optional values end in these
// for plain elements.
Status read_into(Reader& in, double& out) { return assign(in.read_f64(), out); }
Status read_into(Reader& in, std::int32_t& out) { return assign(in.read_i32(), out); }
Status read_into(Reader& in, std::int64_t& out) { return assign(in.read_i64(), out); }
Status read_into(Reader& in, std::uint32_t& out) { return assign(in.read_u32(), out); }
Status read_into(Reader& in, std::uint64_t& out) { return assign(in.read_u64(), out); }
Status read_into(Reader& in, bool& out) { return assign(in.read_bool(), out); }
Status read_into(Reader& in, std::string& out) { return assign(in.read_string(), out); }

}  // namespace velkarinth::persistence::json
