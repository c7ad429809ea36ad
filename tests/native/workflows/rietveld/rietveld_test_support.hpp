// What the Rietveld tests share: neutron rock salt (Fm-3m NaCl) as a fixed
// phase, a primitive cubic phase under a lattice reflection domain, grids,
// patterns and instruments, and the message of a failed result.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "engine/bare_phase_definition.hpp"
#include "engine/prepared_structural_phase.hpp"
#include "model/pattern_record.hpp"
#include "model/record_id.hpp"
#include "profiles/cw_contributions.hpp"
#include "profiles/cw_instrument.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/lattice/lattice_reflection_domain.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"

namespace velkarinth::workflows::rietveld_test {

using crystallography::Hkl;
using crystallography::IntegratedIntensityCorrectionModel;
using crystallography::UnitCell;

inline constexpr double kLambda = 1.5;  // Å
inline constexpr double kNaClA = 5.64;  // Å

// The message of a result's error, or "ok".
template <class Result>
std::string failure(const Result& result) {
  return result ? std::string("ok") : result.error().message();
}

inline model::RecordId id(const char* text) { return model::RecordId::create(text).value(); }

inline crystallography::SpaceGroup group_of(const char* symbol) {
  auto info = crystallography::space_group_by_symbol(symbol);
  EXPECT_TRUE(info) << symbol;
  return std::move(info.value().space_group);
}

// Appends to a definition every reflection its cell and space group allow in
// the range, with its multiplicity.
inline void add_reflections(engine::StructuralPhaseDefinition& d, crystallography::ConstantWavelengthRange range) {
  const auto generator = crystallography::PreparedReflectionGenerator::create(d.space_group, true, 1'000'000).value();
  const auto reflections = generator.generate(d.cell, range).value();
  for (const auto& r : reflections) {
    d.hkl.push_back(r.hkl);
    d.multiplicity.push_back(r.multiplicity);
  }
}

// NaCl with Na at 0, 0, 0 and Cl at ½, ½, ½, U_iso 0, neutron scattering
// lengths, CW neutron Lorentz correction at λ; the five reflections below 2θ
// of about 55° at λ = 1.5 Å.
inline engine::StructuralPhaseDefinition nacl_definition(double scale = 1.0, double wavelength = kLambda) {
  return engine::StructuralPhaseDefinition{
      .cell = {kNaClA, kNaClA, kNaClA, 90.0, 90.0, 90.0},
      .space_group = group_of("F m -3 m"),
      .hkl = {{1, 1, 1}, {2, 0, 0}, {2, 2, 0}, {3, 1, 1}, {2, 2, 2}},
      .multiplicity = {8, 6, 12, 24, 8},
      .fractional_xyz = {{0.0, 0.0, 0.0}, {0.5, 0.5, 0.5}},
      .occupancy = {1.0, 1.0},
      .u_iso_angstrom2 = {0.0, 0.0},
      .anisotropic_mask = {false, false},
      .u_aniso_cif_angstrom2 = {{}, {}},
      .scattering_species = {"Na", "Cl"},
      .scattering_real_offset = {},
      .scattering_imag_offset = {},
      .scale = scale,
      .coordinate_tolerance = 1e-4,
      .scattering_model = engine::ScatteringModel::neutron_nuclear,
      .correction_model = IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(wavelength),
  };
}

inline std::vector<model::RecordId> nacl_site_ids() { return {id("Na1"), id("Cl1")}; }

inline RietveldPhase nacl_phase(const char* phase_id = "nacl", double scale = 1.0) {
  auto definition = nacl_definition(scale);
  const std::size_t n = definition.hkl.size();
  auto phase = RietveldPhase::new_with_site_ids(id(phase_id), "rock salt", nacl_site_ids(), std::move(definition),
                                                profiles::OwnedCwContributions::neutral(n));
  EXPECT_TRUE(phase) << failure(phase);
  return std::move(*phase);
}

// A primitive cubic cell with one atom (Pm-3m, Fe at the origin) whose edge
// may move inside [lower, upper]; reflections from 10 to 170° 2θ at λ.
inline engine::StructuralPhaseDefinition cubic_definition(double a, double wavelength = kLambda) {
  return engine::testing::one_atom_cubic_definition(
      a, group_of("P m -3 m"), "Fe", 1.0, engine::ScatteringModel::neutron_nuclear,
      IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(wavelength));
}

inline LatticeReflectionDomain cubic_domain(double a, double lower, double upper, double wavelength = kLambda,
                                            std::array<double, 2> window = {10.0, 170.0}) {
  auto parameterization = LatticeParameterization::create(group_of("P m -3 m"), UnitCell{a, a, a, 90, 90, 90});
  EXPECT_TRUE(parameterization) << failure(parameterization);
  auto bounds = LatticeBounds::create(*parameterization, {lower}, {upper});
  EXPECT_TRUE(bounds) << failure(bounds);
  auto domain = LatticeReflectionDomain::create(std::move(*parameterization), std::move(*bounds), wavelength, window,
                                                1.0, true, 1'000'000, 1.0);
  EXPECT_TRUE(domain) << failure(domain);
  return std::move(*domain);
}

inline RietveldPhase cubic_phase(double a, double lower, double upper, const char* phase_id = "iron") {
  auto phase = RietveldPhase::from_lattice_domain(id(phase_id), "iron", {id("Fe1")}, cubic_definition(a),
                                                  cubic_domain(a, lower, upper));
  EXPECT_TRUE(phase) << failure(phase);
  return std::move(*phase);
}

inline std::vector<double> grid(double first, double last, double step) {
  std::vector<double> x;
  for (std::size_t i = 0; first + step * static_cast<double>(i) <= last + 1e-9; ++i) {
    x.push_back(first + step * static_cast<double>(i));
  }
  return x;
}

// Observed counts of 1 everywhere (what they are does not matter to the
// calculated pattern), σ optional.
inline model::PatternRecord pattern_on(std::vector<double> x, bool with_sigma = false) {
  const std::size_t n = x.size();
  std::optional<std::vector<double>> sigma;
  if (with_sigma) sigma = std::vector<double>(n, 1.0);
  return model::PatternRecord::create(std::move(x), std::vector<double>(n, 1.0), std::move(sigma)).value();
}

inline profiles::ConstantWavelengthInstrument instrument(double wavelength = kLambda) {
  return {wavelength, 0.004, -0.002, 0.003, 0.01, 0.005};
}

inline RietveldCalculationOptions options(std::size_t workers = 1, bool use_uncertainty = true) {
  auto policy = execution::ExecutionPolicy::create(workers, 1);
  EXPECT_TRUE(policy);
  auto options = RietveldCalculationOptions::create(use_uncertainty, std::move(*policy), 20.0);
  EXPECT_TRUE(options) << failure(options);
  return std::move(*options);
}

}  // namespace velkarinth::workflows::rietveld_test
