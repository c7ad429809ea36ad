// The generic Pawley solver: constrained, damped Gauss-Newton iterations on
// the free vector of an input kind, written once for the CW and the TOF
// Pawley inputs. Each iteration builds the linear design, the bound and
// width rows (with support guards in the support-local stage) and the
// frozen-column rows, takes an active-set step over the dense or matrix-free
// step model, tests convergence, searches along the step, may lengthen a
// short accepted step up to the support boundary and adapts the damping.
// Every boundary of work goes through the refinement runtime.
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "execution/execution_policy.hpp"
#include "workflows/pawley/active_step.hpp"
#include "workflows/pawley/banded_step.hpp"
#include "workflows/pawley/identity_step.hpp"
#include "workflows/pawley/inequality_system.hpp"
#include "workflows/pawley/linear_design.hpp"
#include "workflows/pawley/pawley_checkpoint.hpp"
#include "workflows/pawley/pawley_diagnostics.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_inequalities.hpp"
#include "workflows/pawley/pawley_options.hpp"
#include "workflows/pawley/pawley_problem.hpp"
#include "workflows/pawley/pawley_result.hpp"
#include "workflows/pawley/product_step.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/refinement/refinement_runtime.hpp"
#include "workflows/refinement/termination_reason.hpp"

namespace velkarinth::workflows {

// The stage of every event of the solver.
inline constexpr const char* kPawleyEventStage = "pawley";

template <PawleyProblem Input>
using PawleyRuntime = RefinementRuntime<PawleyCheckpoint<Input>>;

// The kind's evaluation at `free` with the options' weighting, element
// budget, support width and dense flag; counted and timed whether or not it
// succeeds.
//
// With a runtime, a kind whose evaluation runs on an execution context gets
// one whose stop flag is the runtime's cancellation: its accumulations read
// it before each reflection and stop early once it is requested; the caller
// then ends the run at that boundary.
template <PawleyProblem Input>
std::expected<PawleyEvaluationOf<Input>, PawleyError> timed_evaluate(const Input& input, const PawleyOptions& options,
                                                                     std::span<const double> free,
                                                                     PawleyDiagnostics& counters,
                                                                     const RefinementRuntimeBase* runtime = nullptr) {
  using Traits = PawleyProblemTraits<Input>;
  const auto start = std::chrono::steady_clock::now();
  auto evaluation = [&] {
    if constexpr (requires(const execution::ExecutionContext& context) {
                    Traits::evaluate(input, free, options, context);
                  }) {
      if (runtime != nullptr) {
        return Traits::evaluate(input, free, options,
                                execution::ExecutionContext().with_stop_flag(runtime->cancellation_flag()));
      }
    }
    return Traits::evaluate(input, free, options);
  }();
  counters.evaluations += 1;
  counters.evaluation_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return evaluation;
}

namespace pawley_driver {

constexpr double kFirstStepFraction = 0.99999999;
constexpr int kLineSearchTrials = 30;
constexpr double kShortStepFraction = 0.1;
constexpr int kBoundaryHalvings = 48;
constexpr double kDampingCap = 1e12;
constexpr double kDampingFloor = 1e-12;

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The kind's guards pass when every row has f = Σ(a_j/c_j)² > 0 with √f
// finite and bound <= (√χ² + 1)·tolerance·√f.
inline bool guards_pass(const std::vector<GuardRow>& rows, std::span<const double> column_scales, double chi_square,
                        double tolerance) {
  for (const GuardRow& row : rows) {
    const std::size_t common = std::min(row.coefficients.size(), column_scales.size());
    double f = 0.0;
    for (std::size_t j = 0; j < common; ++j) {
      const double scaled = row.coefficients[j] / column_scales[j];
      f += scaled * scaled;
    }
    const double root = std::sqrt(f);
    if (!(f > 0.0) || !std::isfinite(root) || !(row.bound <= (std::sqrt(chi_square) + 1.0) * tolerance * root)) {
      return false;
    }
  }
  return true;
}

inline bool same_windows(const std::optional<SupportWindows>& a, const std::optional<SupportWindows>& b) {
  return a && b && *a == *b;
}

// One refinement's working state and the loop over it.
template <PawleyProblem Input>
class Driver {
 public:
  using Traits = PawleyProblemTraits<Input>;
  using Evaluation = PawleyEvaluationOf<Input>;
  using Guards = typename Traits::Guards;
  using Result = std::expected<PawleyResult<Input>, PawleyError>;

