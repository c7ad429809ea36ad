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

#include "persistence/json/json_reader.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/json/json_writer.hpp"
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

json::Status read_into(json::Reader& in, WireTofPhase& out);
json::Status read_into(json::Reader& in, WireTofBackground& out);
json::Status read_into(json::Reader& in, WireTofOptions& out);
json::Status read_into(json::Reader& in, WireTofIteration& out);
json::Status read_into(json::Reader& in, WireTofCheckpoint& out);
json::Status read_into(json::Reader& in, WireTofLeBailAnalysis& out);

// The ten members of WireTofOptions, shared with the joint TOF geometry
// options that extend the record: the value of key `field` (its position in
// the record's key table), and the members in order inside an object the
// caller has opened.
json::Status read_options_field(json::Reader& in, WireTofOptions& out, std::size_t field);
void write_options_members(json::Writer& out, const WireTofOptions& options);

// Every key in declaration order, null for an absent optional value.
void write_value(json::Writer& out, const WireTofPhase& phase);
void write_value(json::Writer& out, const WireTofBackground& background);
void write_value(json::Writer& out, const WireTofOptions& options);
void write_value(json::Writer& out, const WireTofIteration& iteration);
void write_value(json::Writer& out, const WireTofCheckpoint& checkpoint);
void write_value(json::Writer& out, const WireTofLeBailAnalysis& analysis);

}  // namespace velkarinth::persistence::tof_wire
