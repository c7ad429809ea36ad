// Two small services of the Pawley result: whether a refined parameter sits
// on one of its bounds, and how many values exceed a threshold (the
// numerical rank from singular values).
#pragma once

#include <cstddef>
#include <span>

#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/row_major_matrix.hpp"

namespace velkarinth::workflows {

// Parameter `index` of the set (with `spec`) is refined when its row of the
// transform's derivative matrix has an entry that is not zero (or is NaN);
// a refined parameter with physical value v is at an active bound when
// |v - bound| <= (|v| + 1)·1e-9 for its lower or upper bound (an infinite
// bound never is). `values` must hold the parameter's key.
bool is_at_active_bound(std::size_t index, const ParameterSpec& spec, const ParameterValues& values,
                        const RowMajorMatrix& derivatives);

// The number of entries strictly greater than `threshold` (a NaN is not).
std::size_t count_above(std::span<const double> values, double threshold);

}  // namespace velkarinth::workflows
