/*
 * Drives a refinement runtime through its counters, limits, clock, cancellation and sinks without
 * doing any real refinement. A manual clock replaces waiting, so elapsed times are exact. The
 * usual sequence is to begin an iteration, begin evaluations, then accept or reject a step, and a
 * call that hits a limit returns a stop error with its reason. Sinks observe events and accepted
 * states, and the tests show that a broken event sink is tolerated while a failed checkpoint is
 * returned to the caller. The last tests use threads to check cancellation and scoped tokens.
 */
#include "workflows/refinement/refinement_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velkarinth::workflows {
namespace {

// Stands in for the state a checkpoint would save; the number lets a test recognise which state
// reached the sink.
struct State {
  int value = 0;
};
using Runtime = RefinementRuntime<State>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The defaults set no time limit and leave 100 of everything else, so a test can tighten one limit
// without running into another.
RefinementLimits limits(std::optional<double> runtime = std::nullopt, std::uint64_t iterations = 100,
                        std::uint64_t evaluations = 100, std::uint64_t rejections = 100) {
  return RefinementLimits::create(runtime, iterations, evaluations, rejections).value();
}

// Keeps hold of the same clock and cancellation token the runtime works with, so a test can move
// time or request a stop from outside. Clock and token are declared before the runtime because
// members are initialised in that order and the runtime is built from them. The clock starts at
// 10, not 0, so elapsed time has to be measured as a difference.
struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(10.0);
  CancellationToken token;
  Runtime runtime;

  explicit Fixture(RefinementLimits l) : runtime(Runtime::create(std::move(l), token, clock).value()) {}
};

// A failed ASSERT leaves only this helper, not the test that called it; its job here is to keep
// the lines below from reading an error that does not exist.
void expect_stop(const std::expected<void, RuntimeError>& result, std::string_view message, TerminationReason reason) {
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_stop());
  EXPECT_EQ(result.error().message(), message);
  EXPECT_EQ(result.error().termination_reason(), reason);
}

// For errors that are not judged by text; it compares the kind alone.
void expect_error(const std::expected<void, RuntimeError>& result, RuntimeError::Kind kind) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), kind);
}

TEST(RefinementLimits, Rules) {
  for (const double runtime : {0.0, -1.0, std::numeric_limits<double>::infinity(), kNaN}) {
    const auto refused = RefinementLimits::create(runtime, 1, 1, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "refinement limits must be positive and finite");
  }
  // Each count is set to zero in turn with the others valid, so all three are shown to be checked.
  EXPECT_FALSE(RefinementLimits::create(std::nullopt, 0, 1, 1));
  EXPECT_FALSE(RefinementLimits::create(std::nullopt, 1, 0, 1));
  EXPECT_FALSE(RefinementLimits::create(std::nullopt, 1, 1, 0));
  EXPECT_TRUE(RefinementLimits::create(std::nullopt, 1, 1, 1));
  // The smallest positive double passes: the rule is greater than zero, with no lower threshold.
  EXPECT_TRUE(RefinementLimits::create(5e-324, 1, 1, 1));
}

TEST(RefinementRuntime, IterationCounting) {
  Fixture f(limits(std::nullopt, 5));
  // The counter starts at 0 and must rise strictly, so the first usable number is 1.
  expect_error(f.runtime.begin_iteration(0), RuntimeError::Kind::NonIncreasingIteration);
  ASSERT_TRUE(f.runtime.begin_iteration(1));
  expect_error(f.runtime.begin_iteration(1), RuntimeError::Kind::NonIncreasingIteration);
  // Numbers may skip ahead, here from 1 to 5, and the limit itself is still allowed.
  ASSERT_TRUE(f.runtime.begin_iteration(5));
  EXPECT_EQ(f.runtime.attempted_iteration(), 5u);

  Fixture two(limits(std::nullopt, 2));
  ASSERT_TRUE(two.runtime.begin_iteration(1));
  // The limit applies to the iteration number, not to the number of calls: this is the second
  // call, but 3 exceeds 2. The refused number is not recorded, so the counter stays at 1.
  expect_stop(two.runtime.begin_iteration(3), "iteration limit reached", TerminationReason::MaxIterations);
  EXPECT_EQ(two.runtime.attempted_iteration(), 1u);
}

