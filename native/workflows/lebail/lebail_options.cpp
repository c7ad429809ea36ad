/*
 * Builds and checks the option values of an extraction. create fills a whole LeBailOptions, with
 * fixed values for the three profile controls, and with_profile_controls replaces those three on
 * an object given up by the caller. Both finish in validate, which stops at the first broken rule.
 * The fields are public, so a later change to them is checked only when validate is called again.
 */
#include "workflows/lebail/lebail_options.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

namespace velkarinth::workflows {

namespace {

std::unexpected<LeBailError> invalid(std::string_view text) {
  return std::unexpected(LeBailError::invalid_options(text));
}

}  // namespace

std::expected<LeBailOptions, LeBailError> LeBailOptions::create(
    std::uint64_t max_iterations, std::uint64_t min_iterations, double intensity_tolerance, double rwp_tolerance,
    double redistribution_damping, double minimum_calculated, double initial_intensity_floor, bool use_uncertainty,
    double unresolved_correlation, bool diagnose_rank_deficiency, double support_fwhm,
    execution::ExecutionPolicy execution) {
  // The list is positional and must follow the member order of the struct. Several neighbours are
  // doubles, so two swapped entries would still compile. The three literals fill the profile
  // controls, which stand between use_uncertainty and unresolved_correlation.
  LeBailOptions options{max_iterations,
                        min_iterations,
                        intensity_tolerance,
                        rwp_tolerance,
                        redistribution_damping,
                        minimum_calculated,
                        initial_intensity_floor,
                        use_uncertainty,
                        1e-10,
                        0.25,
                        8,
                        unresolved_correlation,
                        diagnose_rank_deficiency,
                        support_fwhm,
                        std::move(execution)};
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return options;
}

// The new values are written before they are checked, so after an error this object still holds
// them. max_backtracks has no rule of its own and may be 0.
std::expected<LeBailOptions, LeBailError> LeBailOptions::with_profile_controls(double damping, double max_scaled_step,
                                                                               std::uint64_t max_backtracks) && {
  profile_damping = damping;
  max_scaled_parameter_step = max_scaled_step;
  max_profile_backtracks = max_backtracks;
  if (auto valid = validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*this);
}

std::expected<void, LeBailError> LeBailOptions::validate() const {
  if (max_iterations == 0 || min_iterations == 0 || min_iterations > max_iterations) {
    return invalid("iteration counts must be positive and minimum must not exceed maximum");
  }
  const std::array<std::pair<std::string_view, double>, 5> positive = {{
      {"intensity_tolerance", intensity_tolerance},
      {"rwp_tolerance", rwp_tolerance},
      {"minimum_calculated", minimum_calculated},
      {"initial_intensity_floor", initial_intensity_floor},
      {"support_fwhm", support_fwhm},
  }};
  for (const auto& [name, value] : positive) {
    // Requiring finiteness as well as a positive value refuses NaN and infinity, and the name from
    // the table goes into the message.
    if (!(std::isfinite(value) && value > 0.0)) {
      return std::unexpected(LeBailError::invalid_options(fmt::format("{} must be positive and finite", name)));
    }
  }
  // Zero is excluded because the partition moves an intensity by damping times its change, so 0
  // would leave it where it is.
  if (!(std::isfinite(redistribution_damping) && redistribution_damping > 0.0 && redistribution_damping <= 1.0)) {
    return invalid("redistribution_damping must lie in (0, 1]");
  }
  if (!(std::isfinite(unresolved_correlation) && unresolved_correlation >= 0.0 && unresolved_correlation <= 1.0)) {
    return invalid("unresolved_correlation must lie in [0, 1]");
  }
  // Zero is allowed here and adds nothing to the diagonal of the normal matrix.
  if (!(std::isfinite(profile_damping) && profile_damping >= 0.0)) {
    return invalid("profile_damping must be non-negative and finite");
  }
  if (!(std::isfinite(max_scaled_parameter_step) && max_scaled_parameter_step > 0.0)) {
    return invalid("max_scaled_parameter_step must be positive and finite");
  }
  return {};
}

}  // namespace velkarinth::workflows
