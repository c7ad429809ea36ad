// Evaluation of a sample-physics model at a phase's reflections: the input
// checks, then each kind's contribution; a composite writes its components
// into one record and composes them as `compose` does.
#pragma once

#include <expected>
#include <span>

#include "crystallography/cell.hpp"
#include "crystallography/symmetry_operation.hpp"
#include "workflows/sample_physics/evaluated_sample_physics.hpp"
#include "workflows/sample_physics/sample_physics_model.hpp"

namespace velkarinth::workflows {

// `hkl` and `two_theta_deg` (degrees) list the same n ≥ 1 reflections; every
// 2θ finite in [0, 180), the wavelength finite and positive and the cell
// valid, else InvalidInput. `rotations` are the phase's point-group rotations
// over which March-Dollase factors are averaged (see march_dollase.hpp); none
// takes each listed reflection alone.
std::expected<EvaluatedSamplePhysics, SamplePhysicsError> evaluate(
    const RietveldSamplePhysicsModel& model, std::span<const crystallography::Hkl> hkl,
    std::span<const double> two_theta_deg, double wavelength_angstrom, const crystallography::UnitCell& cell,
    std::span<const crystallography::IntegerRotation> rotations = {});

}  // namespace velkarinth::workflows
