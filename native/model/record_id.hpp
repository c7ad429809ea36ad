// RecordId: the stable identifier of a project, phase or histogram: 1 to 128
// bytes, each an ASCII letter, digit, '-', '.' or '_'.
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "model/domain_error.hpp"

namespace velkarinth::model {

class RecordId {
 public:
  static constexpr std::size_t kMaxLength = 128;

  static std::expected<RecordId, DomainError> create(std::string text);

  const std::string& text() const { return text_; }

  // Bytewise lexicographic; a proper prefix orders first.
  friend auto operator<=>(const RecordId&, const RecordId&) = default;
  friend bool operator==(const RecordId&, const RecordId&) = default;

 private:
  explicit RecordId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace velkarinth::model
