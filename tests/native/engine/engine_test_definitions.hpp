// Prepared-phase definitions, per-call inputs and policies over the shared
// test phases, for the spectrum and multiphase tests.
#pragma once

#include <optional>
#include <vector>

#include "engine/prepared_structural_phase.hpp"
#include "engine/structural_spectrum.hpp"
#include "engine_test_phases.hpp"
#include "execution/execution_policy.hpp"

namespace velkarinth::engine::testing {

// Splits a TestPhase into what a prepared calculation takes: a definition with the structure and
// reflection list, and an input with the grid, instrument, corrections and contributions that goes
// with each call. A test can therefore change the grid and build a new input for the same prepared
// object. The inputs hold views of the contributions, so the phase has to outlive them.
inline constexpr double kCuKalpha2 = 1.544414;

// Marks every site isotropic with one false per entry of xyz, five for lead sulfate. phase.mask is
// not read here, so changing it does not affect the definition.
inline StructuralPhaseDefinition definition_of(const TestPhase& phase) {
  return StructuralPhaseDefinition{
      .cell = phase.cell,
      .space_group = phase.space_group,
      .hkl = phase.hkl,
      .multiplicity = phase.multiplicity,
      .fractional_xyz = phase.xyz,
      .occupancy = phase.occupancy,
      .u_iso_angstrom2 = phase.u_iso,
      .anisotropic_mask = std::vector<bool>(phase.xyz.size(), false),
      .u_aniso_cif_angstrom2 = phase.u_aniso,
      .scattering_species = phase.species,
      .scattering_real_offset = phase.real_offset,
      .scattering_imag_offset = phase.imag_offset,
      .scale = phase.scale,
      .coordinate_tolerance = 1e-4,
      .scattering_model = phase.model,
      .correction_model = phase.correction,
  };
}

inline StructuralPhaseInput phase_input_of(const TestPhase& phase) {
  StructuralPhaseInput input;
  input.x_deg = phase.grid;
  input.conditions.instrument = phase.instrument;
  input.conditions.position_correction = phase.position;
  input.conditions.axial_geometry = phase.axial;
  input.contributions = phase.contributions.as_view();
  input.conditions.support_fwhm = phase.support_fwhm;
  return input;
}

// The phase's input with the given batches (one per wavelength component).
inline StructuralSpectrumInput spectrum_input_of(const TestPhase& phase,
                                                 std::span<const profiles::CwContributionsView> batches) {
  StructuralSpectrumInput input;
  input.x_deg = phase.grid;
  input.conditions.instrument = phase.instrument;
  input.conditions.position_correction = phase.position;
  input.conditions.axial_geometry = phase.axial;
  // The batches come from the caller; phase.contributions is not read here.
  input.contributions = batches;
  input.conditions.support_fwhm = phase.support_fwhm;
  return input;
}

// The result of create is dereferenced unchecked, so the arguments must be ones it accepts.
inline execution::ExecutionPolicy policy_of(std::size_t threads, std::size_t minimum_parallel_tasks = 2) {
  return *execution::ExecutionPolicy::create(threads, minimum_parallel_tasks);
}

}  // namespace velkarinth::engine::testing
