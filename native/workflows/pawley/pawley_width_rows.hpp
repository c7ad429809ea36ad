// The width rows of a CW Pawley step: for every reflection and wavelength
// line, the Gaussian variance U·tan²θ + V·tanθ + W and the Lorentzian width
// X/cosθ + Y·tanθ of its peak kept non-negative, linearised at the current
// point in the scaled free coordinates (with the lattice variables' share
// through 2θ for a phase that follows its cell).
#pragma once

#include <expected>
#include <span>

#include "workflows/pawley/inequality_system.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_input.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/row_major_matrix.hpp"

namespace velkarinth::workflows {

// Appends, phase by phase, reflection by reflection and line by line, the
// Gaussian row then the Lorentzian row (each left out when its projected row
// vanishes or is NaN). `positions` holds the current 2θ of every reflection.
// "missing profile parameter" / "missing cell parameter" when the table
// lacks a profile or lattice key; lattice errors with their messages.
std::expected<void, PawleyError> append_cw_width_rows(const PawleyInput& input, const ParameterValues& values,
                                                      const RowMajorMatrix& derivatives,
                                                      std::span<const double> column_scales,
                                                      std::span<const double> positions, InequalitySystem& rows);

}  // namespace velkarinth::workflows
