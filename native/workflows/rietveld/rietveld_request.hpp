// RietveldRequest: one complete CW Rietveld refinement problem on one
// histogram as a caller hands it down whole: the input, the selection of
// refined parameters, one lattice bound per phase, the constraints, and the
// solver and covariance options. The solver validates it on every run.
#pragma once

#include <optional>
#include <vector>

#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/rietveld/rietveld_covariance.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_solver_kernels.hpp"

namespace velkarinth::workflows {

struct RietveldRequest {
  RietveldInput input;
  RietveldParameterSelection selection;
  std::vector<std::optional<LatticeBounds>> lattice_bounds;  // one per phase of the input, in phase order
  std::vector<Constraint> constraints;
  RietveldRefinementOptions options;  // calculation options (and their execution policy), limits, solver rules
  RietveldCovarianceOptions covariance;
};

}  // namespace velkarinth::workflows
