/*
 * Minimises half of chi-square over the free parameters that the constraints leave, by repeatedly
 * solving damped normal equations. An iteration prepares an objective at the current input, solves
 * for a step and passes candidate directions to a backtracking trial loop. An accepted trial
 * replaces the input, calculation, parameters and objective together, while a fruitless round
 * raises the damping or ends the run. Stages return an error, a termination reason or nothing:
 * errors leave at once, whereas a reason leads to the final report. A run prepares, iterates and
 * then finishes, in that order.
 */
#include "workflows/rietveld/rietveld_general_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/refinement/residuals.hpp"
#include "workflows/rietveld/rietveld_general_objective.hpp"

namespace velkarinth::workflows {
namespace {

using Error = RietveldGeneralRefinementError;
using Kind = Error::Kind;

constexpr std::string_view kStage = "rietveld";
constexpr std::string_view kStepStage = "rietveld_step";
// The lowest damping that accepted steps can reach, and the near-zero damping with which the
// convergence test solves again.
constexpr double kDampingFloor = 1e-18;

// An ending of the loop (the termination reason), or nothing to go on.
using Flow = std::optional<TerminationReason>;
using Step = std::expected<Flow, Error>;

std::unexpected<Error> fail(Kind kind) { return std::unexpected(Error::of(kind)); }

// A stop ends the run with its reason; any other runtime error ends the call.
Step stop_or_fail(const RuntimeError& error) {
  auto reason = normal_stop(error);
  if (!reason) return std::unexpected(Error::refinement(std::move(reason.error())));
  return Flow(*reason);
}

// Gives runtime checks a common shape: an empty flow means carry on. Callers therefore test `!x ||
// *x` to leave on an error or on a reason alike.
Step boundary(std::expected<void, RuntimeError> result) {
  if (result) return Flow();
  return stop_or_fail(result.error());
}

double norm(std::span<const double> v) {
  double sum = 0.0;
  for (const double x : v) sum += x * x;
  return std::sqrt(sum);
}

// With the factor of one half, the gradient and the normal matrix enter the quadratic model
// without a factor of two. A chi-square of 200 gives 100.
double objective_of(const RietveldCalculation& calculation) { return 0.5 * calculation.residuals.chi_square; }

// No included point, or every included observation 0: nothing to fit.
bool observations_vanish(const model::PatternRecord& pattern) {
  // Missing observations count as nothing to fit.
  const auto& observed = pattern.observed_y();
  if (!observed) return true;
  const auto& mask = pattern.mask();
  for (std::size_t i = 0; i < observed->size(); ++i) {
    // Without a mask every point is included, and a mask value of 0 leaves a point out. One
    // included non-zero observation is enough to go on.
    if ((!mask || (*mask)[i] != 0) && (*observed)[i] != 0.0) return false;
  }
  return true;
}

// The order is that of the specifications, which is the complete order that the layout's
// write-back expects.
std::vector<double> values_in_order(const ParameterSet& parameters) {
  std::vector<double> values;
  values.reserve(parameters.size());
  for (const ParameterSpec& spec : parameters.specs()) values.push_back(spec.value());
  return values;
}

// A candidate trial direction in free units.
struct Candidate {
  // One entry per free parameter, in the order of the transform's free keys. An entry times the
  // parameter's scale is the physical change.
  std::vector<double> direction;
};

// What a trial gives when it is accepted.
struct Trial {
  // The number of halvings applied to the direction: the factor is 2 to the power of minus this
  // level.
  std::uint64_t level = 0;
  double factor = 1.0;
  double direction_norm = 0.0;
  std::vector<double> values;
  std::shared_ptr<const RietveldInput> input;
  std::shared_ptr<const RietveldCalculation> calculation;
  // Empty after a pattern-only trial. Accepting such a trial leaves the solver without an
  // objective, and the next iteration prepares one.
  std::optional<PreparedGeneralRietveldObjective> objective;
  double objective_value = 0.0;
};

// Serves a single run, since run() does not reset the history, the basis or the flags. Between
// iterations input_ and parameters_ describe the same point, and calculation_ and objective_
// belong to that point whenever they are set.
class GeneralSolver {
 public:
  GeneralSolver(const RietveldRequest& request, RietveldGeneralRuntime& runtime)
      : request_(request.input),
        selection_(request.selection),
        lattice_bounds_(request.lattice_bounds),
        constraints_(request.constraints),
        options_(request.options),
        covariance_options_(request.covariance),
        runtime_(runtime),
        stoppable_(stoppable_options(request.options.calculation, runtime)) {}

