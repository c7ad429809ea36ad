/*
 * Provides the storage that sample-physics contributions write into and folds several of them into
 * one set of arrays. Neutral arrays are the starting point, both for a single contribution and for
 * the composer. For parts written in place, the order is next_slots, writing, an optional
 * check_written, then append; parts from finished records go straight to append. Widths add and
 * multipliers multiply, and the derivative columns of each part land behind those already folded.
 * The finished arrays become a record through make_evaluation, which passes on any rejection.
 */
#include "workflows/sample_physics/contribution_slots.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace velkarinth::workflows::sample_physics {

using profiles::CwContributionsError;
using profiles::CwContributionsView;
using profiles::OwnedCwContributionArrays;
using profiles::OwnedCwContributions;

std::expected<OwnedCwContributionArrays, SamplePhysicsError> neutral_arrays(std::size_t reflections,
                                                                           std::size_t columns) {
  std::size_t entries = 0;
  // Tested before any allocation, since a wrapped product would give column blocks shorter than
  // the offsets used to write them.
  if (__builtin_mul_overflow(reflections, columns, &entries)) {
    return std::unexpected(SamplePhysicsError::contributions(CwContributionsError::allocation_overflow()));
  }
  OwnedCwContributionArrays arrays = OwnedCwContributions::neutral(reflections).arrays();
  // These zeros are what lets a contribution leave out derivatives it does not have.
  arrays.d_gaussian_variance_d_parameters.assign(entries, 0.0);
  arrays.d_lorentzian_fwhm_d_parameters.assign(entries, 0.0);
  arrays.d_intensity_multiplier_d_parameters.assign(entries, 0.0);
  return arrays;
}

// The slots borrow the vectors, so they hold only while the arrays are neither resized nor
// destroyed.
ContributionSlots slots_of(OwnedCwContributionArrays& arrays, std::size_t reflections) {
  // The nine spans share one type, so the compiler would not notice a swapped pair; the order must
  // follow the declaration of the struct. The same goes for the other lists of spans here.
  return {reflections,
          arrays.gaussian_variance_deg2,
          arrays.lorentzian_fwhm_deg,
          arrays.intensity_multiplier,
          arrays.d_gaussian_variance_d_position,
          arrays.d_lorentzian_fwhm_d_position,
          arrays.d_intensity_multiplier_d_position,
          arrays.d_gaussian_variance_d_parameters,
          arrays.d_lorentzian_fwhm_d_parameters,
          arrays.d_intensity_multiplier_d_parameters};
}

std::expected<EvaluatedSamplePhysics, SamplePhysicsError> make_evaluation(std::size_t reflections,
                                                                          std::vector<std::string> names,
                                                                          OwnedCwContributionArrays arrays) {
  // The column count is taken from the names, which are moved only after the record has been
  // accepted.
  auto record = OwnedCwContributions::create(reflections, names.size(), std::move(arrays));
  if (!record) return std::unexpected(SamplePhysicsError::contributions(record.error()));
  return EvaluatedSamplePhysics{std::move(*record), std::move(names)};
}

