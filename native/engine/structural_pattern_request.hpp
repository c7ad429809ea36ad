// The combined input of one CW structural pattern calculation: the phase's
// reflections, sites, scattering and correction model, and the per-call grid,
// instrument, position corrections, axial geometry, accuracy and
// sample-physics contributions. Borrowed for the length of one call.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "crystallography/cell.hpp"
#include "crystallography/intensity_correction.hpp"
#include "engine/cw_pattern_conditions.hpp"
#include "engine/position_correction.hpp"
#include "profiles/accuracy.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/cw_contributions.hpp"
#include "profiles/cw_instrument.hpp"

namespace velkarinth::engine {

enum class ScatteringModel { xray_non_resonant, neutron_nuclear };

struct StructuralPatternRequest {
  std::span<const crystallography::Hkl> hkl;
  std::span<const std::size_t> multiplicity;
  std::span<const std::array<double, 3>> fractional_xyz;  // its length is the site count
  std::span<const double> occupancy;
  std::span<const double> u_iso_angstrom2;
  std::span<const bool> anisotropic_mask;
  std::span<const std::array<double, 6>> u_aniso_cif_angstrom2;
  std::span<const std::string> scattering_species;
  std::span<const double> scattering_real_offset;  // empty or one per site
  std::span<const double> scattering_imag_offset;
  ScatteringModel scattering_model = ScatteringModel::xray_non_resonant;
  crystallography::IntegratedIntensityCorrectionModel correction_model;
  double scale = 1.0;
  double coordinate_tolerance = 1e-4;

  std::span<const double> x_deg;
  CwPatternConditions conditions;
  profiles::CwContributionsView contributions;
};

}  // namespace velkarinth::engine