TEST(RefinementRuntime, EvaluationLimit) {
  Fixture f(limits(std::nullopt, 100, 3));
  ASSERT_TRUE(f.runtime.begin_iteration(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.runtime.begin_evaluation());
  // With a limit of 3 the fourth attempt is refused before it is counted, so the total remains 3.
  expect_stop(f.runtime.begin_evaluation(), "model-evaluation limit reached", TerminationReason::MaxEvaluations);
  EXPECT_EQ(f.runtime.evaluations(), 3u);
  // The next iteration is recorded, then its boundary check sees the count.
  expect_stop(f.runtime.begin_iteration(2), "model-evaluation limit reached", TerminationReason::MaxEvaluations);
  EXPECT_EQ(f.runtime.attempted_iteration(), 2u);

  Fixture counted(limits(std::nullopt, 100, 1));
  // Counting succeeds even when it brings the total up to the limit of 1; the stop appears at the
  // next boundary check.
  ASSERT_TRUE(counted.runtime.count_evaluation());
  EXPECT_EQ(counted.runtime.evaluations(), 1u);
  expect_stop(counted.runtime.check_boundary(), "model-evaluation limit reached", TerminationReason::MaxEvaluations);
}

TEST(RefinementRuntime, AcceptAndReject) {
  Fixture f(limits(std::nullopt, 100, 100, 3));
  // No iteration has begun yet, so there is nothing an acceptance could belong to.
  expect_error(f.runtime.accept_step(), RuntimeError::Kind::ExtraAcceptance);
  ASSERT_TRUE(f.runtime.begin_iteration(1));
  ASSERT_TRUE(f.runtime.reject_step());
  ASSERT_TRUE(f.runtime.reject_step());
  ASSERT_TRUE(f.runtime.accept_step());
  // Accepting clears the streak of two rejections. That is why two more are tolerated below and
  // the third one stops the run, although it is the fifth in total.
  EXPECT_EQ(f.runtime.consecutive_rejections(), 0u);
  const auto twice = f.runtime.accept_step();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "at most one step may be accepted per attempted iteration");
  // The refused second acceptance must leave the count untouched.
  EXPECT_EQ(f.runtime.accepted_iterations(), 1u);
  ASSERT_TRUE(f.runtime.reject_step());
  ASSERT_TRUE(f.runtime.reject_step());
  expect_stop(f.runtime.reject_step(), "consecutive rejected-step limit reached", TerminationReason::RepeatedRejections);

  // Reaching the limit is enough: with a limit of 1 the very first rejection stops the run, even
  // before an iteration has begun.
  Fixture one(limits(std::nullopt, 100, 100, 1));
  expect_stop(one.runtime.reject_step(), "consecutive rejected-step limit reached", TerminationReason::RepeatedRejections);
}

TEST(RefinementRuntime, CancellationAndRunTime) {
  Fixture f(limits(1.0));
  // The request reports whether its reason was stored: true for the first, false for a later one.
  // A blank reason is a third outcome, an error, as shown further down.
  ASSERT_EQ(f.token.request("stop now"), true);
  ASSERT_EQ(f.token.request("another reason"), false);  // the first reason wins
  EXPECT_EQ(f.token.reason(), "stop now");
  f.clock->advance(5.0);  // the run time is exceeded as well: cancellation comes first
  expect_stop(f.runtime.begin_iteration(1), "stop now", TerminationReason::Cancelled);
  // The number is recorded before the boundary check runs, so a cancelled iteration still counts
  // as attempted.
  EXPECT_EQ(f.runtime.attempted_iteration(), 1u);

  Fixture timed(limits(2.0));
  timed.clock->advance(1.5);
  ASSERT_TRUE(timed.runtime.begin_evaluation());
  timed.clock->advance(0.5);  // elapsed reaches the limit exactly
  expect_stop(timed.runtime.begin_evaluation(), "runtime limit reached", TerminationReason::MaxRuntime);
  // The evaluation refused at 2.0 seconds is not counted; just the one started at 1.5 seconds is.
  EXPECT_EQ(timed.runtime.evaluations(), 1u);

  const CancellationToken token;
  // Blank, tab and NO-BREAK SPACE all count as white space, so nothing is left of this reason. The
  // refusal must not mark the token as requested.
  const auto blank = token.request(" \t\xc2\xa0");
  ASSERT_FALSE(blank);
  EXPECT_EQ(message(blank.error()), "cancellation reason must be non-empty");
  EXPECT_FALSE(token.is_requested());
  EXPECT_EQ(token.reason(), std::nullopt);
  // The earlier refusal has used nothing up: the first acceptable reason still takes effect.
  ASSERT_TRUE(token.request("  padded  "));
  EXPECT_EQ(token.reason(), "  padded  ");  // stored untrimmed
}

