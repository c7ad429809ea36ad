// The Le Bail work that opens every joint TOF cycle, done for all banks side
// by side under the caller's refinement runtime: repartition every bank's
// intensities, refit every background, calculate all banks again and take
// their statistics; three counted model evaluations.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "workflows/refinement/refinement_runtime.hpp"
#include "workflows/refinement/termination_reason.hpp"
#include "workflows/tof_multibank/tof_multibank.hpp"

namespace velkarinth::workflows {

// Per-bank lists in bank order.
struct MultiBankCycleCandidate {
  std::vector<AcceptedBankState> states;            // repartitioned intensities, refitted backgrounds
  std::vector<TofLeBailCalculation> calculations;   // of the new states
  std::vector<ResidualEvaluation> bank_metrics;     // each with the bank's own fitted parameter count
  AggregateMetrics metrics;                         // fitted parameters of all banks plus the caller's extra count
  double maximum_relative_intensity_change = 0.0;   // over all banks; 0 when there is none
  double maximum_absolute_background_change = 0.0;  // over all banks; 0 when there is none
};

// The candidate, or the reason of a runtime stop.
using MultiBankCycleOutcome = std::variant<MultiBankCycleCandidate, TerminationReason>;

// One Le Bail cycle of every bank exactly as the single-bank TOF Le Bail run
// does it, each calculation preceded by runtime.begin_evaluation(): a stop
// ends the call with its reason, any other runtime failure is a LeBail
// error wrapping it. The caller's states are never changed; a stop or an
// error discards the call's work. The banks' calculations go through their
// profile memos as calculate_states does.
std::expected<MultiBankCycleOutcome, TofMultiBankError> prepare_multibank_cycle(
    std::span<const TofLeBailBank> banks, std::span<const AcceptedBankState> states, const TofLeBailOptions& options,
    std::uint64_t extra_parameter_count, RefinementRuntimeBase& runtime,
    std::span<profiles::TofProfileMemo> memos = {});

}  // namespace velkarinth::workflows
