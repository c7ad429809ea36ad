// What the structural layout and objective tests share: a tetragonal phase
// (P4/mmm) with one site on the diagonal mirror (x, x, z), one at a general
// position and one at the origin; rock salt with U_iso > 0; the input of both
// on one neutron pattern; bounds around every cell; comparisons and random
// vectors of the product tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "crystallography/reflection_generation.hpp"
#include "rietveld_test_support.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/rietveld/rietveld_structural_layout.hpp"

namespace velkarinth::workflows::structure_test {

using namespace rietveld_test;

inline constexpr double kTetragonalA = 4.02;  // Å
inline constexpr double kTetragonalC = 5.51;  // Å

// Fe1 (0.2, 0.2, 0.3) on 8r (..m), O1 (0.13, 0.31, 0.27) on 16u, Ca1 at 1a;
// the reflections from 2θ = 12 to 100° at λ as a fixed list.
inline engine::StructuralPhaseDefinition tetragonal_definition() {
  engine::StructuralPhaseDefinition d{
      .cell = {kTetragonalA, kTetragonalA, kTetragonalC, 90.0, 90.0, 90.0},
      .space_group = group_of("P 4/m m m"),
      .hkl = {},
      .multiplicity = {},
      .fractional_xyz = {{0.2, 0.2, 0.3}, {0.13, 0.31, 0.27}, {0.0, 0.0, 0.0}},
      .occupancy = {0.9, 1.0, 0.8},
      .u_iso_angstrom2 = {0.01, 0.02, 0.005},
      .anisotropic_mask = {false, false, false},
      .u_aniso_cif_angstrom2 = {{}, {}, {}},
      .scattering_species = {"Fe", "O", "Ca"},
      .scattering_real_offset = {},
      .scattering_imag_offset = {},
      .scale = 0.5,
      .coordinate_tolerance = 1e-4,
      .scattering_model = engine::ScatteringModel::neutron_nuclear,
      .correction_model = IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(kLambda),
  };
  add_reflections(d, {12.0, 100.0, kLambda});
  return d;
}

inline std::vector<model::RecordId> tetragonal_site_ids() { return {id("Fe1"), id("O1"), id("Ca1")}; }

inline RietveldPhase tetragonal_phase(const char* phase_id = "tet",
                                      engine::StructuralPhaseDefinition definition = tetragonal_definition()) {
  const std::size_t n = definition.hkl.size();
  auto phase = RietveldPhase::new_with_site_ids(id(phase_id), "tetragonal", tetragonal_site_ids(),
                                                std::move(definition), profiles::OwnedCwContributions::neutral(n));
  EXPECT_TRUE(phase) << failure(phase);
  return std::move(*phase);
}

// Rock salt with U_iso 0.004 and 0.006 Å², so that both lie inside their
// bounds.
inline RietveldPhase warm_nacl_phase(const char* phase_id = "nacl") {
  auto definition = nacl_definition();
  definition.u_iso_angstrom2 = {0.004, 0.006};
  return nacl_phase(phase_id).with_definition(std::move(definition)).value();
}

// Observed counts of 1 on 15..95° in steps of 0.02°, σ = 1.
inline RietveldInput structure_input(std::vector<RietveldPhase> phases) {
  RietveldInput input{pattern_on(grid(15.0, 95.0, 0.02), true), instrument(), std::nullopt, {}, std::move(phases),
                      std::nullopt, std::nullopt};
  EXPECT_TRUE(input.validate()) << failure(input.validate());
  return input;
}

// ±1 % on the edges, ±1° on the angles, around each phase's cell.
inline std::vector<std::optional<LatticeBounds>> bounds_around(std::span<const RietveldPhase> phases) {
  std::vector<std::optional<LatticeBounds>> bounds;
  for (const auto& phase : phases) {
    const auto parameterization =
        LatticeParameterization::create(phase.definition().space_group, phase.definition().cell).value();
    bounds.push_back(LatticeBounds::around(parameterization, 0.01, 1.0).value());
  }
  return bounds;
}

inline constexpr RietveldStructuralSelection kEverything{true, true, true, true, true};

inline RietveldStructuralLayout layout_of(std::span<const RietveldPhase> phases,
                                          RietveldStructuralSelection selection = kEverything) {
  auto layout = RietveldStructuralLayout::create(phases, selection, bounds_around(phases));
  EXPECT_TRUE(layout) << failure(layout);
  return std::move(*layout);
}

// The layout's current values, in parameter order.
inline std::vector<double> values_of(const RietveldStructuralLayout& layout) {
  std::vector<double> values;
  for (const auto& spec : layout.parameters().specs()) values.push_back(spec.value());
  return values;
}

inline bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// n values uniform in [−1, 1).
inline std::vector<double> draw(std::mt19937_64& random, std::size_t n) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = uniform(random);
  return v;
}

inline double dot(std::span<const double> a, std::span<const double> b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace velkarinth::workflows::structure_test
