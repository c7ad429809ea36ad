// Accumulation: the one result of every peak accumulator. Calculated values on
// the grid, one window of samples per peak with a block of local derivatives
// (row-major, one row per window sample), and optionally a dense parameter-major
// Jacobian with respect to parameters that all peaks share.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "profiles/grid.hpp"
#include "profiles/profile_error.hpp"

namespace velkarinth::profiles {

// std::allocator whose value-less construction default-initialises: a list
// sized by count is left unset, for kernels that write every element.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  DefaultInitAllocator() = default;
  template <class U>
  constexpr DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  // Construction with values goes through std::construct_at (allocator_traits).
};

// The local derivative rows of an accumulation (see Accumulation).
using LocalList = std::vector<double, DefaultInitAllocator<double>>;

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
  LocalList local_jacobian;
  std::size_t local_parameter_count = 0;
  std::optional<GlobalJacobian> global_jacobian;
  std::size_t sample_count = 0;
};

// Element counts from 2^60 on would overflow a signed 64-bit byte size.
inline constexpr std::size_t kMaximumElementCount = std::size_t{1} << 60;

// A list of `length` zeros; JacobianTooLarge when the length reaches 2^60 or
// the allocation fails. The accumulators' value and global lists come from
// here, their local lists from the two below.
std::expected<std::vector<double>, ProfileError> zeroed_f64_vec(std::size_t length);

// Local lists of `length` elements, with the same failures: zeroed for the
// accumulators that add into their rows, unset for the kernels that write
// every element themselves.
std::expected<LocalList, ProfileError> zeroed_local_list(std::size_t length);
std::expected<LocalList, ProfileError> unset_local_list(std::size_t length);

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
                                   LocalList&& local_jacobian, std::size_t local_parameter_count,
                                   std::size_t sample_count);

}  // namespace velkarinth::profiles