namespace {

// True when the record's checks cannot fail: widths and multipliers finite
// and not below zero (−0 passes), every derivative finite. Integer tests of
// the bits, so that the loops need no order of floating-point sums.
bool surely_valid(const ContributionSlots& slots, WrittenBlocks written) {
  // All exponent bits set means an infinity or a NaN, whatever the sign.
  constexpr std::uint64_t kExponent = 0x7ff0000000000000;
  constexpr std::uint64_t kNegativeZero = 0x8000000000000000;
  bool rejected = false;
  for (const auto values : {slots.gaussian_variance_deg2, slots.lorentzian_fwhm_deg, slots.intensity_multiplier}) {
    for (double x : values) {
      const auto bits = std::bit_cast<std::uint64_t>(x);
      // Read as unsigned integers, doubles with a clear sign bit lie below the pattern of −0 and
      // negative ones above it. So 1.0 (0x3ff0000000000000) passes, −1.0 (0xbff0000000000000)
      // fails, and −0 is equal and passes. Collecting the result without leaving early keeps the
      // loop free of branches.
      rejected |= (bits & kExponent) == kExponent || bits > kNegativeZero;
    }
  }
  // Blocks the contribution did not write are replaced by empty spans and not read. This relies on
  // the caller naming the written blocks correctly.
  const bool widths = written != WrittenBlocks::Intensity;
  const bool intensity = written != WrittenBlocks::Widths;
  const std::span<const double> derivatives[] = {
      slots.d_gaussian_variance_d_position,
      slots.d_lorentzian_fwhm_d_position,
      slots.d_intensity_multiplier_d_position,
      widths ? slots.d_gaussian_variance_d_parameters : std::span<double>(),
      widths ? slots.d_lorentzian_fwhm_d_parameters : std::span<double>(),
      intensity ? slots.d_intensity_multiplier_d_parameters : std::span<double>()};
  for (const auto values : derivatives) {
    for (double x : values) rejected |= (std::bit_cast<std::uint64_t>(x) & kExponent) == kExponent;
  }
  return !rejected;
}

}  // namespace

// The spans point into the record, which must outlive the returned values.
ContributionValues values_of(const OwnedCwContributions& record) {
  const auto& a = record.arrays();
  return {record.reflection_count(),
          record.parameter_count(),
          a.gaussian_variance_deg2,
          a.lorentzian_fwhm_deg,
          a.intensity_multiplier,
          a.d_gaussian_variance_d_position,
          a.d_lorentzian_fwhm_d_position,
          a.d_intensity_multiplier_d_position,
          a.d_gaussian_variance_d_parameters,
          a.d_lorentzian_fwhm_d_parameters,
          a.d_intensity_multiplier_d_parameters};
}

// Slots carry no column count of their own, so the caller has to pass the number it asked for.
ContributionValues values_of(const ContributionSlots& slots, std::size_t columns) {
  return {slots.reflection_count,
          columns,
          slots.gaussian_variance_deg2,
          slots.lorentzian_fwhm_deg,
          slots.intensity_multiplier,
          slots.d_gaussian_variance_d_position,
          slots.d_lorentzian_fwhm_d_position,
          slots.d_intensity_multiplier_d_position,
          slots.d_gaussian_variance_d_parameters,
          slots.d_lorentzian_fwhm_d_parameters,
          slots.d_intensity_multiplier_d_parameters};
}

std::expected<void, SamplePhysicsError> check_written(const ContributionSlots& slots, std::size_t columns,
                                                      WrittenBlocks written) {
  // The quick test only decides whether the full check can be skipped. When it fails, the view
  // decides and supplies the error.
  if (surely_valid(slots, written)) return {};
  const auto view = CwContributionsView::create(
      slots.reflection_count, columns, slots.gaussian_variance_deg2, slots.lorentzian_fwhm_deg,
      slots.intensity_multiplier, slots.d_gaussian_variance_d_position, slots.d_lorentzian_fwhm_d_position,
      slots.d_intensity_multiplier_d_position, slots.d_gaussian_variance_d_parameters,
      slots.d_lorentzian_fwhm_d_parameters, slots.d_intensity_multiplier_d_parameters);
  if (!view) return std::unexpected(SamplePhysicsError::contributions(view.error()));
  return {};
}

// The column count is the total over all parts. The blocks are allocated once here, so handing out
// later columns does not move earlier ones.
std::expected<ContributionComposer, SamplePhysicsError> ContributionComposer::create(std::size_t reflections,
                                                                                     std::size_t columns) {
  auto arrays = neutral_arrays(reflections, columns);
  if (!arrays) return std::unexpected(arrays.error());
  return ContributionComposer(reflections, std::move(*arrays));
}

