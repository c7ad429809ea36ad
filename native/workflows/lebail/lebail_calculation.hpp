// The calculated pattern of a CW Le Bail model: every phase's TCH peaks at
// their positions with intensity × phase scale on the pattern's grid (with
// sparse per-reflection derivative blocks and the global rows of U, V, W,
// X, Y and the phase scales), the fixed plus refinable background, the
// per-phase components, and the flat reflection order (phases in order,
// each phase's reflections in order) that every flat list of the
// refinement uses.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/pattern_record.hpp"
#include "profiles/accumulation.hpp"
#include "profiles/cw_instrument.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/lebail/lebail_error.hpp"
#include "workflows/lebail/lebail_options.hpp"
#include "workflows/lebail/lebail_phase.hpp"

namespace velkarinth::workflows {

struct PhasePatternComponent {
  std::string phase_id;
  std::vector<double> values;  // the phase's share of profile_y

  friend bool operator==(const PhasePatternComponent&, const PhasePatternComponent&) = default;
};

// (phase_id, reflection_id) of one reflection.
using ReflectionKey = std::pair<std::string, std::string>;

struct LeBailCalculation {
  std::vector<double> calculated_y;  // profile_y + background_y
  std::vector<double> profile_y;     // every peak, no background
  std::vector<double> background_y;  // the fixed background plus the model's values
  // Local columns: ∂y/∂(base intensity), ∂y/∂(2θ position); global rows
  // "u", "v", "w", "x", "y", then the scale of each phase in order.
  profiles::Accumulation accumulation;
  std::vector<ReflectionKey> reflection_keys;  // flat order
  std::vector<std::size_t> phase_offsets;      // 0, then the running reflection count after each phase
  std::vector<PhasePatternComponent> components;
};

// In order: the pattern (Domain), at least one phase, support_fwhm positive
// and finite (InvalidOptions), the size (BudgetOverflow), each phase's rules
// as it is visited, then the contributions, the grid and the accumulation on
// the context of options.execution; `support_fwhm` is the one used.
std::expected<LeBailCalculation, LeBailError> calculate_lebail_pattern_with_background(
    const model::PatternRecord& pattern, const profiles::ConstantWavelengthInstrument& instrument,
    const std::vector<LeBailPhase>& phases, const BackgroundModel* background, double support_fwhm,
    const LeBailOptions& options);

// The pattern's fixed background plus the model's values on its grid.
std::expected<std::vector<double>, LeBailError> combined_background_values(const model::PatternRecord& pattern,
                                                                          const BackgroundModel* background);

std::vector<double> flatten_intensities(const std::vector<LeBailPhase>& phases);
// A phase without flags contributes zeros.
std::vector<std::uint8_t> flatten_preserve_mask(const std::vector<LeBailPhase>& phases);
// IntensityCountMismatch for another total count, then each phase takes its
// run of values through replace_intensities.
std::expected<std::vector<LeBailPhase>, LeBailError> replace_flat_intensities(const std::vector<LeBailPhase>& phases,
                                                                             std::span<const double> intensities);

// The summed reflection count; BudgetOverflow when it overflows.
std::expected<std::size_t, LeBailError> total_reflection_count(const std::vector<LeBailPhase>& phases);

}  // namespace velkarinth::workflows
