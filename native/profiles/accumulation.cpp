/*
 * Holds the allocation and bookkeeping steps that peak accumulators share. A caller reserves a
 * SupportLayout, pushes one window per peak, sizes its lists from the total through
 * checked_element_count, fills them and moves everything into the result. Size and allocation
 * failures come back as ProfileError values instead of exceptions.
 */
#include "profiles/accumulation.hpp"

#include <new>
#include <stdexcept>
#include <utility>

namespace velkarinth::profiles {

namespace {

// The list made by `make`, or JacobianTooLarge from 2^60 elements on (its
// out-of-memory form when the allocation fails).
template <class Make>
auto checked_list(std::size_t length, Make&& make) -> std::expected<decltype(make()), ProfileError> {
  if (length >= kMaximumElementCount) return std::unexpected(ProfileError::jacobian_too_large());
  try {
    return make();
  } catch (const std::bad_alloc&) {
    return std::unexpected(ProfileError::out_of_memory());
  } catch (const std::length_error&) {
    // A vector throws this when the count exceeds its max_size, which is a size problem and not a
    // lack of memory.
    return std::unexpected(ProfileError::jacobian_too_large());
  }
}

}  // namespace

std::expected<std::vector<double>, ProfileError> zeroed_f64_vec(std::size_t length) {
  return checked_list(length, [&] { return std::vector<double>(length, 0.0); });
}

std::expected<LocalList, ProfileError> zeroed_local_list(std::size_t length) {
  return checked_list(length, [&] { return LocalList(length, 0.0); });
}

std::expected<LocalList, ProfileError> unset_local_list(std::size_t length) {
  // Without a fill value the allocator leaves the doubles indeterminate, so the caller must write
  // each element before reading it.
  return checked_list(length, [&] { return LocalList(length); });
}

std::expected<std::size_t, ProfileError> checked_element_count(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  // The overflow test is needed besides the limit: 2^32 * 2^32 wraps to 0, which would pass the
  // limit alone.
  if (__builtin_mul_overflow(a, b, &product) || product >= kMaximumElementCount) {
    return std::unexpected(ProfileError::jacobian_too_large());
  }
  return product;
}

std::expected<SupportLayout, ProfileError> SupportLayout::reserve(std::size_t peaks) {
  SupportLayout layout;
  try {
    if (peaks >= kMaximumElementCount) return std::unexpected(ProfileError::jacobian_too_large());
    layout.starts_.reserve(peaks);
    // Offsets have one entry more than peaks: windows of 3 and 5 samples give 0, 3, 8.
    layout.offsets_.reserve(peaks + 1);
    layout.offsets_.push_back(0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ProfileError::out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(ProfileError::jacobian_too_large());
  }
  return layout;
}

std::expected<void, ProfileError> SupportLayout::push(const SampleWindow& window) {
  std::size_t next = 0;
  // The sum is checked before either list changes, so a failed push leaves the layout as it was.
  if (__builtin_add_overflow(offsets_.back(), window.size(), &next)) {
    return std::unexpected(ProfileError::jacobian_too_large());
  }
  // Capacity was reserved for every peak, so these never reallocate.
  offsets_.push_back(next);
  starts_.push_back(window.start);
  return {};
}

Accumulation assemble_accumulation(std::vector<double>&& values, SupportLayout&& layout,
                                   LocalList&& local_jacobian, std::size_t local_parameter_count,
                                   std::size_t sample_count) {
  Accumulation result;
  result.values = std::move(values);
  // starts() and offsets() return references, so these moves empty the layout itself;
  // total_samples() must not be called on it afterwards.
  result.support_starts = std::move(layout.starts());
  result.support_offsets = std::move(layout.offsets());
  result.local_jacobian = std::move(local_jacobian);
  result.local_parameter_count = local_parameter_count;
  result.sample_count = sample_count;
  return result;
}

}  // namespace velkarinth::profiles
