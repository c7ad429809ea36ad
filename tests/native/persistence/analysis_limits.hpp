// The read limits of the stored-analysis tests: well above what the small
// synthetic banks of their projects need.
#pragma once

#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence::test {

inline constexpr ProjectReadLimits kAnalysisLimits{.max_manifest_bytes = 1u << 26,
                                                   .max_archive_bytes = 1u << 28,
                                                   .max_arrays = 10'000,
                                                   .max_array_elements = 1u << 24,
                                                   .max_uncompressed_array_bytes = 1u << 30,
                                                   .max_histograms = 100,
                                                   .max_phases = 100};

}  // namespace velkarinth::persistence::test
