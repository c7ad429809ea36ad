// Plain Python values into the CW Rietveld workflow's records: the solver
// and covariance options of a request, refined instrument quantities by
// name, a phase's sample-physics records and parameter keys. Each returns
// nothing with ValueError set on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "execution/execution_policy.hpp"
#include "py/converters.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/rietveld/rietveld_covariance.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_solver_kernels.hpp"
#include "workflows/sample_physics/sample_physics_model.hpp"

namespace velkarinth::py {

// The request's limits, solver counts, tolerances and calculation settings.
struct RietveldSolverArguments {
  std::uint64_t max_iterations = 0;
  std::uint64_t max_evaluations = 0;
  std::optional<double> max_runtime_seconds;
  std::uint64_t max_consecutive_rejections = 0;
  std::uint64_t min_iterations = 0;
  double objective_tolerance = 0.0;
  double parameter_tolerance = 0.0;
  double initial_damping = 0.0;
  double damping_increase = 0.0;
  double damping_decrease = 0.0;
  double cg_tolerance = 0.0;
  std::uint64_t max_cg_iterations = 0;
  double max_scaled_parameter_step = 0.0;
  std::uint64_t max_backtracks = 0;
  bool use_uncertainty = false;
  double support_fwhm = 0.0;
};

// In order: the limits ("refinement limits must be positive and finite"),
// the calculation options with the default profile accuracy and a copy of
// the policy sharing its pool ("Rietveld calculation options are invalid"),
// then the solver rules ("native Rietveld options are invalid"); the options'
// messages with the broken rule as the exception's note: "min_iterations (5)
// exceeds max_iterations (3)".
std::optional<workflows::RietveldRefinementOptions> refinement_options(const execution::ExecutionPolicy& policy,
                                                                       const RietveldSolverArguments& arguments);

// "native Rietveld covariance options are invalid" unless at least one
// parameter and a finite threshold within [0, 1], whether enabled or not;
// the broken rule as the exception's note.
std::optional<workflows::RietveldCovarianceOptions> covariance_options(bool estimate_covariance,
                                                                       std::uint64_t max_covariance_parameters,
                                                                       double unresolved_correlation);

// The quantities by their exact names ("u_deg2" ... "displace_y_micrometre"),
// in order; the first other text raises "unsupported native Rietveld
// instrument parameter {quoted}". Repeats are left to the selection.
std::optional<std::vector<workflows::RietveldInstrumentParameter>> instrument_parameters(
    const std::vector<std::string>& names);

// One sample-physics record: its name and values.
using PhysicsRecord = Tuple<std::string, RealSequence>;

// No record: no model; one: its model; more: a composite in record order.
// A name other than "isotropic_size" (2 values), "isotropic_microstrain" (1),
// "isotropic_lorentzian_microstrain" (1), "stephens_orthorhombic" (7) or
// "march_dollase" (4), or another value count, raises "unsupported native
// sample-physics record {quoted name}". Values are checked where the model
// is evaluated.
std::optional<std::optional<workflows::RietveldSamplePhysicsModel>> physics_model(
    const std::vector<PhysicsRecord>& records);

// A (module, owner_id, name) triple.
using KeyTriple = Tuple<std::string, std::string, std::string>;

// The key, or ValueError with the key error's message.
std::optional<workflows::ParameterKey> parameter_key(const KeyTriple& triple);

}  // namespace velkarinth::py
