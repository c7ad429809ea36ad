// The stored TOF histogram: WireTofHistogram in the manifest's
// "tof_histograms" list with its 15 instrument coefficients inline, its
// pattern's arrays in the array map under
// "tof_histogram.{id}.{tof_us|observed_y|uncertainty|mask|background_y}",
// and the conversions to and from TofHistogramRecord.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/arrays/array_data.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/wire/array_map.hpp"
#include "persistence/wire/histogram_parts.hpp"
#include "persistence/wire/pattern_arrays.hpp"
#include "profiles/tof_instrument.hpp"

namespace velkarinth::persistence::wire {

// References to the pattern's arrays, the grid tof_us (µs) first.
struct WireTofPattern : PatternReferences {};

// The coefficients in the order of TOF_GLOBAL_PARAMETER_ORDER, each stored
// under a key carrying its unit (zero_us, difc_us_per_angstrom, …, z_us).
struct WireTofInstrument {
  profiles::TofInstrument::Coefficients coefficients{};
  friend bool operator==(const WireTofInstrument&, const WireTofInstrument&) = default;
};

struct WireTofExperiment {
  WireTofInstrument instrument;
  friend bool operator==(const WireTofExperiment&, const WireTofExperiment&) = default;
};

struct WireTofHistogram {
  std::string histogram_id;
  std::string name;
  WireTofPattern pattern;
  WireTofExperiment experiment;
  std::vector<std::string> phase_ids;
  friend bool operator==(const WireTofHistogram&, const WireTofHistogram&) = default;
};

// Adds up to five arrays (each copied once) to the writer; the record is not
// validated.
std::expected<WireTofHistogram, PersistenceError> encode_tof_histogram(const model::TofHistogramRecord& histogram,
                                                                       ArrayWriter& writer);

// In order: the arrays (the grid of any shape gives N, the others must have
// shape (N)), the histogram ID, TofPatternRecord::create,
// TofExperimentRecord::create, the phase IDs.
std::expected<model::TofHistogramRecord, PersistenceError> decode_tof_histogram(WireTofHistogram wire,
                                                                                ArrayMap& arrays);

// Units in the keys: difb is µs·Å, so its key has no "_per_".
inline constexpr std::array<std::string_view, profiles::kTofCoefficientCount> kTofInstrumentKeys = {
    "zero_us",          "difc_us_per_angstrom",     "difa_us_per_angstrom2",    "difb_us_angstrom",
    "alpha_coefficient", "beta0_per_us",            "beta1_angstrom4_per_us",   "betaq_angstrom2_per_us",
    "sigma0_us2",       "sigma1_us2_per_angstrom2", "sigma2_us2_per_angstrom4", "sigmaq_us2_per_angstrom",
    "x_us_per_angstrom", "y_us_per_angstrom2",      "z_us"};

// Described, and compiled once, in tof_histogram_codec.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireTofPattern, WireTofInstrument, WireTofExperiment, WireTofHistogram)

}  // namespace velkarinth::persistence::wire
