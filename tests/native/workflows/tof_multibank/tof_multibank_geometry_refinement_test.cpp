// The joint TOF geometry run on three noiseless synthetic banks: recovery of
// the cell and the bank zero offsets, resume and worker counts bit for bit,
// stops, the evaluation budget, steps that cannot move, events, and the
// requests that end before any cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "tof_geometry_problems.hpp"
#include "tof_multibank_test_support.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_refinement.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_multibank_test;
namespace problems = tof_geometry_problems;
namespace synthetic = tof_geometry_problems::synthetic;
using P = profiles::TofInstrumentParameter;

const TofMultiBankGeometryInput& start_problem() {
  static const TofMultiBankGeometryInput input = synthetic::problem();
  return input;
}

// λ 0, m 0.1, 4 backtracks unless said otherwise.
TofMultiBankGeometryOptions options(std::uint64_t cycles, std::size_t threads = 1, double step = 0.1,
                                    std::uint64_t backtracks = 4) {
  return synthetic::options(cycles, threads, 0.0, step, backtracks);
}

TofMultiBankGeometryRuntime runtime_for(std::uint64_t cycles, std::uint64_t evaluations,
                                        std::optional<CancellationToken> token = std::nullopt,
                                        std::shared_ptr<RuntimeClock> clock = nullptr,
                                        std::optional<double> max_runtime = std::nullopt) {
  return value_of(TofMultiBankGeometryRuntime::create(
      value_of(RefinementLimits::create(max_runtime, cycles, evaluations, 1)), std::move(token), std::move(clock)));
}

// Every event the runtime hands out.
std::shared_ptr<std::vector<RefinementEvent>> record_events(TofMultiBankGeometryRuntime& runtime) {
  auto events = std::make_shared<std::vector<RefinementEvent>>();
  runtime.set_event_sink(make_event_sink([events](const RefinementEvent& event) -> std::expected<void, std::string> {
    events->push_back(event);
    return {};
  }));
  return events;
}

std::vector<RefinementEventKind> kinds(const std::vector<RefinementEvent>& events) {
  std::vector<RefinementEventKind> out;
  for (const auto& event : events) out.push_back(event.kind());
  return out;
}

const DiagnosticValue* diagnostic(const RefinementEvent& event, std::string_view key) {
  for (const auto& d : event.diagnostics()) {
    if (d.key == key) return &d.value;
  }
  return nullptr;
}

double coefficient(const TofMultiBankGeometryResult& result, std::size_t bank, P parameter) {
  return result.instruments[bank].instrument[parameter];
}

// The 30-cycle run from a +0.05 %, c −0.05 %, ZERO +1 and −1.5 µs and DIFA
// +0.3 and −0.3 in banks 2 and 3, with every event and checkpoint it handed
// out; run once for the suite.
class TofMultiBankGeometryRun : public testing::Test {
 protected:
  struct Reference {
    TofMultiBankGeometryResult result;
    std::vector<RefinementEvent> events;
    std::vector<TofMultiBankGeometryCheckpoint> checkpoints;  // checkpoint k − 1 after cycle k
    std::uint64_t evaluations = 0;
  };

  static void SetUpTestSuite() {
    auto runtime = runtime_for(30, 30 * 8);
    const auto events = record_events(runtime);
    reference_ = new Reference;
    runtime.set_checkpoint_sink(make_checkpoint_sink<TofMultiBankGeometryCheckpoint>(
        [](const TofMultiBankGeometryCheckpoint& checkpoint) -> std::expected<void, std::string> {
          reference_->checkpoints.push_back(checkpoint);
          return {};
        }));
    reference_->result =
        value_of(refine_tof_multibank_geometry_with_runtime(start_problem(), options(30), nullptr, runtime));
    reference_->events = *events;
    reference_->evaluations = runtime.evaluations();
  }
  static void TearDownTestSuite() {
    delete reference_;
    reference_ = nullptr;
  }

  static const Reference& reference() { return *reference_; }
  static const TofMultiBankGeometryCheckpoint& after_cycle(std::size_t k) { return reference_->checkpoints.at(k - 1); }

