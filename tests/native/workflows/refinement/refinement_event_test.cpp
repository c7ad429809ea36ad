/*
 * Checks the rules for building a refinement event, the text names of the event kinds and
 * termination reasons, and the messages of runtime errors. Events go through one table: each row
 * is passed to the factory and must give back either its own data or one exact message. The name
 * tables are walked by numeric code in both directions, from code to name and back. The error
 * texts are compared literally, so rewording one in the library means changing it here as well.
 */
#include "workflows/refinement/refinement_event.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velkarinth::workflows {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Fixes the kind to Trial and passes 0 between the accepted count and the elapsed time, which
// leaves the fields that the rules in the table examine.
std::expected<RefinementEvent, RuntimeError> event(std::string_view stage, std::uint64_t attempted,
                                                   std::uint64_t accepted, double elapsed, std::string_view message,
                                                   std::vector<Diagnostic> diagnostics = {}) {
  return RefinementEvent::create(RefinementEventKind::Trial, stage, attempted, accepted, 0, elapsed, message,
                                 std::move(diagnostics));
}

TEST(RefinementEvent, Rules) {
  struct Case {
    std::string stage;
    std::uint64_t attempted, accepted;
    double elapsed;
    std::string message;
    std::vector<Diagnostic> diagnostics;
    // Doubles as the switch between the two branches of the loop, so a row that expects a refusal
    // must carry a non-empty text.
    std::string error;  // empty: valid
  };
  // The row with an empty stage also has 1 accepted of 0 attempted, a negative time and an empty
  // message, and the stage is what gets reported. A stage of nothing but white space is refused,
  // yet a single blank passes as message or diagnostic key. Negative zero counts as zero time.
  // Diagnostics are judged entry by entry: an infinite x is reported before the empty key after
  // it, but a repeated key is reported before its own infinite value. Duplicate keys are quoted
  // with escapes.
  const Case cases[] = {
      {"s", 0, 0, 0.0, "m", {}, ""},
      {"s", 0, 0, -0.0, "m", {}, ""},
      {"s", 3, 3, 1.5, " ", {{" ", DiagnosticValue(true)}}, ""},
      {"s", 3, 4, 1.5, "m", {}, "accepted iterations cannot exceed attempted iterations"},
      {"s", 0, 0, -5e-324, "m", {}, "event elapsed time must be non-negative and finite"},
      {"s", 0, 0, kInf, "m", {}, "event elapsed time must be non-negative and finite"},
      {"s", 0, 0, std::numeric_limits<double>::quiet_NaN(), "m", {}, "event elapsed time must be non-negative and finite"},
      {"   ", 0, 0, 0.0, "m", {}, "event stage must be non-empty"},
      {"\xc2\xa0\t", 0, 0, 0.0, "m", {}, "event stage must be non-empty"},
      {"", 0, 1, -1.0, "", {}, "event stage must be non-empty"},
      {"s", 0, 0, 0.0, "", {}, "event message must be non-empty"},
      {"s", 0, 0, 0.0, "m", {{"", DiagnosticValue(1.0)}}, "diagnostic keys must be non-empty"},
      {"s", 0, 0, 0.0, "m", {{"rwp", DiagnosticValue(0.1)}, {"rwp", DiagnosticValue(0.2)}}, R"(duplicate diagnostic key "rwp")"},
      {"s", 0, 0, 0.0, "m", {{"a\"\t", DiagnosticValue(0.1)}, {"a\"\t", DiagnosticValue(kInf)}},
       R"(duplicate diagnostic key "a\"\t")"},
      {"s", 0, 0, 0.0, "m", {{"x", DiagnosticValue(kInf)}, {"", DiagnosticValue(0.0)}},
       "floating-point diagnostics must be finite"},
      {"s", 0, 0, 0.0, "m", {{"x", DiagnosticValue(-kInf)}}, "floating-point diagnostics must be finite"},
      {"s", 0, 0, 0.0, "m",
       {{"i", DiagnosticValue(std::numeric_limits<std::int64_t>::min())},
        {"u", DiagnosticValue(std::numeric_limits<std::uint64_t>::max())},
        {"n", DiagnosticValue(std::monostate{})},
        {"t", DiagnosticValue(std::string("text"))}},
       ""},
  };
  for (const auto& c : cases) {
    const auto built = event(c.stage, c.attempted, c.accepted, c.elapsed, c.message, c.diagnostics);
    if (c.error.empty()) {
      // Reading the error in the stream is fine here, as it happens only if the assertion fails.
      ASSERT_TRUE(built) << built.error().message();
      // Compares keys, values and sequence, so the event must keep the diagnostics in the order
      // they were given.
      EXPECT_EQ(built->diagnostics(), c.diagnostics);
      EXPECT_EQ(built->stage(), c.stage);
    } else {
      ASSERT_FALSE(built) << c.error;
      // All refusals in the table share one kind, which leaves the message as the way to tell them
      // apart.
      EXPECT_EQ(built.error().kind(), RuntimeError::Kind::InvalidEvent);
      EXPECT_EQ(built.error().message(), c.error);
    }
  }
}

