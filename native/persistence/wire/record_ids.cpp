#include "persistence/wire/record_ids.hpp"

namespace velkarinth::persistence::wire {

std::vector<std::string> encode_record_ids(const std::vector<model::RecordId>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const model::RecordId& id : ids) texts.push_back(id.text());
  return texts;
}

std::expected<model::RecordId, PersistenceError> decode_record_id(std::string text) {
  auto id = model::RecordId::create(std::move(text));
  if (!id) return std::unexpected(std::move(id.error()));
  return std::move(*id);
}

std::expected<std::vector<model::RecordId>, PersistenceError> decode_record_ids(std::vector<std::string> texts) {
  std::vector<model::RecordId> ids;
  ids.reserve(texts.size());
  for (std::string& text : texts) {
    auto id = decode_record_id(std::move(text));
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace velkarinth::persistence::wire
