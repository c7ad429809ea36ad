// Stored records described once, as data: a record's name text, its fields
// in order (key, presence, how the writer treats a default, the member it
// maps and the codec of its value), and tagged records as their tags with
// one record description per variant. One generic reader and one generic
// writer work from a description on the strict JSON reader and writer, so
// the key tables, the messages that name them ("struct WireX with N
// elements", "unknown field") and the written text come from it.
//
// A record type T is described by a constexpr function `describe(const T*)`,
// found by argument-dependent lookup; read_into and write_value below then
// read and write it wherever a value of T stands (lists, optional values,
// other records). The stored records keep their descriptions in the source
// that compiles their readers and writers (VELKARINTH_RECORD_CODECS), where
// only that unit pays for compiling them; a description that another one
// splices in (fields_of) stays beside its record.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "persistence/json/json_reader.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/json/json_writer.hpp"
#include "persistence/json/unit_variant.hpp"

namespace velkarinth::persistence::json {

// Whether the writer leaves a field out when it holds its record's default
// (none for an optional value): a reader gives absent fields their default,
// so such a field costs nothing to leave out.
enum class Written { Always, UnlessDefault };

// The value's own read_into and write_value, found by argument-dependent
// lookup.
struct ValueCodec {
  template <class V>
  static Status read(Reader& in, V& out) {
    return read_into(in, out);
  }
  template <class V>
  static void write(Writer& out, const V& value) {
    write_value(out, value);
  }
};

// Where a field's value lives in its record.
template <class Record, class Value>
struct MemberAccess {
  using RecordType = Record;
  using ValueType = Value;
  Value Record::*member;
  constexpr Value& get(Record& record) const { return record.*member; }
  constexpr const Value& get(const Record& record) const { return record.*member; }
};

// Element `index` of a fixed-length array member.
template <class Record, class Value, std::size_t N>
struct ElementAccess {
  using RecordType = Record;
  using ValueType = Value;
  std::array<Value, N> Record::*member;
  std::size_t index;
  constexpr Value& get(Record& record) const { return (record.*member)[index]; }
  constexpr const Value& get(const Record& record) const { return (record.*member)[index]; }
};

// A field of the record held in member `member` of an outer record.
template <class Outer, class Inner, class InnerAccess>
struct NestedAccess {
  using RecordType = Outer;
  using ValueType = typename InnerAccess::ValueType;
  Inner Outer::*member;
  InnerAccess inner;
  constexpr ValueType& get(Outer& record) const { return inner.get(record.*member); }
  constexpr const ValueType& get(const Outer& record) const { return inner.get(record.*member); }
};

template <class Access, class ValueCodecType>
struct FieldDescription {
  using Codec = ValueCodecType;
  std::string_view key;
  Access access;
  Presence presence = Presence::Required;
  Written written = Written::Always;
};

// A record: its name text ("struct WireOptions", "struct variant
// WireConstraint::Fixed"), its fields in declaration order and their key
// table.
template <class Record, class... Fields>
struct RecordDescription {
  using RecordType = Record;
  std::string_view name;
  std::tuple<Fields...> fields;
  std::array<Field, sizeof...(Fields)> keys;
  constexpr RecordTable table() const { return {name, keys}; }
};

// A tagged record whose member `value` is a std::variant: the name text
// ("internally tagged enum WireBackground"), the tags in variant order, one
// record description per variant, and whether a tagged value nested inside
// a parsed value may also name its variant by position.
template <class Tagged, class... Variants>
struct TaggedDescription {
  std::string_view name;
  std::array<std::string_view, sizeof...(Variants)> tags;
  std::tuple<Variants...> variants;
  bool index_tags = false;
  constexpr VariantTable table() const { return {name, tags}; }
};

// An enumeration without data stored as its variant's name ("enum
// WireProbe"), read by read_unit_variant's rules.
template <class Enum, std::size_t N>
struct NamesDescription {
  std::string_view name;
  std::array<std::string_view, N> names;
  constexpr VariantTable table() const { return {name, names}; }
};

template <class Enum, std::size_t N>
constexpr NamesDescription<Enum, N> names(std::string_view name, const std::string_view (&names)[N]) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return NamesDescription<Enum, N>{name, {names[I]...}};
  }(std::make_index_sequence<N>{});
}

