#include "profiles/grid.hpp"

#include <algorithm>
#include <cmath>

namespace velkarinth::profiles {

std::expected<GridView, ProfileError> GridView::create(std::span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) return std::unexpected(ProfileError::non_finite_grid(i));
    if (i > 0 && !(values[i] > values[i - 1])) return std::unexpected(ProfileError::non_increasing_grid(i));
  }
  return GridView(values);
}

SampleWindow find_window(const GridView& grid, double lower, double upper) {
  const auto values = grid.values();
  const auto below = std::partition_point(values.begin(), values.end(), [lower](double x) { return x < lower; });
  // Every sample below `lower` is also not above `upper` unless the bounds are
  // inverted, so the second search starts where the first one ended then.
  const auto from = lower <= upper ? below : values.begin();
  const auto not_above = std::partition_point(from, values.end(), [upper](double x) { return x <= upper; });
  SampleWindow window{static_cast<std::size_t>(below - values.begin()),
                      static_cast<std::size_t>(not_above - values.begin())};
  // A window below the grid (or inverted by a NaN bound) is empty at its start.
  if (window.end < window.start) window.end = window.start;
  return window;
}

}  // namespace velkarinth::profiles
