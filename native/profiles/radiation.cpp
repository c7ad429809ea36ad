/*
 * Checks a pair of wavelength and intensity arrays and, once each rule holds, returns a view that
 * refers to the caller's arrays, so these must outlive it. A failed rule comes back as an error
 * value, with a component index where one element is at fault; its text is built only when
 * message() is called.
 */
#include "profiles/radiation.hpp"

#include <cmath>

#include <fmt/format.h>

namespace velkarinth::profiles {

std::string WavelengthComponentsError::message() const {
  switch (kind_) {
    case Kind::ComponentLengthMismatch: return "wavelength and relative-intensity arrays must have equal length";
    case Kind::NoComponents: return "at least one wavelength component is required";
    case Kind::InvalidComponentWavelength:
      return fmt::format("wavelength component {} must be positive and finite", component_);
    case Kind::InvalidRelativeIntensity:
      return fmt::format("relative intensity component {} must be non-negative and finite", component_);
    case Kind::NonPositiveReferenceIntensity: return "reference component relative intensity must be positive";
  }
  return "unknown wavelength-component error";
}

std::expected<WavelengthComponentsView, WavelengthComponentsError> WavelengthComponentsView::create(
    std::span<const double> wavelengths, std::span<const double> relative_intensities) {
  if (wavelengths.size() != relative_intensities.size()) {
    return std::unexpected(WavelengthComponentsError::component_length_mismatch());
  }
  if (wavelengths.empty()) return std::unexpected(WavelengthComponentsError::no_components());
  for (std::size_t k = 0; k < wavelengths.size(); ++k) {
    // The negated comparison also catches NaN, for which > is false; isfinite is then needed for
    // +infinity.
    if (!(wavelengths[k] > 0.0) || !std::isfinite(wavelengths[k])) {
      return std::unexpected(WavelengthComponentsError::invalid_component_wavelength(k));
    }
  }
  for (std::size_t k = 0; k < relative_intensities.size(); ++k) {
    if (!std::isfinite(relative_intensities[k]) || relative_intensities[k] < 0.0) {
      return std::unexpected(WavelengthComponentsError::invalid_relative_intensity(k));
    }
  }
  // Component 0 exists because empty input has already returned. Zero is allowed for the other
  // lines: intensities {1, 0} pass, {0, 1} fail here.
  if (!(relative_intensities[0] > 0.0)) {
    return std::unexpected(WavelengthComponentsError::non_positive_reference_intensity());
  }
  WavelengthComponentsView view;
  view.wavelengths_ = wavelengths;
  view.relative_intensities_ = relative_intensities;
  return view;
}

}  // namespace velkarinth::profiles
