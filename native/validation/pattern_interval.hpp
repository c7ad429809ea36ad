// The samples of a measured pattern that lie in a closed 2θ interval, taken
// out as a pattern of their own; the validations that keep the source's
// mask and those that drop it share the one selection.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "model/domain_error.hpp"
#include "model/pattern_record.hpp"

namespace velkarinth::validation {

// The indices i, in order, with lower ≤ grid[i] ≤ upper (a NaN never lies
// inside).
std::vector<std::size_t> interval_indices(std::span<const double> grid, double lower, double upper);

enum class SourceMask : bool { Keep, Drop };

// A pattern of the samples at `indices`: grid, background, observed values
// and σ when the source has them, and its mask unless `mask` drops it.
std::expected<model::PatternRecord, model::DomainError> pattern_subset(const model::PatternRecord& source,
                                                                      std::span<const std::size_t> indices,
                                                                      SourceMask mask);

}  // namespace velkarinth::validation
