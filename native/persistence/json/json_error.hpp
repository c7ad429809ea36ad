// JsonError: the one error of the JSON reader and writer. A reader error
// carries the line (from 1) and column (bytes consumed on that line) where
// the reader stopped; a writer error names the place in the written text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velkarinth::persistence::json {

class JsonError {
 public:
  struct Position {
    std::uint64_t line = 1;
    std::uint64_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
  };

  static JsonError at(std::string message, Position position) { return JsonError(std::move(message), position); }
  static JsonError writer(std::string message) { return JsonError(std::move(message), std::nullopt); }

  // The bare text, such as "missing field `x`".
  const std::string& text() const { return text_; }
  const std::optional<Position>& position() const { return position_; }
  // "{} at line {} column {}" for a reader error, the bare text otherwise.
  std::string message() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  JsonError(std::string text, std::optional<Position> position) : text_(std::move(text)), position_(position) {}
  std::string text_;
  std::optional<Position> position_;
};

}  // namespace velkarinth::persistence::json
