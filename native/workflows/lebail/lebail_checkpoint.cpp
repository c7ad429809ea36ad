/*
 * Decides whether a stored refinement state can be trusted as consistent with itself and whether a
 * new run may continue from it. The self-check compares the redundant parts of the state with one
 * another: iteration count with history, flat intensities with phases, parameter values with the
 * model they describe. Acceptance runs that check first, then compares the state with the input
 * and options, and touches the runtime last. Failures come back as the first broken rule, so the
 * order of the tests decides which message a caller sees.
 */
#include "workflows/lebail/lebail_checkpoint.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <new>
#include <ranges>

#include "workflows/lebail/lebail_calculation.hpp"
#include "workflows/lebail/lebail_parameters.hpp"

namespace velkarinth::workflows {

namespace {

std::unexpected<LeBailError> invalid(std::string_view text) {
  return std::unexpected(LeBailError::invalid_checkpoint(text));
}

// Stricter than ==: 0.0 and -0.0 differ, and a value one rounding step away fails, since no
// tolerance is applied.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Cheap scalar tests come first. The phases and the instrument are validated before the steps that
// compute from them, such as the live parameter values and the flattened intensities.
std::expected<void, LeBailError> check(const LeBailCheckpoint& c) {
  if (c.completed_iterations != c.history.size()) {
    return invalid("checkpoint iteration count must equal its history length");
  }
  // Positive infinity passes because it stands for "no accepted iteration yet". A NaN would also
  // make the checkpoint unequal to itself under operator==.
  if (std::isnan(c.previous_rwp) || c.previous_rwp == -std::numeric_limits<double>::infinity()) {
    return invalid("checkpoint previous_rwp must be finite or positive infinity");
  }
  for (const LeBailPhase& phase : c.phases) {
    if (auto valid = phase.validate(); !valid) return valid;
  }
  if (auto valid = validate_instrument(c.instrument); !valid) return valid;
  for (const LeBailPhase& phase : c.phases) {
    if (phase.domain && !same_bits(phase.domain->wavelength_angstrom(), c.instrument.wavelength_angstrom)) {
      return invalid("checkpoint dynamic phase wavelength must match its instrument");
    }
  }
  // The parameter set duplicates numbers that also live in the instrument, phases and background.
  // They are read back from there through the same specs and compared without tolerance, so code
  // that changes one side must update the other before a checkpoint is taken.
  if (c.parameters) {
    const BackgroundModel* background = c.background ? &*c.background : nullptr;
    if (auto valid = validate_parameter_selection(c.phases, background, c.parameters->specs()); !valid) return valid;
    auto live = domain_parameter_values(c.instrument, c.phases, background, c.parameters->specs());
    if (!live) return std::unexpected(std::move(live.error()));
    if (*live != c.parameters->values()) return invalid("checkpoint parameters disagree with its live domain");
  }
  auto total = total_reflection_count(c.phases);
  if (!total) return std::unexpected(std::move(total.error()));
  if (c.intensities.size() != *total ||
      !std::ranges::all_of(c.intensities, [](double v) { return std::isfinite(v) && v >= 0.0; })) {
    return invalid("checkpoint intensities must match its phases");
  }
  // The size and finiteness tests above leave no NaN here, so the element-by-element comparison
  // fails just for values that really differ.
  if (flatten_intensities(c.phases) != c.intensities) return invalid("checkpoint phase and flattened intensities disagree");
  // Together with the count test at the top, this makes the last record's number equal
  // completed_iterations: three records must be numbered 1, 2, 3.
  for (std::size_t i = 0; i < c.history.size(); ++i) {
    if (c.history[i].iteration != i + 1) return invalid("checkpoint history iterations must be contiguous and one-based");
  }
  return {};
}

// The wavelength and U, V, W, X, Y, by value.
bool same_numbers(const profiles::ConstantWavelengthInstrument& a, const profiles::ConstantWavelengthInstrument& b) {
  return std::array{a.wavelength_angstrom, a.u_deg2, a.v_deg2, a.w_deg2, a.x_width_deg, a.y_width_deg} ==
         std::array{b.wavelength_angstrom, b.u_deg2, b.v_deg2, b.w_deg2, b.x_width_deg, b.y_width_deg};
}

// Intensities and cells are left out, as they may have moved during the earlier run. For a dynamic
// phase the reflection identifiers are left out too, because regeneration from a changed cell can
// alter them while the domain stays equal.
bool same_phase_topology(const LeBailPhase& a, const LeBailPhase& b) {
  if (a.phase_id != b.phase_id || a.domain.has_value() != b.domain.has_value()) return false;
  if (a.domain) return *a.domain == *b.domain;
  return a.reflection_ids == b.reflection_ids;
}

}  // namespace

std::expected<void, LeBailError> LeBailCheckpoint::validate() const {
  try {
    return check(*this);
  } catch (const std::bad_alloc&) {
    // The check builds temporary vectors, so an allocation can fail midway; the caller then gets
    // an error value instead of an exception.
    return std::unexpected(LeBailError::out_of_memory());
  }
}

bool operator==(const LeBailCheckpoint& a, const LeBailCheckpoint& b) {
  return a.phases == b.phases && a.intensities == b.intensities && a.history == b.history &&
         a.parameters == b.parameters && a.background == b.background &&
         a.completed_iterations == b.completed_iterations && same_numbers(a.instrument, b.instrument) &&
         a.previous_rwp == b.previous_rwp;
}

std::expected<void, LeBailError> accept_checkpoint(const LeBailCheckpoint& checkpoint, const LeBailInput& input,
                                                   const LeBailOptions& options, LeBailRuntime& runtime) {
  if (auto valid = checkpoint.validate(); !valid) return valid;
  // With max_iterations 10, a checkpoint at 9 can resume for one more iteration, while one at 10
  // is refused.
  if (checkpoint.completed_iterations >= options.max_iterations) {
    return invalid("checkpoint already reached the configured maximum iteration");
  }
  const std::vector<LeBailPhase>& phases = input.phases();
  if (checkpoint.phases.size() != phases.size() ||
      !std::ranges::equal(checkpoint.phases, phases, same_phase_topology)) {
    return invalid("checkpoint phase/reflection domain does not match the input");
  }
  const auto& background = input.background();
  // Comparing presence first makes the dereference of the checkpoint's background valid whenever
  // the input has one.
  if (checkpoint.background.has_value() != background.has_value() ||
      (background && !background->restart_compatible(*checkpoint.background))) {
    return invalid("checkpoint background does not match the input");
  }
  const auto& parameters = input.parameters();
  // Compares keys in set order; parameter values may differ, since the checkpoint holds refined
  // ones.
  const auto keys = [](const ParameterSet& set) {
    return set.specs() | std::views::transform([](const ParameterSpec& spec) -> const ParameterKey& { return spec.key(); });
  };
  if (checkpoint.parameters.has_value() != parameters.has_value() ||
      (parameters && !std::ranges::equal(keys(*checkpoint.parameters), keys(*parameters)))) {
    return invalid("checkpoint parameter identities do not match the input");
  }
  // Last on purpose: this is the one step that acts on the runtime, so a checkpoint refused above
  // leaves its counters alone.
  if (auto resumed = runtime.resume_counters(checkpoint.completed_iterations); !resumed) {
    return std::unexpected(LeBailError::runtime(std::move(resumed.error())));
  }
  return {};
}

}  // namespace velkarinth::workflows
