// The stored records of TOF Le Bail analyses, the manifest's
// "tof_lebail_analyses" list: an analysis names its TOF histogram and holds
// its phases (reflections inline, their Miller indices, d-spacings and
// intensities as array references), its Chebyshev background, its options
// and its checkpoint with the history (per-point arrays as references).
// WireTofBackground also serves the structural TOF banks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "persistence/json/record_description.hpp"
#include "persistence/tof_wire/tof_residual.hpp"
#include "persistence/wire/array_map.hpp"

namespace velkarinth::persistence::tof_wire {

using wire::ArrayReference;

struct WireTofPhase {
  std::string phase_id;
  std::string name;
  std::vector<std::string> reflection_ids;
  ArrayReference hkl;                   // int32 (n, 3)
  ArrayReference d_spacing_angstrom;    // float64 (n)
  ArrayReference integrated_intensity;  // float64 (n)
  double scale = 0.0;
  friend bool operator==(const WireTofPhase&, const WireTofPhase&) = default;
};

struct WireTofBackground {
  std::string background_id;
  std::vector<double> coefficients;   // lowest order first
  std::array<double, 2> domain_us{};  // [lower, upper]
  friend bool operator==(const WireTofBackground&, const WireTofBackground&) = default;
};

struct WireTofOptions {
  std::uint64_t cycles = 0;
  double redistribution_damping = 0.0;
  double initial_intensity_floor = 0.0;
  double minimum_calculated = 0.0;
  double support_fwhm = 0.0;
  double tail_log = 0.0;
  bool use_uncertainty = false;
  bool redistribution_use_uncertainty = false;
  std::optional<std::uint64_t> requested_threads;  // none: automatic
  std::uint64_t minimum_parallel_tasks = 0;
  friend bool operator==(const WireTofOptions&, const WireTofOptions&) = default;
};

// The residual's seven keys follow "iteration".
struct WireTofIteration {
  std::uint64_t iteration = 0;
  WireResidual fit;
  double maximum_relative_intensity_change = 0.0;
  double maximum_absolute_background_change = 0.0;
  friend bool operator==(const WireTofIteration&, const WireTofIteration&) = default;
};

struct WireTofCheckpoint {
  std::uint64_t completed_iterations = 0;
  std::vector<ArrayReference> phase_integrated_intensity;  // float64, one per phase
  std::optional<std::vector<double>> background_coefficients;
  std::vector<WireTofIteration> history;
  friend bool operator==(const WireTofCheckpoint&, const WireTofCheckpoint&) = default;
};

struct WireTofLeBailAnalysis {
  std::string histogram_id;
  std::vector<WireTofPhase> phases;
  std::optional<WireTofBackground> background;
  WireTofOptions options;
  std::optional<WireTofCheckpoint> checkpoint;
  friend bool operator==(const WireTofLeBailAnalysis&, const WireTofLeBailAnalysis&) = default;
};

// Also the first ten keys of the joint TOF geometry options.
VELKARINTH_DESCRIBE(WireTofOptions, cycles, redistribution_damping, initial_intensity_floor, minimum_calculated,
                    support_fwhm, tail_log, use_uncertainty, redistribution_use_uncertainty, requested_threads,
                    minimum_parallel_tasks)

// Compiled once, in tof_lebail_records.cpp, where the records other than
// WireTofOptions (spliced into the joint TOF geometry options) are described
// (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireTofPhase, WireTofBackground, WireTofOptions, WireTofIteration, WireTofCheckpoint,
                         WireTofLeBailAnalysis)

}  // namespace velkarinth::persistence::tof_wire
