// Wavelength components of a laboratory source (a Kα1/Kα2 doublet or more
// lines): wavelengths in ångström with relative intensities, component 0
// being the reference line.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace velkarinth::profiles {

class WavelengthComponentsError {
 public:
  enum class Kind {
    ComponentLengthMismatch,
    NoComponents,
    InvalidComponentWavelength,  // component index
    InvalidRelativeIntensity,    // component index
    NonPositiveReferenceIntensity,
  };

  static WavelengthComponentsError component_length_mismatch() { return {Kind::ComponentLengthMismatch, 0}; }
  static WavelengthComponentsError no_components() { return {Kind::NoComponents, 0}; }
  static WavelengthComponentsError invalid_component_wavelength(std::size_t component) {
    return {Kind::InvalidComponentWavelength, component};
  }
  static WavelengthComponentsError invalid_relative_intensity(std::size_t component) {
    return {Kind::InvalidRelativeIntensity, component};
  }
  static WavelengthComponentsError non_positive_reference_intensity() {
    return {Kind::NonPositiveReferenceIntensity, 0};
  }

  Kind kind() const { return kind_; }
  std::size_t component() const { return component_; }
  std::string message() const;

  friend bool operator==(const WavelengthComponentsError&, const WavelengthComponentsError&) = default;

 private:
  WavelengthComponentsError(Kind kind, std::size_t component) : kind_(kind), component_(component) {}
  Kind kind_;
  std::size_t component_;
};

class WavelengthComponentsView {
 public:
  // Equal, non-zero lengths; every wavelength positive and finite, every
  // relative intensity finite and non-negative, the reference one positive.
  static std::expected<WavelengthComponentsView, WavelengthComponentsError> create(
      std::span<const double> wavelengths, std::span<const double> relative_intensities);

  std::size_t size() const { return wavelengths_.size(); }
  std::span<const double> wavelengths() const { return wavelengths_; }
  std::span<const double> relative_intensities() const { return relative_intensities_; }

 private:
  WavelengthComponentsView() = default;
  std::span<const double> wavelengths_, relative_intensities_;
};

}  // namespace velkarinth::profiles