  static Reference* reference_;
};

TofMultiBankGeometryRun::Reference* TofMultiBankGeometryRun::reference_ = nullptr;

// A NumPy run of the same cycle reaches 9e-9 and 1.1e-8 relative in a and c,
// 7e-4 µs in ZERO and χ² 1.3e-5 of its first record.
TEST_F(TofMultiBankGeometryRun, RecoversTheCellAndTheBankZeros) {
  const auto& input = start_problem();
  const TofMultiBankGeometryResult& result = reference().result;
  EXPECT_EQ(result.termination_reason, TerminationReason::MaxIterations);
  ASSERT_EQ(result.history.size(), 30u);
  for (std::size_t k = 0; k < 30; ++k) EXPECT_EQ(result.history[k].iteration, k + 1);
  EXPECT_LE(reference().evaluations, 30u * 8u);

  const UnitCell& cell = result.lattice_phases.at(0).cell;
  EXPECT_LT(std::abs(cell.a_angstrom / 4.0 - 1.0), 1e-7);
  EXPECT_LT(std::abs(cell.c_angstrom / 5.5 - 1.0), 1e-7);
  EXPECT_LT(std::abs(coefficient(result, 1, P::Zero) - synthetic::kZero[1]), 0.005);
  EXPECT_LT(std::abs(coefficient(result, 2, P::Zero) - synthetic::kZero[2]), 0.005);
  EXPECT_EQ(coefficient(result, 0, P::Zero), synthetic::kZero[0]);
  EXPECT_EQ(coefficient(result, 1, P::Difc), synthetic::kDifc[1]);
  EXPECT_LT(result.history.back().metrics.chi_square, 1e-4 * result.history.front().metrics.chi_square);

  // The first cycle moved every parameter; the records carry the changes.
  const auto& first = result.history.front();
  EXPECT_EQ(first.lattice_parameter_changes.size(), 2u);
  EXPECT_EQ(first.instrument_parameter_changes.size(), 4u);
  EXPECT_GT(first.scaled_geometry_step_norm, 0.0);
  EXPECT_LE(first.scaled_geometry_step_norm, 0.1 * std::sqrt(6.0));
  EXPECT_EQ(first.bank_metrics.size(), 3u);

  // The result describes the last accepted state.
  EXPECT_EQ(result.metrics, result.history.back().metrics);
  EXPECT_EQ(result.checkpoint, after_cycle(30));
  EXPECT_EQ(result.checkpoint.completed_iterations, 30u);
  EXPECT_EQ(failure(result.checkpoint.validate_for(input, options(30))), "ok");
  EXPECT_EQ(result.diagnostics.parameter_count, 6u);
  EXPECT_EQ(result.diagnostics.jacobian_rank, 6u);
  ASSERT_EQ(result.banks.size(), 3u);
  EXPECT_EQ(result.banks[1].bank_id.text(), "bank2");
  EXPECT_EQ(result.banks[1].reflections.size(), 40u);
  EXPECT_EQ(result.banks[1].residuals, result.history.back().bank_metrics[1]);

  // Events: start, per cycle the checkpoint and the iteration, termination.
  const auto& events = reference().events;
  ASSERT_EQ(events.size(), 62u);
  EXPECT_EQ(events.front().kind(), RefinementEventKind::Start);
  EXPECT_EQ(events.front().stage(), "tof_multibank_geometry");
  EXPECT_EQ(events.front().message(), "joint shared-cell and bank-local TOF instrument refinement started");
  EXPECT_EQ(*diagnostic(events.front(), "geometry_parameter_count"), DiagnosticValue(std::uint64_t{6}));
  EXPECT_EQ(events[1].kind(), RefinementEventKind::Checkpoint);
  const RefinementEvent& iteration = events[2];
  EXPECT_EQ(iteration.kind(), RefinementEventKind::Iteration);
  EXPECT_EQ(iteration.stage(), "tof_multibank_geometry_iteration");
  EXPECT_EQ(iteration.message(), "joint multi-bank TOF geometry cycle accepted");
  EXPECT_EQ(*diagnostic(iteration, "rwp"), DiagnosticValue(first.metrics.rwp));
  EXPECT_EQ(*diagnostic(iteration, "scaled_geometry_step_norm"), DiagnosticValue(first.scaled_geometry_step_norm));
  const RefinementEvent& end = events.back();
  EXPECT_EQ(end.kind(), RefinementEventKind::Termination);
  EXPECT_EQ(end.message(), "joint multi-bank TOF geometry refinement terminated");
  EXPECT_EQ(*diagnostic(end, "termination_reason"), DiagnosticValue(std::string("max_iterations")));
  EXPECT_EQ(*diagnostic(end, "jacobian_rank"), DiagnosticValue(std::uint64_t{6}));
}

