/*
 * Reads its arguments without changing them, to test a refined parameter against its bounds and to
 * count values above a threshold.
 */
#include "workflows/pawley/active_bounds.hpp"

#include <algorithm>
#include <cmath>

namespace velkarinth::workflows {

namespace {

constexpr double kBoundActivityTolerance = 1e-9;

}  // namespace

bool is_at_active_bound(std::size_t index, const ParameterSpec& spec, const ParameterValues& values,
                        const RowMajorMatrix& derivatives) {
  const auto row = derivatives.row(index);
  const bool refined = std::any_of(row.begin(), row.end(), [](double entry) { return entry != 0.0; });
  if (!refined) return false;
  const double value = values.at(spec.key());
  // The added 1 keeps the tolerance from vanishing at zero: a value of 0 gives 1e-9, a value of
  // 999 gives 1e-6.
  const double reach = (std::abs(value) + 1.0) * kBoundActivityTolerance;
  return std::abs(value - spec.lower()) <= reach || std::abs(value - spec.upper()) <= reach;
}

std::size_t count_above(std::span<const double> values, double threshold) {
  return static_cast<std::size_t>(
      std::count_if(values.begin(), values.end(), [threshold](double value) { return value > threshold; }));
}

}  // namespace velkarinth::workflows
