/*
 * Checks nine parallel arrays of per-reflection contributions and hands them out as borrowed spans
 * or as a record that owns the vectors. Both create functions end up in one validate, which
 * returns the first fault it meets as a CwContributionsError; neutral and as_view skip it, because
 * their data already meets its rules. The order of the nine spans ties the parts together:
 * validate picks its rule and the name in its error by array index, and the view's accessors read
 * by the same index.
 */
#include "profiles/cw_contributions.hpp"

#include <cmath>

#include <fmt/format.h>

namespace velkarinth::profiles {

// The name is kept as a string_view, not copied, so its text must outlive the error; validate
// passes entries of the constant kCwContributionArrayNames.
CwContributionsError CwContributionsError::inconsistent_length(std::string_view name) {
  CwContributionsError error(Kind::InconsistentLength);
  error.name_ = name;
  return error;
}

CwContributionsError CwContributionsError::invalid_contribution(std::size_t reflection, std::string_view name) {
  CwContributionsError error(Kind::InvalidContribution);
  error.reflection_ = reflection;
  error.name_ = name;
  return error;
}

CwContributionsError CwContributionsError::invalid_derivative(std::size_t parameter, std::size_t reflection,
                                                              std::string_view name) {
  CwContributionsError error(Kind::InvalidDerivative);
  error.parameter_ = parameter;
  error.reflection_ = reflection;
  error.name_ = name;
  return error;
}

CwContributionsError CwContributionsError::batch(CwBatchError inner) {
  CwContributionsError error(Kind::Batch);
  error.batch_ = inner;
  return error;
}

// The index is kept beside the inner error because message() prints both.
CwContributionsError CwContributionsError::invalid_fcj_geometry(std::size_t reflection, FcjError inner) {
  CwContributionsError error(Kind::InvalidFcjGeometry);
  error.reflection_ = reflection;
  error.fcj_ = inner;
  return error;
}

CwContributionsError CwContributionsError::allocation_overflow() {
  return CwContributionsError(Kind::AllocationOverflow);
}

// Shares its kind with allocation_overflow(); the flag is what makes is_resource_failure() true
// here.
CwContributionsError CwContributionsError::out_of_memory() {
  CwContributionsError error(Kind::AllocationOverflow);
  error.out_of_memory_ = true;
  return error;
}

CwContributionsError CwContributionsError::profile(ProfileError inner) {
  CwContributionsError error(Kind::Profile);
  error.profile_ = inner;
  return error;
}

// The optionals are dereferenced unchecked: this relies on each factory setting the payload
// together with the kind.
std::string CwContributionsError::message() const {
  switch (kind_) {
    case Kind::InconsistentLength: return fmt::format("{} has an inconsistent length", name_);
    case Kind::InvalidContribution:
      return fmt::format("reflection {} has an invalid {} contribution", reflection_, name_);
    case Kind::InvalidDerivative:
      return fmt::format("provider parameter {}, reflection {} has an invalid {} derivative", parameter_,
                         reflection_, name_);
    case Kind::Batch: return batch_->message();
    case Kind::InvalidFcjGeometry:
      return fmt::format("reflection {} has invalid FCJ geometry: {}", reflection_, fcj_->message());
    case Kind::AllocationOverflow: return "contribution allocation size overflow";
    case Kind::Profile: return profile_->message();
  }
  return "unknown contribution error";
}

namespace {

// Finite and not below zero; −0 passes.
bool is_non_negative_finite(double value) { return std::isfinite(value) && !(value < 0.0); }

// Expects the spans in kCwContributionArrayNames order. Per-reflection lengths come first, then
// their values, then the p·n derivative arrays one by one, so with several faults this order
// decides which is reported.
std::expected<void, CwContributionsError> validate(std::size_t n, std::size_t p,
                                                   const std::array<std::span<const double>, 9>& arrays) {
  // All six lengths are settled before any element is read, since the next loop indexes these
  // arrays together up to n.
  for (std::size_t a = 0; a < 6; ++a) {
    if (arrays[a].size() != n) {
      return std::unexpected(CwContributionsError::inconsistent_length(kCwContributionArrayNames[a]));
    }
  }
  // Reflections form the outer loop, so the lowest bad reflection is reported, and within it the
  // first bad array.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < 6; ++a) {
      const double value = arrays[a][i];
      // Variance, width and multiplier (0 to 2) may not be negative; the position derivatives (3
      // to 5) may have either sign.
      const bool valid = a < 3 ? is_non_negative_finite(value) : std::isfinite(value);
      if (!valid) return std::unexpected(CwContributionsError::invalid_contribution(i, kCwContributionArrayNames[a]));
    }
  }
  std::size_t total = 0;
  // A wrapped product could match arrays that are far too short: with a 64-bit size_t, p = 2^63
  // and n = 2 would wrap to 0 and let empty arrays pass. With p or n zero the total is 0 and the
  // derivative arrays must be empty.
  if (__builtin_mul_overflow(p, n, &total)) return std::unexpected(CwContributionsError::allocation_overflow());
  for (std::size_t a = 6; a < 9; ++a) {
    if (arrays[a].size() != total) {
      return std::unexpected(CwContributionsError::inconsistent_length(kCwContributionArrayNames[a]));
    }
    for (std::size_t k = 0; k < total; ++k) {
      if (!std::isfinite(arrays[a][k])) {
        // Undoes the layout j·n + i: with n = 3, k = 7 is parameter 2, reflection 1. The division
        // cannot meet n = 0, because total is then 0 and the loop does not run.
        return std::unexpected(CwContributionsError::invalid_derivative(k / n, k % n, kCwContributionArrayNames[a]));
      }
    }
  }
  return {};
}

}  // namespace

