// Standard uncertainties of the sites of a refined CW Rietveld state: the
// covariance of the complete parameters propagated to first order through
// the constant map from the structural parameters to each site's fractional
// coordinates and U_iso (a special position's free parameters through the
// directions its site symmetry allows).
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/refinement/row_major_matrix.hpp"
#include "workflows/rietveld/rietveld_general_parameter_error.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_input.hpp"

namespace velkarinth::workflows {

// One phase's uncertainties, one entry per site: x, y, z (fractional) and
// U_iso (Å²).
struct PhaseSiteUncertainties {
  std::vector<std::array<double, 3>> fractional_xyz;
  std::vector<double> u_iso_angstrom2;
};

// The uncertainties at the layout's state from `covariance`, the P × P
// covariance of its complete parameters (CompleteLengthMismatch unless it
// is P × P). A value that the complete parameters move with coefficients g
// has σ = √(gᵀ·C·g). Where the site's coordinates are refined
// (`coordinates_refined`), a coordinate that no parameter moves is fixed by
// the site's symmetry: 0. NaN where nothing refined moves the value: its
// family not refined, an anisotropic site's U_iso, every parameter that
// moves it held by a constraint (zero variance).
std::expected<std::vector<PhaseSiteUncertainties>, RietveldGeneralParameterError> site_uncertainties(
    const RietveldParameterLayout& layout, bool coordinates_refined, const RowMajorMatrix& covariance);

// The same at a refined state, on the layout that its covariance was
// estimated with: the one of its input, selection and lattice bounds (the
// layout's failure returned). Without a covariance, every value NaN.
std::expected<std::vector<PhaseSiteUncertainties>, RietveldGeneralParameterError> site_uncertainties(
    const RietveldInput& input, const RietveldParameterSelection& selection,
    std::span<const std::optional<LatticeBounds>> lattice_bounds, const std::optional<RowMajorMatrix>& covariance);

}  // namespace velkarinth::workflows