TEST(RefinementRuntime, ClockFailures) {
  Fixture f(limits(10.0));
  f.clock->set(9.0);  // before the start
  expect_error(f.runtime.check_boundary(), RuntimeError::Kind::InvalidClock);
  // Elapsed time is 9 minus the starting 10, and that negative value travels with the error.
  EXPECT_EQ(f.runtime.check_boundary().error().elapsed_seconds(), -1.0);
  // Stage and message are empty too, which would make the event invalid on their own.
  const auto event = f.runtime.emit(RefinementEventKind::Trial, "", "");  // the clock is examined first
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().message(), "refinement clock must be finite and monotonic");
  // The runtime recovers once the clock is back at its start, so an earlier bad reading is not
  // held against it.
  f.clock->set(10.0);
  EXPECT_TRUE(f.runtime.check_boundary());  // zero elapsed passes

  // Without a run-time limit the boundary check does not read the clock.
  Fixture unlimited(limits());
  unlimited.clock->set(kNaN);
  EXPECT_TRUE(unlimited.runtime.begin_iteration(1));

  // Creation does read the clock to fix the start, so a NaN reading is refused there even without
  // a time limit.
  const auto broken = Runtime::create(limits(), std::nullopt, std::make_shared<ManualClock>(kNaN));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), RuntimeError::Kind::InvalidClock);

  // No clock is passed, so the runtime has to supply its own and take a finite start from it.
  const auto monotonic = Runtime::create(limits(60.0), std::nullopt);
  ASSERT_TRUE(monotonic);
  EXPECT_TRUE(std::isfinite(monotonic->start_seconds()));
  MonotonicClock clock;
  const double first = clock.now_seconds();
  const double second = clock.now_seconds();
  EXPECT_GE(first, 0.0);
  EXPECT_LE(first, second);
  // Expects the readings to stay below one minute, which a clock counting from a distant epoch
  // would fail.
  EXPECT_LT(second, 60.0);
}

TEST(RefinementRuntime, ResumeCounters) {
  Fixture f(limits(std::nullopt, 10));
  // Resuming at 5 sets the accepted count and also moves the attempted number, so 5 can no longer
  // be begun and 6 is next.
  ASSERT_TRUE(f.runtime.resume_counters(5));
  EXPECT_EQ(f.runtime.accepted_iterations(), 5u);
  expect_error(f.runtime.begin_iteration(5), RuntimeError::Kind::NonIncreasingIteration);
  ASSERT_TRUE(f.runtime.begin_iteration(6));

  Fixture evaluated(limits(std::nullopt, 10));
  // A single counted evaluation is enough to make the runtime count as used, and resuming is then
  // refused.
  ASSERT_TRUE(evaluated.runtime.count_evaluation());
  const auto refused = evaluated.runtime.resume_counters(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refinement counters cannot be resumed in this state");

  Fixture at_limit(limits(std::nullopt, 10));
  // 11 lies above the limit of 10 and is refused without side effects, which is why the next call
  // with 10 can still succeed.
  EXPECT_FALSE(at_limit.runtime.resume_counters(11));
  EXPECT_TRUE(at_limit.runtime.resume_counters(10));
  EXPECT_FALSE(at_limit.runtime.resume_counters(10));  // no longer untouched
}

TEST(RefinementRuntime, EventSink) {
  Fixture f(limits());
  int calls = 0;
  // Fails on its first call and counts the calls, so the test can see whether the runtime comes
  // back to it.
  f.runtime.set_event_sink(make_event_sink([&](const RefinementEvent&) -> std::expected<void, std::string> {
    ++calls;
    return std::unexpected(std::string("sink broke"));
  }));
  ASSERT_TRUE(f.runtime.begin_iteration(1));
  ASSERT_TRUE(f.runtime.begin_evaluation());
  f.clock->advance(2.5);
  const auto first = f.runtime.emit(RefinementEventKind::Iteration, "lebail", "done", {{"rwp", DiagnosticValue(0.1)}});
  // The sink has failed, but emit still returns the event: its error is kept for later reading and
  // does not disturb the run.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->attempted_iteration(), 1u);
  EXPECT_EQ(first->evaluations(), 1u);
  // The counters and the time are filled in by the runtime. The clock went from 10 to 12.5, which
  // gives 2.5.
  EXPECT_EQ(first->elapsed_seconds(), 2.5);
  EXPECT_EQ(f.runtime.event_sink_error(), "sink broke");
  ASSERT_TRUE(f.runtime.emit(RefinementEventKind::Iteration, "lebail", "again"));
  EXPECT_EQ(calls, 1);  // detached after its failure

  std::vector<RefinementEvent> seen;
  // Installing a new sink clears the old error and turns delivery on again.
  f.runtime.set_event_sink(make_event_sink([&](const RefinementEvent& e) -> std::expected<void, std::string> {
    seen.push_back(e);
    return {};
  }));
  EXPECT_EQ(f.runtime.event_sink_error(), std::nullopt);
  const auto invalid = f.runtime.emit(RefinementEventKind::Warning, " ", "m");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "event stage must be non-empty");
  ASSERT_TRUE(f.runtime.emit(RefinementEventKind::Warning, "s", "m"));
  // One event, not two: the one with the blank stage was refused before it reached the sink.
  EXPECT_EQ(seen.size(), 1u);
}