std::expected<CwContributionsView, CwContributionsError> CwContributionsView::create(
    std::size_t reflection_count, std::size_t parameter_count, std::span<const double> gaussian_variance_deg2,
    std::span<const double> lorentzian_fwhm_deg, std::span<const double> intensity_multiplier,
    std::span<const double> d_gaussian_variance_d_position, std::span<const double> d_lorentzian_fwhm_d_position,
    std::span<const double> d_intensity_multiplier_d_position,
    std::span<const double> d_gaussian_variance_d_parameters, std::span<const double> d_lorentzian_fwhm_d_parameters,
    std::span<const double> d_intensity_multiplier_d_parameters) {
  // Spans are stored, not elements, so the caller's arrays must outlive the returned view. The
  // view is filled before the check but leaves this function only if the check succeeds.
  CwContributionsView view;
  view.arrays_ = {gaussian_variance_deg2,
                  lorentzian_fwhm_deg,
                  intensity_multiplier,
                  d_gaussian_variance_d_position,
                  d_lorentzian_fwhm_d_position,
                  d_intensity_multiplier_d_position,
                  d_gaussian_variance_d_parameters,
                  d_lorentzian_fwhm_d_parameters,
                  d_intensity_multiplier_d_parameters};
  if (auto valid = validate(reflection_count, parameter_count, view.arrays_); !valid) {
    return std::unexpected(valid.error());
  }
  view.parameter_count_ = parameter_count;
  view.reflection_count_ = reflection_count;
  return view;
}

std::expected<OwnedCwContributions, CwContributionsError> OwnedCwContributions::create(
    std::size_t reflection_count, std::size_t parameter_count, OwnedCwContributionArrays arrays) {
  // This view serves just to run the shared checks on the vectors while they are still in the
  // parameter; it is not used after they are moved below. Its error can be returned although the
  // arrays are released, as it holds no reference to them.
  const auto view = CwContributionsView::create(
      reflection_count, parameter_count, arrays.gaussian_variance_deg2, arrays.lorentzian_fwhm_deg,
      arrays.intensity_multiplier, arrays.d_gaussian_variance_d_position, arrays.d_lorentzian_fwhm_d_position,
      arrays.d_intensity_multiplier_d_position, arrays.d_gaussian_variance_d_parameters,
      arrays.d_lorentzian_fwhm_d_parameters, arrays.d_intensity_multiplier_d_parameters);
  if (!view) return std::unexpected(view.error());
  return OwnedCwContributions(std::move(arrays), reflection_count, parameter_count);
}

// Builds the record without validate: zeros and ones are finite and non-negative, and the six
// lengths equal reflection_count. The three parameter arrays stay empty, which is the length p·n =
// 0 calls for.
OwnedCwContributions OwnedCwContributions::neutral(std::size_t reflection_count) {
  OwnedCwContributionArrays arrays;
  arrays.gaussian_variance_deg2.assign(reflection_count, 0.0);
  arrays.lorentzian_fwhm_deg.assign(reflection_count, 0.0);
  arrays.intensity_multiplier.assign(reflection_count, 1.0);
  arrays.d_gaussian_variance_d_position.assign(reflection_count, 0.0);
  arrays.d_lorentzian_fwhm_d_position.assign(reflection_count, 0.0);
  arrays.d_intensity_multiplier_d_position.assign(reflection_count, 0.0);
  return OwnedCwContributions(std::move(arrays), reflection_count, 0);
}

// Fills the view through friend access without checking again, so its cost does not grow with the
// array lengths. The spans point into this object's vectors: the view must not be used after the
// object is destroyed or assigned to.
CwContributionsView OwnedCwContributions::as_view() const {
  CwContributionsView view;
  view.arrays_ = {arrays_.gaussian_variance_deg2,
                  arrays_.lorentzian_fwhm_deg,
                  arrays_.intensity_multiplier,
                  arrays_.d_gaussian_variance_d_position,
                  arrays_.d_lorentzian_fwhm_d_position,
                  arrays_.d_intensity_multiplier_d_position,
                  arrays_.d_gaussian_variance_d_parameters,
                  arrays_.d_lorentzian_fwhm_d_parameters,
                  arrays_.d_intensity_multiplier_d_parameters};
  view.parameter_count_ = parameter_count_;
  view.reflection_count_ = reflection_count_;
  return view;
}

}  // namespace velkarinth::profiles
