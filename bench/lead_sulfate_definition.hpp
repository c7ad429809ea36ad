// Lead sulfate's structural definition as the structural benchmarks use it
// (the published PbSO4 structure, Pnma, U_iso 0.01 Å², Cu Kα1 Bragg-Brentano
// polarised LP), without reflections: each benchmark adds its own.
#pragma once

#include <array>
#include <vector>

#include "crystallography/intensity_correction.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "engine/prepared_structural_phase.hpp"

namespace velkarinth::bench {

inline engine::StructuralPhaseDefinition lead_sulfate_definition() {
  constexpr double kCuKalpha1 = 1.5405929;
  return {
      .cell = {8.48, 5.398, 6.958, 90.0, 90.0, 90.0},
      .space_group = crystallography::space_group_by_number(62)->space_group,
      .hkl = {},
      .multiplicity = {},
      .fractional_xyz = {{0.1882, 0.25, 0.167}, {0.063, 0.25, 0.686}, {-0.095, 0.25, 0.6}, {0.181, 0.25, 0.543},
                         {0.085, 0.026, 0.806}},
      .occupancy = {1.0, 1.0, 1.0, 1.0, 1.0},
      .u_iso_angstrom2 = {0.01, 0.01, 0.01, 0.01, 0.01},
      .anisotropic_mask = std::vector<bool>(5, false),
      .u_aniso_cif_angstrom2 = std::vector<std::array<double, 6>>(5, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}),
      .scattering_species = {"Pb", "S", "O", "O", "O"},
      .scattering_real_offset = {},
      .scattering_imag_offset = {},
      .scale = 1e-3,
      .correction_model =
          crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(kCuKalpha1, 0.5),
  };
}

}  // namespace velkarinth::bench
