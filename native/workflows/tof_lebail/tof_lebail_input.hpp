// The records of a TOF Le Bail request: a phase of reflections at fixed
// d-spacings with free integrated intensities, the input of one TOF
// histogram, the options of a run and the extracted intensity of one
// reflection. Records are plain values; constructors validate them, and every
// operation that consumes one validates it again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "execution/execution_policy.hpp"
#include "model/pattern_record.hpp"
#include "model/record_id.hpp"
#include "profiles/tof_instrument.hpp"
#include "workflows/refinement/option_rules.hpp"
#include "workflows/tof_lebail/tof_chebyshev_background.hpp"
#include "workflows/tof_lebail/tof_lebail_error.hpp"

namespace velkarinth::crystallography {
struct GeneratedReflection;
}

namespace velkarinth::workflows {

struct TofLeBailPhase {
  model::RecordId phase_id;
  std::string name;
  std::vector<std::string> reflection_ids;
  std::vector<std::array<std::int32_t, 3>> hkl;  // carried, never used in arithmetic
  std::vector<double> d_spacing_angstrom;
  std::vector<double> integrated_intensity;
  double scale = 1.0;  // a reflection's amplitude is its intensity times the scale

  static std::expected<TofLeBailPhase, TofLeBailError> create(model::RecordId phase_id, std::string name,
                                                              std::vector<std::string> reflection_ids,
                                                              std::vector<std::array<std::int32_t, 3>> hkl,
                                                              std::vector<double> d_spacing_angstrom,
                                                              std::vector<double> integrated_intensity, double scale);
  // The phase of generated reflections: their IDs, hkl and d-spacings, in
  // their order, with the given intensities; `create`'s checks.
  static std::expected<TofLeBailPhase, TofLeBailError> from_reflections(
      model::RecordId phase_id, std::string name, std::span<const crystallography::GeneratedReflection> reflections,
      std::vector<double> integrated_intensity, double scale);

  // InvalidInput with the first broken rule: a name and a reflection; equal
  // list lengths; non-empty unique reflection IDs; d-spacings > 0, then
  // intensities ≥ 0 (−0 passes), then the scale > 0, all finite.
  std::expected<void, TofLeBailError> validate() const;

  // DSpacingLength / IntensityLength for another count, then validate().
  std::expected<TofLeBailPhase, TofLeBailError> with_d_spacings(std::vector<double> values) const;
  std::expected<TofLeBailPhase, TofLeBailError> with_intensities(std::vector<double> values) const;

  std::size_t reflection_count() const { return reflection_ids.size(); }

  friend bool operator==(const TofLeBailPhase&, const TofLeBailPhase&) = default;
};

struct TofReflectionIntensity {
  std::string phase_id;
  std::string reflection_id;
  double integrated_intensity = 0.0;

  friend bool operator==(const TofReflectionIntensity&, const TofReflectionIntensity&) = default;
};

// Phase by phase, each identifier paired with the intensity at its position
// (up to the shorter list).
std::vector<TofReflectionIntensity> reflection_intensities(const std::vector<TofLeBailPhase>& phases);

struct TofLeBailInput {
  model::TofPatternRecord pattern;
  std::vector<TofLeBailPhase> phases;
  std::optional<TofChebyshevBackground> background;  // absent: only the fixed background_y
  profiles::TofInstrument instrument;                // fixed during a run

  static std::expected<TofLeBailInput, TofLeBailError> create(model::TofPatternRecord pattern,
                                                              profiles::TofInstrument instrument,
                                                              std::vector<TofLeBailPhase> phases);
  // Sets (or replaces) the background and validates.
  std::expected<TofLeBailInput, TofLeBailError> with_refinable_background(TofChebyshevBackground refinable) &&;

  // In order: the pattern (Domain), observed_y present, the instrument (Tof),
  // at least one phase, per phase its rules, a unique ID and a valid peak at
  // every d-spacing (Tof), then the background and its basis on the grid.
  std::expected<void, TofLeBailError> validate() const;
};

// The controls of a run; public fields, checked again by every entry.
struct TofLeBailOptions {
  std::uint64_t cycles = 1;
  bool use_uncertainty = true;                 // the background refit and the statistics
  bool redistribution_use_uncertainty = true;  // the partition's 1/σ² weights
  execution::ExecutionPolicy execution;
  double redistribution_damping = 1.0;  // (0, 1]
  double initial_intensity_floor = 0.0;
  double minimum_calculated = 0.0;
  double support_fwhm = 0.0;
  double tail_log = 0.0;

  // Both uncertainty flags take `use_uncertainty`; InvalidOptions on a
  // broken rule of validate().
  static std::expected<TofLeBailOptions, TofLeBailError> create(std::uint64_t cycles, bool use_uncertainty,
                                                                execution::ExecutionPolicy execution,
                                                                double redistribution_damping,
                                                                double initial_intensity_floor,
                                                                double minimum_calculated, double support_fwhm,
                                                                double tail_log);
  // InvalidOptions when broken_rule() names one.
  std::expected<void, TofLeBailError> validate() const;
  // In order: cycles ≥ 1; redistribution_damping in (0, 1]; floor, minimum
  // calculated value, support and tail finite and > 0. Named as
  // "redistribution_damping (1.5) must be in (0, 1]".
  BrokenRule broken_rule() const;
};

}  // namespace velkarinth::workflows
