/*
 * Runs a damped least-squares refinement of one parameter set shared by all banks. A call checks
 * the options, lays out the request's parameters and hands them to a Run, which starts from the
 * request or from a checkpoint. Each iteration builds the gradient and the scaled normal matrix at
 * the current point, solves for a step and tries ever shorter versions of it. A trial that lowers
 * the objective becomes the new point and eases the damping; otherwise the point stays and the
 * damping grows. Runtime calls between the calculations count the work and can end the run, after
 * which the last accepted state is packed into the result.
 */
#include "workflows/tof_structural/tof_structural_refinement.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string_view>
#include <utility>
#include <variant>

#include "workflows/lebail/lebail_least_squares.hpp"

namespace velkarinth::workflows {

namespace {

using Error = StructuralTofMultiBankRefinementError;
using ErrorKind = Error::Kind;
using Stop = std::optional<TerminationReason>;

constexpr std::string_view kStage = "structural_tof_multibank";
// Handed to the SVD solve, which is used only where the LU solve of the damped system gives no
// solution.
constexpr double kSingularValueCut = 1e-12;
// Floor for the damping after accepted steps. Without it a long series of decreases could reach 0,
// and multiplying by damping_increase could never raise it again.
constexpr double kMinimumDamping = 1e-18;

std::unexpected<Error> fail(ErrorKind kind) { return std::unexpected(Error::of(kind)); }
std::unexpected<Error> structural_failure(StructuralTofMultiBankError error) {
  return std::unexpected(Error::structural(std::move(error)));
}

// A runtime outcome: nothing (go on), a stop's reason, or a failure.
std::expected<Stop, Error> boundary(std::expected<void, RuntimeError> outcome) {
  // Callers test `!open || *open` and return `open` as it is, so one expression passes on both a
  // failure and a stop; an empty Stop means that the run goes on.
  if (outcome) return Stop();
  if (outcome.error().is_stop()) return Stop(outcome.error().termination_reason());
  return std::unexpected(Error::runtime(std::move(outcome.error())));
}

// Errors that only the trial's values can cause, the current point having
// been evaluated cleanly: the trial is rejected, not the run. A failed
// allocation says nothing about the trial and ends the run.
bool refused_trial(const StructuralTofMultiBankError& error) {
  using K = StructuralTofMultiBankError::Kind;
  // Comes before the kinds, so that a resource failure ends the run whatever kind of error carries
  // it.
  if (error.is_resource_failure()) return false;
  return error.kind() == K::StructuralTof || error.kind() == K::Tof || error.kind() == K::TofLeBail ||
         error.kind() == K::Residual;
}

// A bank without a mask counts all its samples, one with a mask only those with a nonzero entry. A
// request without banks has no included point.
bool has_included_point(const StructuralTofMultiBankInput& input) {
  return std::ranges::any_of(input.banks, [](const StructuralTofBank& bank) {
    const auto& mask = bank.pattern.mask();
    if (!mask) return bank.pattern.sample_count() > 0;
    return std::ranges::any_of(*mask, [](std::uint8_t m) { return m != 0; });
  });
}

std::vector<double> values_of(const ParameterSet& parameters) {
  std::vector<double> out;
  out.reserve(parameters.size());
  for (const auto& spec : parameters.specs()) out.push_back(spec.value());
  return out;
}

// A trial that lowered the objective. The values are those after clipping to the bounds, and
// factor is the power of two by which the step was shortened, so backtracks = 2 goes with factor =
// 0.25.
struct AcceptedTrial {
  StructuralTofMultiBankInput input;
  std::vector<double> values;
  double objective;
  double factor;
  std::uint64_t backtracks;
};
// Every step length was rejected. Unlike a TerminationReason this does not end the run:
// iteration() raises the damping and the next attempt starts from the same point.
struct NoTrial {};
using TrialOutcome = std::variant<NoTrial, AcceptedTrial, TerminationReason>;

// The state of one refinement call. input_, parameters_, history_ and damping_ describe the last
// accepted point together and must change together, which is why only execute(), on resuming, and
// accept() replace the point. The request, options and runtime are held by reference and must
// outlive the object.
class Run {
 public:
  // start_parameters_ is copied before the argument is moved into parameters_. Members are
  // initialised in the order of their declaration, so declaring parameters_ first would leave the
  // copy with a moved-from set.
  Run(const StructuralTofMultiBankInput& request, const StructuralTofMultiBankRefinementOptions& options,
      StructuralTofMultiBankRuntime& runtime, ParameterSet start_parameters)
      : request_(request), options_(options), runtime_(runtime), input_(request),
        start_parameters_(start_parameters), parameters_(std::move(start_parameters)),
        memos_(std::make_shared<std::vector<profiles::TofProfileMemo>>(request.banks.size())) {}

