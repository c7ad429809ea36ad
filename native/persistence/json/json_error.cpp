/*
 * Builds the display text of a JsonError, adding the place only when a position was stored.
 */
#include "persistence/json/json_error.hpp"

#include <fmt/format.h>

namespace velkarinth::persistence::json {

std::string JsonError::message() const {
  if (!position_) return text_;
  return fmt::format("{} at line {} column {}", text_, position_->line, position_->column);
}

}  // namespace velkarinth::persistence::json
