// The read limits of every project load from Python (stored Rietveld
// projects and project bundles).
#pragma once

#include "persistence/persistence_error.hpp"

namespace velkarinth::py {

inline constexpr persistence::ProjectReadLimits kProjectReadLimits{
    .max_manifest_bytes = 16'777'216,
    .max_archive_bytes = 268'435'456,
    .max_arrays = 10'000,
    .max_array_elements = 50'000'000,
    .max_uncompressed_array_bytes = 536'870'912,
    .max_histograms = 10'000,
    .max_phases = 10'000,
};

}  // namespace velkarinth::py