  std::expected<StructuralTofMultiBankRefinementResult, Error> execute(
      const StructuralTofMultiBankCheckpoint* checkpoint) {
    if (checkpoint != nullptr) {
      // The checkpoint is checked against the request before the runtime's counters or any member
      // take anything from it.
      if (auto valid = checkpoint->validate_for(request_); !valid) return std::unexpected(std::move(valid.error()));
      if (auto resumed = runtime_.resume_counters(checkpoint->completed_iterations()); !resumed) {
        return std::unexpected(Error::runtime(std::move(resumed.error())));
      }
      input_ = checkpoint->input;
      parameters_ = checkpoint->parameters;
      history_ = checkpoint->history;
      // A resumed run goes on with the damping it had reached; options_.initial_damping applies
      // only to a fresh start.
      damping_ = checkpoint->damping;
      objective_ = checkpoint->objective;
    } else {
      damping_ = options_.initial_damping;
    }
    if (auto sent = emit(RefinementEventKind::Start, kStage, "joint structural TOF refinement started",
                         {{"parameter_count", static_cast<std::uint64_t>(parameters_.size())}});
        !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    TerminationReason reason = TerminationReason::MaxIterations;
    // A checkpoint that already holds the permitted number of iterations skips the loop and goes
    // to finish() with MaxIterations: 5 records under a limit of 5 leave nothing to try.
    if (history_.size() < options_.limits.max_iterations()) {
      if (!has_included_point(input_)) {
        reason = TerminationReason::NoObservations;
      } else {
        auto ended = iterate();
        if (!ended) return std::unexpected(std::move(ended.error()));
        reason = *ended;
      }
    }
    return finish(reason);
  }

 private:
  std::expected<void, Error> emit(RefinementEventKind kind, std::string_view stage, std::string_view message,
                                  std::vector<Diagnostic> diagnostics) {
    // An error from sending an event is passed on as a runtime failure and does not go through
    // boundary(), so it is not turned into a termination reason.
    auto event = runtime_.emit(kind, stage, message, std::move(diagnostics));
    if (!event) return std::unexpected(Error::runtime(std::move(event.error())));
    return {};
  }

  // The calculations of the iterations read the run's token before each
  // reflection, on every worker, and stop part way once it is requested (an
  // evaluation of a published bank takes some tenths of a second). The
  // finish calculates without it, so that a cancelled run still has the
  // calculation of its last accepted state, unless the input's own stop flag
  // stops it.
  std::expected<TerminationReason, Error> iterate() {
    // Attempts count rejected iterations too, while history_ grows only on acceptance. With 3
    // resumed records and a limit of 5, attempts 4 and 5 are made, and the run then ends with
    // MaxIterations even if both were rejected.
    for (std::uint64_t attempt = history_.size() + 1;; ++attempt) {
      auto ended = iteration(attempt);
      if (!ended) return std::unexpected(std::move(ended.error()));
      if (*ended) return **ended;
      if (attempt >= options_.limits.max_iterations()) return TerminationReason::MaxIterations;
    }
  }

  // A calculation that failed once the run was cancelled may have stopped
  // part way for it: the run ends as the runtime's cancellation, as at the
  // next boundary, whatever the calculation returned.
  std::expected<Stop, Error> failed(StructuralTofMultiBankError error) {
    if (runtime_.cancellation_requested()) {
      if (auto open = boundary(runtime_.check_boundary()); !open || *open) return open;
    }
    // Reached when no cancellation was requested, or when the boundary reported neither a stop nor
    // a failure; the calculation's own error then stands.
    return structural_failure(std::move(error));
  }

  // One attempted iteration; its end of the run, if any.
  std::expected<Stop, Error> iteration(std::uint64_t attempt) {
    if (auto open = boundary(runtime_.begin_iteration(attempt)); !open || *open) return open;
    if (auto open = boundary(runtime_.begin_evaluation()); !open || *open) return open;
    // The objective is prepared anew for each attempt because an accepted step replaces input_.
    // The shared memos carry profiles over from one preparation to the next.
    auto objective = PreparedStructuralTofMultiBankObjective::create(input_, memos_, runtime_.cancellation_flag());
    if (!objective) return structural_failure(std::move(objective.error()));
    auto gradient = objective->gradient();
    if (!gradient) return failed(std::move(gradient.error()));
    const double f = gradient->calculation.objective;

    const auto& specs = parameters_.specs();
    const std::size_t p = specs.size();
    // The loops below index the gradient and the specs by the same i up to p, so differing lengths
    // must be caught before the system is filled.
    if (objective->layout().parameter_count() != p || gradient->gradient.size() != p) {
      return structural_failure(StructuralTofMultiBankError::of(StructuralTofMultiBankError::Kind::ShapeInvariant));
    }
    const auto index = [](std::size_t i) { return static_cast<Eigen::Index>(i); };
    Eigen::VectorXd rhs(index(p));
    // With x = S·u the gradient in u is S·g, so the right-hand side is −S·g: a gradient of 4 with
    // a scale of 0.5 gives −2.
    for (std::size_t i = 0; i < p; ++i) rhs(index(i)) = -(gradient->gradient[i] * specs[i].scale());
    // N = S·JᵀWJ·S from one forward product per column.
    ScaledJacobianColumns builder(*objective);
    std::vector<ScaledJacobianColumn> columns;
    columns.reserve(p);
    for (std::size_t j = 0; j < p; ++j) {
      // Every column counts as an evaluation, which also lets a stop take effect between columns.
      // With 3 parameters, an iteration whose first trial is accepted spends 1 + 3 + 1 = 5
      // evaluations.
      if (auto open = boundary(runtime_.begin_evaluation()); !open || *open) return open;
      auto column = builder.column(j, specs[j].scale());
      if (!column) return failed(std::move(column.error()));
      columns.push_back(std::move(*column));
    }
    const std::vector<double> normal = scaled_normal_matrix(columns);
    columns.clear();
    Eigen::MatrixXd a = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        normal.data(), index(p), index(p));
    // The same number is added to every diagonal element, which is meaningful because the scales
    // have already brought the parameters to common units. For one parameter with N = 4 and a
    // right-hand side of −2, a damping of 1 shortens the step from −0.5 to −0.4.
    a.diagonal().array() += damping_;
    std::optional<Eigen::VectorXd> delta;
    if (auto solved = lu_solve(a, rhs)) {
      delta = Eigen::VectorXd(solved->col(0));
    } else {
      delta = svd_least_squares(a, rhs, kSingularValueCut);
    }
    // A NaN in the step would make its norm NaN, and both comparisons below would then be false
    // and let it through to the trials.
    if (!delta || !delta->allFinite()) return fail(ErrorKind::NormalSystem);

    double norm = delta->norm();
    // Tested before the clip: a maximum step below the tolerance would end
    // every run here otherwise.
    if (options_.parameter_tolerance > norm) return Stop(TerminationReason::Converged);
    // The whole vector is scaled, so its direction is kept: a norm of 5 under a maximum of 2
    // multiplies each component by 0.4.
    if (norm > options_.max_scaled_parameter_step) {
      *delta *= options_.max_scaled_parameter_step / norm;
      // accept() records this norm, so it has to describe the clipped step.
      norm = options_.max_scaled_parameter_step;
    }

    auto outcome = try_steps(objective->layout(), *delta, f);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (auto* stop = std::get_if<TerminationReason>(&*outcome)) return Stop(*stop);
    if (std::holds_alternative<NoTrial>(*outcome)) {
      // Only the damping changes, so the next attempt solves the same system with a heavier
      // diagonal and gets a shorter step, turned more toward steepest descent.
      damping_ *= options_.damping_increase;
      return Stop();
    }
    return accept(std::get<AcceptedTrial>(std::move(*outcome)), f, norm);
  }

