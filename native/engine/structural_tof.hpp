// Structural TOF pattern: one crystal phase seen by one neutron TOF bank.
// Friedel-averaged powder intensities of the structure (neutron scattering
// lengths, the bank's correction) accumulated with the TOF profile at the
// d-spacings of the reflections, with the forward and reverse products with
// respect to the structure parameters (a, b, c, α, β, γ; x, y, z of each
// site; occupancies; isotropic displacements; scale — 5N + 7 entries).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "crystallography/cell.hpp"
#include "crystallography/intensity_correction.hpp"
#include "crystallography/scattering.hpp"
#include "crystallography/space_group.hpp"
#include "crystallography/structure_factor.hpp"
#include "engine/structural_tof_error.hpp"
#include "execution/execution_policy.hpp"
#include "profiles/accumulation.hpp"
#include "profiles/tof_instrument.hpp"
#include "profiles/tof_profile_memo.hpp"

namespace velkarinth::engine {

// Borrowed for the length of one call.
struct StructuralTofRequest {
  // "neutral", or "time_of_flight_neutron_lorentz" at exactly the bank's angle.
  crystallography::IntegratedIntensityCorrectionModel correction_model;
  std::span<const double> tof_us;
  std::span<const crystallography::Hkl> hkl;
  std::span<const std::size_t> multiplicity;
  std::span<const std::array<double, 3>> fractional_xyz;
  std::span<const double> occupancy;
  std::span<const double> u_iso_angstrom2;
  std::span<const bool> anisotropic_mask;
  std::span<const std::array<double, 6>> u_aniso_cif_angstrom2;
  // One neutron species key per site.
  std::span<const std::string> scattering_species;
  double scale = 1.0;
  double coordinate_tolerance = 1e-4;
  double two_theta_deg = 90.0;
  profiles::TofInstrument instrument;
  double support_fwhm = 6.0;
  double tail_log = 14.0;
  // Optional: keeps the profiles for the next call at the same d-spacings and
  // instrument (a refinement step's products); the results are the same.
  profiles::TofProfileMemo* profile_memo = nullptr;
};

// What one calculation derives from the cell and the request before any
// structure factor: owned by the call.
struct PreparedTofNumerics {
  crystallography::ScatteringBatch scattering;  // reflection-major
  crystallography::IntegratedIntensityCorrection correction;
  std::vector<double> d_spacing_angstrom;
  // ∂d/∂(a, b, c, α, β, γ) = −½·d³·∂q²/∂cell, per Å and per degree.
  std::vector<crystallography::CellVector> d_spacing_d_cell;
};

struct StructuralTofResult {
  crystallography::StructureFactorValues structure_factors;
  std::vector<double> d_spacing_angstrom;
  profiles::Accumulation accumulation;
};

struct StructuralTofJvpResult {
  StructuralTofResult pattern;
  std::vector<double> pattern_tangent;    // one per TOF sample
  std::vector<double> intensity_tangent;  // one per reflection
  std::vector<double> d_spacing_tangent;  // one per reflection
};

struct StructuralTofVjpResult {
  StructuralTofResult pattern;
  std::vector<double> gradient;  // one per structure parameter
};

namespace structural_tof {

// Checks the species count, the bank angle and the correction, then builds
// the cell geometry, d and its cell derivatives, the neutron scattering at
// s = 1/(2d) and the correction at q² = 1/d².
std::expected<PreparedTofNumerics, StructuralTofError> prepare(const crystallography::UnitCell& cell,
                                                               const StructuralTofRequest& request);

}  // namespace structural_tof

std::expected<StructuralTofResult, StructuralTofError> calculate_structural_tof_pattern_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralTofRequest& request, const execution::ExecutionContext& context);

// tangent: one entry per structure parameter.
std::expected<StructuralTofJvpResult, StructuralTofError> calculate_structural_tof_pattern_jvp_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralTofRequest& request, std::span<const double> tangent,
    const execution::ExecutionContext& context);

// weights: one finite entry per TOF sample; the gradient is that of
// Σᵢ wᵢ·patternᵢ.
std::expected<StructuralTofVjpResult, StructuralTofError> calculate_structural_tof_pattern_vjp_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralTofRequest& request, std::span<const double> weights,
    const execution::ExecutionContext& context);

}  // namespace velkarinth::engine
