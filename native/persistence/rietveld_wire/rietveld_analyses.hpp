// The CW Rietveld analyses of a saved project: WireRietveldAnalysis in the
// manifest's "rietveld_analyses" list names the CW histogram whose pattern,
// instrument and geometry complete it and holds the rest inline (phase
// states, background, selection, constraints, options, covariance options,
// checkpoint). Loading applies the read limits first, then rebuilds every
// object through its checking constructor in a fixed order and validates
// the whole state last.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/execution_contexts.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/rietveld_wire/background_records.hpp"
#include "persistence/rietveld_wire/checkpoint_records.hpp"
#include "persistence/rietveld_wire/constraint_records.hpp"
#include "persistence/rietveld_wire/option_records.hpp"
#include "persistence/rietveld_wire/phase_states.hpp"
#include "workflows/rietveld/rietveld_project_state.hpp"

namespace velkarinth::persistence::rietveld_wire {

struct WireRietveldAnalysis {
  std::string histogram_id;
  std::vector<WirePhaseState> phases;
  std::optional<WireBackground> background;
  WireSelection selection;
  std::vector<WireConstraint> constraints;
  WireOptions options;
  WireCovarianceOptions covariance;
  std::optional<WireCheckpoint> checkpoint;
  friend bool operator==(const WireRietveldAnalysis&, const WireRietveldAnalysis&) = default;
};

// What a valid state may hold that the stored form cannot: the record keeps
// the lattice bounds inside a dynamic phase's reflection domain only, so
// every analysis's bounds must be its dynamic phases' domain bounds and
// none for a fixed phase ("Rietveld lattice bounds of phase {} are not its
// reflection domain's"). Run by the store after the state's validation.
std::expected<void, PersistenceError> check_storable(const workflows::RietveldProjectState& state);

// Plain copies; the caller validates the state before it saves.
WireRietveldAnalysis encode_analysis(const workflows::RietveldAnalysis& analysis);
std::vector<WireRietveldAnalysis> encode_analyses(const workflows::RietveldProjectState& state);

// In order: the phase-state, constraint, checkpoint-value and history counts
// (LimitExceeded), the histogram ID and the CW histogram of that ID, the
// phases, the background, the input ("invalid analysis input: {}"), the
// selection, the constraints, the options (the worker policy from
// `contexts`), the covariance options and the checkpoint. A dynamic phase
// generates its reflections within max_array_elements candidates.
std::expected<workflows::RietveldAnalysis, PersistenceError> decode_analysis(const model::ProjectRecord& project,
                                                                            WireRietveldAnalysis record,
                                                                            const ProjectReadLimits& limits,
                                                                            LoadExecutionContexts& contexts);
// More records than max_histograms fails first; then each record in order,
// and RietveldProjectState::validate ("invalid native Rietveld project state:
// {}"). Every policy takes the load's shared context of its worker count.
std::expected<workflows::RietveldProjectState, PersistenceError> decode_state(model::ProjectRecord project,
                                                                             std::vector<WireRietveldAnalysis> records,
                                                                             const ProjectReadLimits& limits,
                                                                             LoadExecutionContexts& contexts);

// Described, and compiled once, in rietveld_analyses.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireRietveldAnalysis)

}  // namespace velkarinth::persistence::rietveld_wire