  // Tries the step at full length and then halves it, up to max_backtracks times: a value of 2
  // gives the factors 1, 0.5 and 0.25. The first trial that lowers f is returned without trying
  // shorter ones. The members describing the current point are left as they are; accept() moves
  // them.
  std::expected<TrialOutcome, Error> try_steps(const StructuralTofMultiBankLayout& layout,
                                               const Eigen::VectorXd& delta, double f) {
    const auto& specs = parameters_.specs();
    const std::vector<double> x = values_of(parameters_);
    std::vector<double> trial(x.size());
    for (std::uint64_t k = 0; k <= options_.max_backtracks; ++k) {
      // The exponent must fit an int. The power of two underflows to 0 long before k reaches that
      // limit, so the literal 0 continues the same sequence.
      const double factor =
          k > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ? 0.0 : std::ldexp(1.0, -static_cast<int>(k));
      for (std::size_t i = 0; i < x.size(); ++i) {
        // The scale turns the step back into the parameter's own units, and each value is clipped
        // to its bounds separately. From x = 1.9 with a scaled step of 0.4, scale 1 and an upper
        // bound of 2, the trial is 2, not 2.3.
        trial[i] = specs[i].bounds().clip(x[i] + delta(static_cast<Eigen::Index>(i)) * (factor * specs[i].scale()));
      }
      auto moved = layout.apply_value_change(input_, x, trial);
      if (!moved && moved.error().is_resource_failure()) return structural_failure(std::move(moved.error()));
      if (!moved) {
        // A trial refused by the layout costs a rejected step but no evaluation, since nothing was
        // calculated for it.
        if (auto open = boundary(runtime_.reject_step()); !open || *open) return stop_of(std::move(open));
        continue;
      }
      if (auto open = boundary(runtime_.begin_evaluation()); !open || *open) return stop_of(std::move(open));
      auto f_trial = evaluate(*moved, memos_, runtime_.cancellation_flag());
      // Asked before the error is judged: a calculation stopped part way by the cancellation must
      // not pass for a trial refused because of its values.
      if (!f_trial && runtime_.cancellation_requested()) {
        if (auto open = boundary(runtime_.check_boundary()); !open || *open) return stop_of(std::move(open));
      }
      if (!f_trial && !refused_trial(f_trial.error())) return structural_failure(std::move(f_trial.error()));
      // The decrease must be strict. An equal objective is rejected, and so is NaN, for which the
      // comparison is false.
      if (f_trial && f > *f_trial) return AcceptedTrial{std::move(*moved), trial, *f_trial, factor, k};
      if (auto open = boundary(runtime_.reject_step()); !open || *open) return stop_of(std::move(open));
    }
    return NoTrial{};
  }

