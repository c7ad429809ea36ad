#include "profiles/accumulation.hpp"

#include <new>
#include <stdexcept>
#include <utility>

namespace velkarinth::profiles {

std::expected<std::vector<double>, ProfileError> zeroed_f64_vec(std::size_t length) {
  if (length >= kMaximumElementCount) return std::unexpected(ProfileError::jacobian_too_large());
  try {
    return std::vector<double>(length, 0.0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ProfileError::jacobian_too_large());
  } catch (const std::length_error&) {
    return std::unexpected(ProfileError::jacobian_too_large());
  }
}

std::expected<std::size_t, ProfileError> checked_element_count(std::size_t a, std::size_t b) {
  std::size_t product = 0;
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
    layout.offsets_.reserve(peaks + 1);
    layout.offsets_.push_back(0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ProfileError::jacobian_too_large());
  } catch (const std::length_error&) {
    return std::unexpected(ProfileError::jacobian_too_large());
  }
  return layout;
}

std::expected<void, ProfileError> SupportLayout::push(const SampleWindow& window) {
  std::size_t next = 0;
  if (__builtin_add_overflow(offsets_.back(), window.size(), &next)) {
    return std::unexpected(ProfileError::jacobian_too_large());
  }
  // Capacity was reserved for every peak, so these never reallocate.
  offsets_.push_back(next);
  starts_.push_back(window.start);
  return {};
}

Accumulation assemble_accumulation(std::vector<double>&& values, SupportLayout&& layout,
                                   std::vector<double>&& local_jacobian, std::size_t local_parameter_count,
                                   std::size_t sample_count) {
  Accumulation result;
  result.values = std::move(values);
  result.support_starts = std::move(layout.starts());
  result.support_offsets = std::move(layout.offsets());
  result.local_jacobian = std::move(local_jacobian);
  result.local_parameter_count = local_parameter_count;
  result.sample_count = sample_count;
  return result;
}

}  // namespace velkarinth::profiles
