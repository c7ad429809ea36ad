// _RietveldRequest: one complete, validated CW Rietveld problem on one
// histogram, built from 49 arguments checked once in a fixed order. Only a
// fixed spectrum and the profile accuracy change afterwards, each under an
// exclusive borrow; refinements and saves read it under a shared one.
#pragma once

#include <optional>
#include <vector>

#include "py/borrow.hpp"
#include "py/reference.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/rietveld/rietveld_covariance.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_solver_kernels.hpp"

namespace velkarinth::py {

struct NativeRietveldRequest {
  workflows::RietveldInput input;
  // Calculation options (sharing the execution policy's pool), limits and
  // solver settings.
  workflows::RietveldRefinementOptions options;
  workflows::RietveldParameterSelection selection;
  std::vector<std::optional<workflows::LatticeBounds>> lattice_bounds;  // one per phase
  std::vector<workflows::Constraint> constraints;
  workflows::RietveldCovarianceOptions covariance;
  BorrowState borrow;
};

PyObject* create_rietveld_request_type(PyObject* module);

// The request's methods defined beside their work: refine, save_project.
const FunctionRow& rietveld_refine_row();
const FunctionRow& rietveld_save_project_row();

}  // namespace velkarinth::py
