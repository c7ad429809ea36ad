// Structural phase definitions with no reflections yet, for fixtures and
// benchmarks that fill those in: one with no sites either, and a cubic one
// with a single atom at the origin.
#pragma once

#include <utility>

#include "engine/prepared_structural_phase.hpp"

namespace velkarinth::engine::testing {

// The engine's site-less definition at the default coordinate tolerance.
inline StructuralPhaseDefinition bare_definition(crystallography::UnitCell cell, crystallography::SpaceGroup group,
                                                 double scale, ScatteringModel scattering,
                                                 crystallography::IntegratedIntensityCorrectionModel correction) {
  return siteless_definition(cell, std::move(group), scale, 1e-4, scattering, std::move(correction));
}

// A cubic cell of edge a with one atom of the species at the origin
// (occupancy 1, U_iso 0.005 Å²).
inline StructuralPhaseDefinition one_atom_cubic_definition(
    double a, crystallography::SpaceGroup group, const char* species, double scale, ScatteringModel scattering,
    crystallography::IntegratedIntensityCorrectionModel correction) {
  auto d = bare_definition({a, a, a, 90.0, 90.0, 90.0}, std::move(group), scale, scattering, std::move(correction));
  d.fractional_xyz.push_back({0.0, 0.0, 0.0});
  d.occupancy.push_back(1.0);
  d.u_iso_angstrom2.push_back(0.005);
  d.anisotropic_mask.push_back(false);
  d.u_aniso_cif_angstrom2.push_back({});
  d.scattering_species.emplace_back(species);
  return d;
}

}  // namespace velkarinth::engine::testing
