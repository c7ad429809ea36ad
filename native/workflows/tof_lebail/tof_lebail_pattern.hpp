// The numerical core of TOF Le Bail extraction: the calculated pattern of an
// input (phase profiles from free intensities at fixed d-spacings, plus the
// fixed and Chebyshev backgrounds), the bin weights of a TOF grid, the Le
// Bail repartition of the observed intensity among overlapping reflections,
// starting intensities, and the moves between phases and flat vectors.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "profiles/accumulation.hpp"
#include "profiles/tof_profile_memo.hpp"
#include "workflows/tof_lebail/tof_chebyshev_background.hpp"
#include "workflows/tof_lebail/tof_lebail_input.hpp"

namespace velkarinth::workflows {

// Flattened order everywhere: phases in order, each phase's reflections in
// its order.
struct TofLeBailCalculation {
  std::vector<double> y;            // profile_y + background_y
  std::vector<double> profile_y;    // all reflections, no background
  std::vector<double> background_y; // the fixed background plus the Chebyshev one
  // Per reflection a window with column 0 the unit-amplitude peak, plus the
  // dense derivative of the pattern by the 15 instrument coefficients.
  profiles::Accumulation accumulation;
  std::vector<std::pair<std::string, std::string>> reflection_keys;  // (phase ID, reflection ID)
  std::vector<std::size_t> phase_offsets;  // 0, then the running reflection count after each phase
  std::optional<TofChebyshevBasis> background_basis;
};

// Validates the input and the options, then accumulates every reflection
// (amplitude = intensity × phase scale) on the options' execution context.
// A memo keeps the profiles for the next calculation of the same
// reflections, grid and instrument (the cycles of one run): the calculation
// is the same with or without it.
std::expected<TofLeBailCalculation, TofLeBailError> calculate_tof_lebail_pattern(
    const TofLeBailInput& input, const TofLeBailOptions& options, profiles::TofProfileMemo* memo = nullptr);

// Whether every reflection's block lies inside the local derivative rows and
// its window inside the first `points` grid points.
bool blocks_fit(const profiles::Accumulation& accumulation, std::size_t points);

// Half the width of each point's trapezoid bin: (t₁ − t₀)/2 at the first
// point, (t_{i+1} − t_{i−1})/2 inside, (t_{n−1} − t_{n−2})/2 at the last; a
// single point weighs 1.
std::vector<double> bin_integration_weights(std::span<const double> tof_us);

// One partition step. With ratio_j = max(obs_j − bkg_j, 0)/profile_j where
// the point is included and profile_j > minimum_calculated (else 0) and
// a_rj = w_j·P_rj (bin weight, divided by σ² when the options say so, 0 off
// the mask, times the unit peak), a reflection's target is
// I_r·Σ a·ratio / Σ a (I_r when Σ a is not positive) and its new intensity
// I_r + damping·(target − I_r).
std::expected<std::vector<double>, TofLeBailError> redistribute(const TofLeBailInput& input,
                                                                const TofLeBailCalculation& calculation,
                                                                std::span<const double> intensities,
                                                                const TofLeBailOptions& options);

// Intensities raised to the floor when any is positive; when all are 0 every
// reflection starts at max(net observed area / reflection count, floor).
std::expected<std::vector<TofLeBailPhase>, TofLeBailError> initialize_intensities(const TofLeBailInput& input,
                                                                                  const TofLeBailOptions& options);

// Each phase takes the next run of values through with_intensities. Callers
// check the total length first.
std::expected<std::vector<TofLeBailPhase>, TofLeBailError> install_intensities(
    const std::vector<TofLeBailPhase>& phases, std::span<const double> intensities);

std::vector<double> flatten_intensities(const std::vector<TofLeBailPhase>& phases);

// The total reflection count; AllocationOverflow when it overflows.
std::expected<std::size_t, TofLeBailError> total_reflection_count(const std::vector<TofLeBailPhase>& phases);

// A validated input of the input's pattern and instrument with these phases
// and this background.
std::expected<TofLeBailInput, TofLeBailError> state_input(const TofLeBailInput& input,
                                                          std::vector<TofLeBailPhase> phases,
                                                          std::optional<TofChebyshevBackground> background);

}  // namespace velkarinth::workflows