  std::expected<RietveldGeneralRefinementResult, Error> run(const RietveldGeneralCheckpoint* checkpoint) {
    // Comes before the start event, so a rejected request or checkpoint emits nothing.
    if (auto prepared = prepare(checkpoint); !prepared) return std::unexpected(std::move(prepared.error()));
    if (auto started = emit(RefinementEventKind::Start, kStage, "native complete Rietveld refinement started");
        !started) {
      return std::unexpected(std::move(started.error()));
    }
    // The default ending, which stands if the loop runs out of iterations.
    reason_ = TerminationReason::MaxIterations;
    const auto& mask = input_->pattern.mask();
    if (mask && std::ranges::all_of(*mask, [](std::uint8_t flag) { return flag == 0; })) {
      reason_ = TerminationReason::NoObservations;
    }
    // One cache serves every objective prepared in the run.
    cache_ = std::make_shared<engine::StructuralPreparationCache>();
    eligible_ = ScaleProfileBasis::eligible(*input_, *layout_);

    bool diagnostics = true;
    // With nothing to fit, the loop and the covariance are both skipped, but the run still ends
    // through finish() with a calculated pattern.
    if (observations_vanish(input_->pattern)) {
      reason_ = TerminationReason::NoObservations;
      diagnostics = false;
    } else {
      auto ended = iterate();
      if (!ended) return std::unexpected(std::move(ended.error()));
      if (*ended) reason_ = **ended;
    }
    return finish(diagnostics);
  }