// Field factories. The codec defaults to the value's own.
template <class Codec = ValueCodec, class Record, class Value>
constexpr auto field(std::string_view key, Value Record::*member, Presence presence = Presence::Required,
                     Written written = Written::Always) {
  return FieldDescription<MemberAccess<Record, Value>, Codec>{key, {member}, presence, written};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// A field keyed by its member's name: optional (absent or null: none) for a
// std::optional member, required otherwise.
template <class Record, class Value>
constexpr auto member_field(std::string_view key, Value Record::*member) {
  return field(key, member, detail::IsOptional<Value>::value ? Presence::Optional : Presence::Required);
}

// Absent or null: none; written as null unless `written` leaves it out.
template <class Codec = ValueCodec, class Record, class Value>
constexpr auto optional(std::string_view key, Value Record::*member, Written written = Written::Always) {
  return field<Codec>(key, member, Presence::Optional, written);
}

// Absent: the record's default.
template <class Codec = ValueCodec, class Record, class Value>
constexpr auto defaulted(std::string_view key, Value Record::*member, Written written = Written::Always) {
  return field<Codec>(key, member, Presence::Defaulted, written);
}

// One required field per element of a fixed-length array member, keyed in
// order by `keys`.
template <class Record, class Value, std::size_t N>
constexpr auto elements(std::array<Value, N> Record::*member, const std::array<std::string_view, N>& keys) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple{FieldDescription<ElementAccess<Record, Value, N>, ValueCodec>{keys[I], {member, I}}...};
  }(std::make_index_sequence<N>{});
}

// The fields of `inner`, the description of the record held in `member`, as
// fields of the outer record (the record's keys spliced into the outer one).
template <class Outer, class Inner, class... Fields>
constexpr auto fields_of(Inner Outer::*member, const RecordDescription<Inner, Fields...>& inner) {
  return std::apply(
      [&](const auto&... f) {
        return std::tuple{
            FieldDescription<NestedAccess<Outer, Inner, std::remove_cvref_t<decltype(f.access)>>,
                             typename std::remove_cvref_t<decltype(f)>::Codec>{
                f.key, {member, f.access}, f.presence, f.written}...};
      },
      inner.fields);
}

namespace detail {

template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

template <class Part>
constexpr auto as_fields(const Part& part) {
  if constexpr (IsTuple<Part>::value) {
    return part;
  } else {
    return std::tuple{part};
  }
}

// The fields of tuples one after another: what std::tuple_cat gives, at a
// small part of its compile time.
template <class... A, class... B>
constexpr std::tuple<A..., B...> join(const std::tuple<A...>& a, const std::tuple<B...>& b) {
  return [&]<std::size_t... I, std::size_t... J>(std::index_sequence<I...>, std::index_sequence<J...>) {
    return std::tuple<A..., B...>{std::get<I>(a)..., std::get<J>(b)...};
  }(std::index_sequence_for<A...>{}, std::index_sequence_for<B...>{});
}

template <class First, class... Rest>
constexpr auto join_all(const First& first, const Rest&... rest) {
  if constexpr (sizeof...(Rest) == 0) {
    return first;
  } else {
    return join(first, join_all(rest...));
  }
}

}  // namespace detail

// A record's description from its fields in order; a part may also be a
// tuple of fields (elements, fields_of).
template <class Record, class... Parts>
constexpr auto record(std::string_view name, const Parts&... parts) {
  // Fields only (most records): the same description without joining
  // tuples. A description is compiled in every unit that includes its
  // record's header, so its cost counts many times over.
  if constexpr (!(detail::IsTuple<Parts>::value || ...)) {
    return RecordDescription<Record, Parts...>{name, {parts...}, {Field{parts.key, parts.presence}...}};
  } else {
    return std::apply(
        [&](const auto&... f) {
          return RecordDescription<Record, std::remove_cvref_t<decltype(f)>...>{
              name, {f...}, {Field{f.key, f.presence}...}};
        },
        detail::join_all(detail::as_fields(parts)...));
  }
}