TEST(RefinementEvent, Names) {
  // The position in this array is the numeric code of the kind, so reordering or inserting
  // enumerators breaks the test even if the names stay the same.
  const char* kinds[] = {"start",     "trial",   "step_accepted", "step_rejected", "iteration",
                         "checkpoint", "warning", "termination",   "failure"};
  // The bound is written by hand and must grow together with the array; otherwise a new entry
  // would go unchecked.
  for (std::uint8_t code = 0; code < 9; ++code) {
    const auto kind = static_cast<RefinementEventKind>(code);
    EXPECT_EQ(name(kind), kinds[code]);
    // Looking the name up again must lead back to the same code, which also proves that no two
    // kinds share a name.
    EXPECT_EQ(find_refinement_event_kind(kinds[code]), kind);
  }
  // As with the kinds, the index is the code: 4 must be "cancelled" and 9 "repeated_rejections".
  const char* reasons[] = {"converged",  "max_iterations",  "no_observations", "numerical_failure", "cancelled",
                           "max_runtime", "max_evaluations", "stagnated",       "diverged",          "repeated_rejections"};
  for (std::uint8_t code = 0; code < 10; ++code) {
    const auto reason = static_cast<TerminationReason>(code);
    EXPECT_EQ(name(reason), reasons[code]);
    EXPECT_EQ(find_termination_reason(reasons[code]), reason);
  }
  // Lookup is case-sensitive, and an unknown or empty name gives no value instead of a default.
  EXPECT_EQ(find_termination_reason("Converged"), std::nullopt);
  EXPECT_EQ(find_refinement_event_kind(""), std::nullopt);
}

TEST(RuntimeError, Messages) {
  // A stop is an error that ends the run for a named reason. It carries the caller's text
  // unchanged together with that reason.
  const RuntimeError stop = RuntimeError::stop("user text", TerminationReason::Cancelled);
  EXPECT_TRUE(stop.is_stop());
  EXPECT_EQ(stop.message(), "user text");
  EXPECT_EQ(stop.termination_reason(), TerminationReason::Cancelled);
  // A failed checkpoint also carries free text but does not count as a stop, so callers cannot
  // tell the two apart by the message.
  EXPECT_FALSE(RuntimeError::checkpoint_failed("disk full").is_stop());
  EXPECT_EQ(RuntimeError::checkpoint_failed("disk full").message(), "disk full");
  EXPECT_EQ(RuntimeError::invalid_limits().message(), "refinement limits must be positive and finite");
  EXPECT_EQ(RuntimeError::invalid_clock(-1.0).message(), "refinement clock must be finite and monotonic");
  // The offending elapsed time is kept as a field, since the fixed message does not show it.
  EXPECT_EQ(RuntimeError::invalid_clock(-1.0).elapsed_seconds(), -1.0);
  EXPECT_EQ(RuntimeError::resume_rejected().message(), "refinement counters cannot be resumed in this state");
  EXPECT_EQ(RuntimeError::non_increasing_iteration().message(), "attempted iterations must increase strictly");
  EXPECT_EQ(RuntimeError::extra_acceptance().message(), "at most one step may be accepted per attempted iteration");
  EXPECT_EQ(RuntimeError::counter_overflow().message(), "refinement runtime counter overflow");
  EXPECT_EQ(message(CancellationError::EmptyReason), "cancellation reason must be non-empty");
}

}  // namespace
}  // namespace velkarinth::workflows
