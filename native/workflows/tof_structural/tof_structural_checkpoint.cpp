/*
 * Builds checkpoints of a structural TOF refinement and decides whether one may be resumed for a
 * given request. Validation goes from plain comparisons to costlier work: the stored request, the
 * numbers and the history come first, and only then are two layouts built to compare parameters.
 * Limits and settings are tied to the original request, current values to the accepted input.
 * Floating-point results that must be reproduced exactly are compared by their bits.
 */
#include "workflows/tof_structural/tof_structural_checkpoint.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "workflows/tof_structural/tof_structural_layout.hpp"

namespace velkarinth::workflows {

namespace {

using Error = StructuralTofMultiBankRefinementError;

// Differs from == in two cases: 0.0 and -0.0 do not match, while a NaN matches another with the
// same bits.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The finiteness test is needed because positive infinity also passes v >= 0. Zero is allowed here
// but not by finite_positive, which guards the damping.
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// The phase comparison covers its identity, reflections, definition,
// contributions, sample physics and domain.
bool same_request(const StructuralTofMultiBankInput& a, const StructuralTofMultiBankInput& b) {
  // Execution settings count as part of the request, so a checkpoint made with 4 threads does not
  // match a request for 8.
  return a.support_fwhm == b.support_fwhm && a.tail_log == b.tail_log && a.use_uncertainty == b.use_uncertainty &&
         a.phase == b.phase && a.structural_selection == b.structural_selection &&
         a.lattice_bounds == b.lattice_bounds && a.banks == b.banks &&
         a.execution.threads() == b.execution.threads() &&
         a.execution.minimum_parallel_tasks() == b.execution.minimum_parallel_tasks();
}

// Iteration numbers must run 1, 2, 3 without gaps, which keeps completed_iterations, the history's
// length, equal to the last record's number. A negative objective change is refused, so no
// accepted step may raise the objective.
bool sound_history(std::span<const StructuralTofMultiBankIterationRecord> history, double objective) {
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto& record = history[i];
    if (record.iteration != i + 1 || !finite_non_negative(record.objective) ||
        !finite_non_negative(record.objective_change) || !finite_non_negative(record.scaled_step_norm) ||
        !finite_positive(record.damping)) {
      return false;
    }
    for (const auto& change : record.parameter_changes) {
      if (!std::isfinite(change.before) || !std::isfinite(change.after) || !std::isfinite(change.scaled_change)) {
        return false;
      }
    }
  }
  // The last record and the checkpoint must hold the same objective bit for bit. With no history
  // there is no record to match, and the caller's own range check on the objective has to suffice.
  return history.empty() || same_bits(history.back().objective, objective);
}

}  // namespace

// Values are left out because they move during refinement. Spans of different length, or the same
// specs in another order, do not match.
bool same_contract(std::span<const ParameterSpec> a, std::span<const ParameterSpec> b) {
  return std::ranges::equal(a, b, [](const ParameterSpec& x, const ParameterSpec& y) {
    return x.key() == y.key() && x.unit() == y.unit() && x.lower() == y.lower() && x.upper() == y.upper() &&
           same_bits(x.scale(), y.scale());
  });
}

bool same_values(std::span<const ParameterSpec> a, std::span<const ParameterSpec> b) {
  return std::ranges::equal(a, b, [](const ParameterSpec& x, const ParameterSpec& y) {
    return x.key() == y.key() && same_bits(x.value(), y.value());
  });
}

std::expected<ParameterSet, StructuralTofMultiBankRefinementError> parameter_set_with_values(
    const ParameterSet& parameters, std::span<const double> values) {
  // Positions become keys here, so values must follow the order of the specs. With 5 specs and 3
  // values, only the first three keys enter the map.
  ParameterValues by_key;
  const auto& specs = parameters.specs();
  for (std::size_t i = 0; i < std::min(specs.size(), values.size()); ++i) by_key.emplace(specs[i].key(), values[i]);
  auto replaced = parameters.replace_values(by_key);
  if (!replaced) return std::unexpected(Error::parameter(std::move(replaced.error())));
  return std::move(*replaced);
}

StructuralTofMultiBankCheckpoint checkpoint_state(const StructuralTofMultiBankInput& request,
                                                  const StructuralTofMultiBankInput& input,
                                                  const ParameterSet& parameters, double objective,
                                                  const std::vector<StructuralTofMultiBankIterationRecord>& history,
                                                  double damping) {
  // The braces follow the member order of the struct, where history precedes objective, not the
  // order of the arguments. Objective and damping are both doubles, so swapping them would still
  // compile.
  return StructuralTofMultiBankCheckpoint{request, input, parameters, history, objective, damping};
}

// A mismatch gives InvalidCheckpoint, whereas a layout that cannot be built passes on its own
// error as Structural, so callers can tell the two apart.
std::expected<void, StructuralTofMultiBankRefinementError> StructuralTofMultiBankCheckpoint::validate_for(
    const StructuralTofMultiBankInput& given) const {
  const auto invalid = [] { return std::unexpected(Error::of(Error::Kind::InvalidCheckpoint)); };
  if (!same_request(request, given)) return invalid();
  if (!finite_non_negative(objective) || !finite_positive(damping)) return invalid();
  if (!sound_history(history, objective)) return invalid();
  auto request_layout = StructuralTofMultiBankLayout::create(given);
  if (!request_layout) return std::unexpected(Error::structural(std::move(request_layout.error())));
  auto accepted_layout = StructuralTofMultiBankLayout::create(input);
  if (!accepted_layout) return std::unexpected(Error::structural(std::move(accepted_layout.error())));
  // Each layout answers for one half. If a value started at 1.0 and was refined to 1.2, the
  // request's layout still holds 1.0 and can only vouch for keys, units, bounds and scales; the
  // accepted input's layout must hold exactly the 1.2 stored in parameters.
  if (!same_contract(request_layout->parameters().specs(), parameters.specs()) ||
      !same_values(accepted_layout->parameters().specs(), parameters.specs())) {
    return invalid();
  }
  return {};
}

}  // namespace velkarinth::workflows