// VELKARINTH_DESCRIBE(Record, member...) defines describe(const Record*) for
// the record "struct Record" whose keys are the names of the listed members
// in order, each a member_field. A record with any other rule (a default, a
// codec of its own, elements, fields_of) spells its description out with
// record().
#define VELKARINTH_DESCRIBE(Record, ...)                                                         \
  constexpr auto describe(const Record*) {                                                      \
    using R = Record;                                                                           \
    return ::velkarinth::persistence::json::record<R>(                                          \
        "struct " #Record VELKARINTH_JSON_FOR_EACH(VELKARINTH_JSON_MEMBER_FIELD, __VA_ARGS__)); \
  }
#define VELKARINTH_JSON_MEMBER_FIELD(member) , ::velkarinth::persistence::json::member_field(#member, &R::member)

// Calls macro(argument) for each argument, up to 27 of them: each expansion
// step rescans the text once more.
#define VELKARINTH_JSON_FOR_EACH(macro, ...) \
  __VA_OPT__(VELKARINTH_JSON_EXPAND(VELKARINTH_JSON_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define VELKARINTH_JSON_FOR_EACH_STEP(macro, first, ...) \
  macro(first) __VA_OPT__(VELKARINTH_JSON_FOR_EACH_AGAIN VELKARINTH_JSON_PARENS(macro, __VA_ARGS__))
#define VELKARINTH_JSON_FOR_EACH_AGAIN() VELKARINTH_JSON_FOR_EACH_STEP
#define VELKARINTH_JSON_PARENS ()
#define VELKARINTH_JSON_EXPAND(...) VELKARINTH_JSON_EXPAND9(VELKARINTH_JSON_EXPAND9(VELKARINTH_JSON_EXPAND9(__VA_ARGS__)))
#define VELKARINTH_JSON_EXPAND9(...) VELKARINTH_JSON_EXPAND3(VELKARINTH_JSON_EXPAND3(VELKARINTH_JSON_EXPAND3(__VA_ARGS__)))
#define VELKARINTH_JSON_EXPAND3(...) VELKARINTH_JSON_EXPAND1(VELKARINTH_JSON_EXPAND1(VELKARINTH_JSON_EXPAND1(__VA_ARGS__)))
#define VELKARINTH_JSON_EXPAND1(...) __VA_ARGS__

// VELKARINTH_RECORD_CODECS(Record...) declares, in the records' namespace,
// the reader and writer of each described record; VELKARINTH_RECORD_CODEC_DEFINITIONS
// (Record...) defines them, in one source, through the generic ones below.
// Argument-dependent lookup prefers them to the generic templates wherever a
// value of the record stands, so a record's reader and writer are compiled
// once, in that source, instead of in every unit that reads or writes a
// record that holds it (the same functions either way).
#define VELKARINTH_RECORD_CODECS(...) VELKARINTH_JSON_FOR_EACH(VELKARINTH_JSON_RECORD_CODEC, __VA_ARGS__)
#define VELKARINTH_RECORD_CODEC_DEFINITIONS(...) \
  VELKARINTH_JSON_FOR_EACH(VELKARINTH_JSON_RECORD_CODEC_DEFINITION, __VA_ARGS__)
#define VELKARINTH_JSON_RECORD_CODEC(Record)                                                              \
  ::velkarinth::persistence::json::Status read_into(::velkarinth::persistence::json::Reader& in, Record& out); \
  void write_value(::velkarinth::persistence::json::Writer& out, const Record& value);
#define VELKARINTH_JSON_RECORD_CODEC_DEFINITION(Record)                                                      \
  ::velkarinth::persistence::json::Status read_into(::velkarinth::persistence::json::Reader& in, Record& out) { \
    return ::velkarinth::persistence::json::read_described(                                                 \
        in, ::velkarinth::persistence::json::kDescription<Record>, out);                                     \
  }                                                                                                          \
  void write_value(::velkarinth::persistence::json::Writer& out, const Record& value) {                       \
    ::velkarinth::persistence::json::write_described(out, ::velkarinth::persistence::json::kDescription<Record>, \
                                                     value);                                                 \
  }

template <class Tagged, class... Variants>
constexpr auto tagged(std::string_view name, const std::array<std::string_view, sizeof...(Variants)>& tags,
                      bool index_tags, const Variants&... variants) {
  return TaggedDescription<Tagged, Variants...>{name, tags, {variants...}, index_tags};
}

// A type is described when `describe(const T*)` is found for it.
template <class T>
concept Described = requires { describe(static_cast<const T*>(nullptr)); };

template <Described T>
inline constexpr auto kDescription = describe(static_cast<const T*>(nullptr));

namespace detail {

template <class T>
struct IsTaggedDescription : std::false_type {};
template <class Tagged, class... Variants>
struct IsTaggedDescription<TaggedDescription<Tagged, Variants...>> : std::true_type {};

// Calls `f(std::get<I>(tuple))` for the one I equal to `index`.
template <class Tuple, class F>
Status with_element(const Tuple& tuple, std::size_t index, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    Status status;
    static_cast<void>(((index == I ? (status = f(std::get<I>(tuple)), true) : false) || ...));
    return status;
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Bit for bit for numbers, so that a default of 1e-11 or 0.0 is told from
// any other value, the sign of zero included.
template <class V>
bool is_same_value(const V& a, const V& b) {
  if constexpr (std::is_same_v<V, double>) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  } else {
    return a == b;
  }
}

template <class Record>
const Record& defaults() {
  static const Record record{};
  return record;
}

}  // namespace detail

// A value written in place of a member's own, for writing a record whose
// bulk arrays live elsewhere without copying them.
template <class Record, class Value>
struct Substitute {
  Value Record::*member;
  const Value* value;
};

template <class Record, class Value>
Substitute<Record, Value> substitute(Value Record::*member, const Value& value) {
  return {member, &value};
}

// A member whose value `write(Writer&)` writes itself (a list whose elements
// take their arrays from elsewhere).
template <class Record, class Value, class Write>
struct WriteWith {
  Value Record::*member;
  Write write;
};

template <class Record, class Value, class Write>
WriteWith<Record, Value, Write> write_with(Value Record::*member, Write write) {
  return {member, std::move(write)};
}

namespace detail {

template <class T, class Record, class Value>
struct IsWriteWith : std::false_type {};
template <class Record, class Value, class Write>
struct IsWriteWith<WriteWith<Record, Value, Write>, Record, Value> : std::true_type {};

}  // namespace detail

// Reads a described record in object or positional form (read_record's
// rules), starting from its default.
template <class Record, class... Fields>
Status read_described(Reader& in, const RecordDescription<Record, Fields...>& description, Record& out) {
  out = Record{};
  return read_record(in, description.table(), [&](Reader& value, std::size_t index) {
    return detail::with_element(description.fields, index, [&](const auto& field) {
      using Codec = typename std::remove_cvref_t<decltype(field)>::Codec;
      return Codec::read(value, field.access.get(out));
    });
  });
}

namespace detail {

// The value a substitute puts in place of the field's own, if any.
template <class Record, class Access, class Substitute>
void replace_value(const Access& access, const typename Access::ValueType*& value, const Substitute& substitute) {
  using Value = typename Access::ValueType;
  if constexpr (std::is_same_v<Access, MemberAccess<Record, Value>> &&
                std::is_same_v<Substitute, json::Substitute<Record, Value>>) {
    if (substitute.member == access.member) value = substitute.value;
  }
}

// Whether a WriteWith wrote the field's value (its key first).
template <class Record, class Field, class Override>
bool write_override(Writer& out, const Field& field, const Override& override_with) {
  using Access = std::remove_cvref_t<decltype(field.access)>;
  using Value = typename Access::ValueType;
  if constexpr (std::is_same_v<Access, MemberAccess<Record, Value>> && IsWriteWith<Override, Record, Value>::value) {
    if (override_with.member == field.access.member) {
      out.key(field.key);
      override_with.write(out);
      return true;
    }
  }
  return false;
}

template <class Record, class Field, class... Substitutes>
void write_field(Writer& out, const Field& field, const Record& record, const Substitutes&... substitutes) {
  if ((write_override<Record>(out, field, substitutes) || ...)) return;
  const auto* value = &field.access.get(record);
  (replace_value<Record>(field.access, value, substitutes), ...);
  if (field.written == Written::UnlessDefault && is_same_value(*value, field.access.get(defaults<Record>()))) return;
  out.key(field.key);
  Field::Codec::write(out, *value);
}

}  // namespace detail

// Writes the fields of a described record in order, inside an object the
// caller has opened; a substitute or a WriteWith replaces its member's value.
template <class Record, class... Fields, class... Substitutes>
void write_fields(Writer& out, const RecordDescription<Record, Fields...>& description, const Record& record,
                  const Substitutes&... substitutes) {
  std::apply([&](const auto&... field) { (detail::write_field(out, field, record, substitutes...), ...); },
             description.fields);
}

template <class Record, class... Fields, class... Substitutes>
void write_described(Writer& out, const RecordDescription<Record, Fields...>& description, const Record& record,
                     const Substitutes&... substitutes) {
  out.begin_object();
  write_fields(out, description, record, substitutes...);
  out.end_object();
}

template <class Tagged, class... Variants>
Status read_described(Reader& in, const TaggedDescription<Tagged, Variants...>& description, Tagged& out) {
  auto tagged = read_tagged(in, description.table(), description.index_tags && in.is_buffered());
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return detail::with_element(description.variants, tagged->variant, [&](const auto& variant) -> Status {
    using Variant = typename std::remove_cvref_t<decltype(variant)>::RecordType;
    Variant& alternative = out.value.template emplace<Variant>();
    return read_variant(in, tagged->body, variant.table(), [&](Reader& value, std::size_t index) {
      return detail::with_element(variant.fields, index, [&](const auto& field) {
        using Codec = typename std::remove_cvref_t<decltype(field)>::Codec;
        return Codec::read(value, field.access.get(alternative));
      });
    });
  });
}

// "type" first, then the variant's fields.
template <class Tagged, class... Variants>
void write_described(Writer& out, const TaggedDescription<Tagged, Variants...>& description, const Tagged& tagged) {
  out.begin_object();
  out.key("type");
  out.string(description.tags[tagged.value.index()]);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    static_cast<void>(((tagged.value.index() == I
                            ? (write_fields(out, std::get<I>(description.variants), std::get<I>(tagged.value)), true)
                            : false) ||
                       ...));
  }(std::index_sequence_for<Variants...>{});
  out.end_object();
}

template <class Enum, std::size_t N>
Status read_described(Reader& in, const NamesDescription<Enum, N>& description, Enum& out) {
  std::size_t variant = 0;
  if (auto ok = read_unit_variant(in, description.table(), variant); !ok) return ok;
  out = static_cast<Enum>(variant);
  return {};
}

template <class Enum, std::size_t N>
void write_described(Writer& out, const NamesDescription<Enum, N>& description, Enum value) {
  out.string(description.names[static_cast<std::size_t>(value)]);
}

// Whether `value` writes (no non-finite number, no text that is not UTF-8):
// the text goes nowhere, the writer's first failure is returned.
template <class T>
Status check_writable(const T& value) {
  Writer writer(Layout::Compact, [](std::string_view) {});
  write_value(writer, value);
  if (auto written = writer.finish(); !written) return std::unexpected(std::move(written.error()));
  return {};
}

// Every described type reads and writes through its description.
template <Described T>
Status read_into(Reader& in, T& out) {
  return read_described(in, kDescription<T>, out);
}

template <Described T>
void write_value(Writer& out, const T& value) {
  write_described(out, kDescription<T>, value);
}

}  // namespace velkarinth::persistence::json
