// Multi-wavelength constant-wavelength accumulation, with or without FCJ axial
// asymmetry: every reflection gives one peak per wavelength component, placed
// by Bragg's law from the reference position. Local columns "intensity",
// "position" refer to the reference reflection; global rows are "u", "v",
// "w", "x", "y", then with FCJ "sample_over_radius", "detector_over_radius",
// then the wavelength ratios and the intensity ratios of components 1 … m − 1.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "profiles/accumulation.hpp"
#include "profiles/cw_accumulation.hpp"
#include "profiles/cw_instrument.hpp"
#include "profiles/fcj.hpp"
#include "profiles/grid.hpp"
#include "profiles/profile_error.hpp"
#include "profiles/radiation.hpp"

namespace velkarinth::profiles {

class CwComponentsBatchError {
 public:
  enum class Kind {
    Instrument,                   // CwError
    Components,                   // WavelengthComponentsError
    ReferenceWavelengthMismatch,
    OutsideBraggDomain,           // component and reflection index
    Component,                    // component and reflection index, CwError
    FcjComponent,                 // component and reflection index, FcjError
    Profile,                      // ProfileError
  };

  static CwComponentsBatchError instrument(CwError error);
  static CwComponentsBatchError components(WavelengthComponentsError error);
  static CwComponentsBatchError reference_wavelength_mismatch();
  static CwComponentsBatchError outside_bragg_domain(std::size_t component, std::size_t reflection);
  static CwComponentsBatchError component(std::size_t component, std::size_t reflection, CwError error);
  static CwComponentsBatchError fcj_component(std::size_t component, std::size_t reflection, FcjError error);
  static CwComponentsBatchError profile(ProfileError error);

  Kind kind() const { return kind_; }
  std::size_t component_index() const { return component_; }
  std::size_t reflection_index() const { return reflection_; }
  const std::optional<CwError>& cw_error() const { return cw_; }
  const std::optional<WavelengthComponentsError>& components_error() const { return components_; }
  const std::optional<FcjError>& fcj_error() const { return fcj_; }
  const std::optional<ProfileError>& profile_error() const { return profile_; }
  std::string message() const;

  friend bool operator==(const CwComponentsBatchError&, const CwComponentsBatchError&) = default;

 private:
  explicit CwComponentsBatchError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t component_ = 0;
  std::size_t reflection_ = 0;
  std::optional<CwError> cw_;
  std::optional<WavelengthComponentsError> components_;
  std::optional<FcjError> fcj_;
  std::optional<ProfileError> profile_;
};

namespace cw_components {

// One reflection's peak of one wavelength component.
struct PreparedComponent {
  FcjProfile fcj;  // the plain TCH peak when both ratios are 0
  CwProfileParameters parameters;  // at the component position 2θ_k
  double half_width_deg = 0.0;     // support_fwhm·Γ_k
  double d_position_d_reflection_position = 0.0;  // ∂(2θ_k)/∂(2θ)
  double d_position_d_wavelength_ratio = 0.0;     // ∂(2θ_k)/∂(λ_k/λ_ref), degrees
};

struct PreparedBatch {
  std::vector<PreparedComponent> components;  // reflection-major
  std::vector<std::size_t> support_starts;     // one window per reflection covering all its components
  std::vector<std::size_t> support_offsets;
  std::vector<double> weights;  // normalised component weights
};

// Places, validates and windows every component peak of every reflection.
// The instrument must have been validated.
std::expected<PreparedBatch, CwComponentsBatchError> prepare_batch(const GridView& grid,
                                                                   std::span<const double> two_theta_deg,
                                                                   const ConstantWavelengthInstrument& instrument,
                                                                   const WavelengthComponentsView& components,
                                                                   double sample_over_radius,
                                                                   double detector_over_radius,
                                                                   double support_fwhm);

}  // namespace cw_components

std::expected<Accumulation, CwComponentsBatchError> accumulate_cw_components_batch(
    const GridView& grid, const CwReflectionBatchView& reflections, const ConstantWavelengthInstrument& instrument,
    const WavelengthComponentsView& components, double support_fwhm);

std::expected<Accumulation, CwComponentsBatchError> accumulate_cw_fcj_components_batch(
    const GridView& grid, const CwReflectionBatchView& reflections, const ConstantWavelengthInstrument& instrument,
    const WavelengthComponentsView& components, double sample_over_radius, double detector_over_radius,
    double support_fwhm);

// The one-component case at the instrument's wavelength.
std::expected<Accumulation, CwComponentsBatchError> accumulate_cw_fcj_batch(
    const GridView& grid, const CwReflectionBatchView& reflections, const ConstantWavelengthInstrument& instrument,
    double sample_over_radius, double detector_over_radius, double support_fwhm);

// The number of local Jacobian rows the FCJ accumulation would have, after the
// same validation and preparation, without allocating any result list.
std::expected<std::size_t, CwComponentsBatchError> cw_components_support_samples(
    const GridView& grid, std::span<const double> two_theta_deg, const ConstantWavelengthInstrument& instrument,
    const WavelengthComponentsView& components, double sample_over_radius, double detector_over_radius,
    double support_fwhm);

}  // namespace velkarinth::profiles
