#include "profiles/grid.hpp"

#include <algorithm>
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

// prefix_length from a guess: the index where `bound` would fall on an
// evenly spaced grid, then stretches of doubling length away from it until
// one holds the end of the prefix, searched by halving. Most grids are evenly
// spaced, so a window costs a few comparisons instead of log2(count).
template <class Inside>
std::size_t guided_prefix_length(const double* values, std::size_t count, double bound, Inside inside) {
  if (count < 2) return prefix_length(values, count, inside);
  const double last = static_cast<double>(count - 1);
  const double position = (bound - values[0]) / (values[count - 1] - values[0]) * last;
  const std::size_t guess = !(position > 0.0) ? 0 : position >= last ? count - 1 : static_cast<std::size_t>(position);
  std::size_t step = 1;
  if (inside(values[guess])) {
    // Every value below `low` is inside.
    std::size_t low = guess + 1;
    while (low + step - 1 < count && inside(values[low + step - 1])) {
      low += step;
      step *= 2;
    }
    const std::size_t high = std::min(low + step - 1, count);
    return low + prefix_length(values + low, high - low, inside);
  }
  // values[high] is outside.
  std::size_t high = guess;
  while (high >= step && !inside(values[high - step])) {
    high -= step;
    step *= 2;
  }
  const std::size_t low = high >= step ? high - step + 1 : 0;
  return low + prefix_length(values + low, high - low, inside);
}

}  // namespace

SampleWindow find_window(const GridView& grid, double lower, double upper) {
  const auto values = grid.values();
  const std::size_t below =
      guided_prefix_length(values.data(), values.size(), lower, [lower](double x) { return x < lower; });
  // Every sample below `lower` is also not above `upper` unless the bounds are
  // inverted, so the second search starts where the first one ended then.
  const std::size_t from = lower <= upper ? below : 0;
  const std::size_t not_above =
      from + guided_prefix_length(values.data() + from, values.size() - from, upper,
                                  [upper](double x) { return x <= upper; });
  SampleWindow window{below, not_above};
  // A window below the grid (or inverted by a NaN bound) is empty at its start.
  if (window.end < window.start) window.end = window.start;
  return window;
}

}  // namespace velkarinth::profiles
