// How a stored Rietveld analysis is refined: the parameter selection (the
// refined families, instrument parameters by name), the solver options with
// the requested worker policy and run limits, and the covariance options;
// each rebuilt through the checking constructors in a fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/execution_contexts.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "workflows/rietveld/rietveld_covariance.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_solver_kernels.hpp"

namespace velkarinth::persistence::rietveld_wire {

struct WireSelection {
  bool phase_scale = false;
  bool lattice = false;
  bool coordinates = false;
  bool occupancy = false;
  bool u_iso = false;
  std::vector<std::string> instrument;  // "u_deg2", "w_deg2", ... in the selection's order
  bool background = false;
  bool sample_physics = false;
  friend bool operator==(const WireSelection&, const WireSelection&) = default;
};

struct WireOptions {
  double support_fwhm = 0.0;
  bool fast_fcj = false;                       // written only when true
  std::optional<double> tail_area_tolerance;   // written only when present
  bool use_uncertainty = false;
  std::optional<std::uint64_t> requested_threads;  // none: automatic (written as null)
  std::uint64_t minimum_parallel_tasks = 0;
  std::uint64_t max_iterations = 0;
  std::uint64_t max_evaluations = 0;
  std::optional<double> max_runtime_seconds;  // none: no limit (written as null)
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
  friend bool operator==(const WireOptions&, const WireOptions&) = default;
};

struct WireCovarianceOptions {
  bool enabled = false;
  std::uint64_t max_parameters = 0;
  double unresolved_correlation = 0.0;
  friend bool operator==(const WireCovarianceOptions&, const WireCovarianceOptions&) = default;
};

WireSelection encode_selection(const workflows::RietveldParameterSelection& selection);
// The requested thread count, not the resolved worker count.
WireOptions encode_options(const workflows::RietveldRefinementOptions& options);
WireCovarianceOptions encode_covariance(const workflows::RietveldCovarianceOptions& options);

// "unknown Rietveld instrument parameter {}" with the name quoted.
std::expected<workflows::RietveldInstrumentParameter, PersistenceError> decode_instrument_parameter(
    std::string_view name);
// The names in order (the first unknown one's error unchanged), then
// "invalid parameter selection: {}".
std::expected<workflows::RietveldParameterSelection, PersistenceError> decode_selection(WireSelection record);
// In order: the worker policy from the load's shared contexts ("invalid
// execution policy: {}"), the calculation options ("invalid calculation
// options: {}"), the profile accuracy (unchecked), the run limits ("invalid
// refinement limits: {}"), then the refinement options ("invalid Rietveld
// options: {}", which checks the accuracy).
std::expected<workflows::RietveldRefinementOptions, PersistenceError> decode_options(const WireOptions& record,
                                                                                    LoadExecutionContexts& contexts);
// "invalid covariance options: {}".
std::expected<workflows::RietveldCovarianceOptions, PersistenceError> decode_covariance(
    const WireCovarianceOptions& record);

// Described, and compiled once, in option_records.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireSelection, WireOptions, WireCovarianceOptions)

}  // namespace velkarinth::persistence::rietveld_wire
