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

struct WireTofIteration {
  std::uint64_t iteration = 0;
  ArrayReference included;           // bool (points)
  ArrayReference residual;           // float64 (points)
  ArrayReference weighted_residual;  // float64 (points)
  double rp = 0.0;
  double rwp = 0.0;
  double chi_square = 0.0;
  double reduced_chi_square = 0.0;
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

constexpr auto describe(const WireTofPhase*) {
  using R = WireTofPhase;
  return json::record<R>("struct WireTofPhase", json::field("phase_id", &R::phase_id), json::field("name", &R::name),
                         json::field("reflection_ids", &R::reflection_ids), json::field("hkl", &R::hkl),
                         json::field("d_spacing_angstrom", &R::d_spacing_angstrom),
                         json::field("integrated_intensity", &R::integrated_intensity),
                         json::field("scale", &R::scale));
}

constexpr auto describe(const WireTofBackground*) {
  using R = WireTofBackground;
  return json::record<R>("struct WireTofBackground", json::field("background_id", &R::background_id),
                         json::field("coefficients", &R::coefficients), json::field("domain_us", &R::domain_us));
}

// Also the first ten keys of the joint TOF geometry options.
constexpr auto describe(const WireTofOptions*) {
  using R = WireTofOptions;
  return json::record<R>(
      "struct WireTofOptions", json::field("cycles", &R::cycles),
      json::field("redistribution_damping", &R::redistribution_damping),
      json::field("initial_intensity_floor", &R::initial_intensity_floor),
      json::field("minimum_calculated", &R::minimum_calculated), json::field("support_fwhm", &R::support_fwhm),
      json::field("tail_log", &R::tail_log), json::field("use_uncertainty", &R::use_uncertainty),
      json::field("redistribution_use_uncertainty", &R::redistribution_use_uncertainty),
      json::optional("requested_threads", &R::requested_threads),
      json::field("minimum_parallel_tasks", &R::minimum_parallel_tasks));
}

constexpr auto describe(const WireTofIteration*) {
  using R = WireTofIteration;
  return json::record<R>(
      "struct WireTofIteration", json::field("iteration", &R::iteration), json::field("included", &R::included),
      json::field("residual", &R::residual), json::field("weighted_residual", &R::weighted_residual),
      json::field("rp", &R::rp), json::field("rwp", &R::rwp), json::field("chi_square", &R::chi_square),
      json::field("reduced_chi_square", &R::reduced_chi_square),
      json::field("maximum_relative_intensity_change", &R::maximum_relative_intensity_change),
      json::field("maximum_absolute_background_change", &R::maximum_absolute_background_change));
}

constexpr auto describe(const WireTofCheckpoint*) {
  using R = WireTofCheckpoint;
  return json::record<R>("struct WireTofCheckpoint", json::field("completed_iterations", &R::completed_iterations),
                         json::field("phase_integrated_intensity", &R::phase_integrated_intensity),
                         json::optional("background_coefficients", &R::background_coefficients),
                         json::field("history", &R::history));
}

constexpr auto describe(const WireTofLeBailAnalysis*) {
  using R = WireTofLeBailAnalysis;
  return json::record<R>("struct WireTofLeBailAnalysis", json::field("histogram_id", &R::histogram_id),
                         json::field("phases", &R::phases), json::optional("background", &R::background),
                         json::field("options", &R::options), json::optional("checkpoint", &R::checkpoint));
}

}  // namespace velkarinth::persistence::tof_wire
