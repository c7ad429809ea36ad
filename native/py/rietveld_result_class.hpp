// The outcome of a CW Rietveld refinement: _RietveldResult keeps the
// solver's result, the per-phase patterns and the trace rows native until an
// accessor converts a copy (the patterns, whose local rows can take many
// times the memory of the refinement itself, formed by the first call that
// asks for them); _RietveldCheckpoint is the opaque last accepted
// state that a refinement resumes from and a project stores. Both give the
// phases' structures of that state (phase_structures), with the sites'
// standard uncertainties from the result's covariance (NaN without one).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/structural_pattern.hpp"
#include "py/reference.hpp"
#include "workflows/refinement/refinement_event.hpp"
#include "workflows/rietveld/rietveld_checkpoint.hpp"
#include "workflows/rietveld/rietveld_general_solver.hpp"

namespace velkarinth::py {

// One progress event of a traced refinement.
struct RietveldTraceRow {
  workflows::RefinementEventKind kind = workflows::RefinementEventKind::Start;
  std::uint64_t attempted_iteration = 0;
  std::uint64_t accepted_iterations = 0;
  std::uint64_t evaluations = 0;
  double elapsed_seconds = 0.0;
  std::optional<double> objective;  // the event's first float "objective" diagnostic
  std::string message;
};

// The per-phase patterns of a result: the solver's own, or, until an
// accessor forms them, the settings that calculate them from the result's
// input. Set once, under the mutex; shared by copies of the result.
struct RietveldPhasePatterns {
  explicit RietveldPhasePatterns(workflows::RietveldCalculationOptions calculation)
      : options(std::move(calculation)) {}
  std::mutex mutex;
  std::optional<std::vector<engine::StructuralPatternResult>> patterns;  // in phase order
  workflows::RietveldCalculationOptions options;
};

struct NativeRietveldResult {
  workflows::RietveldGeneralRefinementResult result;  // its calculation's phase list is moved out
  std::shared_ptr<RietveldPhasePatterns> phase_calculations;
  std::vector<RietveldTraceRow> trace;
};

PyObject* create_rietveld_checkpoint_type(PyObject* module);
PyObject* create_rietveld_result_type(PyObject* module);

// New objects taking over the values (the classes must exist).
PyObject* rietveld_result_to_python(NativeRietveldResult&& result);
PyObject* rietveld_checkpoint_to_python(workflows::RietveldGeneralCheckpoint&& checkpoint);

// A `checkpoint` argument: the state of a _RietveldCheckpoint, valid while
// the call runs (the object never changes); calls copy it.
struct RietveldCheckpointArgument {
  const workflows::RietveldGeneralCheckpoint* checkpoint = nullptr;
};
bool convert(PyObject* argument, const char* parameter, RietveldCheckpointArgument& out);

}  // namespace velkarinth::py
