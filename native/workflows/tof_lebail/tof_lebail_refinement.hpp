// The TOF Le Bail run: cycles of intensity repartition and Chebyshev
// background refit at fixed reflection positions and a fixed instrument,
// three counted model evaluations per cycle, under a refinement runtime
// (limits, cancellation, events, checkpoints), resumable from the
// checkpoint of an earlier run. Every cycle is accepted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "workflows/refinement/refinement_runtime.hpp"
#include "workflows/refinement/residuals.hpp"
#include "workflows/refinement/termination_reason.hpp"
#include "workflows/tof_lebail/tof_lebail_pattern.hpp"

namespace velkarinth::workflows {

struct TofLeBailIterationRecord {
  std::vector<std::uint8_t> included;  // 1 = the point entered the statistics
  std::vector<double> residual;        // calculated − observed
  std::vector<double> weighted_residual;
  double rp = 0.0;
  double rwp = 0.0;
  double chi_square = 0.0;
  double reduced_chi_square = 0.0;
  std::uint64_t iteration = 0;  // 1-based, contiguous over resumed runs
  // max |I_new − I_old| / max(|I_old|, initial_intensity_floor) of the cycle.
  double maximum_relative_intensity_change = 0.0;
  // max |c_new − c_old| of the cycle's refit; 0 without background.
  double maximum_absolute_background_change = 0.0;

  friend bool operator==(const TofLeBailIterationRecord&, const TofLeBailIterationRecord&) = default;
};

// The accepted state a run resumes from: cycle k's checkpoint is the state
// cycle k + 1 starts from.
struct TofLeBailCheckpoint {
  std::vector<TofLeBailPhase> phases;
  std::vector<TofLeBailIterationRecord> history;
  std::optional<TofChebyshevBackground> background;
  std::uint64_t completed_iterations = 0;  // the history length

  // InvalidCheckpoint (or the phase's or background's own error) unless the
  // checkpoint fits the cycle budget and matches the request in everything
  // but intensities and background coefficients, with a history numbered
  // 1, 2, 3, ...
  std::expected<void, TofLeBailError> validate_for(const TofLeBailInput& input, const TofLeBailOptions& options) const;

  friend bool operator==(const TofLeBailCheckpoint&, const TofLeBailCheckpoint&) = default;
};

using TofLeBailRuntime = RefinementRuntime<TofLeBailCheckpoint>;

// The change measures of one cycle: max over i of |after − before| /
// max(|before|, floor) up to the shorter list, and max |c_after − c_before|
// over the shorter coefficient list (0 unless both backgrounds exist). NaN
// terms are skipped; both start at 0.
double maximum_relative_change(std::span<const double> before, std::span<const double> after, double floor);
double maximum_absolute_change(const std::optional<TofChebyshevBackground>& before,
                               const std::optional<TofChebyshevBackground>& after);

struct TofLeBailResult {
  TofLeBailCalculation calculation;  // of the final state
  ResidualEvaluation residuals;      // of the final state
  std::vector<TofLeBailPhase> phases;
  std::vector<TofReflectionIntensity> reflections;
  std::vector<TofLeBailIterationRecord> history;  // resumed records first
  TofLeBailCheckpoint checkpoint;
  std::optional<TofChebyshevBackground> background;
  TerminationReason termination_reason = TerminationReason::MaxIterations;
};

// A fresh runtime without run-time limit, cancellation or sinks, with
// `cycles` iterations and 3·cycles evaluations.
std::expected<TofLeBailResult, TofLeBailError> refine_tof_lebail(const TofLeBailInput& input,
                                                                 const TofLeBailOptions& options);

// The run on the caller's runtime, which keeps its counters and sinks. A
// runtime stop ends the run with its reason and the last committed state;
// a pattern whose weighted observations all vanish (Rwp undefined) runs no
// cycle and ends with NoObservations. The calculations read the runtime's
// cancellation before each reflection and stop part way for it; a cancelled
// run that committed no cycle of its own returns its state without a
// calculation (empty patterns, reflection keys and phase offsets, residuals
// of no point, all statistics 0).
std::expected<TofLeBailResult, TofLeBailError> refine_tof_lebail_with_runtime(
    const TofLeBailInput& input, const TofLeBailOptions& options, const TofLeBailCheckpoint* checkpoint,
    TofLeBailRuntime& runtime);

}  // namespace velkarinth::workflows
