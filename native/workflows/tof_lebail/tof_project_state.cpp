/*
 * Checks that the stored TOF Le Bail analyses of a project still agree with the project record,
 * and words the resulting errors. validate() starts with the project itself, then hands the
 * analyses one at a time to check_analysis, and the first failure ends the run. check_analysis
 * looks at an analysis's own parts before it compares them with the records, so an invalid input
 * is reported ahead of a mismatch.
 */
#include "workflows/tof_lebail/tof_project_state.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velkarinth::workflows {

namespace {

using Kind = TofProjectError::Kind;

std::unexpected<TofProjectError> naming(Kind kind, const model::RecordId& id) {
  return std::unexpected(TofProjectError::naming(kind, id));
}

// Needs index < analyses.size(). The whole list is passed rather than one analysis because the
// duplicate check looks back at the entries before index.
std::expected<void, TofProjectError> check_analysis(const model::ProjectRecord& project,
                                                    const std::vector<TofLeBailAnalysis>& analyses,
                                                    std::size_t index) {
  const TofLeBailAnalysis& analysis = analyses[index];
  const model::RecordId& histogram_id = analysis.histogram_id;
  if (auto valid = analysis.input.validate(); !valid) return std::unexpected(TofProjectError::tof_lebail(valid.error()));
  if (auto valid = analysis.options.validate(); !valid) {
    return std::unexpected(TofProjectError::tof_lebail(valid.error()));
  }
  if (analysis.checkpoint) {
    if (auto valid = analysis.checkpoint->validate_for(analysis.input, analysis.options); !valid) {
      return std::unexpected(TofProjectError::tof_lebail(valid.error()));
    }
  }
  // Only earlier entries are compared, so the second of two equal IDs is the one that fails: with
  // IDs A, B, A, index 0 passes and index 2 reports A.
  for (std::size_t earlier = 0; earlier < index; ++earlier) {
    if (analyses[earlier].histogram_id == histogram_id) return naming(Kind::DuplicateAnalysis, histogram_id);
  }
  const auto histogram = std::ranges::find(project.tof_histograms, histogram_id, &model::TofHistogramRecord::histogram_id);
  if (histogram == project.tof_histograms.end()) return naming(Kind::UnknownHistogram, histogram_id);
  if (!(analysis.input.pattern == histogram->pattern) ||
      analysis.input.instrument.values() != histogram->experiment.instrument().values()) {
    return naming(Kind::StateDiffers, histogram_id);
  }
  const auto& phases = analysis.input.phases;
  // The projection compares each phase's ID with the histogram's ID list. A different length fails
  // as well as a different order: A, B matches neither B, A nor A alone.
  if (!std::ranges::equal(phases, histogram->phase_ids, {}, &TofLeBailPhase::phase_id)) {
    return naming(Kind::PhaseOrderDiffers, histogram_id);
  }
  for (const TofLeBailPhase& phase : phases) {
    const auto stored = std::ranges::find(project.phases, phase.phase_id, &model::StructuralPhaseRecord::phase_id);
    // A phase ID that the histogram lists but the project has no record for is also reported as
    // PhaseOrderDiffers, naming the histogram. Only a differing name is reported against the phase
    // itself.
    if (stored == project.phases.end()) return naming(Kind::PhaseOrderDiffers, histogram_id);
    if (stored->name != phase.name) return naming(Kind::PhaseStateDiffers, phase.phase_id);
  }
  return {};
}

}  // namespace

std::string TofProjectError::message() const {
  // Each std::get relies on inner_ holding the alternative that belongs to kind_; a mismatch would
  // throw std::bad_variant_access. A new kind needs its own case here, or its message is empty.
  switch (kind_) {
    case Kind::Domain: return std::get<model::DomainError>(inner_).message();
    case Kind::TofLeBail: return std::get<TofLeBailError>(inner_).message();
    case Kind::DuplicateAnalysis:
      return fmt::format("duplicate TOF analysis for histogram {}", std::get<model::RecordId>(inner_).text());
    case Kind::UnknownHistogram: return fmt::format("unknown TOF histogram {}", std::get<model::RecordId>(inner_).text());
    case Kind::StateDiffers:
      return fmt::format("TOF analysis state differs from histogram {}", std::get<model::RecordId>(inner_).text());
    case Kind::PhaseOrderDiffers:
      return fmt::format("TOF analysis phase order differs from histogram {}", std::get<model::RecordId>(inner_).text());
    case Kind::PhaseStateDiffers:
      return fmt::format("TOF analysis phase state differs for {}", std::get<model::RecordId>(inner_).text());
  }
  return {};
}

std::expected<void, TofProjectError> TofLeBailProjectState::validate() const {
  if (auto valid = project.validate(); !valid) return std::unexpected(TofProjectError::domain(std::move(valid.error())));
  for (std::size_t index = 0; index < analyses.size(); ++index) {
    if (auto valid = check_analysis(project, analyses, index); !valid) return valid;
  }
  return {};
}

}  // namespace velkarinth::workflows
