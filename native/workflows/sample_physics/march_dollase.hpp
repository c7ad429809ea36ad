// March-Dollase preferred orientation about one reciprocal-lattice axis: per
// reflection the intensity multiplier f = (s/r + r²·m)^(−3/2), with m the
// squared cosine between axis and scattering vector and s = 1 − m, and its
// derivatives by the ratio r and the six cell parameters (at fixed indices,
// through the reciprocal metric G* only). Widths are left alone.
//
// With symmetry rotations the factor of reflection h is the mean over the
// distinct rotations R, in the order given, of the factor at h′ = Rᵀh
// (h′ⱼ = Σᵢ hᵢRᵢⱼ), so every member of a reflection family gets the family's
// factor whichever member the generator listed. Without rotations each
// listed reflection is taken alone.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string_view>

#include "crystallography/cell.hpp"
#include "crystallography/symmetry_operation.hpp"
#include "workflows/sample_physics/contribution_slots.hpp"
#include "workflows/sample_physics/evaluated_sample_physics.hpp"
#include "workflows/sample_physics/sample_physics_model.hpp"

namespace velkarinth::workflows::sample_physics {

inline constexpr std::array<std::string_view, 7> kMarchDollaseColumnNames = {
    "march_dollase.ratio",
    "march_dollase.cell.a_angstrom",
    "march_dollase.cell.b_angstrom",
    "march_dollase.cell.c_angstrom",
    "march_dollase.cell.alpha_deg",
    "march_dollase.cell.beta_deg",
    "march_dollase.cell.gamma_deg",
};

// Seven columns in the order above. Rotations whose determinant is not ±1 are
// InvalidInput; so are reflections (or images) of zero length and rounding
// that puts the squared cosine above 1 + 2⁻⁴⁶ (up to it, it counts as 1).
std::expected<EvaluatedSamplePhysics, SamplePhysicsError> march(
    double ratio, const std::array<double, 3>& preferred_axis_hkl, std::span<const crystallography::Hkl> hkl,
    const crystallography::UnitCell& cell, std::span<const crystallography::IntegerRotation> rotations = {});

// The model's own rules: a finite positive ratio, a finite non-zero axis
// (InvalidModel).
std::expected<void, SamplePhysicsError> check_march(const MarchDollase& model);
// The checked model written into the slots of seven columns.
std::expected<void, SamplePhysicsError> write_march(const MarchDollase& model,
                                                    const crystallography::CellGeometry& geometry,
                                                    std::span<const crystallography::Hkl> hkl,
                                                    std::span<const crystallography::IntegerRotation> rotations,
                                                    const ContributionSlots& out);

}  // namespace velkarinth::workflows::sample_physics