  // Precondition: `open` holds a failure or a reason. With an empty Stop the double dereference
  // would read a value that is not there.
  static std::expected<TrialOutcome, Error> stop_of(std::expected<Stop, Error> open) {
    if (!open) return std::unexpected(std::move(open.error()));
    return **open;
  }

  static std::expected<double, StructuralTofMultiBankError> evaluate(const StructuralTofMultiBankInput& input,
                                                                     const StructuralTofProfileMemos& memos,
                                                                     std::shared_ptr<const std::atomic<bool>> stop) {
    auto objective = PreparedStructuralTofMultiBankObjective::create(input, memos, std::move(stop));
    if (!objective) return std::unexpected(std::move(objective.error()));
    auto calculation = objective->calculate();
    if (!calculation) return std::unexpected(std::move(calculation.error()));
    return calculation->objective;
  }

  // Makes the trial the current point. Everything built from the trial that can return an error
  // comes before the first member changes, so a failure there leaves the previous point whole.
  std::expected<Stop, Error> accept(AcceptedTrial trial, double f, double norm) {
    const std::vector<double> before = values_of(parameters_);
    // The record numbers accepted steps, not attempts: if attempt 1 is rejected and attempt 2
    // accepted, it gets iteration 1. Its damping is the one the step was solved with, and its step
    // norm is the length before the bounds act, so a norm of 2 with factor 0.25 gives 0.5.
    StructuralTofMultiBankIterationRecord record{
        .iteration = history_.size() + 1,
        .objective = trial.objective,
        .objective_change = f - trial.objective,
        .scaled_step_norm = norm * trial.factor,
        .damping = damping_,
        .backtracks = trial.backtracks,
        .parameter_changes = parameter_changes(parameters_.specs(), before, trial.values)};
    // The new parameter values are read back from the trial's input through a fresh layout, which
    // keeps parameters_ in step with input_.
    auto layout = StructuralTofMultiBankLayout::create(trial.input);
    if (!layout) return structural_failure(std::move(layout.error()));
    auto parameters = parameter_set_with_values(start_parameters_, layout->values());
    if (!parameters) return std::unexpected(std::move(parameters.error()));
    history_.push_back(std::move(record));
    accepted_ = true;
    parameters_ = std::move(*parameters);
    input_ = std::move(trial.input);
    // Lowered before the checkpoint is formed, so that a run resumed from it starts with the
    // damping the next iteration here would use.
    damping_ = std::max(damping_ * options_.damping_decrease, kMinimumDamping);
    const auto checkpoint = checkpoint_state(request_, input_, parameters_, trial.objective, history_, damping_);
    if (auto accepted = runtime_.accept_step(&checkpoint); !accepted) {
      return std::unexpected(Error::runtime(std::move(accepted.error())));
    }
    if (auto sent = emit(RefinementEventKind::StepAccepted, "structural_tof_multibank_step",
                         "joint structural TOF step accepted", {{"objective", trial.objective}});
        !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    const double change = f - trial.objective;
    // The tolerance is relative for objectives above 1 and absolute below: with 1e-4, an objective
    // of 200 converges at a change of 0.02 or less, one of 0.5 at 1e-4 or less. Resumed records
    // count toward min_iterations.
    if (history_.size() >= options_.min_iterations &&
        options_.objective_tolerance * std::max(trial.objective, 1.0) >= change) {
      return Stop(TerminationReason::Converged);
    }
    return Stop();
  }

  // The result of the last accepted state, calculated once more. A
  // cancelled run that accepted no step of its own forms no calculation
  // (that would take as long as the one the cancellation stopped): each
  // bank's patterns and residuals are empty and the objective is 0, as a
  // cancelled CW Rietveld run without a calculation of its own; its
  // checkpoint keeps the objective of the checkpoint it resumed (0 without).
  std::expected<StructuralTofMultiBankRefinementResult, Error> finish(TerminationReason reason) {
    std::optional<StructuralTofMultiBankCalculation> calculation;
    double objective_value = objective_;
    if (accepted_ || !runtime_.cancellation_requested()) {
      // A stop is passed over here, so that a run ended by a limit or a cancellation still gets
      // its final calculation; other runtime errors end the call.
      if (auto counted = runtime_.begin_evaluation(); !counted && !counted.error().is_stop()) {
        return std::unexpected(Error::runtime(std::move(counted.error())));
      }
      auto objective = PreparedStructuralTofMultiBankObjective::create(input_, memos_);
      if (!objective) return structural_failure(std::move(objective.error()));
      auto calculated = objective->calculate();
      if (!calculated) return structural_failure(std::move(calculated.error()));
      objective_value = calculated->objective;
      calculation = std::move(*calculated);
    } else {
      calculation.emplace();
      calculation->banks.reserve(input_.banks.size());
      for (const StructuralTofBank& bank : input_.banks) {
        calculation->banks.push_back(
            StructuralTofBankCalculation{.bank_id = bank.bank_id, .y = {}, .profile_y = {}, .background_y = {},
                                         .tof = {}, .residuals = {}});
      }
    }
    auto checkpoint = checkpoint_state(request_, input_, parameters_, objective_value, history_, damping_);
    // Checked before the termination event, so a run whose checkpoint does not fit the request
    // fails without announcing a normal end.
    if (auto valid = checkpoint.validate_for(request_); !valid) return std::unexpected(std::move(valid.error()));
    if (auto sent = emit(RefinementEventKind::Termination, kStage, "joint structural TOF refinement terminated",
                         {{"reason", std::string(name(reason))}});
        !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    return StructuralTofMultiBankRefinementResult{.input = input_,
                                                  .checkpoint = std::move(checkpoint),
                                                  .calculation = std::move(*calculation),
                                                  .parameters = parameters_,
                                                  .history = history_,
                                                  .evaluations = runtime_.evaluations(),
                                                  .termination_reason = reason};
  }

  // Stays the original request while input_ moves on; checkpoints are formed with it and validated
  // against it.
  const StructuralTofMultiBankInput& request_;
  const StructuralTofMultiBankRefinementOptions& options_;
  StructuralTofMultiBankRuntime& runtime_;
  StructuralTofMultiBankInput input_;
  const ParameterSet start_parameters_;
  ParameterSet parameters_;
  std::vector<StructuralTofMultiBankIterationRecord> history_;
  // Added to the diagonal in the next iteration; raised when all trials fail, lowered on
  // acceptance.
  double damping_ = 0.0;
  bool accepted_ = false;  // whether this call accepted a step
  double objective_ = 0.0;  // of the checkpoint resumed
  // The profiles of the point last calculated, per bank: a step's gradient
  // and columns share them, and so does the next step after an accepted
  // trial.
  StructuralTofProfileMemos memos_;
};

}  // namespace

std::expected<StructuralTofMultiBankRefinementOptions, StructuralTofMultiBankRefinementError>
StructuralTofMultiBankRefinementOptions::create(RefinementLimits limits, std::uint64_t min_iterations,
                                                std::uint64_t max_backtracks, double objective_tolerance,
                                                double parameter_tolerance, double initial_damping,
                                                double damping_increase, double damping_decrease,
                                                double max_scaled_parameter_step) {
  StructuralTofMultiBankRefinementOptions options{.limits = std::move(limits),
                                                  .min_iterations = min_iterations,
                                                  .max_backtracks = max_backtracks,
                                                  .objective_tolerance = objective_tolerance,
                                                  .parameter_tolerance = parameter_tolerance,
                                                  .initial_damping = initial_damping,
                                                  .damping_increase = damping_increase,
                                                  .damping_decrease = damping_decrease,
                                                  .max_scaled_parameter_step = max_scaled_parameter_step};
  // The struct is an aggregate that can also be filled without create(), so the rules live in
  // validate(), which the refinement calls again on entry.
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return options;
}

std::expected<void, StructuralTofMultiBankRefinementError> StructuralTofMultiBankRefinementOptions::validate() const {
  // The error carries only the kind; broken_rule() is the way to learn which rule failed.
  if (broken_rule()) return fail(ErrorKind::InvalidOptions);
  return {};
}

BrokenRule StructuralTofMultiBankRefinementOptions::broken_rule() const {
  return first_broken_rule({
      broken_damped_solver_rule({min_iterations, limits.max_iterations(), objective_tolerance, parameter_tolerance,
                                 initial_damping, damping_increase, damping_decrease}),
      rule_finite_positive("max_scaled_parameter_step", max_scaled_parameter_step),
  });
}

std::expected<StructuralTofMultiBankRefinementResult, StructuralTofMultiBankRefinementError>
refine_structural_tof_multibank_with_runtime(const StructuralTofMultiBankInput& request,
                                             const StructuralTofMultiBankRefinementOptions& options,
                                             const StructuralTofMultiBankCheckpoint* checkpoint,
                                             StructuralTofMultiBankRuntime& runtime) try {
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto layout = StructuralTofMultiBankLayout::create(request);
  if (!layout) return structural_failure(std::move(layout.error()));
  // With no parameter selected there is no system to solve, so this is an error and not a run that
  // converges at once.
  if (layout->parameter_count() == 0) return fail(ErrorKind::NoParameters);
  return Run(request, options, runtime, layout->parameters()).execute(checkpoint);
} catch (const std::bad_alloc&) {
  // Covers allocations that throw in this function or in Run, beside the resource failures that
  // the calculations return as errors.
  return fail(ErrorKind::OutOfMemory);
}

std::expected<StructuralTofMultiBankRefinementResult, StructuralTofMultiBankRefinementError>
refine_structural_tof_multibank(const StructuralTofMultiBankInput& request,
                                const StructuralTofMultiBankRefinementOptions& options,
                                const StructuralTofMultiBankCheckpoint* checkpoint,
                                std::optional<CancellationToken> cancellation) try {
  auto runtime = StructuralTofMultiBankRuntime::create(options.limits, std::move(cancellation));
  if (!runtime) return std::unexpected(Error::runtime(std::move(runtime.error())));
  return refine_structural_tof_multibank_with_runtime(request, options, checkpoint, *runtime);
} catch (const std::bad_alloc&) {
  // The runtime is created outside the inner function's try block, so this function needs its own
  // handler.
  return fail(ErrorKind::OutOfMemory);
}

}  // namespace velkarinth::workflows