// Four cycles on one worker resumed to ten on all workers: the state after
// cycle 10 of the uninterrupted run, bit for bit, with the history going on
// at 5.
TEST_F(TofMultiBankGeometryRun, ResumeAndWorkerCountKeepEveryBit) {
  const auto& input = start_problem();
  auto runtime = runtime_for(10, 10 * 8);
  std::vector<TofMultiBankGeometryCheckpoint> stored;
  runtime.set_checkpoint_sink(make_checkpoint_sink<TofMultiBankGeometryCheckpoint>(
      [&stored](const TofMultiBankGeometryCheckpoint& checkpoint) -> std::expected<void, std::string> {
        stored.push_back(checkpoint);
        return {};
      }));
  const auto resumed =
      value_of(refine_tof_multibank_geometry_with_runtime(input, options(10, 0), &after_cycle(4), runtime));
  EXPECT_EQ(resumed.checkpoint, after_cycle(10));
  EXPECT_EQ(resumed.history, after_cycle(10).history);
  EXPECT_EQ(resumed.metrics, after_cycle(10).history.back().metrics);
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored.front().history.back().iteration, 5u);
  EXPECT_EQ(stored.front(), after_cycle(5));
}

// A clock that requests cancellation at its n-th reading while the run
// attempts a given iteration; the runtime reads it after the cancellation
// test of every boundary check.
class CancellingClock final : public RuntimeClock {
 public:
  CancellingClock(CancellationToken token, std::uint64_t iteration, int reading)
      : token_(std::move(token)), iteration_(iteration), reading_(reading) {}
  void watch(const RefinementRuntimeBase* runtime) { runtime_ = runtime; }
  double now_seconds() override {
    if (runtime_ != nullptr && runtime_->attempted_iteration() == iteration_ && ++readings_ == reading_) {
      (void)token_.request("operator stop");
    }
    return 0.0;
  }

 private:
  CancellationToken token_;
  std::uint64_t iteration_;
  int reading_;
  int readings_ = 0;
  const RefinementRuntimeBase* runtime_ = nullptr;
};

TEST_F(TofMultiBankGeometryRun, StopsKeepThePreviousCycle) {
  const auto& input = start_problem();
  const TofMultiBankGeometryCheckpoint& two = after_cycle(2);

  // Cancelled between the first and second evaluation of cycle 3.
  CancellationToken token;
  auto clock = std::make_shared<CancellingClock>(token, 3, 2);
  auto runtime = runtime_for(10, 80, token, clock, 1e9);
  clock->watch(&runtime);
  const auto cancelled = value_of(refine_tof_multibank_geometry_with_runtime(input, options(10), nullptr, runtime));
  EXPECT_EQ(cancelled.termination_reason, TerminationReason::Cancelled);
  EXPECT_EQ(cancelled.history.size(), 2u);
  EXPECT_EQ(cancelled.checkpoint, two);
  EXPECT_EQ(cancelled.metrics, two.history.back().metrics);
  const std::uint64_t used = runtime.evaluations();

  // The evaluation budget running out inside the attempts of cycle 3: its
  // preparation takes three, the first attempt finds none left.
  auto budget = runtime_for(10, used + 2);
  const auto exhausted = value_of(refine_tof_multibank_geometry_with_runtime(input, options(10), nullptr, budget));
  EXPECT_EQ(exhausted.termination_reason, TerminationReason::MaxEvaluations);
  EXPECT_EQ(exhausted.checkpoint, two);
  EXPECT_EQ(budget.evaluations(), used + 2);

  // The runtime's own iteration limit below the cycle count.
  auto limited = runtime_for(2, 80);
  const auto short_run = value_of(refine_tof_multibank_geometry_with_runtime(input, options(10), nullptr, limited));
  EXPECT_EQ(short_run.termination_reason, TerminationReason::MaxIterations);
  EXPECT_EQ(short_run.checkpoint, two);
}

