// Strict mapping of JSON onto stored records: one key table per record,
// read from an object (keys in any order, each once, unknown keys refused)
// or from an array of its values by position; tagged records whose "type"
// names the variant; lists, fixed-length arrays, optional values and maps;
// and the messages of these rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "persistence/json/json_error.hpp"
#include "persistence/json/json_reader.hpp"

namespace velkarinth::persistence::json {

using Status = std::expected<void, JsonError>;

// A non-owning reference to a callable, for the callbacks of the readers
// below; it must not outlive the call it is passed to.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& callable)  // NOLINT(google-explicit-constructor): passed like a lambda
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Reads the value of field `index` (the position in the key table) at the
// reader's position.
using FieldReader = FunctionRef<Status(Reader&, std::size_t)>;

enum class Presence {
  Required,   // must appear
  Optional,   // absent or null gives none
  Defaulted,  // absent gives the default; null is a type error
};

struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
};

// A record's name text ("struct WireOptions", "struct variant
// WireConstraint::Fixed") and its keys in declaration order.
struct RecordTable {
  std::string_view name;
  std::span<const Field> fields;
};

// Tagged records: the name text ("internally tagged enum WireConstraint")
// and the variant tags in declaration order.
struct VariantTable {
  std::string_view name;
  std::span<const std::string_view> tags;
};

// Message texts of the mapping rules.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, const RecordTable& table);
std::string unknown_variant(std::string_view tag, const VariantTable& table);
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length(std::uint64_t count, std::string_view expected);
// "{} elements in sequence", "1 element in sequence".
std::string elements_in_sequence(std::uint64_t count);
// "struct WirePattern with 5 elements".
std::string record_length_text(const RecordTable& table);

// A record in object or positional form. Object: each key is matched
// exactly against the table ("unknown field", "duplicate field" before its
// value is read), its value read by `read_field`; at the closing brace the
// first required key absent fails with "missing field". Positional: every
// value by position, absent trailing Defaulted fields keeping their
// defaults; too few fail with "invalid length" naming the first missing
// position that is not Defaulted, too many with "trailing characters" (or
// with their count in a parsed value). Any other value is
// an invalid type expecting the table's name.
Status read_record(Reader& in, const RecordTable& table, FieldReader read_field);

// An array of exactly `count` values by position, opened by the caller's
// choice of expectation: a value other than an array, or too few values,
// report `expected` ("an array of length 3", "a tuple of size 2").
Status read_tuple(Reader& in, std::size_t count, std::string_view expected, FieldReader read_element);

// The members of a tagged record other than its tag, parsed (syntax checked)
// and kept until the variant reads them.
struct TaggedBody {
  bool positional = false;
  std::vector<std::pair<std::string, RawValue>> members;  // object form, in order
  std::vector<RawValue> elements;                         // array form, after the tag
  std::size_t end_offset = 0;                             // just past the record
};

struct TaggedValue {
  std::size_t variant = 0;
  TaggedBody body;
};

// A variant named by its position, a number: anything but a non-negative
// integer is an invalid type expecting "variant identifier", a position past
// the table an invalid value expecting "variant index 0 <= i < {count}".
std::expected<std::size_t, JsonError> read_variant_index(Reader& in, const VariantTable& table);

// A tagged record: an object whose member "type" names the variant wherever
// it stands, or an array whose first element is the tag. With
// `accept_index_tag` (tagged values nested inside a parsed value) the tag may
// also be the variant's position as a non-negative integer.
std::expected<TaggedValue, JsonError> read_tagged(Reader& in, const VariantTable& table, bool accept_index_tag);

// Reads the kept members as the variant's record (`in` is the reader that
// read the tagged value). A variant without keys ignores them. In the array
// form, too many values fail with their count and "{} elements in sequence".
Status read_variant(Reader& in, const TaggedBody& body, const RecordTable& variant, FieldReader read_field);

// Emplaces alternative `index` of the std::variant `out` (the variant that
// read_tagged found) and reads it with `read(alternative)`.
template <class Variant, class ReadAlternative>
Status read_alternative(std::size_t index, Variant& out, ReadAlternative&& read) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    Status status;
    static_cast<void>(((index == I ? (status = read(out.template emplace<I>()), true) : false) || ...));
    return status;
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Typed values. Records add their own overload of read_into in their
// namespace; the templates below find it by argument-dependent lookup.
Status read_into(Reader& in, double& out);
Status read_into(Reader& in, std::int32_t& out);
Status read_into(Reader& in, std::int64_t& out);
Status read_into(Reader& in, std::uint32_t& out);
Status read_into(Reader& in, std::uint64_t& out);
Status read_into(Reader& in, bool& out);
Status read_into(Reader& in, std::string& out);

template <class T>
Status read_into(Reader& in, std::optional<T>& out);
template <class T>
Status read_into(Reader& in, std::vector<T>& out);
template <class T, std::size_t N>
Status read_into(Reader& in, std::array<T, N>& out);

// A JSON array of any length, element by element ("a sequence").
template <class T, class ReadElement>
Status read_list(Reader& in, std::vector<T>& out, ReadElement&& read_element) {
  out.clear();
  if (auto ok = in.begin_array("a sequence"); !ok) return ok;
  for (;;) {
    auto more = in.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    T element{};
    if (auto ok = read_element(in, element); !ok) return ok;
    out.push_back(std::move(element));
  }
}

// A JSON object read into an ordered map ("a map"); a key given twice keeps
// its later value.
template <class T, class Compare, class ReadValue>
Status read_map(Reader& in, std::map<std::string, T, Compare>& out, ReadValue&& read_value) {
  out.clear();
  if (auto ok = in.begin_object("a map"); !ok) return ok;
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return {};
    std::string name(**key);
    T value{};
    if (auto ok = read_value(in, value); !ok) return ok;
    out.insert_or_assign(std::move(name), std::move(value));
  }
}

// null: none; otherwise the value read by read_value(reader, value).
template <class T, class ReadValue>
Status read_optional(Reader& in, std::optional<T>& out, ReadValue&& read_value) {
  auto is_null = in.read_null_if_present();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) {
    out.reset();
    return {};
  }
  out.emplace();
  return read_value(in, *out);
}

template <class T>
Status read_into(Reader& in, std::optional<T>& out) {
  return read_optional(in, out, [](Reader& reader, T& value) { return read_into(reader, value); });
}

template <class T>
Status read_into(Reader& in, std::vector<T>& out) {
  return read_list(in, out, [](Reader& reader, T& element) { return read_into(reader, element); });
}

template <class T, std::size_t N>
Status read_into(Reader& in, std::array<T, N>& out) {
  static const std::string expected = "an array of length " + std::to_string(N);
  return read_tuple(in, N, expected, [&](Reader& reader, std::size_t i) { return read_into(reader, out[i]); });
}

// Reads the whole text as one value with `read_value`; only white space may
// follow it.
template <class ReadValue>
Status read_document(std::string_view text, ReadValue&& read_value) {
  Reader in(text);
  if (auto ok = read_value(in); !ok) return ok;
  return in.finish();
}

}  // namespace velkarinth::persistence::json
