// LeBailOptions: the controls of one CW Le Bail extraction (iteration budget
// and convergence, the partition, the damped profile step, the
// coincident-reflection diagnosis, peak support and the execution policy
// whose context runs the accumulation). Plain values; every entry validates
// them again.
#pragma once

#include <cstdint>
#include <expected>

#include "execution/execution_policy.hpp"
#include "workflows/lebail/lebail_error.hpp"

namespace velkarinth::workflows {

struct LeBailOptions {
  std::uint64_t max_iterations = 1;
  std::uint64_t min_iterations = 1;      // convergence is declared from this iteration on
  double intensity_tolerance = 0.0;      // of the largest relative intensity change
  double rwp_tolerance = 0.0;            // of the Rwp change
  double redistribution_damping = 1.0;   // (0, 1]; 1 is the classical partition
  double minimum_calculated = 0.0;       // profile values not above it give a zero ratio
  double initial_intensity_floor = 0.0;  // of starting intensities and relative changes
  bool use_uncertainty = true;           // weight by the pattern's σ when it has them
  double profile_damping = 1e-10;        // added to the normal matrix's diagonal
  double max_scaled_parameter_step = 0.25;
  std::uint64_t max_profile_backtracks = 8;  // step halvings
  double unresolved_correlation = 1.0;       // [0, 1]
  bool diagnose_rank_deficiency = false;
  double support_fwhm = 0.0;                 // peak support in FWHMs
  execution::ExecutionPolicy execution;

  // The profile controls take their defaults (1e-10, 0.25, 8); then validate.
  static std::expected<LeBailOptions, LeBailError> create(std::uint64_t max_iterations, std::uint64_t min_iterations,
                                                          double intensity_tolerance, double rwp_tolerance,
                                                          double redistribution_damping, double minimum_calculated,
                                                          double initial_intensity_floor, bool use_uncertainty,
                                                          double unresolved_correlation,
                                                          bool diagnose_rank_deficiency, double support_fwhm,
                                                          execution::ExecutionPolicy execution);

  std::expected<LeBailOptions, LeBailError> with_profile_controls(double damping, double max_scaled_step,
                                                                  std::uint64_t max_backtracks) &&;

  // InvalidOptions with the first broken rule: the iteration counts, the
  // five positive tolerances in member order, the damping, the correlation,
  // the profile damping, the largest scaled step.
  std::expected<void, LeBailError> validate() const;
};

}  // namespace velkarinth::workflows
