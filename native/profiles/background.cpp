/*
 * Smooths a sampled background by repeated clipping against a running mean. The input is checked
 * first, then copied into a buffer padded with w copies of each end value, clipped in place pass
 * by pass, and the unpadded middle is returned. With no passes, or a pattern too short for the
 * window, the result equals the input.
 */
#include "profiles/background.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

namespace velkarinth::profiles::background {

std::string BackgroundError::message() const {
  switch (kind_) {
    case Kind::EmptyInput: return "background input must not be empty";
    case Kind::NonFiniteSample: return fmt::format("background input sample {} must be finite", index_);
    case Kind::SizeOverflow: return "background smoothing size overflow";
    case Kind::WorkBufferAllocation: return "background smoothing work buffer allocation failed";
  }
  return "unknown background error";
}

std::expected<std::vector<double>, BackgroundError> smooth_bruckner(std::span<const double> y,
                                                                   std::size_t smooth_points,
                                                                   std::size_t iterations) {
  const std::size_t n = y.size();
  if (n == 0) return std::unexpected(BackgroundError::empty_input());
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(y[i])) return std::unexpected(BackgroundError::non_finite_sample(i));
  }
  const std::size_t w = smooth_points;
  std::size_t twice_w = 0;
  std::size_t buffer_size = 0;
  // The tests short-circuit, so twice_w is added only after a valid product. Being even, it is at
  // most 2^32 - 2 here, and twice_w + 1 still fits in 32 bits.
  if (w > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) ||
      __builtin_mul_overflow(w, std::size_t{2}, &twice_w) || __builtin_add_overflow(n, twice_w, &buffer_size) ||
      twice_w >= (std::size_t{1} << 32)) {
    return std::unexpected(BackgroundError::size_overflow());
  }

  std::vector<double> b;
  std::vector<double> smoothed;
  try {
    // Both buffers get their full capacity inside the try, so the inserts and the assign below do
    // not allocate.
    b.reserve(buffer_size);
    smoothed.reserve(n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(BackgroundError::out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(BackgroundError::work_buffer_allocation());
  }
  b.insert(b.end(), w, y[0]);
  b.insert(b.end(), y.begin(), y.end());
  b.insert(b.end(), w, y[n - 1]);

  // The window size as a float from its low 32 bits (2w + 1 < 2^32 here).
  const double window = static_cast<double>(static_cast<std::uint32_t>(twice_w + 1));
  // Guards the unsigned subtraction. For n = 10 and w = 2 the end is 6, so centres 2 to 5 are
  // visited, which are samples 0 to 3.
  const std::size_t end = n >= w + 2 ? n - w - 2 : 0;
  for (std::size_t pass = 0; pass < iterations && w < end; ++pass) {
    double sum = 0.0;
    for (std::size_t i = 0; i <= twice_w; ++i) sum += b[i];
    double mean = sum / window;
    for (std::size_t m = w; m < end; ++m) {
      const double left = b[m - w];
      const double right = b[m + w + 1];
      const double centre = b[m];
      if (centre > mean) {
        b[m] = mean;
        // The window slides by one and also accounts for the clipped centre. With window 3 over 0,
        // 6, 0 and a next value of 0, the mean 2 becomes 2 + (0 + (2 - 6)) / 3 = 0.67, the mean of
        // 2, 0, 0.
        mean = mean + ((right - left) + (mean - centre)) / window;
      } else {
        mean = mean + (right - left) / window;
      }
    }
  }
  smoothed.assign(b.begin() + static_cast<std::ptrdiff_t>(w), b.begin() + static_cast<std::ptrdiff_t>(w + n));
  return smoothed;
}

}  // namespace velkarinth::profiles::background
