// The accepted state of a CW Le Bail run (LeBailCheckpoint) with the
// iteration records of its history, its self-consistency check, and the
// rules that tie a checkpoint to the input, options and runtime of a run
// that resumes from it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "profiles/cw_instrument.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/lebail/lebail_error.hpp"
#include "workflows/lebail/lebail_input.hpp"
#include "workflows/lebail/lebail_options.hpp"
#include "workflows/lebail/lebail_phase.hpp"
#include "workflows/refinement/parameter_change.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/refinement_runtime.hpp"

namespace velkarinth::workflows {

struct LeBailIterationRecord {
  std::vector<ParameterChange> parameter_changes;  // of the accepted profile step, set order
  std::vector<std::string> warnings;
  std::uint64_t iteration = 0;  // from 1, across resumes
  // Of the state at the end of the iteration; reduced χ² by the free count.
  double rp = 0.0;
  double rwp = 0.0;
  double chi_square = 0.0;
  double reduced_chi_square = 0.0;
  double maximum_relative_intensity_change = 0.0;  // of the iteration's partition
  double profile_step_fraction = 0.0;              // 1, 1/2, …; 0 without an accepted profile step

  friend bool operator==(const LeBailIterationRecord&, const LeBailIterationRecord&) = default;
};

struct LeBailCheckpoint {
  std::vector<LeBailPhase> phases;
  std::vector<double> intensities;  // flat order, equal to the phases' own
  std::vector<LeBailIterationRecord> history;
  std::optional<ParameterSet> parameters;
  std::optional<BackgroundModel> background;
  std::uint64_t completed_iterations = 0;  // the history length
  profiles::ConstantWavelengthInstrument instrument;
  double previous_rwp = 0.0;  // +inf before the first accepted iteration

  // The first broken rule: the count against the history, previous_rwp
  // finite or +inf, the phases, the instrument, dynamic wavelengths, the
  // parameter values against the live model, the flat intensities against
  // the phases, the history numbered 1, 2, 3, …
  std::expected<void, LeBailError> validate() const;

  // Member by member; the instruments by their six numbers.
  friend bool operator==(const LeBailCheckpoint& a, const LeBailCheckpoint& b);
};

using LeBailRuntime = RefinementRuntime<LeBailCheckpoint>;

// A valid checkpoint resumed by a run of `input` and `options` on `runtime`:
// fewer completed iterations than max_iterations, the same phases in order
// (fixed ones with the same reflection identifiers, dynamic ones with equal
// domains), restart-compatible backgrounds, the same parameter keys in set
// order; then the runtime's counters continue after the completed
// iterations (its error as Runtime). Nothing is changed on failure.
std::expected<void, LeBailError> accept_checkpoint(const LeBailCheckpoint& checkpoint, const LeBailInput& input,
                                                   const LeBailOptions& options, LeBailRuntime& runtime);

}  // namespace velkarinth::workflows
