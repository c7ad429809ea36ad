/*
 * Checks that structural TOF analyses agree with the project they belong to, and words the
 * resulting errors. The project is validated by itself first, then each analysis in turn: its own
 * input, options and checkpoint, then its phase and banks against the project's records, matched
 * by ID. Two sets that live across the whole walk keep analysis IDs unique and let a histogram be
 * claimed once. The first failure ends the walk, so an error describes a single problem.
 */
#include "workflows/tof_structural/tof_structural_project_state.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <new>
#include <set>

namespace velkarinth::workflows {

namespace {

using Kind = StructuralTofProjectError::Kind;

std::unexpected<StructuralTofProjectError> naming(Kind kind, const model::RecordId& id) {
  return std::unexpected(StructuralTofProjectError::naming(kind, id));
}

bool phase_matches(const model::ProjectRecord& project, const RietveldPhase& phase) {
  // A phase that the project lacks and one that differs both give false, so the caller reports
  // PhaseStateDiffers for either.
  const auto stored = std::ranges::find(project.phases, phase.phase_id(), &model::StructuralPhaseRecord::phase_id);
  return stored != project.phases.end() && stored->name == phase.name() && stored->definition == phase.definition() &&
         stored->required_providers.empty();
}

std::expected<void, StructuralTofProjectError> check_bank(const model::ProjectRecord& project,
                                                          const StructuralTofBank& bank,
                                                          const model::RecordId& phase_id) {
  const auto histogram =
      std::ranges::find(project.tof_histograms, bank.bank_id, &model::TofHistogramRecord::histogram_id);
  if (histogram == project.tof_histograms.end()) return naming(Kind::UnknownHistogram, bank.bank_id);
  // Equality is exact, so an instrument value changed in the bank has to be stored in the
  // histogram before this passes. Scale, background and angle are not compared here.
  if (!(bank.pattern == histogram->pattern) ||
      bank.instrument.values() != histogram->experiment.instrument().values()) {
    return naming(Kind::BankStateDiffers, bank.bank_id);
  }
  // The histogram must list this phase and no other: {A, B} fails for phase A even though A comes
  // first.
  if (histogram->phase_ids.size() != 1 || histogram->phase_ids.front() != phase_id) {
    return naming(Kind::PhaseOrderDiffers, bank.bank_id);
  }
  return {};
}

}  // namespace

std::string StructuralTofProjectError::message() const {
  if (const auto* id = inner<model::RecordId>()) {
    switch (kind_) {
      case Kind::DuplicateAnalysis: return fmt::format("duplicate structural TOF analysis {}", id->text());
      case Kind::HistogramInSeveralAnalyses:
        return fmt::format("TOF histogram {} belongs to multiple structural analyses", id->text());
      case Kind::UnknownHistogram: return fmt::format("unknown TOF histogram {}", id->text());
      case Kind::BankStateDiffers:
        return fmt::format("structural TOF bank state differs from histogram {}", id->text());
      case Kind::PhaseOrderDiffers:
        return fmt::format("structural TOF phase order differs from histogram {}", id->text());
      case Kind::PhaseStateDiffers: return fmt::format("structural TOF phase state differs for {}", id->text());
      default: return {};
    }
  }
  // Reached by errors that hold no record ID; they pass on the message of the error they wrap. The
  // visitor is still compiled for RecordId, hence the constexpr branch.
  return std::visit(
      []<class Inner>(const Inner& error) -> std::string {
        if constexpr (std::is_same_v<Inner, model::RecordId>) {
          return {};
        } else {
          return error.message();
        }
      },
      inner_);
}

std::expected<void, StructuralTofProjectError> StructuralTofMultiBankProjectState::validate() const try {
  if (auto valid = project.validate(); !valid) {
    return std::unexpected(StructuralTofProjectError::domain(std::move(valid.error())));
  }
  std::set<model::RecordId> analysis_ids;
  std::set<model::RecordId> claimed_banks;
  for (const auto& analysis : analyses) {
    if (auto valid = analysis.input.validate(); !valid) {
      return std::unexpected(StructuralTofProjectError::structural(std::move(valid.error())));
    }
    if (auto valid = analysis.options.validate(); !valid) {
      return std::unexpected(StructuralTofProjectError::refinement(std::move(valid.error())));
    }
    // A checkpoint is checked against the analysis input, which has passed its own validation
    // above.
    if (analysis.checkpoint) {
      if (auto valid = analysis.checkpoint->validate_for(analysis.input); !valid) {
        return std::unexpected(StructuralTofProjectError::refinement(std::move(valid.error())));
      }
    }
    if (!analysis_ids.insert(analysis.analysis_id).second) {
      return naming(Kind::DuplicateAnalysis, analysis.analysis_id);
    }
    const auto& phase = analysis.input.phase;
    if (!phase_matches(project, phase)) return naming(Kind::PhaseStateDiffers, phase.phase_id());
    for (const auto& bank : analysis.input.banks) {
      // The set is shared by the analyses, so a bank ID seen earlier fails here, before its
      // histogram is looked up.
      if (!claimed_banks.insert(bank.bank_id).second) return naming(Kind::HistogramInSeveralAnalyses, bank.bank_id);
      if (auto valid = check_bank(project, bank, phase.phase_id()); !valid) return valid;
    }
  }
  return {};
} catch (const std::bad_alloc&) {
  // The project error has no memory kind of its own, so the failure travels inside a refinement
  // error.
  return std::unexpected(StructuralTofProjectError::refinement(
      StructuralTofMultiBankRefinementError::of(StructuralTofMultiBankRefinementError::Kind::OutOfMemory)));
}

}  // namespace velkarinth::workflows
