// Records the project-state and stored-analysis tests build their projects
// from: an empty project of revision 1, and the one-site phase record whose
// only part in a TOF analysis is its ID and name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "crystallography/space_group_lookup.hpp"
#include "crystallography/cell.hpp"
#include "engine/prepared_structural_phase.hpp"
#include "model/project_record.hpp"

namespace velkarinth::project_fixtures {

// Revision 1, with no histograms, phases or metadata yet.
inline model::ProjectRecord empty_project(model::RecordId project_id, std::string name) {
  return model::ProjectRecord{.project_id = std::move(project_id),
                              .revision = 1,
                              .name = std::move(name),
                              .histograms = {},
                              .tof_histograms = {},
                              .phases = {},
                              .metadata = {}};
}

// One La atom at the origin (U_iso 0.005 Å², neutron scattering) of the space
// group numbered `group`, with the single reflection family {100} (6).
inline engine::StructuralPhaseDefinition lanthanum_site_definition(const crystallography::UnitCell& cell,
                                                                   std::int32_t group) {
  auto found = crystallography::space_group_by_number(group);
  if (!found) {
    std::fprintf(stderr, "no space group numbered %d\n", static_cast<int>(group));
    std::abort();
  }
  return engine::StructuralPhaseDefinition{
      .cell = cell,
      .space_group = found->space_group,
      .hkl = {{1, 0, 0}},
      .multiplicity = {6},
      .fractional_xyz = {{0.0, 0.0, 0.0}},
      .occupancy = {1.0},
      .u_iso_angstrom2 = {0.005},
      .anisotropic_mask = {false},
      .u_aniso_cif_angstrom2 = {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
      .scattering_species = {"La"},
      .scattering_real_offset = {},
      .scattering_imag_offset = {},
      .scale = 1.0,
      .coordinate_tolerance = 1e-4,
      .scattering_model = engine::ScatteringModel::neutron_nuclear,
      .correction_model = {},
  };
}

}  // namespace velkarinth::project_fixtures
