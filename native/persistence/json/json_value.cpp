/*
 * Compares, reads and writes JSON trees held in memory. Reading picks the variant alternative from
 * the kind the Reader reports next and recurses through arrays and objects; writing visits the
 * held alternative and makes the matching Writer calls. A number keeps its kind through both. Read
 * errors come back at once as a Status, while write errors stay in the Writer until the caller
 * asks for them.
 */
#include "persistence/json/json_value.hpp"

#include <bit>

namespace velkarinth::persistence::json {
namespace {

bool same_number(const Number& a, const Number& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Number::Kind::Unsigned:
      return a.unsigned_value == b.unsigned_value;
    case Number::Kind::Signed:
      return a.signed_value == b.signed_value;
    case Number::Kind::Float:
      break;
  }
  // Equal bits make a NaN equal to itself, which == on doubles would deny, so a value equals its
  // own copy.
  return std::bit_cast<std::uint64_t>(a.float_value) == std::bit_cast<std::uint64_t>(b.float_value);
}

}  // namespace

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.value.index() != b.value.index()) return false;
  // The cases are positions in the variant's declaration, null first and the object last, so a
  // change of order there must be matched here.
  switch (a.value.index()) {
    case 0:
      return true;
    case 1:
      return std::get<bool>(a.value) == std::get<bool>(b.value);
    case 2:
      return same_number(std::get<Number>(a.value), std::get<Number>(b.value));
    case 3:
      return std::get<std::string>(a.value) == std::get<std::string>(b.value);
    case 4:
      return std::get<JsonValue::Array>(a.value) == std::get<JsonValue::Array>(b.value);
    default:
      break;
  }
  return std::get<JsonValue::Object>(a.value) == std::get<JsonValue::Object>(b.value);
}

// out is assigned only once its whole value has been read, so a failure at any depth leaves the
// caller's value as it was.
Status read_into(Reader& in, JsonValue& out) {
  switch (in.peek()) {
    case ValueKind::Null: {
      auto ok = in.read_null_if_present();
      if (!ok) return std::unexpected(std::move(ok.error()));
      out.value = std::monostate{};
      return {};
    }
    case ValueKind::Boolean: {
      auto value = in.read_bool();
      if (!value) return std::unexpected(std::move(value.error()));
      out.value = *value;
      return {};
    }
    case ValueKind::Number: {
      auto value = in.read_number("a number");
      if (!value) return std::unexpected(std::move(value.error()));
      out.value = *value;
      return {};
    }
    case ValueKind::String: {
      auto value = in.read_string();
      if (!value) return std::unexpected(std::move(value.error()));
      out.value = std::move(*value);
      return {};
    }
    case ValueKind::Array: {
      JsonValue::Array elements;
      if (auto ok = read_into(in, elements); !ok) return ok;
      out.value = std::move(elements);
      return {};
    }
    case ValueKind::Object: {
      JsonValue::Object members;
      if (auto ok = in.begin_object("any value"); !ok) return ok;
      for (;;) {
        auto key = in.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        // Each nested read fills a vector of its own, so members does not grow, and the reference
        // to its last value holds, until that read returns.
        members.push_back(JsonMember{std::string(**key), {}});
        if (auto ok = read_into(in, members.back().value); !ok) return ok;
      }
      out.value = std::move(members);
      return {};
    }
    case ValueKind::Invalid:
    case ValueKind::End:
      break;
  }
  return std::unexpected(in.invalid_type("any value"));
}

void write_value(Writer& out, const JsonValue& value) {
  struct Visitor {
    Writer& out;
    void operator()(std::monostate) const { out.null(); }
    void operator()(bool flag) const { out.boolean(flag); }
    void operator()(const Number& number) const {
      switch (number.kind) {
        case Number::Kind::Unsigned:
          // Integers do not pass through double, which is exact for every integer only up to 2^53.
          return out.integer(number.unsigned_value);
        case Number::Kind::Signed:
          return out.integer(number.signed_value);
        case Number::Kind::Float:
          return out.number(number.float_value);
      }
    }
    void operator()(const std::string& text) const { out.string(text); }
    // The vector overload opens the array and calls back here for each element.
    void operator()(const JsonValue::Array& elements) const { write_value(out, elements); }
    void operator()(const JsonValue::Object& members) const {
      out.begin_object();
      for (const auto& [key, member] : members) write_member(out, key, member);
      out.end_object();
    }
  };
  std::visit(Visitor{out}, value.value);
}

}  // namespace velkarinth::persistence::json
