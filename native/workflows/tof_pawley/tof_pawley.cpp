/*
 * Gives the generic Pawley solver the σ of each sample on the concatenated bank axis, and hands a
 * TOF refinement over to that solver.
 */
#include "workflows/tof_pawley/tof_pawley.hpp"

#include <algorithm>

#include "workflows/pawley/pawley_solver.hpp"

namespace velkarinth::workflows {

std::optional<double> PawleyProblemTraits<TofPawleyInput>::sample_uncertainty(const TofPawleyInput& input,
                                                                             std::size_t sample) {
  // Walks the banks, taking each sample count off the index: with banks of 100 and 50 samples,
  // sample 120 becomes local index 20 of the second. An index past the last bank gives none.
  for (const TofPawleyBank& bank : input.banks) {
    const std::size_t count = bank.pattern.sample_count();
    if (sample < count) {
      const std::optional<std::vector<double>>& sigma = bank.pattern.uncertainty();
      if (!sigma) return std::nullopt;
      return (*sigma)[sample];
    }
    sample -= count;
  }
  return std::nullopt;
}

bool PawleyProblemTraits<TofPawleyInput>::has_uncertainties(const TofPawleyInput& input) {
  return std::ranges::all_of(input.banks,
                             [](const TofPawleyBank& bank) { return bank.pattern.uncertainty().has_value(); });
}

std::expected<TofPawleyResult, PawleyError> refine_tof_pawley_with_runtime(
    const TofPawleyInput& input, const PawleyOptions& options, std::optional<TofPawleyCheckpoint> checkpoint,
    TofPawleyRuntime& runtime) {
  return refine_problem_with_runtime(input, options, std::move(checkpoint), runtime);
}

}  // namespace velkarinth::workflows