TEST(RefinementRuntime, CheckpointSink) {
  Fixture f(limits());
  std::vector<RefinementEvent> events;
  // Collects events to show when a checkpoint announces itself, since no test code here emits one
  // directly.
  f.runtime.set_event_sink(make_event_sink([&](const RefinementEvent& e) -> std::expected<void, std::string> {
    events.push_back(e);
    return {};
  }));
  const State state{7};
  ASSERT_TRUE(f.runtime.begin_iteration(1));
  ASSERT_TRUE(f.runtime.accept_step(&state));  // no checkpoint sink: no event
  EXPECT_TRUE(events.empty());

  std::vector<int> stored;
  bool fail = false;
  // Both variables are captured by reference, so setting the flag later turns the same installed
  // sink into a failing one.
  f.runtime.set_checkpoint_sink(make_checkpoint_sink<State>([&](const State& s) -> std::expected<void, std::string> {
    if (fail) return std::unexpected(std::string("disk full"));
    stored.push_back(s.value);
    return {};
  }));
  ASSERT_TRUE(f.runtime.begin_iteration(2));
  ASSERT_TRUE(f.runtime.accept_step());  // no state: no checkpoint
  ASSERT_TRUE(f.runtime.begin_iteration(3));
  ASSERT_TRUE(f.runtime.accept_step(&state));
  EXPECT_EQ(stored, (std::vector<int>{7}));
  // Three steps have been accepted by now, but one event exists, because the first had no
  // checkpoint sink and the second no state.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind(), RefinementEventKind::Checkpoint);
  EXPECT_EQ(events[0].stage(), "checkpoint");
  EXPECT_EQ(events[0].message(), "accepted-state checkpoint completed");
  // The event already shows 3, so the step is counted before its checkpoint is announced.
  EXPECT_EQ(events[0].accepted_iterations(), 3u);
  EXPECT_TRUE(events[0].diagnostics().empty());

  fail = true;
  ASSERT_TRUE(f.runtime.begin_iteration(4));
  const auto failed = f.runtime.accept_step(&state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), RuntimeError::Kind::CheckpointFailed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(f.runtime.accepted_iterations(), 4u);  // the step stays counted
  // Still the single event from before: a failed checkpoint is not announced as completed.
  EXPECT_EQ(events.size(), 1u);
}

