#include "profiles/grid.hpp"

#include <cmath>
#include <cstddef>

namespace velkarinth::profiles {

std::expected<GridView, ProfileError> GridView::create(std::span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) return std::unexpected(ProfileError::non_finite_grid(i));
    if (i > 0 && !(values[i] > values[i - 1])) return std::unexpected(ProfileError::non_increasing_grid(i));
  }
  return GridView(values);
}

namespace {

// The length of the leading run of `values` for which `inside` holds (a
// prefix, the values increasing), by halving without branches on the
// data: a window search then costs no mispredicted jumps.
template <class Inside>
std::size_t prefix_length(const double* values, std::size_t count, Inside inside) {
  if (count == 0) return 0;
  const double* base = values;
  while (count > 1) {
    const std::size_t half = count / 2;
    base = inside(base[half]) ? base + half : base;
    count -= half;
  }
  return static_cast<std::size_t>(base - values) + (inside(*base) ? 1 : 0);
}

}  // namespace

SampleWindow find_window(const GridView& grid, double lower, double upper) {
  const auto values = grid.values();
  const std::size_t below = prefix_length(values.data(), values.size(), [lower](double x) { return x < lower; });
  // Every sample below `lower` is also not above `upper` unless the bounds are
  // inverted, so the second search starts where the first one ended then.
  const std::size_t from = lower <= upper ? below : 0;
  const std::size_t not_above =
      from + prefix_length(values.data() + from, values.size() - from, [upper](double x) { return x <= upper; });
  SampleWindow window{below, not_above};
  // A window below the grid (or inverted by a NaN bound) is empty at its start.
  if (window.end < window.start) window.end = window.start;
  return window;
}

}  // namespace velkarinth::profiles
