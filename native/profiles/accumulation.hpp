// Accumulation: the one result of every peak accumulator. Calculated values on
// the grid, one window of samples per peak with a block of local derivatives
// (row-major, one row per window sample), and optionally a dense parameter-major
// Jacobian with respect to parameters that all peaks share.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "profiles/grid.hpp"
#include "profiles/profile_error.hpp"

namespace velkarinth::profiles {

// d(sample i)/d(shared parameter p) is values[p * sample_count + i].
struct GlobalJacobian {
  std::vector<double> values;
  std::size_t parameter_count = 0;
  std::size_t sample_count = 0;
};

struct Accumulation {
  std::vector<double> values;
  // Peak k's window starts at grid index support_starts[k] and has
  // support_offsets[k + 1] - support_offsets[k] samples.
  std::vector<std::size_t> support_starts;
  std::vector<std::size_t> support_offsets;
  // Row support_offsets[k] + j belongs to peak k and grid sample
  // support_starts[k] + j. Column 0 is d(value)/d(intensity), the unit-area
  // profile; every other column already carries the intensity factor.
  std::vector<double> local_jacobian;
  std::size_t local_parameter_count = 0;
  std::optional<GlobalJacobian> global_jacobian;
  std::size_t sample_count = 0;
};

// Element counts from 2^60 on would overflow a signed 64-bit byte size.
inline constexpr std::size_t kMaximumElementCount = std::size_t{1} << 60;

// A list of `length` zeros; JacobianTooLarge when the length reaches 2^60 or
// the allocation fails. Every result list of the accumulators comes from here.
std::expected<std::vector<double>, ProfileError> zeroed_f64_vec(std::size_t length);

// a * b, or JacobianTooLarge when the product overflows or reaches 2^60.
std::expected<std::size_t, ProfileError> checked_element_count(std::size_t a, std::size_t b);

// support_starts and support_offsets while the windows are found.
class SupportLayout {
 public:
  // Reserves room for `peaks` windows and pushes the leading offset 0.
  static std::expected<SupportLayout, ProfileError> reserve(std::size_t peaks);

  // Appends one window; JacobianTooLarge when the running count overflows.
  std::expected<void, ProfileError> push(const SampleWindow& window);

  std::size_t total_samples() const { return offsets_.back(); }
  std::vector<std::size_t>& starts() { return starts_; }
  std::vector<std::size_t>& offsets() { return offsets_; }

 private:
  SupportLayout() = default;
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> offsets_;
};

// An accumulator's result without a shared Jacobian: its grid values, the
// windows of `layout` and the local derivative rows, all moved in.
Accumulation assemble_accumulation(std::vector<double>&& values, SupportLayout&& layout,
                                   std::vector<double>&& local_jacobian, std::size_t local_parameter_count,
                                   std::size_t sample_count);

}  // namespace velkarinth::profiles