// A request from another thread is seen at the next boundary check.
TEST(RefinementRuntime, CancellationFromAnotherThread) {
  // The evaluation limit is set to the largest possible value so that cancellation, not the count,
  // ends the loop below.
  Fixture f(limits(std::nullopt, 100, std::numeric_limits<std::uint64_t>::max()));
  std::atomic<bool> running = false;
  // Waits until the main thread has completed an evaluation, so the request arrives while the loop
  // is running and not before it.
  std::thread canceller([&] {
    while (!running.load()) std::this_thread::yield();
    ASSERT_TRUE(f.token.request("requested elsewhere"));
  });
  ASSERT_TRUE(f.runtime.begin_iteration(1));
  // Declared outside the loop, because the error that ends it is examined after the join.
  std::expected<void, RuntimeError> result;
  while ((result = f.runtime.begin_evaluation())) running.store(true);
  canceller.join();
  expect_stop(result, "requested elsewhere", TerminationReason::Cancelled);
}

// A runtime built without a token takes the innermost scope's token of its
// own thread; its own token, another thread's scope and an ended scope do
// not reach it.
TEST(CancellationScope, LendsItsTokenToRuntimesWithoutOne) {
  // Passes the token on as it is, so an empty one leaves the choice to the current scope. The
  // manual clock and the default limits rule out other stops.
  const auto build = [](std::optional<CancellationToken> token) {
    return Runtime::create(limits(), std::move(token), std::make_shared<ManualClock>(0.0)).value();
  };
  const CancellationToken outer;
  const CancellationToken inner;
  // Cancelled in advance, so any runtime that picked up the inner token gives itself away at its
  // first check.
  ASSERT_TRUE(inner.request("inner scope"));
  {
    const CancellationScope outer_scope(outer);
    Runtime in_outer = build(std::nullopt);
    {
      const CancellationScope inner_scope(inner);
      Runtime in_inner = build(std::nullopt);
      expect_stop(in_inner.check_boundary(), "inner scope", TerminationReason::Cancelled);
      // Has a fresh token of its own and therefore passes, although the scope around it is already
      // cancelled.
      Runtime own = build(CancellationToken());
      EXPECT_TRUE(own.check_boundary());
      // An optional gives the other thread a place to build the runtime in, which outlives that
      // thread and can be checked after the join.
      std::optional<Runtime> elsewhere;
      std::thread([&] { elsewhere.emplace(build(std::nullopt)); }).join();
      EXPECT_TRUE(elsewhere->check_boundary());
    }
    // Passes despite the cancelled inner token: this runtime was built under the outer scope and
    // stays with that token.
    EXPECT_TRUE(in_outer.check_boundary());
    // When the inner scope ends, the outer one becomes current again.
    EXPECT_EQ(CancellationScope::current(), outer);
    ASSERT_TRUE(outer.request("outer scope"));
    expect_stop(in_outer.check_boundary(), "outer scope", TerminationReason::Cancelled);
  }
  EXPECT_EQ(CancellationScope::current(), std::nullopt);
  EXPECT_TRUE(build(std::nullopt).check_boundary());
}

// Racing requests: exactly one stores its reason, and that reason is the one
// every reader and the runtime see.
TEST(CancellationToken, FirstReasonWinsAcrossThreads) {
  // Repeats the race, as a single round might happen to run its threads one after another.
  for (int round = 0; round < 50; ++round) {
    const CancellationToken token;
    constexpr int kThreads = 4;
    std::atomic<int> ready = 0;
    // Holds int and not bool, because vector<bool> packs neighbouring flags into shared bytes and
    // threads writing different elements would then race.
    std::vector<int> stored(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The number is captured by value, since the loop variable moves on while the thread is
      // still running; everything else is shared.
      threads.emplace_back([&, t] {
        // Each thread reports in and then waits for the rest, so the requests start as close
        // together as possible.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        stored[t] = token.request("reason " + std::to_string(t)).value() ? 1 : 0;
      });
    }
    // After the joins the results can be read without further synchronisation.
    for (auto& thread : threads) thread.join();
    int winners = 0;
    for (int t = 0; t < kThreads; ++t) {
      if (stored[t]) {
        ++winners;
        // The thread that was told it had won must find its own text in the token, not that of
        // another.
        EXPECT_EQ(token.reason(), "reason " + std::to_string(t));
      }
    }
    ASSERT_EQ(winners, 1);
    EXPECT_TRUE(token.is_requested());
  }
}

}  // namespace
}  // namespace velkarinth::workflows
