/*
 * Checks a whole project and reports the first broken rule. Phases are walked first and their
 * identifiers collected, so that the histograms can then be tested against the complete set. A
 * second set gathers histogram identifiers across both histogram kinds, and metadata keys come
 * last.
 */
#include "model/project_record.hpp"

#include <set>
#include <utility>

#include "model/blank_text.hpp"

namespace velkarinth::model {
namespace {

// Adds the phase's identifier to phase_ids as it goes, so the caller must pass the same set for
// each phase of a project.
std::expected<void, DomainError> validate_phase(const StructuralPhaseRecord& phase, std::set<RecordId>& phase_ids) {
  if (is_blank(phase.name)) return std::unexpected(DomainError::empty_label("phase"));
  if (auto valid = phase.definition.validate(); !valid) {
    return std::unexpected(DomainError::structural_pattern(std::move(valid.error())));
  }
  if (!phase_ids.insert(phase.phase_id).second) {
    return std::unexpected(DomainError::duplicate_phase_id(phase.phase_id.text()));
  }
  // One provider may be listed in several versions, each pair once.
  std::set<std::pair<std::string_view, std::string_view>> providers;
  // The set holds views, not copies, so the viewed text must outlive it. Listing A 1 and A 2
  // passes; A 1 twice is refused.
  for (const auto& requirement : phase.required_providers) {
    if (is_blank(requirement.provider_id()) || is_blank(requirement.provider_version())) {
      return std::unexpected(DomainError::empty_provider_requirement());
    }
    if (!providers.emplace(requirement.provider_id(), requirement.provider_version()).second) {
      return std::unexpected(DomainError::repeated_provider(phase.phase_id.text(), requirement.provider_id()));
    }
  }
  return {};
}

std::expected<void, DomainError> validate_phase_references(const RecordId& histogram_id,
                                                           const std::vector<RecordId>& references,
                                                           const std::set<RecordId>& phase_ids) {
  // Local to one histogram, so different histograms may refer to the same phase. An empty
  // reference list passes.
  std::set<RecordId> seen;
  for (const auto& phase_id : references) {
    // Tested before repetition, so an unknown identifier listed twice is reported as unknown.
    if (!phase_ids.contains(phase_id)) {
      return std::unexpected(DomainError::unknown_phase_reference(histogram_id.text(), phase_id.text()));
    }
    if (!seen.insert(phase_id).second) {
      return std::unexpected(DomainError::repeated_phase_reference(histogram_id.text(), phase_id.text()));
    }
  }
  return {};
}

// The rules shared by CW and TOF histograms after their own pattern and
// experiment: a histogram ID unique among all histograms, then the phase
// references.
template <class Histogram>
std::expected<void, DomainError> validate_histogram(const Histogram& histogram, const char* label,
                                                    std::set<RecordId>& histogram_ids,
                                                    const std::set<RecordId>& phase_ids) {
  if (is_blank(histogram.name)) return std::unexpected(DomainError::empty_label(label));
  if (auto valid = histogram.pattern.validate(); !valid) return valid;
  if (auto valid = histogram.experiment.validate(); !valid) return valid;
  // insert() yields false when the identifier is already present, which makes one lookup both test
  // and record it.
  if (!histogram_ids.insert(histogram.histogram_id).second) {
    return std::unexpected(DomainError::duplicate_histogram_id(histogram.histogram_id.text()));
  }
  return validate_phase_references(histogram.histogram_id, histogram.phase_ids, phase_ids);
}

}  // namespace

std::expected<void, DomainError> ProjectRecord::validate() const {
  if (is_blank(name)) return std::unexpected(DomainError::empty_label("project"));
  std::set<RecordId> phase_ids;
  for (const auto& phase : phases) {
    if (auto valid = validate_phase(phase, phase_ids); !valid) return valid;
  }
  // Shared by both loops below: a TOF histogram reusing the identifier of a CW one is a duplicate.
  std::set<RecordId> histogram_ids;
  for (const auto& histogram : histograms) {
    if (auto valid = validate_histogram(histogram, "histogram", histogram_ids, phase_ids); !valid) return valid;
  }
  for (const auto& histogram : tof_histograms) {
    if (auto valid = validate_histogram(histogram, "TOF histogram", histogram_ids, phase_ids); !valid) return valid;
  }
  for (const auto& [key, value] : metadata) {
    // The map already keeps keys unique, so only blankness is tested; values may be blank.
    if (is_blank(key)) return std::unexpected(DomainError::empty_metadata_key());
  }
  return {};
}

}  // namespace velkarinth::model
