/*
 * Translates event kinds to and from their names and builds progress events that have passed all
 * checks. One name table serves both directions, with the enumerator's number as the index. The
 * event factory tests its arguments in a fixed order, returns the first failure as an
 * invalid-event error, and fills the event only once nothing can be refused any more.
 */
#include "workflows/refinement/refinement_event.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <set>

#include "crystallography/quoted_text.hpp"
#include "model/blank_text.hpp"

namespace velkarinth::workflows {

namespace {

// Position is meaning here: entry 3 is "step_rejected" because StepRejected is 3. A new kind needs
// its name at the matching index and a larger array size.
constexpr std::array<std::string_view, 9> kEventKindNames = {
    "start", "trial", "step_accepted", "step_rejected", "iteration", "checkpoint", "warning", "termination", "failure"};

std::unexpected<RuntimeError> invalid(std::string message) {
  return std::unexpected(RuntimeError::invalid_event(std::move(message)));
}

}  // namespace

// at() throws std::out_of_range for a number beyond the table, such as one cast from an unchecked
// integer.
std::string_view name(RefinementEventKind kind) { return kEventKindNames.at(static_cast<std::size_t>(kind)); }

std::optional<RefinementEventKind> find_refinement_event_kind(std::string_view name) {
  for (std::size_t code = 0; code < kEventKindNames.size(); ++code) {
    // The match is exact, so "Start" finds nothing while "start" gives index 0.
    if (kEventKindNames[code] == name) return static_cast<RefinementEventKind>(code);
  }
  return std::nullopt;
}

std::expected<RefinementEvent, RuntimeError> RefinementEvent::create(RefinementEventKind kind, std::string_view stage,
                                                                     std::uint64_t attempted_iteration,
                                                                     std::uint64_t accepted_iterations,
                                                                     std::uint64_t evaluations, double elapsed_seconds,
                                                                     std::string_view message,
                                                                     std::vector<Diagnostic> diagnostics) {
  if (model::is_blank(stage)) return invalid("event stage must be non-empty");
  if (accepted_iterations > attempted_iteration) return invalid("accepted iterations cannot exceed attempted iterations");
  // NaN is not below zero, so the sign test alone would let it through.
  if (!std::isfinite(elapsed_seconds) || elapsed_seconds < 0.0) {
    return invalid("event elapsed time must be non-negative and finite");
  }
  if (message.empty()) return invalid("event message must be non-empty");
  // The set holds views into the diagnostics' own key strings, so the vector must stay untouched
  // until the loop is done; it is moved into the event only afterwards.
  std::set<std::string_view> keys;
  for (const Diagnostic& diagnostic : diagnostics) {
    if (diagnostic.key.empty()) return invalid("diagnostic keys must be non-empty");
    if (!keys.insert(diagnostic.key).second) {
      return invalid(fmt::format("duplicate diagnostic key {}", crystallography::quoted(diagnostic.key)));
    }
    // get_if gives a null pointer for every alternative but double, so integers, flags, texts and
    // nulls skip the finiteness test.
    if (const double* value = std::get_if<double>(&diagnostic.value); value != nullptr && !std::isfinite(*value)) {
      return invalid("floating-point diagnostics must be finite");
    }
  }
  RefinementEvent event;
  event.kind_ = kind;
  event.stage_ = std::string(stage);
  event.attempted_iteration_ = attempted_iteration;
  event.accepted_iterations_ = accepted_iterations;
  event.evaluations_ = evaluations;
  event.elapsed_seconds_ = elapsed_seconds;
  event.message_ = std::string(message);
  event.diagnostics_ = std::move(diagnostics);
  return event;
}

}  // namespace velkarinth::workflows