// Does not advance the column position; append does, so two calls in a row return the same
// columns. The columns already folded plus those requested must not exceed the total given to
// create.
ContributionSlots ContributionComposer::next_slots(std::size_t columns) {
  const std::size_t n = reflections_;
  // The size is the same on each call, so the scratch arrays still hold the previous part's
  // numbers. That is why a contribution must write all six completely.
  scratch_.resize(6 * n);
  const auto scratch = [&](std::size_t k) { return std::span<double>(scratch_).subspan(k * n, n); };
  const auto block = [&](std::vector<double>& array) {
    // With 100 reflections and 3 columns folded, a request for 2 columns covers elements 300 to
    // 499.
    return std::span<double>(array).subspan(folded_columns_ * n, columns * n);
  };
  return {n,
          scratch(0),
          scratch(1),
          scratch(2),
          scratch(3),
          scratch(4),
          scratch(5),
          block(arrays_.d_gaussian_variance_d_parameters),
          block(arrays_.d_lorentzian_fwhm_d_parameters),
          block(arrays_.d_intensity_multiplier_d_parameters)};
}

namespace {

void copy_unless_same(std::span<const double> from, double* to) {
  // A part written through next_slots already sits at its destination, where a copy onto itself
  // would be wasted and is outside what std::ranges::copy permits.
  if (from.data() != to) std::ranges::copy(from, to);
}

}  // namespace

// Applies the product rule with the running multiplier as it was before this part, so that
// multiplier may change only in the last loop. The part must have the composer's reflection count.
void ContributionComposer::append(const ContributionValues& part) {
  const std::size_t n = reflections_;
  const std::size_t first = folded_columns_ * n;
  auto& a = arrays_;
  const auto f = part.intensity_multiplier;

  // Earlier columns of the multiplier times this part's multiplier; x·1 = x,
  // so a part that leaves intensities alone skips them.
  if (!std::ranges::all_of(f, [](double value) { return value == 1.0; })) {
    for (std::size_t column = 0; column < folded_columns_; ++column) {
      double* d = a.d_intensity_multiplier_d_parameters.data() + column * n;
      for (std::size_t i = 0; i < n; ++i) d[i] *= f[i];
    }
  }
  copy_unless_same(part.d_gaussian_variance_d_parameters, a.d_gaussian_variance_d_parameters.data() + first);
  copy_unless_same(part.d_lorentzian_fwhm_d_parameters, a.d_lorentzian_fwhm_d_parameters.data() + first);
  const auto own_intensity = part.d_intensity_multiplier_d_parameters;
  for (std::size_t column = 0; column < part.column_count; ++column) {
    const double* from = own_intensity.data() + column * n;
    double* to = a.d_intensity_multiplier_d_parameters.data() + first + column * n;
    // Uses the multiplier of the earlier parts: 0.5 there and an own derivative of 4 give 2.
    // Source and target may be the same memory, which works because each element is read before it
    // is written.
    for (std::size_t i = 0; i < n; ++i) to[i] = a.intensity_multiplier[i] * from[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Kept because both the derivative and the new multiplier need the old value. With 0.8 before
    // and derivative 0.1, a part with multiplier 0.5 and derivative 0.2 gives 0.1·0.5 + 0.8·0.2 =
    // 0.21 and a multiplier of 0.4.
    const double before = a.intensity_multiplier[i];
    a.gaussian_variance_deg2[i] += part.gaussian_variance_deg2[i];
    a.lorentzian_fwhm_deg[i] += part.lorentzian_fwhm_deg[i];
    a.d_gaussian_variance_d_position[i] += part.d_gaussian_variance_d_position[i];
    a.d_lorentzian_fwhm_d_position[i] += part.d_lorentzian_fwhm_d_position[i];
    a.d_intensity_multiplier_d_position[i] =
        a.d_intensity_multiplier_d_position[i] * f[i] + before * part.d_intensity_multiplier_d_position[i];
    a.intensity_multiplier[i] = before * f[i];
  }
  // Advanced last, since the loop over earlier columns must not include this part's own.
  folded_columns_ += part.column_count;
}

}  // namespace velkarinth::workflows::sample_physics
