// Phases the engine tests share: silicon and lead sulfate with owned lists
// and a request over them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "engine/structural_pattern_request.hpp"
#include "profiles/cw_contributions.hpp"
#include "profiles/cw_test_support.hpp"

namespace velkarinth::engine::testing {

// Builds complete phases in a fixed order: cell and space group first, then the reflections
// generated from them, and last finish(), which sizes the contributions to the reflection list.
// The phase owns its lists, and request() hands out views into them. Tests may alter fields such
// as the grid or scale afterwards and then take a fresh request or input.
inline constexpr double kCuKalpha1 = 1.5405929;

// Parallel lists: hkl and multiplicity share the reflection index, while xyz, occupancy, u_iso,
// u_aniso and species share the site index. Both builders leave the real and imaginary offsets
// empty.
struct TestPhase {
  crystallography::UnitCell cell;
  crystallography::SpaceGroup space_group = crystallography::space_group_by_number(1)->space_group;
  std::vector<crystallography::Hkl> hkl;
  std::vector<std::size_t> multiplicity;
  std::vector<std::array<double, 3>> xyz;
  std::vector<double> occupancy;
  std::vector<double> u_iso;
  // A plain array because std::vector<bool> packs its bits and cannot back a span of bool. Its
  // length limits a phase used through request() to 16 sites.
  std::array<bool, 16> mask{};  // isotropic sites
  std::vector<std::array<double, 6>> u_aniso;
  std::vector<std::string> species;
  std::vector<double> real_offset;
  std::vector<double> imag_offset;
  ScatteringModel model = ScatteringModel::xray_non_resonant;
  crystallography::IntegratedIntensityCorrectionModel correction;
  double scale = 1.0;
  std::vector<double> grid;
  profiles::ConstantWavelengthInstrument instrument{kCuKalpha1, 0.004, -0.002, 0.0012, 0.018, 0.011};
  PositionCorrection position;
  std::optional<profiles::AxialGeometry> axial;
  profiles::OwnedCwContributions contributions = profiles::OwnedCwContributions::neutral(0);
  double support_fwhm = 12.0;

  // Call once hkl is final: the neutral contributions get one entry per reflection present at this
  // moment, and reflections added later would have none.
  void finish() {
    contributions = profiles::OwnedCwContributions::neutral(hkl.size());
  }

  // The mask and contributions are views into this object, so it must outlive the request.
  StructuralPatternRequest request() const {
    StructuralPatternRequest r;
    r.hkl = hkl;
    r.multiplicity = multiplicity;
    r.fractional_xyz = xyz;
    r.occupancy = occupancy;
    r.u_iso_angstrom2 = u_iso;
    r.anisotropic_mask = std::span<const bool>(mask.data(), xyz.size());
    r.u_aniso_cif_angstrom2 = u_aniso;
    r.scattering_species = species;
    r.scattering_real_offset = real_offset;
    r.scattering_imag_offset = imag_offset;
    r.scattering_model = model;
    r.correction_model = correction;
    r.scale = scale;
    r.x_deg = grid;
    r.conditions.instrument = instrument;
    r.conditions.position_correction = position;
    r.conditions.axial_geometry = axial;
    r.contributions = contributions.as_view();
    r.conditions.support_fwhm = support_fwhm;
    return r;
  }
};

using profiles::testing::grid_values;

// Every reflection family of the phase's group (Friedel pairs merged, absent
// ones left out) with Cu Kα1 between the two angles, by ascending 2θ.
inline void add_reflections(TestPhase& phase, double from_deg, double to_deg) {
  // Reads the phase's cell and space group, so both must be set before. The wavelength is
  // kCuKalpha1 even if phase.instrument holds another.
  const auto generator = crystallography::PreparedReflectionGenerator::create(phase.space_group, true, 10'000'000);
  const auto reflections =
      generator->generate(phase.cell, crystallography::ConstantWavelengthRange{from_deg, to_deg, kCuKalpha1});
  // Appends to whatever is there, so a second call over an overlapping range would list
  // reflections twice.
  for (const auto& reflection : *reflections) {
    phase.hkl.push_back(reflection.hkl);
    phase.multiplicity.push_back(static_cast<std::size_t>(reflection.multiplicity));
  }
}

// Silicon, Fd-3m origin choice 2 (NIST SRM 640c cell), Si at 8a.
inline TestPhase silicon() {
  TestPhase phase;
  phase.cell = {5.431020511, 5.431020511, 5.431020511, 90.0, 90.0, 90.0};
  phase.space_group = crystallography::space_group_by_number(227)->space_group;
  add_reflections(phase, 20.0, 100.0);
  phase.xyz = {{0.125, 0.125, 0.125}};
  phase.occupancy = {1.0};
  phase.u_iso = {0.0059};
  phase.u_aniso = {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0}};
  phase.species = {"Si"};
  phase.correction = crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(kCuKalpha1, 0.5);
  phase.scale = 0.01;
  phase.grid = grid_values(20.0, 100.0, 0.01);
  phase.finish();
  return phase;
}

// Lead sulfate, Pnma (the published PbSO4 structure), with every reflection
// of 2θ ≤ `max_two_theta` listed once per Friedel-merged orbit.
inline TestPhase lead_sulfate(double max_two_theta = 160.0) {
  TestPhase phase;
  phase.cell = {8.48, 5.398, 6.958, 90.0, 90.0, 90.0};
  phase.space_group = crystallography::space_group_by_number(62)->space_group;
  // The four sites at y = 0.25 lie on the mirror plane of Pnma and have 4 equivalents each; the
  // last is general and has 8. That makes 4 Pb, 4 S and 4 + 4 + 8 = 16 O per cell, four formula
  // units.
  phase.xyz = {{0.1882, 0.25, 0.167}, {0.063, 0.25, 0.686}, {-0.095, 0.25, 0.6}, {0.181, 0.25, 0.543},
               {0.085, 0.026, 0.806}};
  phase.occupancy.assign(5, 1.0);
  phase.u_iso.assign(5, 0.01);
  phase.u_aniso.assign(5, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
  phase.species = {"Pb", "S", "O", "O", "O"};
  phase.correction = crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(kCuKalpha1, 0.5);
  phase.scale = 1e-3;
  // The limit shortens only the reflection list: lead_sulfate(40.0) still gets the full grid from
  // 10 to 160 degrees.
  add_reflections(phase, 1.0, max_two_theta);
  phase.grid = grid_values(10.0, 160.0, 0.025);
  phase.finish();
  return phase;
}

// Equal sizes and the same bits, element by element.
inline bool same_bits(std::span<const double> a, std::span<const double> b) {
  // Unlike ==, this tells +0 from -0 and accepts NaNs with equal bits. Sizes are compared first so
  // that memcmp stays within both spans, and empty spans skip it because their data pointer may be
  // null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace velkarinth::engine::testing
