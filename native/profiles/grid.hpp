// GridView, the validated sample grid every calculated pattern lives on
// (degrees 2θ or microseconds; the grid carries no unit), and the search for
// the window of grid samples a peak reaches.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "profiles/profile_error.hpp"

namespace velkarinth::profiles {

class GridView {
 public:
  // Every value finite and strictly greater than the one before; may be empty.
  // The view borrows the values.
  static std::expected<GridView, ProfileError> create(std::span<const double> values);

  std::span<const double> values() const { return values_; }
  std::size_t size() const { return values_.size(); }
  double operator[](std::size_t index) const { return values_[index]; }

 private:
  explicit GridView(std::span<const double> values) : values_(values) {}
  std::span<const double> values_;
};

// The half-open range [start, end) of grid indices of a peak window.
struct SampleWindow {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
};

// Samples x with lower <= x <= upper: start counts the samples strictly below
// `lower`, end the samples not above `upper` (two binary searches), so samples
// exactly at either bound are inside.
SampleWindow find_window(const GridView& grid, double lower, double upper);

}  // namespace velkarinth::profiles
