/*
 * Checks that joint time-of-flight analyses agree with the project they refer to, and words the
 * resulting errors. Validation starts with the project, then takes the analyses in order: each
 * one's own input, options and checkpoint, its ID, its banks against the project's histograms, and
 * its shared lattice phases against the project's phases. The first failure ends the run, so later
 * steps can build on earlier ones. The set of bank IDs seen is kept across analyses, which is how
 * a histogram claimed by two of them is found.
 */
#include "workflows/tof_multibank/tof_multibank_project_state.hpp"

#include <algorithm>
#include <new>
#include <set>

#include <fmt/format.h>

namespace velkarinth::workflows {

namespace {

using Kind = TofMultiBankProjectError::Kind;

std::unexpected<TofMultiBankProjectError> naming(Kind kind, const model::RecordId& id) {
  return std::unexpected(TofMultiBankProjectError::naming(kind, id));
}
std::unexpected<TofMultiBankProjectError> geometry_failure(TofMultiBankGeometryError error) {
  return std::unexpected(TofMultiBankProjectError::geometry(std::move(error)));
}

// The pointer refers into project.phases and holds only while that list is unchanged; it is null
// when no phase has the ID.
const model::StructuralPhaseRecord* find_phase(const model::ProjectRecord& project, const model::RecordId& phase_id) {
  const auto found = std::ranges::find(project.phases, phase_id, &model::StructuralPhaseRecord::phase_id);
  return found == project.phases.end() ? nullptr : &*found;
}

std::expected<void, TofMultiBankProjectError> check_bank(const model::ProjectRecord& project,
                                                         const TofLeBailBank& bank) {
  const auto histogram =
      std::ranges::find(project.tof_histograms, bank.bank_id, &model::TofHistogramRecord::histogram_id);
  if (histogram == project.tof_histograms.end()) return naming(Kind::UnknownHistogram, bank.bank_id);
  // The bank carries its own copy of the pattern and instrument values, and both must equal the
  // histogram's with no tolerance.
  if (!(bank.input.pattern == histogram->pattern) ||
      bank.input.instrument.values() != histogram->experiment.instrument().values()) {
    return naming(Kind::BankStateDiffers, bank.bank_id);
  }
  const std::vector<TofLeBailPhase>& phases = bank.input.phases;
  // The comparison covers length as well as order, so a missing or extra phase fails, and so does
  // A, B against B, A.
  if (!std::ranges::equal(phases, histogram->phase_ids, {}, &TofLeBailPhase::phase_id)) {
    return naming(Kind::PhaseOrderDiffers, bank.bank_id);
  }
  for (const TofLeBailPhase& phase : phases) {
    const model::StructuralPhaseRecord* stored = find_phase(project, phase.phase_id);
    if (stored == nullptr) return naming(Kind::PhaseOrderDiffers, bank.bank_id);
    // Only the name is compared here. Cells are compared in check_lattice_phase, for shared phases
    // alone.
    if (stored->name != phase.name) return naming(Kind::PhaseStateDiffers, phase.phase_id);
  }
  return {};
}

std::expected<void, TofMultiBankProjectError> check_lattice_phase(const model::ProjectRecord& project,
                                                                  const TofSharedLatticePhase& shared) {
  const model::StructuralPhaseRecord* stored = find_phase(project, shared.phase_id);
  if (stored == nullptr) return naming(Kind::PhaseStateDiffers, shared.phase_id);
  const engine::StructuralPhaseDefinition& definition = stored->definition;
  // The parameterisation is rebuilt from the stored space group and cell, so a different set of
  // variables is noticed even when the cell numbers agree.
  auto parameterization = LatticeParameterization::create(definition.space_group, definition.cell);
  if (!parameterization) {
    return geometry_failure(
        TofMultiBankGeometryError::lattice(TofMultiBankLatticeError::lattice(std::move(parameterization.error()))));
  }
  if (cell_parameters(shared.cell) != cell_parameters(definition.cell) ||
      !(shared.parameterization == *parameterization)) {
    return naming(Kind::LatticeStateDiffers, shared.phase_id);
  }
  return {};
}

std::expected<void, TofMultiBankProjectError> check_analyses(const TofMultiBankGeometryProjectState& state) {
  if (auto valid = state.project.validate(); !valid) {
    return std::unexpected(TofMultiBankProjectError::domain(std::move(valid.error())));
  }
  std::set<model::RecordId> banks_seen;
  for (std::size_t index = 0; index < state.analyses.size(); ++index) {
    const TofMultiBankGeometryAnalysis& analysis = state.analyses[index];
    if (auto valid = analysis.input.validate(); !valid) return geometry_failure(std::move(valid.error()));
    if (auto valid = analysis.options.validate(); !valid) return geometry_failure(std::move(valid.error()));
    if (analysis.checkpoint) {
      if (auto valid = analysis.checkpoint->validate_for(analysis.input, analysis.options); !valid) {
        return geometry_failure(std::move(valid.error()));
      }
    }
    // This runs after the analysis's own checks, so a repeated ID on an invalid analysis is
    // reported as the geometry error.
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      if (state.analyses[earlier].analysis_id == analysis.analysis_id) {
        return naming(Kind::DuplicateAnalysis, analysis.analysis_id);
      }
    }
    for (const TofLeBailBank& bank : analysis.input.banks) {
      // insert reports false for an ID already present: if the first analysis holds banks A and B,
      // bank B in the second fails here.
      if (!banks_seen.insert(bank.bank_id).second) return naming(Kind::HistogramInSeveralAnalyses, bank.bank_id);
      if (auto valid = check_bank(state.project, bank); !valid) return valid;
    }
    for (const TofSharedLatticePhase& shared : analysis.input.lattice_phases) {
      if (auto valid = check_lattice_phase(state.project, shared); !valid) return valid;
    }
  }
  return {};
}

}  // namespace

std::string TofMultiBankProjectError::message() const {
  // A lambda delays the lookup, because Domain and Geometry errors hold no record ID and std::get
  // would throw for them.
  const auto id = [this] { return std::get<model::RecordId>(inner_).text(); };
  switch (kind_) {
    case Kind::Domain: return std::get<model::DomainError>(inner_).message();
    case Kind::Geometry: return std::get<TofMultiBankGeometryError>(inner_).message();
    case Kind::DuplicateAnalysis: return fmt::format("duplicate joint TOF analysis {}", id());
    case Kind::HistogramInSeveralAnalyses:
      return fmt::format("TOF histogram {} belongs to multiple joint analyses", id());
    case Kind::UnknownHistogram: return fmt::format("unknown TOF histogram {}", id());
    case Kind::BankStateDiffers: return fmt::format("joint TOF bank state differs from histogram {}", id());
    case Kind::PhaseOrderDiffers: return fmt::format("joint TOF phase order differs from histogram {}", id());
    case Kind::PhaseStateDiffers: return fmt::format("joint TOF phase state differs for {}", id());
    case Kind::LatticeStateDiffers: return fmt::format("joint TOF lattice state differs from project phase {}", id());
  }
  return {};
}

std::expected<void, TofMultiBankProjectError> TofMultiBankGeometryProjectState::validate() const {
  try {
    return check_analyses(*this);
  } catch (const std::bad_alloc&) {
    // The project error has no kind of its own for exhausted memory, so it travels inside a
    // geometry error.
    return geometry_failure(TofMultiBankGeometryError::out_of_memory());
  }
}

}  // namespace velkarinth::workflows