 private:
  // Checks the request, then sets up either a fresh start or a resumed one. The layout is built
  // from the request's input in both cases, so bounds and scales stay those of the start even when
  // a checkpoint supplies the values.
  std::expected<void, Error> prepare(const RietveldGeneralCheckpoint* checkpoint) {
    if (auto valid = request_.validate(); !valid) return std::unexpected(Error::rietveld(std::move(valid.error())));
    if (auto valid = options_.validate(); !valid) return std::unexpected(Error::refinement(std::move(valid.error())));
    if (auto valid = covariance_options_.validate(); !valid) return std::unexpected(std::move(valid.error()));
    auto layout = RietveldParameterLayout::create(request_, selection_, lattice_bounds_);
    if (!layout) return std::unexpected(Error::parameters(std::move(layout.error())));
    layout_ = std::move(*layout);
    auto transform = ConstraintTransform::create(layout_->parameters(), constraints_);
    if (!transform) return std::unexpected(Error::constraint(std::move(transform.error())));
    // Start values that break a constraint are refused here, before any calculation is spent on
    // them.
    if (auto valid = validate_constraint_state(layout_->parameters().specs(), *transform); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    if (checkpoint == nullptr) {
      input_ = std::make_shared<const RietveldInput>(request_);
      parameters_ = layout_->parameters();
      damping_ = options_.initial_damping;
      return {};
    }
    if (auto valid = checkpoint->validate_for(request_, selection_, lattice_bounds_, constraints_); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    // Compared here because validate_for is not given the calculation options. Objectives
    // calculated at another accuracy would not be comparable with those in the history.
    if (!(checkpoint->accuracy == options_.calculation.accuracy)) {
      return std::unexpected(Error::invalid_checkpoint("profile accuracy changed"));
    }
    // The runtime has to know the completed iterations before the loop begins, because the loop
    // numbers its first iteration after the history's last.
    if (auto resumed = runtime_.resume_counters(checkpoint->completed_iterations); !resumed) {
      return std::unexpected(Error::runtime(std::move(resumed.error())));
    }
    input_ = checkpoint->input;
    history_ = checkpoint->history;
    parameters_ = checkpoint->parameters;
    damping_ = checkpoint->damping;
    return {};
  }

  std::expected<void, Error> emit(RefinementEventKind kind, std::string_view stage, std::string_view message,
                                  std::vector<Diagnostic> diagnostics = {}) {
    if (auto emitted = runtime_.emit(kind, stage, message, std::move(diagnostics)); !emitted) {
      return std::unexpected(Error::runtime(std::move(emitted.error())));
    }
    return {};
  }

  // The calculations of the run read its token between their blocks of work
  // and stop part way once it is requested.
  const RietveldCalculationOptions& calculation_options() const { return stoppable_; }

  static RietveldCalculationOptions stoppable_options(const RietveldCalculationOptions& options,
                                                      const RietveldGeneralRuntime& runtime) {
    // Works on a copy, so the caller's options keep their own execution settings.
    RietveldCalculationOptions stoppable = options;
    stoppable.execution = options.execution.with_stop_flag(runtime.cancellation_flag());
    return stoppable;
  }

  // A calculation that failed once the run was cancelled may have stopped
  // part way for it: the run ends as the runtime's cancellation, as at the
  // next boundary, whatever the calculation returned.
  bool cancelled() const { return runtime_.cancellation_requested(); }
  Step cancellation() {
    // Lets finish() tell a calculation that was cut short from one that was never begun.
    stopped_inside_ = true;
    return boundary(runtime_.check_boundary());
  }
  // `error` as a step, or the cancellation.
  Step failed(Error error) {
    // Cancellation is looked at first, because an error from an interrupted calculation says
    // nothing about the model.
    if (cancelled()) return cancellation();
    return std::unexpected(std::move(error));
  }

  // Charges the products of a new objective: none from the basis, one with
  // a dense Jacobian, two for a matrix-free one.
  Step charge_objective(const PreparedGeneralRietveldObjective& objective) {
    const std::uint64_t products = objective.from_scale_basis() ? 0 : objective.dense_structural() ? 1 : 2;
    return boundary(reserve_products(runtime_, products));
  }

  std::expected<PreparedGeneralRietveldObjective, Error> prepare_objective(
      std::shared_ptr<const RietveldInput> input) const {
    // The start layout goes with whichever input is passed. The basis pointer is null until the
    // first iteration has built the basis, or for the whole run when the input is not eligible.
    auto objective = PreparedGeneralRietveldObjective::new_cached(std::move(input), calculation_options(), *layout_,
                                                                  kRietveldMaxDenseElements, cache_,
                                                                  basis_ ? &*basis_ : nullptr);
    if (!objective) return std::unexpected(Error::objective(std::move(objective.error())));
    return std::move(*objective);
  }

  Step iterate() {
    // Continues after the history: with 5 records and a limit of 20, the rounds are 6 to 20. A
    // round without an accepted step uses up a number too, but adds no record.
    for (std::uint64_t n = history_.size() + 1; n <= options_.limits.max_iterations(); ++n) {
      auto ended = iteration(n);
      if (!ended || *ended) return ended;
    }
    return Flow(reason_);
  }

  Step iteration(std::uint64_t n) {
    if (auto begun = boundary(runtime_.begin_iteration(n)); !begun || *begun) return begun;
    // Built once, in the first iteration, and counted as an evaluation. It must exist before the
    // objective, which is prepared from it.
    if (eligible_ && !basis_) {
      if (auto begun = boundary(runtime_.begin_evaluation()); !begun || *begun) return begun;
      auto basis = ScaleProfileBasis::create(*input_, *layout_, calculation_options());
      if (!basis) return failed(Error::objective(std::move(basis.error())));
      basis_ = std::move(*basis);
    }
    // Empty in the first iteration and after an accepted pattern-only trial. After a round of
    // rejections the objective is reused, since the point has not moved and damping is applied
    // only when solving.
    if (!objective_) {
      auto prepared = prepare_objective(input_);
      if (!prepared) return failed(std::move(prepared.error()));
      objective_ = std::move(*prepared);
      if (auto charged = charge_objective(*objective_); !charged || *charged) return charged;
    }
    const PreparedGeneralRietveldObjective& objective = *objective_;
    // Kept even if this iteration ends the run, so that finish() need not calculate the pattern
    // again.
    calculation_ = objective.shared_calculation();
    const double f = objective_of(*calculation_);

    // Rebuilt from the current values, so that the packed vector below starts at the current
    // point.
    auto made = ConstraintTransform::create(*parameters_, constraints_);
    if (!made) return std::unexpected(Error::constraint(std::move(made.error())));
    const ConstraintTransform& transform = *made;
    const std::size_t free = transform.free_count();
    // If the constraints leave nothing free, there is nothing to solve for and the point counts as
    // converged.
    if (free == 0) return Flow(TerminationReason::Converged);
    // This matrix turns a change of the free parameters into a change of all parameters; its
    // transpose brings gradients back.
    auto d = transform.derivative_matrix();
    if (!d) return std::unexpected(Error::constraint(std::move(d.error())));
    auto linear = objective.free_linearization(*d);
    if (!linear) return failed(Error::objective(std::move(linear.error())));
    // Empty when no prepared linearization is available. The gradient, the solve and the diagonal
    // then go through products with the objective.
    const std::optional<PreparedGeneralFreeLinearization>& lin = *linear;

    std::vector<double> gradient;
    if (lin) {
      const auto& observed = input_->pattern.observed_y();
      // A run without observations has ended before the loop, so their absence here is a broken
      // invariant and not a user error.
      if (!observed) return fail(Kind::Invariant);
      auto g = lin->gradient(*observed);
      if (!g) return failed(Error::objective(std::move(g.error())));
      gradient = std::move(*g);
    } else {
      auto g = objective.gradient();
      if (!g) return failed(Error::objective(std::move(g.error())));
      // The chain rule: the complete gradient times the transposed derivative matrix is the
      // gradient in free units.
      gradient = transpose_product(*d, g->second);
    }
    // The step solves (normal matrix + damping) · step = -gradient, hence the sign.
    const std::vector<double> rhs = negated(gradient);

    // The damped step: direct for up to 64 free parameters, else (or when
    // the factorisation fails) conjugate gradients.
    std::vector<double> step;
    std::uint64_t cg_iterations = 0;
    std::optional<std::vector<double>> direct;
    if (lin) direct = lin->solve_damped(rhs, damping_, options_.cg_tolerance);
    if (direct) {
      step = std::move(*direct);
    } else {
      const RietveldNormalOperator normal_operator =
          lin ? RietveldNormalOperator::prepared(*lin, damping_)
              : RietveldNormalOperator::product(objective, *d, damping_, runtime_);
      auto solved = conjugate_gradient(rhs, options_.max_cg_iterations, options_.cg_tolerance, normal_operator);
      if (!solved) {
        // The product operator is given the runtime, so a stop can surface inside the solver,
        // wrapped as a refinement error. It is unwrapped here so that the run ends normally with
        // its reason.
        const RuntimeError* stop = solved.error().inner<RuntimeError>();
        if (solved.error().kind() == RietveldRefinementError::Kind::Runtime && stop != nullptr && stop->is_stop()) {
          return Flow(stop->termination_reason());
        }
        return failed(Error::refinement(std::move(solved.error())));
      }
      step = std::move(solved->solution);
      cg_iterations = solved->iterations;
    }
    const double length = norm(step);
    // Shrinks the whole vector and so keeps its direction: with a limit of 1 and a length of 4,
    // every entry is multiplied by 0.25.
    if (length > options_.max_scaled_parameter_step) {
      const double shrink = options_.max_scaled_parameter_step / length;
      for (double& v : step) v *= shrink;
    }

    const std::vector<double> before = values_in_order(*parameters_);
    auto packed = transform.pack();
    if (!packed) return std::unexpected(Error::constraint(std::move(packed.error())));
    const std::vector<double>& x = *packed;
    std::vector<double> projected(free);
    for (std::size_t i = 0; i < free; ++i) {
      const ParameterSpec* spec = parameters_->spec(transform.free_keys()[i]);
      if (spec == nullptr) return fail(Kind::Invariant);
      const double s = spec->scale();
      // The part of the step that the bounds let through. With x 0.9, step 0.5, scale 2 and an
      // upper bound of 2, the target 2.8 is clipped to 2, leaving 1 - 0.9 = 0.1. A step that only
      // pushes against a bound counts as zero.
      projected[i] = spec->bounds().clip((x[i] + step[i]) * s) / s - x[i];
    }
    bool small = norm(projected) < options_.parameter_tolerance;
    if (!small && history_.size() >= options_.min_iterations) {
      // A tiny last improvement also triggers the convergence test. The limit is relative for
      // objectives above 1 and absolute below: with a tolerance of 1e-6 it is 0.002 at f = 2000
      // and 1e-6 at f = 0.5.
      small = history_.back().objective_change <= std::max(f, 1.0) * options_.objective_tolerance;
    }

    // The unprojected step is the normal candidate; the projection above serves only to judge its
    // size.
    std::vector<Candidate> candidates{{step}};
    double threshold = 0.0;
    if (small) {
      // A small step does not prove convergence, since damping or a bound may have caused it. The
      // test either confirms it or replaces the candidate by single-coordinate moves, which must
      // then gain more than the tolerance to be accepted.
      auto tested = convergence_test(objective, transform, *d, lin, gradient, rhs, x, f);
      if (!tested) return failed(std::move(tested.error()));
      if (std::holds_alternative<TerminationReason>(*tested)) return Flow(std::get<TerminationReason>(*tested));
      candidates = std::move(std::get<std::vector<Candidate>>(*tested));
      threshold = std::max(f, 1.0) * options_.objective_tolerance;
    }
    return trials(candidates, threshold, small, transform, before, x, f, cg_iterations);
  }

  // Converged, or the single-coordinate candidates in order of predicted
  // decrease.
  std::expected<std::variant<TerminationReason, std::vector<Candidate>>, Error> convergence_test(
      const PreparedGeneralRietveldObjective& objective, const ConstraintTransform& transform,
      const RowMajorMatrix& d, const std::optional<PreparedGeneralFreeLinearization>& lin,
      std::span<const double> gradient, std::span<const double> rhs, std::span<const double> x, double f) {
    const std::size_t free = transform.free_count();
    if (lin) {
      // Solves again with almost no damping. If even that step is small, damping was not what held
      // the parameters back.
      const auto undamped = lin->solve_damped(rhs, kDampingFloor, options_.cg_tolerance);
      if (undamped && norm(*undamped) < options_.parameter_tolerance) return TerminationReason::Converged;
    }
    std::vector<double> diagonal;
    if (lin) {
      diagonal = lin->normal_diagonal();
    } else {
      // Without a linearization, each diagonal entry is read off a product of the normal matrix
      // with a unit vector, which costs one product per free parameter. The damping passed is 0,
      // so the entries are the bare curvatures.
      diagonal.assign(free, 0.0);
      std::vector<double> unit(free, 0.0);
      for (std::size_t j = 0; j < free; ++j) {
        if (!objective.dense_structural()) {
          // Matrix-free products are charged before they are made, so a spent budget or a
          // cancellation ends the run here with its reason.
          auto charged = boundary(reserve_products(runtime_, 2));
          if (!charged) return std::unexpected(std::move(charged.error()));
          if (*charged) return **charged;
        }
        unit.assign(free, 0.0);
        unit[j] = 1.0;
        auto w = objective.normal_product(forward_product(d, unit), 0.0);
        if (!w) return std::unexpected(Error::objective(std::move(w.error())));
        diagonal[j] = transpose_product(d, *w)[j];
      }
    }
    struct Scored {
      std::size_t j;
      double step;
      double decrease;
    };
    std::vector<Scored> scored;
    double predicted = 0.0;
    const double cap = options_.max_scaled_parameter_step;
    for (std::size_t j = 0; j < std::min(diagonal.size(), free); ++j) {
      const double dj = diagonal[j];
      // A coordinate without positive curvature has no minimum in the quadratic model. The negated
      // form also skips NaN.
      if (!(std::isfinite(dj) && dj > 0.0)) continue;
      const ParameterSpec* spec = parameters_->spec(transform.free_keys()[j]);
      if (spec == nullptr) return fail(Kind::Invariant);
      const double s = spec->scale();
      const double h = dj / 2.0;
      // The minimiser of the model along this coordinate alone, clipped to the bounds in physical
      // units and turned back into a free-unit change.
      const double full = spec->bounds().clip((x[j] - gradient[j] / dj) * s) / s - x[j];
      // The decrease that the model predicts. With gradient -4 and curvature 2, the full move is 2
      // and the gain is 4·2 - 1·4 = 4.
      const double gain = -gradient[j] * full - h * full * full;
      if (gain > 0.0) predicted += gain;  // max(0, ·), NaN counted as 0
      // The candidate is capped to the step limit, while the sum above uses the uncapped move. In
      // the same example a cap of 0.5 gives a decrease of 4·0.5 - 1·0.25 = 1.75.
      const double c = std::clamp(full, -cap, cap);
      const double clipped = spec->bounds().clip((x[j] + c) * s) / s - x[j];
      const double decrease = -gradient[j] * clipped - h * clipped * clipped;
      if (decrease > 0.0) scored.push_back({j, clipped, decrease});
    }
    // Converged when all coordinates together, each taken on its own, promise no more than the
    // objective tolerance.
    if (predicted <= std::max(f, 1.0) * options_.objective_tolerance) return TerminationReason::Converged;
    // The most promising move comes first, because trials() may run out of attempts before the
    // list ends. Equal decreases keep the parameter order.
    std::ranges::stable_sort(scored, [](const Scored& a, const Scored& b) { return a.decrease > b.decrease; });
    std::vector<Candidate> candidates;
    candidates.reserve(scored.size());
    for (const Scored& entry : scored) {
      std::vector<double> direction(free, 0.0);
      direction[entry.j] = entry.step;
      candidates.push_back({std::move(direction)});
    }
    return candidates;
  }

  // Rejects a trial before or at its evaluation: the event, then the
  // runtime's count of consecutive rejections.
  Step reject(std::string_view reason) {
    // The event goes out before the runtime counts the rejection, so it is seen even when that
    // count ends the run.
    if (auto emitted = emit(RefinementEventKind::StepRejected, kStepStage, "native complete Rietveld trial rejected",
                            {{"reason", std::string(reason)}});
        !emitted) {
      return std::unexpected(std::move(emitted.error()));
    }
    return boundary(runtime_.reject_step());
  }

  Step trials(const std::vector<Candidate>& candidates, double threshold, bool small,
              const ConstraintTransform& transform, const std::vector<double>& before, std::span<const double> x,
              double f, std::uint64_t cg_iterations) {
    const std::uint64_t backtracks = options_.max_backtracks;
    // Adding 1 to the largest value would wrap to 0 and allow no trial at all.
    const std::uint64_t count = backtracks == std::numeric_limits<std::uint64_t>::max() ? backtracks : backtracks + 1;
    std::uint64_t tried = 0;
    // The attempts are shared by all candidates and levels. With 2 backtracks there are 3 trials:
    // a single candidate is tried at factors 1, 1/2 and 1/4, whereas three or more candidates use
    // them all up at the full step.
    for (std::uint64_t level = 0; level <= backtracks && tried < count && !candidates.empty(); ++level) {
      for (const Candidate& candidate : candidates) {
        if (tried == count) break;
        ++tried;
        auto outcome = trial(candidate, level, threshold, transform, before, x, f);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        if (std::holds_alternative<TerminationReason>(*outcome)) return Flow(std::get<TerminationReason>(*outcome));
        // The first acceptable trial wins; later candidates are not compared with it.
        if (auto* accepted = std::get_if<Trial>(&*outcome)) return accept(std::move(*accepted), transform, f,
                                                                            cg_iterations);
      }
    }
    // No acceptance.
    if (small && reason_ == TerminationReason::MaxIterations) return Flow(TerminationReason::Stagnated);
    // Raises the damping for the next round, and at least to its initial value: from 1e-6 with an
    // increase of 10 and an initial 1e-3, it jumps to 1e-3.
    damping_ = std::max(damping_ * options_.damping_increase, options_.initial_damping);
    if (reason_ == TerminationReason::NoObservations) return Flow(reason_);
    return Flow();
  }

  // The end of the run, an accepted trial, or a rejection (monostate).
  using TrialOutcome = std::variant<std::monostate, TerminationReason, Trial>;

  // Translates a step into a trial outcome. An empty flow becomes monostate, which tells trials()
  // to move on to the next attempt.
  std::expected<TrialOutcome, Error> from_step(Step step) {
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step) return TrialOutcome(**step);
    return TrialOutcome();
  }

  // Goes from the cheap checks to the costly one: constraints, write-back into an input, then the
  // calculation. A trial that leaves the model's domain is a rejection, so a shorter step can
  // still succeed, while exhausted memory ends the call.
  std::expected<TrialOutcome, Error> trial(const Candidate& candidate, std::uint64_t level, double threshold,
                                           const ConstraintTransform& transform, const std::vector<double>& before,
                                           std::span<const double> x, double f) {
    Trial t;
    t.level = level;
    // Level 3 gives 0.125. The guard keeps the cast to int within range; at such levels the power
    // of two has long underflowed to 0 anyway.
    t.factor = level >= (std::uint64_t{1} << 31) ? 0.0 : std::ldexp(1.0, -static_cast<int>(level));
    t.direction_norm = norm(candidate.direction);
    const std::vector<double> free = scaled_sum(x, t.factor, candidate.direction);
    auto unpacked = transform.unpack(free, true);
    if (!unpacked) {
      // Only a value outside its bounds can be mended by a shorter step. Any other constraint
      // failure ends the call.
      if (unpacked.error().kind() == ConstraintError::Kind::ExpandedValueOutOfBounds) {
        return from_step(reject("constraint result outside physical bounds"));
      }
      return std::unexpected(Error::constraint(std::move(unpacked.error())));
    }
    t.values.reserve(parameters_->size());
    // The unpacked values are looked up by key, so they are put back into the complete order here.
    for (const ParameterSpec& spec : parameters_->specs()) {
      const auto found = unpacked->find(spec.key());
      if (found == unpacked->end()) return fail(Kind::Invariant);
      t.values.push_back(found->second);
    }
    // Needs the values before the step as well, since special positions are moved by the
    // difference between the two.
    auto moved = layout_->apply_value_change(*input_, before, t.values);
    if (!moved) {
      if (moved.error().is_resource_failure()) return std::unexpected(Error::parameters(std::move(moved.error())));
      return from_step(reject("trial outside the numerical model domain"));
    }
    t.input = std::make_shared<const RietveldInput>(std::move(*moved));

    // Counted only now, so trials refused by the constraints or the write-back use up no
    // evaluation.
    if (auto begun = boundary(runtime_.begin_evaluation()); !begun || *begun) return from_step(std::move(begun));
    // Pattern-only trials from the first backtracking level on, unless a
    // basis makes the objective a rescaling.
    if (!objective_->dense_structural() || (level >= 1 && !basis_)) {
      auto calculated = calculate_rietveld_pattern(*t.input, calculation_options(), engine::LocalRows::dropped);
      // Asked before the error is looked at, or an interrupted calculation would be recorded as a
      // rejected step.
      if (!calculated && cancelled()) return from_step(cancellation());
      if (!calculated) {
        if (calculated.error().is_resource_failure()) {
          return std::unexpected(Error::rietveld(std::move(calculated.error())));
        }
        return from_step(reject("trial outside the calculation domain"));
      }
      t.calculation = std::make_shared<const RietveldCalculation>(std::move(*calculated));
    } else {
      auto prepared = prepare_objective(t.input);
      if (!prepared && cancelled()) return from_step(cancellation());
      if (!prepared) {
        if (prepared.error().is_resource_failure()) return std::unexpected(std::move(prepared.error()));
        return from_step(reject("trial outside the calculation domain"));
      }
      // The objective brings its calculation along, so an accepted trial has both and the next
      // iteration need not prepare again.
      t.calculation = prepared->shared_calculation();
      t.objective = std::move(*prepared);
    }
    t.objective_value = objective_of(*t.calculation);
    // χ² can overflow while every calculated value is finite: outside the
    // calculation's domain as well.
    if (!std::isfinite(t.objective_value)) return from_step(reject("trial outside the calculation domain"));
    if (auto emitted = emit(RefinementEventKind::Trial, kStepStage, "native complete Rietveld trial evaluated",
                            {{"objective", t.objective_value}});
        !emitted) {
      return std::unexpected(std::move(emitted.error()));
    }
    // Strictly greater: with a threshold of 0, an unchanged objective is rejected. After a small
    // step at f = 100 and a tolerance of 1e-6, the drop has to exceed 1e-4.
    if (f - t.objective_value > threshold) return TrialOutcome(std::move(t));
    // Calls the runtime directly and not reject(), because the trial event has already reported
    // this evaluation.
    return from_step(boundary(runtime_.reject_step()));
  }

  // Moves the solver to the trial's point. The record is filled first because it compares the old
  // state with the new; after that the input, calculation, parameters, objective and damping are
  // replaced, and only then are the runtime and the event told.
  Step accept(Trial t, const ConstraintTransform& transform, double f, std::uint64_t cg_iterations) {
    RietveldIterationRecord record;
    record.iteration = history_.size() + 1;
    record.parameter_changes = parameter_changes(parameters_->specs(), values_in_order(*parameters_), t.values);
    const auto& old_phases = input_->phases;
    const auto& new_phases = t.input->phases;
    for (std::size_t p = 0; p < std::min(old_phases.size(), new_phases.size()); ++p) {
      if (auto change = topology_change(old_phases[p], new_phases[p])) record.topology_changes.push_back(*change);
    }
    // Evaluated afresh with the number of free parameters, on which the reduced chi-square
    // depends.
    auto residuals = evaluate_residuals(t.input->pattern, t.calculation->calculated_y, transform.free_count(),
                                        calculation_options().use_uncertainty);
    if (!residuals) return std::unexpected(Error::residual(std::move(residuals.error())));
    record.objective = t.objective_value;
    record.objective_change = f - t.objective_value;
    // The length actually travelled: a direction of norm 2 accepted at level 1 is recorded as 1.
    record.scaled_step_norm = t.direction_norm * t.factor;
    // The damping that produced this step, recorded before it is lowered further down.
    record.damping = damping_;
    record.cg_iterations = cg_iterations;
    record.backtracks = t.level;
    record.rwp = residuals->rwp;
    record.rp = residuals->rp;
    record.chi_square = residuals->chi_square;
    record.reduced_chi_square = residuals->reduced_chi_square;
    // Taken before the record is moved into the history, because the event below still needs the
    // count.
    const std::int64_t topology_changes = static_cast<std::int64_t>(record.topology_changes.size());
    history_.push_back(std::move(record));

    input_ = std::move(t.input);
    calculation_ = std::move(t.calculation);
    // Reads input_, so it has to follow the assignment above.
    auto current = current_layout();
    if (!current) return std::unexpected(std::move(current.error()));
    auto refreshed = parameters_from(*current);
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    parameters_ = std::move(*refreshed);
    // Clears the old objective when the trial was pattern-only, since that one belongs to the
    // previous point.
    objective_ = std::move(t.objective);
    // A success lowers the damping towards the undamped step, but never below the floor.
    damping_ = std::max(damping_ * options_.damping_decrease, kDampingFloor);

    // Taken once every member describes the new point, so a run resumed from it continues from the
    // accepted step. The runtime is handed a pointer to this local, which lasts only until the
    // function returns.
    const RietveldGeneralCheckpoint state = checkpoint(t.objective_value);
    if (auto accepted = runtime_.accept_step(&state); !accepted) {
      return std::unexpected(Error::runtime(std::move(accepted.error())));
    }
    if (auto emitted = emit(RefinementEventKind::StepAccepted, kStepStage, "native complete Rietveld step accepted",
                            {{"objective", t.objective_value}, {"topology_changes", topology_changes}});
        !emitted) {
      return std::unexpected(std::move(emitted.error()));
    }
    return Flow();
  }

  std::expected<RietveldParameterLayout, Error> current_layout() const {
    auto current = RietveldParameterLayout::create(*input_, selection_, lattice_bounds_);
    if (!current) return std::unexpected(Error::parameters(std::move(current.error())));
    return std::move(*current);
  }

  // The start layout's specifications with the values of `current`, the
  // current input's own layout (special-position displacements measured from
  // its positions).
  std::expected<ParameterSet, Error> parameters_from(const RietveldParameterLayout& current) const {
    // Replaces values by position, which works because both layouts come from the same selection
    // and so list the same parameters in the same order.
    auto replaced = layout_->parameters().replace_values(current.parameters().values());
    if (!replaced) {
      return std::unexpected(Error::parameters(RietveldGeneralParameterError::parameter(std::move(replaced.error()))));
    }
    return std::move(*replaced);
  }

  // The number of completed iterations is the length of the history, so it counts accepted steps
  // and not fruitless rounds.
  RietveldGeneralCheckpoint checkpoint(double objective) const {
    return RietveldGeneralCheckpoint{calculation_options().accuracy,
                                     input_,
                                     selection_,
                                     lattice_bounds_,
                                     constraints_,
                                     *parameters_,
                                     history_,
                                     history_.size(),
                                     objective,
                                     damping_};
  }

  // Builds the result for every normal ending, cancellation included. Layout, parameters and
  // transform are derived again from the current input, so the report agrees with it whichever
  // stage ended the run.
  std::expected<RietveldGeneralRefinementResult, Error> finish(bool diagnostics) {
    auto final_layout = current_layout();
    if (!final_layout) return std::unexpected(std::move(final_layout.error()));
    auto parameters = parameters_from(*final_layout);
    if (!parameters) return std::unexpected(std::move(parameters.error()));
    parameters_ = std::move(*parameters);
    auto transform = ConstraintTransform::create(*parameters_, constraints_);
    if (!transform) return std::unexpected(Error::constraint(std::move(transform.error())));

    // A cancelled run whose calculation of its state was stopped part way
    // (its first one, or the one formed here) has none: forming it would
    // take as long as the one stopped. Its result holds no patterns,
    // residuals or diagnostics.
    bool without_calculation = !calculation_ && stopped_inside_;
    if (!calculation_ && !without_calculation) {
      // A stop is ignored here because the run is ending anyway and its result still needs a
      // pattern. Other runtime errors end the call.
      if (auto begun = runtime_.begin_evaluation(); !begun && !begun.error().is_stop()) {
        return std::unexpected(Error::runtime(std::move(begun.error())));
      }
      auto calculated = calculate_rietveld_pattern(*input_, calculation_options(), engine::LocalRows::dropped);
      if (calculated) {
        calculation_ = std::make_shared<const RietveldCalculation>(std::move(*calculated));
      } else if (cancelled()) {
        without_calculation = true;
      } else {
        return std::unexpected(Error::rietveld(std::move(calculated.error())));
      }
    }
    RietveldCalculation calculation;
    if (!without_calculation) {
      // The stored calculation is shared and const, so a copy receives the residuals computed with
      // the final number of free parameters.
      calculation = *calculation_;
      auto residuals = evaluate_residuals(input_->pattern, calculation.calculated_y, transform->free_count(),
                                          calculation_options().use_uncertainty);
      if (!residuals) return std::unexpected(Error::residual(std::move(residuals.error())));
      calculation.residuals = std::move(*residuals);
    }

    RietveldGeneralCheckpoint final_state = checkpoint(0.5 * calculation.residuals.chi_square);
    // The final state must pass the same check as a checkpoint handed in for resuming, so that it
    // can be used as one.
    if (auto valid = final_state.validate_for(request_, selection_, lattice_bounds_, constraints_); !valid) {
      return std::unexpected(std::move(valid.error()));
    }

    // Stays default-constructed when the diagnostics are skipped, stopped or fail, and the result
    // then carries its empty fields.
    CovarianceDiagnostics report;
    if (diagnostics && !without_calculation) {
      auto made = covariance_diagnostics(calculation.residuals.reduced_chi_square, *input_, *final_layout, *transform,
                                         calculation_options(), covariance_options_, runtime_,
                                         basis_ ? &*basis_ : nullptr);
      if (made) {
        report = std::move(*made);
      } else if (made.error().is_resource_failure()) {
        // Memory running out is no numerical failure of the diagnostics: the
        // run ends with it rather than return a result without them.
        return std::unexpected(std::move(made.error()));
      } else if (const RuntimeError* stop = made.error().inner<RuntimeError>();
                 (stop == nullptr || !stop->is_stop()) && !cancelled()) {
        // Any failure but a stop (or a calculation a cancellation stopped)
        // is reported and leaves the diagnostics empty; the refinement itself
        // stands.
        if (auto warned = emit(RefinementEventKind::Warning, kStage,
                               "native complete Rietveld covariance diagnostics failed",
                               {{"error", made.error().message()}});
            !warned) {
          return std::unexpected(std::move(warned.error()));
        }
      }
    }
    // Sent after any covariance warning, as the last event of the run.
    if (auto ended = emit(RefinementEventKind::Termination, kStage, "native complete Rietveld refinement terminated",
                          {{"reason", std::string(name(reason_))}});
        !ended) {
      return std::unexpected(std::move(ended.error()));
    }
    return RietveldGeneralRefinementResult{*input_,
                                           std::move(final_state),
                                           report.jacobian_rank,
                                           std::move(calculation),
                                           *parameters_,
                                           transform->free_keys(),
                                           history_,
                                           std::move(report.covariance),
                                           std::move(report.unresolved_correlations),
                                           runtime_.evaluations(),
                                           reason_};
  }

  // The parts of the caller's request, which outlives the solver.
  const RietveldInput& request_;
  // These references point into the caller's request and copy nothing, so the request must not
  // change during the run either.
  const RietveldParameterSelection& selection_;
  const std::vector<std::optional<LatticeBounds>>& lattice_bounds_;
  const std::vector<Constraint>& constraints_;
  const RietveldRefinementOptions& options_;
  const RietveldCovarianceOptions& covariance_options_;
  RietveldGeneralRuntime& runtime_;
  // Initialised from the runtime, and holds the calculation options with the run's stop flag
  // added.
  const RietveldCalculationOptions stoppable_;

  std::optional<RietveldParameterLayout> layout_;  // the start layout: specifications of the whole run
  std::shared_ptr<const RietveldInput> input_;
  std::shared_ptr<const RietveldCalculation> calculation_;
  std::optional<ParameterSet> parameters_;  // the current values
  std::vector<RietveldIterationRecord> history_;
  // Added to the normal equations; set by prepare(), raised by a round without acceptance and
  // lowered by an accepted step.
  double damping_ = 0.0;
  std::optional<PreparedGeneralRietveldObjective> objective_;
  std::optional<ScaleProfileBasis> basis_;
  std::shared_ptr<engine::StructuralPreparationCache> cache_;
  bool eligible_ = false;
  // Whether a calculation ended part way for the run's cancellation.
  bool stopped_inside_ = false;
  TerminationReason reason_ = TerminationReason::MaxIterations;
};

}  // namespace

// The caller supplies the runtime, and with it the limits, cancellation and events. A null
// checkpoint starts afresh. Exhausted memory anywhere in the run comes back as an error value, and
// the partial state is dropped with the solver.
std::expected<RietveldGeneralRefinementResult, RietveldGeneralRefinementError> refine_general_rietveld_with_runtime(
    const RietveldRequest& request, const RietveldGeneralCheckpoint* checkpoint,
    RietveldGeneralRuntime& runtime) try {
  GeneralSolver solver(request, runtime);
  return solver.run(checkpoint);
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldGeneralRefinementError::refinement(RietveldRefinementError::allocation_failure()));
}

// Creates a runtime from the request's limits and the optional token, and keeps it for this one
// call. Limits that the runtime refuses are reported before the request itself is checked.
std::expected<RietveldGeneralRefinementResult, RietveldGeneralRefinementError> refine_general_rietveld(
    const RietveldRequest& request, const RietveldGeneralCheckpoint* checkpoint,
    std::optional<CancellationToken> cancellation) {
  auto runtime = RietveldGeneralRuntime::create(request.options.limits, std::move(cancellation));
  if (!runtime) return std::unexpected(RietveldGeneralRefinementError::runtime(std::move(runtime.error())));
  return refine_general_rietveld_with_runtime(request, checkpoint, *runtime);
}

}  // namespace velkarinth::workflows