  Driver(const Input& input, const PawleyOptions& options, PawleyRuntime<Input>& runtime, ConstraintTransform transform,
         std::vector<std::size_t> nonlinear, PawleyCheckpoint<Input> checkpoint)
      : input_(input), options_(options), runtime_(runtime), transform_(std::move(transform)),
        nonlinear_(std::move(nonlinear)), checkpoint_(std::move(checkpoint)) {}

  Result run() {
    auto first = timed_evaluate(input_, options_, checkpoint_.free, counters_);
    if (!first) return std::unexpected(std::move(first.error()));
    evaluation_.emplace(std::move(*first));
    const std::span<const std::uint8_t> included = evaluation_->included;
    if (std::none_of(included.begin(), included.end(), [](std::uint8_t flag) { return flag != 0; })) {
      return std::unexpected(PawleyError("Pawley has no included observations"));
    }
    const std::size_t free_count = checkpoint_.free.size();
    const std::span<const std::size_t> inactive = evaluation_->inactive_columns;
    if (free_count != 0 && inactive.size() == free_count) {
      return std::unexpected(PawleyError("Pawley has no observable free parameters"));
    }
    if (auto recorded = record_starting_objective(checkpoint_.chi_square_history, evaluation_->chi_square); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    if (auto resumed = runtime_.resume_counters(checkpoint_.completed_iterations()); !resumed) {
      return std::unexpected(PawleyError::from(resumed.error()));
    }
    if (auto sent = emit(RefinementEventKind::Start, "Pawley least squares started"); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    if (auto charged = runtime_.begin_evaluation(); !charged) return stop_or_fail(std::move(charged.error()));
    if (free_count == 0) return converged("no_free_parameters");
    damping_ = checkpoint_.damping;
    std::uint64_t n = checkpoint_.chi_square_history.size();
    for (;; ++n) {
      std::optional<Result> end = iterate(n);
      if (end) return std::move(*end);
    }
  }

 private:
  // The end of a normal run: the termination event, then the result with the
  // counters and the time taken to build it. The result's decomposition
  // stops once the run is cancelled (see result).
  Result terminate(TerminationReason reason) {
    if (auto sent = emit(RefinementEventKind::Termination, std::string(name(reason))); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto stoppable = execution::ExecutionContext().with_stop_flag(runtime_.cancellation_flag());
    auto built = result(input_, options_, std::move(checkpoint_), std::move(*evaluation_), reason, stoppable);
    const double seconds = seconds_since(start);
    if (!built) return built;
    built->diagnostics = counters_;
    built->diagnostics.diagnostic_seconds = seconds;
    return built;
  }

  Result converged(const char* criterion) {
    counters_.convergence_criterion = criterion;
    return terminate(TerminationReason::Converged);
  }

  // A runtime stop ends the run normally; any other runtime error is the
  // run's error.
  Result stop_or_fail(RuntimeError error) {
    if (error.is_stop()) return terminate(error.termination_reason());
    return std::unexpected(PawleyError::from(error));
  }

  Result step_failed(const StepFailure& failure) {
    if (failure.kind() == StepFailure::Kind::Numerical) return terminate(TerminationReason::NumericalFailure);
    return stop_or_fail(*failure.runtime_error());
  }

  std::expected<void, PawleyError> emit(RefinementEventKind kind, const std::string& message) {
    auto sent = runtime_.emit(kind, kPawleyEventStage, message);
    if (!sent) return std::unexpected(PawleyError::from(sent.error()));
    return {};
  }

  // Trial values x + α·v/c, retracted through the guards when there are any.
  std::expected<std::vector<double>, PawleyError> trial_values(double alpha, std::span<const double> step,
                                                               std::span<const double> scales,
                                                               const std::optional<Guards>& guards) const {
    std::vector<double> trial(checkpoint_.free);
    for (std::size_t j = 0; j < trial.size(); ++j) trial[j] += alpha * step[j] / scales[j];
    if (guards) {
      if (auto retracted = Traits::retract(*guards, input_, transform_, trial); !retracted) {
        return std::unexpected(std::move(retracted.error()));
      }
    }
    return trial;
  }

  // The trial's support windows; nothing when the trial has none (or they
  // cannot be found there). A failed allocation is the run's error.
  std::expected<std::optional<SupportWindows>, PawleyError> membership_at(double alpha, std::span<const double> step,
                                                                         std::span<const double> scales,
                                                                         const std::optional<Guards>& guards,
                                                                         std::span<const double> positions) const {
    const auto trial = trial_values(alpha, step, scales, guards);
    if (!trial) return refused(trial.error());
    auto windows = Traits::support_membership(input_, transform_, *trial, positions, options_);
    if (!windows) return refused(windows.error());
    return std::move(*windows);
  }

  // A trial's failure that says nothing about the trial point ends the run;
  // any other leaves the trial without windows.
  static std::expected<std::optional<SupportWindows>, PawleyError> refused(const PawleyError& error) {
    if (error.is_resource_failure()) return std::unexpected(error);
    return std::nullopt;
  }

  // One outer iteration; a value when the run ends.
  std::optional<Result> iterate(std::uint64_t n) {
    if (auto begun = runtime_.begin_iteration(n); !begun) return stop_or_fail(std::move(begun.error()));
    const bool joint = checkpoint_.linear_initialized;
    const Evaluation& evaluation = *evaluation_;
    const double chi_square = evaluation.chi_square;
    const double objective_scale = std::sqrt(chi_square) + 1.0;

    std::vector<std::size_t> design_frozen = joint ? std::vector<std::size_t>{} : nonlinear_;
    auto design = make_linear_design(input_, evaluation, options_.use_uncertainty, std::move(design_frozen));
    if (!design) return std::unexpected(std::move(design.error()));
    const std::vector<double>& scales = design->column_scales();
    const std::span<const double> weighted_residual = evaluation.weighted_residual;
    const std::span<const std::uint8_t> included = evaluation.included;
    std::vector<double> residual(weighted_residual.size(), 0.0);
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = included[i] ? weighted_residual[i] : 0.0;

    std::optional<Guards> guards;
    if (joint && (checkpoint_.support_local || damping_ > options_.damping)) {
      auto found = Traits::support_guard(input_, transform_, checkpoint_.free, evaluation, options_);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found && guards_pass(Traits::guard_rows(**found), scales, chi_square, options_.tolerance)) {
        guards = std::move(*found);
        if (!checkpoint_.support_local) damping_ = options_.damping;
      }
    }
    const bool guarded = guards.has_value();

    const std::span<const double> positions = evaluation.positions;
    auto rows = inequalities(input_, transform_, checkpoint_.free, scales, positions);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (guards) *rows = Traits::constrain(*guards, std::move(*rows), scales);
    const std::span<const std::size_t> inactive = evaluation.inactive_columns;
    std::vector<std::size_t> frozen(inactive.begin(), inactive.end());
    if (!joint) frozen.insert(frozen.end(), nonlinear_.begin(), nonlinear_.end());
    std::sort(frozen.begin(), frozen.end());
    frozen.erase(std::unique(frozen.begin(), frozen.end()), frozen.end());
    const InequalitySystem constrained = freeze_columns(std::move(*rows), frozen);

    StepVector step = std::unexpected(StepFailure::numerical());
    if (design->dense_design()) {
      const auto start = std::chrono::steady_clock::now();
      const BandedFactor factor = factor_banded_step(*design->dense_design(), residual, damping_);
      counters_.qr_seconds += seconds_since(start);
      BandedStep model(factor);
      step = active_step_model(model, constrained, options_.max_active_iterations, runtime_, counters_);
    } else {
      ProductStep<PawleyOperatorOf<Input>> model(preconditioner(*design, damping_), *design, residual, options_,
                                                 runtime_, damping_);
      step = active_step_model(model, constrained, options_.max_active_iterations, runtime_, counters_);
      counters_.krylov_iterations += model.krylov_iterations();
    }
    if (!step) return step_failed(step.error());
    std::vector<double> v = std::move(*step);
    for (const std::size_t j : frozen) v[j] = 0.0;
    const double step_norm_value = step_norm(v);
    counters_.last_step_norm = step_norm_value;

    if (joint && step_norm_value <= objective_scale * std::sqrt(options_.tolerance)) {
      auto gradient = design->transpose(residual);
      if (!gradient) return std::unexpected(std::move(gradient.error()));
      for (double& entry : *gradient) entry = -entry;
      IdentityStep identity(std::move(*gradient));
      const StepVector projected =
          active_step_model(identity, constrained, options_.max_active_iterations, runtime_, counters_);
      if (projected) {
        const double norm = step_norm(*projected);
        counters_.projected_gradient_norm = norm;
        if (norm <= objective_scale * options_.tolerance) {
          return converged(guarded ? "support_projected_gradient" : "projected_gradient");
        }
      } else if (projected.error().kind() == StepFailure::Kind::Runtime) {
        return step_failed(projected.error());
      }
    }

    if (step_norm_value <= objective_scale * options_.tolerance) {
      if (!joint) {
        checkpoint_.linear_initialized = true;
        return std::nullopt;
      }
      if (damping_ <= options_.damping) return converged(guarded ? "support_feasible_step" : "normalized_step");
      return terminate(TerminationReason::Stagnated);
    }

    // Line search from just short of the full step.
    double alpha = kFirstStepFraction;
    std::optional<std::pair<std::vector<double>, Evaluation>> accepted;
    for (int trial = 0; trial < kLineSearchTrials && !accepted; ++trial) {
      if (auto begun = runtime_.begin_evaluation(); !begun) return stop_or_fail(std::move(begun.error()));
      auto values = trial_values(alpha, v, scales, guards);
      std::optional<PawleyError> infeasible;
      if (values) {
        auto trial_evaluation = timed_evaluate(input_, options_, *values, counters_, &runtime_);
        if (!trial_evaluation && runtime_.cancellation_requested()) {
          // Interrupted, or failed with the cancellation pending: the stop
          // the next boundary would report.
          if (auto boundary = runtime_.check_boundary(); !boundary) return stop_or_fail(std::move(boundary.error()));
        }
        if (!trial_evaluation) {
          infeasible = std::move(trial_evaluation.error());
        } else if (chi_square > trial_evaluation->chi_square) {
          accepted.emplace(std::move(*values), std::move(*trial_evaluation));
          break;
        }
      } else {
        infeasible = std::move(values.error());
      }
      if (infeasible && infeasible->is_resource_failure()) return std::unexpected(std::move(*infeasible));
      if (infeasible) {
        counters_.infeasible_trials += 1;
        counters_.last_rejected_error = infeasible->message();
      }
      counters_.backtrack_rejections += 1;
      alpha *= 0.5;
    }

    if (!accepted) {
      if (auto rejected = runtime_.reject_step(); !rejected) return stop_or_fail(std::move(rejected.error()));
      damping_ *= 10.0;
      if (!std::isfinite(damping_)) return terminate(TerminationReason::NumericalFailure);
      return std::nullopt;
    }

    // A short accepted step may stop just before a window changes its
    // samples; lengthen it up to that boundary when that lowers χ² further.
    std::optional<RuntimeError> extension_stop;
    if (joint && alpha < kShortStepFraction) {
      const auto here = membership_at(alpha, v, scales, guards, positions);
      if (!here) return std::unexpected(here.error());
      const auto twice = membership_at(2.0 * alpha, v, scales, guards, positions);
      if (!twice) return std::unexpected(twice.error());
      if (*here && *twice && !same_windows(*here, *twice)) {
        double lo = alpha;
        double hi = 2.0 * alpha;
        for (int halving = 0; halving < kBoundaryHalvings; ++halving) {
          const double mid = lo + (hi - lo) * 0.5;
          if (mid == lo || mid == hi) break;
          const auto middle = membership_at(mid, v, scales, guards, positions);
          if (!middle) return std::unexpected(middle.error());
          if (same_windows(*middle, *here)) {
            lo = mid;
          } else {
            hi = mid;
          }
        }
        if (auto begun = runtime_.begin_evaluation(); !begun) {
          if (!begun.error().is_stop()) return std::unexpected(PawleyError::from(begun.error()));
          extension_stop = std::move(begun.error());
        } else if (auto values = trial_values(lo, v, scales, guards); !values) {
          if (values.error().is_resource_failure()) return std::unexpected(std::move(values.error()));
        } else {
          auto extended = timed_evaluate(input_, options_, *values, counters_, &runtime_);
          if (!extended && extended.error().is_resource_failure()) {
            return std::unexpected(std::move(extended.error()));
          }
          if (extended && accepted->second.chi_square > extended->chi_square) {
            alpha = lo;
            accepted.emplace(std::move(*values), std::move(*extended));
          }
        }
      }
    }

    // Acceptance.
    std::vector<double> scaled_step(v.size());
    for (std::size_t j = 0; j < v.size(); ++j) scaled_step[j] = (accepted->first[j] - checkpoint_.free[j]) * scales[j];
    const auto predicted_change = design->apply(scaled_step);
    if (!predicted_change) return std::unexpected(predicted_change.error());
    const double trial_chi_square = accepted->second.chi_square;
    bool relative = false;
    if (joint) {
      const double predicted =
          -2.0 * step_dot(residual, *predicted_change) - step_dot(*predicted_change, *predicted_change);
      const double actual = chi_square - trial_chi_square;
      relative = options_.damping >= damping_ && step_norm(scaled_step) >= kShortStepFraction * step_norm_value &&
                 predicted > 0.0 && predicted <= options_.tolerance * chi_square &&
                 actual <= options_.tolerance * chi_square && actual >= kShortStepFraction * predicted;
    }
    evaluation_.emplace(std::move(accepted->second));
    checkpoint_.linear_initialized = true;
    checkpoint_.support_local = guarded;
    checkpoint_.free = std::move(accepted->first);
    checkpoint_.chi_square_history.push_back(trial_chi_square);
    damping_ = alpha < kShortStepFraction ? std::min(10.0 * damping_, kDampingCap)
                                          : std::max(0.25 * damping_, kDampingFloor);
    checkpoint_.damping = damping_;
    if (auto counted = runtime_.accept_step(&checkpoint_); !counted) {
      return std::unexpected(PawleyError::from(counted.error()));
    }
    if (auto sent = emit(RefinementEventKind::StepAccepted, "accepted joint least-squares step"); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    if (extension_stop) return terminate(extension_stop->termination_reason());
    if (relative) return converged(guarded ? "support_relative_objective" : "relative_objective");
    return std::nullopt;
  }

  const Input& input_;
  const PawleyOptions& options_;
  PawleyRuntime<Input>& runtime_;
  ConstraintTransform transform_;
  std::vector<std::size_t> nonlinear_;
  PawleyCheckpoint<Input> checkpoint_;
  std::optional<Evaluation> evaluation_;
  PawleyDiagnostics counters_;
  double damping_ = 0.0;
};

}  // namespace pawley_driver

// Refines `input` fresh, or resumed from `checkpoint` when it matches the
// request, under `runtime` (which must not have counted anything). A limit
// or cancellation reached through the runtime ends the run normally with
// its reason at the last accepted state. Errors: the input's own, "invalid
// Pawley controls", the constraint transform's, "stale or corrupt Pawley
// checkpoint", the first evaluation's, "Pawley has no included
// observations", "Pawley has no observable free parameters", "Pawley
// checkpoint objective mismatch", the runtime's (counters not resumable,
// events, checkpoint sink).
template <PawleyProblem Input>
std::expected<PawleyResult<Input>, PawleyError> refine_problem_with_runtime(
    const Input& input, const PawleyOptions& options,
    std::optional<PawleyCheckpoint<std::type_identity_t<Input>>> checkpoint, PawleyRuntime<Input>& runtime) {
  using Traits = PawleyProblemTraits<Input>;
  try {
    if (auto valid = Traits::validate(input); !valid) return std::unexpected(std::move(valid.error()));
    if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
    auto transform = ConstraintTransform::create(Traits::parameters(input), Traits::constraints(input));
    if (!transform) return std::unexpected(PawleyError::from(transform.error()));
    const auto derivatives = transform->derivative_matrix();
    if (!derivatives) return std::unexpected(PawleyError::from(derivatives.error()));
    std::vector<std::size_t> nonlinear = nonlinear_columns(transform->parameters(), *derivatives);
    auto free = transform->pack();
    if (!free) return std::unexpected(PawleyError::from(free.error()));
    if (checkpoint) {
      if (auto matched = match_checkpoint(*checkpoint, input, options); !matched) {
        return std::unexpected(std::move(matched.error()));
      }
    } else {
      checkpoint = fresh_checkpoint(input, options, std::move(*free), !nonlinear.empty());
    }
    pawley_driver::Driver<Input> driver(input, options, runtime, std::move(*transform), std::move(nonlinear),
                                        std::move(*checkpoint));
    return driver.run();
  } catch (const std::bad_alloc&) {
    return std::unexpected(PawleyError::allocation_failed());
  }
}

}  // namespace velkarinth::workflows
