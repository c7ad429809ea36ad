/*
 * Accepts a text as an ID when its length and every byte pass, and otherwise moves the refused
 * text into the error.
 */
#include "model/record_id.hpp"

#include <algorithm>

namespace velkarinth::model {
namespace {

// Bytes of non-ASCII characters lie outside these ranges whether char is signed or not.
bool is_identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::expected<RecordId, DomainError> RecordId::create(std::string text) {
  if (text.empty() || text.size() > kMaxLength || !std::ranges::all_of(text, is_identifier_byte)) {
    return std::unexpected(DomainError::invalid_record_id(std::move(text)));
  }
  return RecordId(std::move(text));
}

}  // namespace velkarinth::model
