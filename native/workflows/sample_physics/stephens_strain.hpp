// Stephens anisotropic strain broadening with the six fourth-order terms of
// the orthorhombic Laue class: per reflection a Gaussian variance and a
// Lorentzian width split by the Lorentzian fraction ζ, with derivatives by
// the position, the six coefficients, ζ and the six cell parameters.
//
// Tetragonal and cubic cells are accepted as they are; their Laue classes
// leave fewer independent terms, which the caller ties by constraints
// (tetragonal S040 = S400 and S022 = S202; cubic also S004 = S400 and
// S202 = S022 = S220).
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string_view>

#include "crystallography/cell.hpp"
#include "workflows/sample_physics/contribution_slots.hpp"
#include "workflows/sample_physics/evaluated_sample_physics.hpp"
#include "workflows/sample_physics/sample_physics_model.hpp"

namespace velkarinth::workflows::sample_physics {

inline constexpr std::array<std::string_view, 13> kStephensColumnNames = {
    "stephens.S400",
    "stephens.S040",
    "stephens.S004",
    "stephens.S220",
    "stephens.S202",
    "stephens.S022",
    "stephens.lorentzian_fraction",
    "stephens.cell.a_angstrom",
    "stephens.cell.b_angstrom",
    "stephens.cell.c_angstrom",
    "stephens.cell.alpha_deg",
    "stephens.cell.beta_deg",
    "stephens.cell.gamma_deg",
};

// Thirteen columns in the order above; the cell columns are taken at fixed
// 2θ, through d only. Positions are taken as checked (finite, in [0, 180));
// unequal list lengths are InvalidInput.
std::expected<EvaluatedSamplePhysics, SamplePhysicsError> stephens_orthorhombic(
    const std::array<double, 6>& coefficients_angstrom_minus4, double lorentzian_fraction,
    std::span<const crystallography::Hkl> hkl, std::span<const double> two_theta_deg,
    const crystallography::UnitCell& cell);

// The model's own rules: finite coefficients, ζ in [0, 1], right angles
// within 1e-10 degrees (InvalidModel).
std::expected<void, SamplePhysicsError> check_stephens(const StephensOrthorhombic& model,
                                                       const crystallography::UnitCell& cell);
// The checked model written into the slots of thirteen columns.
std::expected<void, SamplePhysicsError> write_stephens(const StephensOrthorhombic& model,
                                                       const crystallography::CellGeometry& geometry,
                                                       std::span<const crystallography::Hkl> hkl,
                                                       std::span<const double> two_theta_deg,
                                                       const ContributionSlots& out);

}  // namespace velkarinth::workflows::sample_physics
