// The end of a CW Le Bail run: the working state the loop leaves, and the
// result built from it (final pattern and statistics, extracted intensities,
// groups of reflections whose profiles cannot be told apart, the covariance
// of the free parameters, the final checkpoint) with the termination event.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "profiles/cw_instrument.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/lebail/lebail_calculation.hpp"
#include "workflows/lebail/lebail_checkpoint.hpp"
#include "workflows/lebail/lebail_error.hpp"
#include "workflows/lebail/lebail_input.hpp"
#include "workflows/lebail/lebail_options.hpp"
#include "workflows/refinement/residuals.hpp"
#include "workflows/refinement/termination_reason.hpp"

namespace velkarinth::workflows {

// The loop's state: the members of a checkpoint with the number of the next
// iteration and the pattern of the current state.
struct LeBailWorkingState {
  std::vector<LeBailPhase> phases;
  std::vector<double> intensities;  // flat order
  std::vector<LeBailIterationRecord> history;
  std::optional<ParameterSet> parameters;
  std::optional<LeBailCalculation> calculation;
  std::optional<BackgroundModel> background;
  profiles::ConstantWavelengthInstrument instrument;
  double previous_rwp = std::numeric_limits<double>::infinity();
  std::uint64_t next_iteration = 1;
};

struct ReflectionIntensity {
  std::string phase_id;
  std::string reflection_id;
  double intensity = 0.0;

  friend bool operator==(const ReflectionIntensity&, const ReflectionIntensity&) = default;
};

// Reflections whose intensity profiles correlate at or above
// unresolved_correlation, joined transitively.
struct CoincidentReflectionGroup {
  std::vector<ReflectionKey> reflections;  // at least two, flat order
  // Numerical rank of the members' profiles over their joint window; below
  // the member count when their intensities cannot all be determined.
  std::uint64_t rank = 0;

  friend bool operator==(const CoincidentReflectionGroup&, const CoincidentReflectionGroup&) = default;
};

struct LeBailCovariance {
  std::vector<double> values;  // dimension × dimension, row by row, the transform's free order
  std::size_t dimension = 0;

  friend bool operator==(const LeBailCovariance&, const LeBailCovariance&) = default;
};

struct LeBailResult {
  LeBailCalculation calculation;  // of the final state
  std::vector<LeBailPhase> phases;
  std::vector<ReflectionIntensity> reflection_intensities;  // flat order
  ResidualEvaluation statistics;  // reduced χ² by the free-parameter count
  std::vector<LeBailIterationRecord> history;
  std::vector<CoincidentReflectionGroup> coincident_groups;  // only with diagnose_rank_deficiency
  LeBailCheckpoint checkpoint;                               // resumes where this run stopped
  std::optional<ParameterSet> parameters;
  // Absent without parameters, when a phase scale moves with the free
  // parameters, when the normal matrix is rank deficient or singular, and
  // for an unweighted fit whose reduced χ² is not finite.
  std::optional<LeBailCovariance> covariance;
  std::optional<BackgroundModel> background;
  profiles::ConstantWavelengthInstrument instrument;
  TerminationReason termination_reason = TerminationReason::Converged;
};

// Statistics, the final checkpoint (previous_rwp: the state's when
// cancelled, else the final Rwp) validated, intensities with their keys, the
// groups, the covariance, then the "termination" event. The state must hold
// a calculation.
std::expected<LeBailResult, LeBailError> finish_result(const LeBailInput& input, const LeBailOptions& options,
                                                       LeBailWorkingState state, TerminationReason reason,
                                                       LeBailRuntime& runtime);

// The groups of the calculation's reflections (see CoincidentReflectionGroup).
std::vector<CoincidentReflectionGroup> coincident_reflection_groups(const LeBailCalculation& calculation,
                                                                    double unresolved_correlation);

}  // namespace velkarinth::workflows
