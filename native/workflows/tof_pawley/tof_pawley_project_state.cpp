/*
 * Checks that stored analyses are valid in themselves and agree with the project record they sit
 * beside, changing nothing. The project is checked first, then each analysis in stored order: its
 * ID, input, options, checkpoint if present, and finally its banks and shared cells. The first
 * failure ends the walk, so this order decides which message a caller sees.
 */
#include "workflows/tof_pawley/tof_pawley_project_state.hpp"

#include <algorithm>
#include <new>

#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace velkarinth::workflows {

namespace {

std::expected<void, PawleyError> fail(const char* message) { return std::unexpected(PawleyError(message)); }

// The caller must have tested that the checkpoint is present, as it is dereferenced at once.
std::expected<void, PawleyError> validate_checkpoint(const TofPawleyAnalysis& analysis) {
  const TofPawleyCheckpoint& checkpoint = *analysis.checkpoint;
  // The whole request is compared, so changing even one starting intensity or option after a
  // refinement makes the checkpoint stale.
  if (!(checkpoint.input == analysis.input) || !(checkpoint.options == analysis.options) ||
      checkpoint.support_local || !check_checkpoint_state(checkpoint.damping, checkpoint.chi_square_history)) {
    return fail("stale TOF Pawley checkpoint");
  }
  auto transform = ConstraintTransform::create(analysis.input.parameters, analysis.input.constraints);
  if (!transform) return std::unexpected(PawleyError::from(transform.error()));
  // The unpacking is run only for its error; the resulting values are dropped.
  if (auto values = transform->unpack(checkpoint.free, false); !values) {
    return std::unexpected(PawleyError::from(values.error()));
  }
  return {};
}

std::expected<void, PawleyError> validate_banks(const TofPawleyInput& input, const model::ProjectRecord& project) {
  for (const TofPawleyBank& bank : input.banks) {
    const auto histogram = std::ranges::find_if(project.tof_histograms, [&](const model::TofHistogramRecord& record) {
      return record.histogram_id.text() == bank.id;
    });
    if (histogram == project.tof_histograms.end()) return fail("unknown TOF Pawley histogram owner");
    // The pattern is compared as a whole record, the instrument only by its coefficient values.
    if (!(bank.pattern == histogram->pattern) ||
        bank.instrument.values() != histogram->experiment.instrument().values()) {
      return fail("TOF Pawley analysis differs from shared histogram state");
    }
    // A histogram that lists no phases leaves the bank's phases unchecked. Otherwise count and
    // order both matter: "a", "b" against "b", "a" fails, and so does "a" alone.
    if (!histogram->phase_ids.empty() &&
        !std::ranges::equal(bank.phases, histogram->phase_ids, [](const TofPawleyPhase& phase, const model::RecordId& id) {
          return phase.id == id.text();
        })) {
      return fail("TOF Pawley shared phase order mismatch");
    }
  }
  for (const TofSharedLatticePhase& shared : input.shared_lattice) {
    const auto phase = std::ranges::find(project.phases, shared.phase_id, &model::StructuralPhaseRecord::phase_id);
    // A shared cell may belong to a phase the project does not hold; there is then nothing to
    // compare it with.
    if (phase == project.phases.end()) continue;
    // No tolerance is applied here, so a refined cell must be written to both places with
    // identical numbers.
    if (cell_parameters(phase->definition.cell) != cell_parameters(shared.cell) ||
        !(phase->definition.space_group == shared.parameterization.space_group())) {
      return fail("TOF Pawley shared cell/symmetry mismatch");
    }
  }
  return {};
}

std::expected<void, PawleyError> validate_state(const TofPawleyProjectState& state) {
  if (auto valid = state.project.validate(); !valid) return std::unexpected(PawleyError::from(valid.error()));
  for (std::size_t a = 0; a < state.analyses.size(); ++a) {
    const TofPawleyAnalysis& analysis = state.analyses[a];
    const auto earlier = state.analyses.begin() + static_cast<std::ptrdiff_t>(a);
    // Only earlier entries are searched, so an analysis never meets itself. If positions 0 and 2
    // share an ID, the duplicate is reported at 2, after 0 and 1 have passed all their checks.
    if (std::any_of(state.analyses.begin(), earlier,
                    [&](const TofPawleyAnalysis& other) { return other.analysis_id == analysis.analysis_id; })) {
      return fail("duplicate TOF Pawley analysis");
    }
    if (auto valid = analysis.input.validate(); !valid) return valid;
    if (auto valid = analysis.options.validate(); !valid) return valid;
    // Runs after the input check because the checkpoint's transform is built from that input's
    // parameters and constraints.
    if (analysis.checkpoint) {
      if (auto valid = validate_checkpoint(analysis); !valid) return valid;
    }
    if (auto valid = validate_banks(analysis.input, state.project); !valid) return valid;
  }
  return {};
}

}  // namespace

// Allocation failure in any of the checks becomes an error value instead of leaving as an
// exception.
std::expected<void, PawleyError> TofPawleyProjectState::validate() const try {
  return validate_state(*this);
} catch (const std::bad_alloc&) {
  return std::unexpected(PawleyError::allocation_failed());
}

}  // namespace velkarinth::workflows
