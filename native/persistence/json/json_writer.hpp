// The JSON writer of stored records and documents: compact (no white space)
// or indented (two spaces a level), numbers in their canonical text, strings
// escaped only where JSON requires it. Digests are taken over its output,
// so the same values always give the same bytes. It refuses what no reader
// would take back: a non-finite number, text that is not UTF-8, nesting
// deeper than the reader's 127 levels.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/json/json_error.hpp"

namespace velkarinth::persistence::json {

enum class Layout { Compact, Indented };

class Writer {
 public:
  static constexpr std::size_t kMaxDepth = 127;
  // Receives the text in pieces, in order, so that a digest can be taken
  // without holding the whole text.
  using Sink = std::function<void(std::string_view)>;

  explicit Writer(Layout layout, Sink sink = {}) : layout_(layout), sink_(std::move(sink)) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next member's key; its value follows.
  void key(std::string_view name);

  // A finite double; a NaN or infinity fails with "cannot write non-finite
  // number at {}", the place as a path from the root
  // (analyses[0].checkpoint.history[2].chi_square).
  void number(double value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void integer(T value) {
    if constexpr (std::signed_integral<T>) {
      signed_integer(value);
    } else {
      unsigned_integer(value);
    }
  }
  void boolean(bool value);
  void null();
  void string(std::string_view text);

  bool failed() const { return error_.has_value(); }

  // The text not yet handed to the sink (all of it without a sink), or the
  // first failure; after a failure every further call was ignored.
  std::expected<std::string, JsonError> finish();

 private:
  struct Frame {
    bool object = false;
    bool empty = true;
    std::uint64_t index = 0;  // element being written (arrays)
    std::string key;          // member being written (objects)
  };

  void signed_integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  bool begin_value();
  void begin_container(bool object);
  void end_container(char close);
  void new_line(std::size_t level);
  void fail(std::string_view what);
  std::string path() const;
  void flush_if_large();

  Layout layout_;
  Sink sink_;
  std::string out_;
  std::vector<Frame> frames_;
  std::optional<JsonError> error_;
};

// Typed values, the writing side of read_into: records add their own
// overload of write_value in their namespace.
void write_value(Writer& out, double value);
void write_value(Writer& out, bool value);
void write_value(Writer& out, std::string_view value);
inline void write_value(Writer& out, const std::string& value) { write_value(out, std::string_view(value)); }
inline void write_value(Writer& out, const char* value) { write_value(out, std::string_view(value)); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
void write_value(Writer& out, T value) {
  out.integer(value);
}
template <class T>
void write_value(Writer& out, const std::optional<T>& value);
template <class T>
void write_value(Writer& out, const std::vector<T>& values);
template <class T, std::size_t N>
void write_value(Writer& out, const std::array<T, N>& values);

template <class T>
void write_value(Writer& out, const std::optional<T>& value) {
  if (value) {
    write_value(out, *value);
  } else {
    out.null();
  }
}

template <class T>
void write_value(Writer& out, const std::vector<T>& values) {
  out.begin_array();
  for (const auto& value : values) write_value(out, value);
  out.end_array();
}

template <class T, std::size_t N>
void write_value(Writer& out, const std::array<T, N>& values) {
  out.begin_array();
  for (const auto& value : values) write_value(out, value);
  out.end_array();
}

// A member: its key, then its value.
template <class T>
void write_member(Writer& out, std::string_view key, const T& value) {
  out.key(key);
  write_value(out, value);
}

}  // namespace velkarinth::persistence::json
