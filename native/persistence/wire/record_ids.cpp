/*
 * Converts record IDs between text and model::RecordId, and looks up a project's records by ID.
 * Decoding sends each text through RecordId::create, so a list with one refused ID yields an error
 * and no partial list. The three lookups share one search and differ only in the list and the ID
 * member they pass to it.
 */
#include "persistence/wire/record_ids.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velkarinth::persistence::wire {
namespace {

// The member pointer lets one search serve record types whose ID fields have different names. It
// scans from the front, so the first match wins, and a miss yields the caller's wording followed
// by the ID.
template <class Record>
std::expected<const Record*, PersistenceError> get_record(const std::vector<Record>& records,
                                                          const model::RecordId& id, std::string_view unknown,
                                                          model::RecordId Record::*member) {
  const auto found =
      std::find_if(records.begin(), records.end(), [&](const Record& candidate) { return candidate.*member == id; });
  if (found == records.end()) {
    return std::unexpected(PersistenceError::invalid_project(fmt::format("{} {}", unknown, id.text())));
  }
  // Points into the project's own list, so it is valid only while that project exists and the list
  // is not reallocated.
  return &*found;
}

}  // namespace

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
  // Each text is moved out, which is possible because the list was taken by value; order and
  // duplicates are kept.
  for (std::string& text : texts) {
    auto id = decode_record_id(std::move(text));
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

std::expected<const model::HistogramRecord*, PersistenceError> get_histogram(const model::ProjectRecord& project,
                                                                             const model::RecordId& id,
                                                                             std::string_view unknown) {
  return get_record(project.histograms, id, unknown, &model::HistogramRecord::histogram_id);
}

std::expected<const model::TofHistogramRecord*, PersistenceError> get_tof_histogram(
    const model::ProjectRecord& project, const model::RecordId& id, std::string_view unknown) {
  return get_record(project.tof_histograms, id, unknown, &model::TofHistogramRecord::histogram_id);
}

std::expected<const model::StructuralPhaseRecord*, PersistenceError> get_phase(const model::ProjectRecord& project,
                                                                               const model::RecordId& id,
                                                                               std::string_view unknown) {
  return get_record(project.phases, id, unknown, &model::StructuralPhaseRecord::phase_id);
}

}  // namespace velkarinth::persistence::wire
