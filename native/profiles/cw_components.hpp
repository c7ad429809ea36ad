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
#include "profiles/cw_components_error.hpp"
#include "profiles/cw_instrument.hpp"
#include "profiles/fcj.hpp"
#include "profiles/grid.hpp"
#include "profiles/profile_error.hpp"
#include "profiles/radiation.hpp"

namespace velkarinth::profiles {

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
