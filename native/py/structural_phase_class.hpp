// The class _StructuralPhase: one crystal phase prepared once for CW pattern
// calculation; each call gives the grid, instrument, geometry, FCJ ratios,
// sample-physics contributions and support. Also the per-call pieces that
// the spectrum and multiphase classes share.
#pragma once

#include <array>
#include <optional>

#include "engine/position_correction.hpp"
#include "engine/prepared_structural_phase.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "py/arrays.hpp"
#include "py/component_contributions.hpp"
#include "py/reference.hpp"

namespace velkarinth::py {

PyObject* create_structural_phase_type(PyObject* module);

// A `phase` argument (an _StructuralPhase), valid while the call runs.
struct PhaseArgument {
  const engine::PreparedStructuralPhase* phase = nullptr;
};
bool convert(PyObject* argument, const char* parameter, PhaseArgument& out);

// The sample geometry of a call from which of its four options are given;
// empty with ValueError "one complete Bragg-Brentano or Debye-Scherrer
// geometry is required" for any incomplete or mixed combination.
std::optional<engine::PositionCorrection> position_correction(double zero_shift_deg,
                                                              std::optional<double> sample_displacement_mm,
                                                              std::optional<double> displace_x_micrometre,
                                                              std::optional<double> displace_y_micrometre,
                                                              std::optional<double> goniometer_radius_mm);

// Both FCJ ratios or neither; empty (outer) with ValueError otherwise.
std::optional<std::optional<profiles::AxialGeometry>> fcj_ratios(std::optional<double> sample_over_radius,
                                                                 std::optional<double> detector_over_radius);

// The nine contribution arrays, in their fixed order, copied into `copies`
// and viewed there; empty with ValueError naming the first strided one.
std::optional<std::array<std::span<const double>, 9>> contribution_views(
    const std::array<const Float64Array*, 9>& arrays, ContributionArrays& copies);

}  // namespace velkarinth::py