TEST_F(TofMultiBankGeometryRun, ResumingFromTheLastCycleOrOnAUsedRuntime) {
  const auto& input = start_problem();
  const TofMultiBankGeometryCheckpoint& two = after_cycle(2);
  auto runtime = runtime_for(2, 16);
  const auto events = record_events(runtime);
  const auto again = value_of(refine_tof_multibank_geometry_with_runtime(input, options(2), &two, runtime));
  EXPECT_EQ(again.termination_reason, TerminationReason::MaxIterations);
  EXPECT_EQ(runtime.evaluations(), 0u);
  EXPECT_EQ(kinds(*events), (std::vector{RefinementEventKind::Start, RefinementEventKind::Termination}));
  EXPECT_EQ(again.checkpoint, two);
  EXPECT_EQ(again.history, two.history);
  EXPECT_EQ(again.metrics, two.history.back().metrics);
  for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(again.banks[b].residuals, two.history.back().bank_metrics[b]) << b;

  auto used = runtime_for(2, 16);
  ASSERT_TRUE(used.begin_evaluation());
  EXPECT_EQ(failure(refine_tof_multibank_geometry_with_runtime(input, options(2), &two, used)),
            "refinement counters cannot be resumed in this state");
  // The plain entry sizes its budget: cycles × (backtracks + 4) must fit.
  const auto unbounded = options(1, 1, 0.1, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(failure(refine_tof_multibank_geometry(input, unbounded)),
            "joint TOF geometry allocation overflow");
}

// The problem with every geometry parameter on the bound its step pushes
// against (the signs of the changes of a free first cycle).
TofMultiBankGeometryInput pinned_problem(const TofMultiBankGeometryIterationRecord& record) {
  const auto& input = start_problem();
  EXPECT_EQ(record.lattice_parameter_changes.size(), 2u);
  EXPECT_EQ(record.instrument_parameter_changes.size(), 4u);
  TofMultiBankGeometryInput pinned = input;
  const TofSharedLatticePhase& shared = input.lattice_phases[0];
  std::vector<double> lower = shared.bounds.lower();
  std::vector<double> upper = shared.bounds.upper();
  const std::vector<double> values = value_of(shared.parameterization.values_from_cell(shared.cell));
  for (std::size_t v = 0; v < 2; ++v) {
    (record.lattice_parameter_changes[v].after > values[v] ? upper : lower)[v] = values[v];
  }
  pinned.lattice_phases[0] = value_of(TofSharedLatticePhase::create(
      shared.phase_id, shared.parameterization, value_of(LatticeBounds::create(shared.parameterization, lower, upper)),
      shared.cell));
  std::size_t i = 0;
  for (auto& model : pinned.instrument_models) {
    for (auto& bound : model.bounds) {
      const auto& change = record.instrument_parameter_changes[i++];
      if (change.after > change.before) {
        bound = {bound.parameter, change.before - 10.0, change.before};
      } else {
        bound = {bound.parameter, change.before, change.before + 10.0};
      }
    }
  }
  return pinned;
}

TEST_F(TofMultiBankGeometryRun, AStepClampedToZeroMakesNoAttempt) {
  const auto pinned = pinned_problem(after_cycle(1).history.at(0));
  auto runtime = runtime_for(1, 8);
  const auto result = value_of(refine_tof_multibank_geometry_with_runtime(pinned, options(1), nullptr, runtime));
  EXPECT_EQ(runtime.evaluations(), 3u);
  const auto& record = result.history.at(0);
  EXPECT_EQ(record.scaled_geometry_step_norm, 0.0);
  EXPECT_TRUE(record.lattice_parameter_changes.empty());
  EXPECT_TRUE(record.instrument_parameter_changes.empty());
  EXPECT_EQ(failure(result.checkpoint.validate_for(pinned, options(1))), "ok");
  EXPECT_EQ(cell_parameters(result.lattice_phases[0].cell), cell_parameters(pinned.lattice_phases[0].cell));
}

// With m = 4e-17 the lattice variables cannot move (s·m is below half an
// ulp) and the bank zero offsets move by a few ulps, which the peak positions
// zero + DIFC·d + … absorb: every trial calculates the candidate's pattern
// again, its equal χ² is rejected, and halving ends at the first trial equal
// to the current values, however many backtracks are allowed.
TEST_F(TofMultiBankGeometryRun, AnEqualChiSquareIsRejected) {
  TofMultiBankGeometryInput input = start_problem();
  for (auto& model : input.instrument_models) model.bounds.resize(1);  // ZERO alone
  for (const std::uint64_t backtracks : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    auto runtime = runtime_for(1, 1'000'000);
    const auto result = value_of(
        refine_tof_multibank_geometry_with_runtime(input, options(1, 1, 4e-17, backtracks), nullptr, runtime));
    const auto& record = result.history.at(0);
    EXPECT_EQ(record.scaled_geometry_step_norm, 0.0);
    EXPECT_TRUE(record.instrument_parameter_changes.empty());
    EXPECT_EQ(result.instruments[1].instrument, input.banks[1].input.instrument);
    if (backtracks == 0) {
      EXPECT_EQ(runtime.evaluations(), 4u);
    } else {
      EXPECT_GT(runtime.evaluations(), 4u);
      EXPECT_LT(runtime.evaluations(), 3u + 64u);
    }
  }
}

TEST_F(TofMultiBankGeometryRun, RequestsWithoutObservations) {
  // Every observation 0 (σ 1): the start event, no cycle, then the finish.
  TofMultiBankGeometryInput zeros = start_problem();
  for (auto& bank : zeros.banks) {
    const auto& t = bank.input.pattern.tof_us();
    bank.input.pattern = value_of(model::TofPatternRecord::create(t, std::vector<double>(t.size(), 0.0),
                                                                  std::vector<double>(t.size(), 1.0), std::nullopt,
                                                                  std::vector<double>(t.size(), 0.0)));
  }
  auto runtime = runtime_for(3, 24);
  const auto events = record_events(runtime);
  const auto result = value_of(refine_tof_multibank_geometry_with_runtime(zeros, options(3), nullptr, runtime));
  EXPECT_EQ(result.termination_reason, TerminationReason::NoObservations);
  EXPECT_TRUE(result.history.empty());
  EXPECT_EQ(runtime.evaluations(), 0u);
  EXPECT_EQ(kinds(*events), (std::vector{RefinementEventKind::Start, RefinementEventKind::Termination}));
  EXPECT_EQ(*diagnostic(events->back(), "termination_reason"), DiagnosticValue(std::string("no_observations")));
  EXPECT_EQ(result.metrics.rwp, std::numeric_limits<double>::infinity());
  EXPECT_EQ(result.diagnostics.parameter_count, 6u);

  // No included point at all: the first lattice block's error, before any
  // event.
  TofMultiBankGeometryInput masked = start_problem();
  for (auto& bank : masked.banks) {
    const auto& p = bank.input.pattern;
    bank.input.pattern = value_of(model::TofPatternRecord::create(
        p.tof_us(), p.observed_y(), p.uncertainty(), model::PatternMask(p.sample_count(), 0), p.background_y()));
  }
  auto silent = runtime_for(3, 24);
  const auto none = record_events(silent);
  EXPECT_EQ(failure(refine_tof_multibank_geometry_with_runtime(masked, options(3), nullptr, silent)),
            "shared TOF lattice linear solve failed");
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velkarinth::workflows
