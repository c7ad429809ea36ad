// A structural phase definition with its cell, space group, scale and models
// set but no reflections and no sites yet, for fixtures and benchmarks that
// fill those in from their own lists.
#pragma once

#include <utility>

#include "engine/prepared_structural_phase.hpp"

namespace velkarinth::engine::testing {

inline StructuralPhaseDefinition bare_definition(crystallography::UnitCell cell, crystallography::SpaceGroup group,
                                                 double scale, ScatteringModel scattering,
                                                 crystallography::IntegratedIntensityCorrectionModel correction) {
  return StructuralPhaseDefinition{
      .cell = cell,
      .space_group = std::move(group),
      .hkl = {},
      .multiplicity = {},
      .fractional_xyz = {},
      .occupancy = {},
      .u_iso_angstrom2 = {},
      .anisotropic_mask = {},
      .u_aniso_cif_angstrom2 = {},
      .scattering_species = {},
      .scattering_real_offset = {},
      .scattering_imag_offset = {},
      .scale = scale,
      .coordinate_tolerance = 1e-4,
      .scattering_model = scattering,
      .correction_model = std::move(correction),
  };
}

}  // namespace velkarinth::engine::testing
