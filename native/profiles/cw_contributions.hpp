// Sample-physics contributions of a constant-wavelength pattern: per
// reflection an added Gaussian variance, an added Lorentzian FWHM and an
// intensity multiplier, with their derivatives with respect to the reflection
// position and, parameter-major, to the parameters of the model that produced
// them (the provider). Owned records and borrowed views share one validation.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/cw_accumulation.hpp"
#include "profiles/cw_contributions_error.hpp"
#include "profiles/fcj.hpp"
#include "profiles/profile_error.hpp"

namespace velkarinth::profiles {

// The nine contribution arrays in their fixed order; the names are the
// Python argument names and appear in the messages.
inline constexpr std::array<std::string_view, 9> kCwContributionArrayNames = {
    "gaussian_variance_deg2",
    "lorentzian_fwhm_deg",
    "intensity_multiplier",
    "d_gaussian_variance_d_position",
    "d_lorentzian_fwhm_d_position",
    "d_intensity_multiplier_d_position",
    "d_gaussian_variance_d_parameters",
    "d_lorentzian_fwhm_d_parameters",
    "d_intensity_multiplier_d_parameters",
};
inline constexpr std::string_view kContributionReflectionCountName = "contribution reflection count";
inline constexpr std::string_view kEffectiveIntensityName = "effective_intensity";
// The caller's lists an accumulation adds onto (AccumulationOutputs).
inline constexpr std::string_view kAccumulationOutputsName = "accumulation outputs";

struct OwnedCwContributionArrays {
  std::vector<double> gaussian_variance_deg2;
  std::vector<double> lorentzian_fwhm_deg;
  std::vector<double> intensity_multiplier;
  std::vector<double> d_gaussian_variance_d_position;
  std::vector<double> d_lorentzian_fwhm_d_position;
  std::vector<double> d_intensity_multiplier_d_position;
  std::vector<double> d_gaussian_variance_d_parameters;     // parameter j, reflection i at j·n + i
  std::vector<double> d_lorentzian_fwhm_d_parameters;
  std::vector<double> d_intensity_multiplier_d_parameters;

  // List by list in table order, by length then by value (NaN never equal).
  friend bool operator==(const OwnedCwContributionArrays&, const OwnedCwContributionArrays&) = default;
};

// Borrowed for one call; made by create (validating) or by
// OwnedCwContributions::as_view.
class CwContributionsView {
 public:
  // No reflections and no provider parameters.
  CwContributionsView() = default;
  static std::expected<CwContributionsView, CwContributionsError> create(
      std::size_t reflection_count, std::size_t parameter_count, std::span<const double> gaussian_variance_deg2,
      std::span<const double> lorentzian_fwhm_deg, std::span<const double> intensity_multiplier,
      std::span<const double> d_gaussian_variance_d_position, std::span<const double> d_lorentzian_fwhm_d_position,
      std::span<const double> d_intensity_multiplier_d_position,
      std::span<const double> d_gaussian_variance_d_parameters,
      std::span<const double> d_lorentzian_fwhm_d_parameters,
      std::span<const double> d_intensity_multiplier_d_parameters);

  std::span<const double> gaussian_variance_deg2() const { return arrays_[0]; }
  std::span<const double> lorentzian_fwhm_deg() const { return arrays_[1]; }
  std::span<const double> intensity_multiplier() const { return arrays_[2]; }
  std::span<const double> d_gaussian_variance_d_position() const { return arrays_[3]; }
  std::span<const double> d_lorentzian_fwhm_d_position() const { return arrays_[4]; }
  std::span<const double> d_intensity_multiplier_d_position() const { return arrays_[5]; }
  std::span<const double> d_gaussian_variance_d_parameters() const { return arrays_[6]; }
  std::span<const double> d_lorentzian_fwhm_d_parameters() const { return arrays_[7]; }
  std::span<const double> d_intensity_multiplier_d_parameters() const { return arrays_[8]; }
  std::size_t parameter_count() const { return parameter_count_; }
  std::size_t reflection_count() const { return reflection_count_; }

 private:
  friend class OwnedCwContributions;
  std::array<std::span<const double>, 9> arrays_{};
  std::size_t parameter_count_ = 0;
  std::size_t reflection_count_ = 0;
};

class OwnedCwContributions {
 public:
  // Validated exactly as CwContributionsView::create; on failure the arrays
  // are released.
  static std::expected<OwnedCwContributions, CwContributionsError> create(std::size_t reflection_count,
                                                                          std::size_t parameter_count,
                                                                          OwnedCwContributionArrays arrays);
  // No added widths, multipliers of 1, no provider parameters.
  static OwnedCwContributions neutral(std::size_t reflection_count);

  CwContributionsView as_view() const;
  const OwnedCwContributionArrays& arrays() const { return arrays_; }
  std::size_t reflection_count() const { return reflection_count_; }
  std::size_t parameter_count() const { return parameter_count_; }

 private:
  OwnedCwContributions(OwnedCwContributionArrays arrays, std::size_t reflections, std::size_t parameters)
      : arrays_(std::move(arrays)), reflection_count_(reflections), parameter_count_(parameters) {}
  OwnedCwContributionArrays arrays_;
  std::size_t reflection_count_ = 0;
  std::size_t parameter_count_ = 0;
};

}  // namespace velkarinth::profiles
