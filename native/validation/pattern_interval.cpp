/*
 * Cuts samples out of a pattern in two steps: interval_indices picks positions on the grid, and
 * pattern_subset copies those positions from the source's series into a new record, so that the
 * series stay aligned with one another. The indices are meant for the pattern whose grid they were
 * picked from.
 */
#include "validation/pattern_interval.hpp"

#include <optional>

namespace velkarinth::validation {
namespace {

template <class T>
std::vector<T> taken(const std::vector<T>& values, std::span<const std::size_t> indices) {
  std::vector<T> out;
  out.reserve(indices.size());
  // The index is not checked here, so it must be below `values.size()`.
  for (const std::size_t i : indices) out.push_back(values[i]);
  return out;
}

template <class T>
std::optional<std::vector<T>> taken(const std::optional<std::vector<T>>& values,
                                    std::span<const std::size_t> indices) {
  // An absent series stays absent and does not turn into an empty one.
  if (!values) return std::nullopt;
  return taken(*values, indices);
}

}  // namespace

std::vector<std::size_t> interval_indices(std::span<const double> grid, double lower, double upper) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (grid[i] >= lower && grid[i] <= upper) out.push_back(i);
  }
  return out;
}

std::expected<model::PatternRecord, model::DomainError> pattern_subset(const model::PatternRecord& source,
                                                                      std::span<const std::size_t> indices,
                                                                      SourceMask mask) {
  return model::PatternRecord::create(taken(source.x_deg(), indices), taken(source.observed_y(), indices),
                                      taken(source.uncertainty(), indices),
                                      mask == SourceMask::Keep ? taken(source.mask(), indices) : std::nullopt,
                                      taken(source.background_y(), indices));
}

}  // namespace velkarinth::validation
