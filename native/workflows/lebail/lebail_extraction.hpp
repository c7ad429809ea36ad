// The intensity side of CW Le Bail extraction: one partition of the observed
// counts above the background among the reflections in proportion to their
// calculated profiles, the starting intensities of a fresh run, and the
// regeneration of lattice-driven reflection lists after a cell has moved.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "model/pattern_record.hpp"
#include "workflows/lebail/lebail_calculation.hpp"
#include "workflows/lebail/lebail_error.hpp"
#include "workflows/lebail/lebail_input.hpp"
#include "workflows/lebail/lebail_options.hpp"
#include "workflows/lebail/lebail_phase.hpp"
// bin_integration_weights: the trapezoid width of each point of any
// increasing grid, shared with TOF Le Bail extraction.
#include "workflows/tof_lebail/tof_lebail_pattern.hpp"

namespace velkarinth::workflows {

struct IntensityExtractionResult {
  std::vector<double> intensities;                   // flat order
  std::vector<ReflectionKey> unobserved_reflections;  // no included support, flat order
  // max |new − old| / max(|old|, initial_intensity_floor); 0 without reflections.
  double maximum_relative_intensity_change = 0.0;

  friend bool operator==(const IntensityExtractionResult&, const IntensityExtractionResult&) = default;
};

// With ratio_i = max(obs_i − bkg_i, 0)/profile_i where point i is included
// and profile_i > minimum_calculated (else 0), and w_i the trapezoid width
// of point i (over σ_i² when weighted, 0 off the mask), reflection k with
// unit profile P_k gets old + damping·(max(old·Σ w·P·ratio / Σ w·P, 0) − old);
// a reflection whose Σ w·P is not positive is unobserved and keeps its
// intensity only when its preserve flag is set.
std::expected<IntensityExtractionResult, LeBailError> extract_lebail_intensities(
    const model::PatternRecord& pattern, const LeBailCalculation& calculation,
    std::span<const double> current_intensities, const LeBailOptions& options,
    std::span<const std::uint8_t> preserve_unobserved);

// The phases' intensities raised to the floor when any is positive;
// otherwise every reflection starts at max(net observed area / count, floor).
std::expected<std::vector<double>, LeBailError> initialize_lebail_intensities(const LeBailInput& input,
                                                                             const LeBailOptions& options);

struct RegeneratedPhases {
  std::vector<LeBailPhase> phases;
  // "phase {} reflection domain regenerated: {} added, {} removed", per
  // phase that gained or lost reflections.
  std::vector<std::string> messages;
  bool changed = false;  // some phase's reflection identifiers differ
};

// Each dynamic phase's list generated anew at its cell, intensities carried
// by reflection identifier; fixed phases pass unchanged.
std::expected<RegeneratedPhases, LeBailError> regenerate_accepted_domains(std::vector<LeBailPhase> phases);

}  // namespace velkarinth::workflows
