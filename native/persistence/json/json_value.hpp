// A JSON value of any shape held in memory (null, boolean, number, string,
// array, object with its members in order), read under the same rules as
// records and written by the same writer.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "persistence/json/json_reader.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/json/json_writer.hpp"

namespace velkarinth::persistence::json {

struct JsonMember;

struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  std::variant<std::monostate, bool, Number, std::string, Array, Object> value;

  // Numbers compare by kind and exact bits, so -0.0 differs from 0.0.
  friend bool operator==(const JsonValue& a, const JsonValue& b);
};

struct JsonMember {
  std::string key;
  JsonValue value;

  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// Any value; an object keeps every member in order, repeated keys included.
Status read_into(Reader& in, JsonValue& out);
void write_value(Writer& out, const JsonValue& value);

}  // namespace velkarinth::persistence::json
