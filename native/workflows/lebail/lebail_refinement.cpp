/*
 * Runs the Le Bail loop. Each iteration extracts reflection intensities from the current
 * calculation, refits a background with an invariant basis, tries one damped and bounded step of
 * the free parameters, and records the outcome in the history and a checkpoint. A fresh start and
 * a resumed checkpoint fill the same working state, whose calculation must exist before the loop
 * begins. An iteration works on copies and writes the state once its calculations have succeeded.
 * A stop asked for by the runtime travels as a termination reason and still leads to a result,
 * whereas a failure travels as an error.
 */
#include "workflows/lebail/lebail_refinement.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "workflows/lebail/lebail_calculation.hpp"
#include "workflows/lebail/lebail_extraction.hpp"
#include "workflows/lebail/lebail_least_squares.hpp"
#include "workflows/lebail/lebail_parameters.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/refinement/residuals.hpp"

namespace velkarinth::workflows {

namespace {

using Kind = LeBailError::Kind;
// The loop ends with this reason; nothing means it goes on.
using Ending = std::optional<TerminationReason>;

// The spacing of doubles just above 1, which is 2 to the power of −52; it is the singular value
// cut of the fallback solve in profile_update.
constexpr double kMachineEpsilon = 2.220446049250313e-16;
// Singular values of the background refit's design up to this count as zero.
constexpr double kBackgroundCut = 1e-12;

// A boundary outcome of the runtime: nothing (go on), a stop's reason, or a
// failure.
std::expected<Ending, LeBailError> boundary(std::expected<void, RuntimeError> outcome) {
  if (outcome) return Ending();
  // The runtime reports a stop through its error channel, so stops are sorted out here before the
  // rest is wrapped as a failure.
  if (outcome.error().is_stop()) return Ending(outcome.error().termination_reason());
  return std::unexpected(LeBailError::runtime(std::move(outcome.error())));
}

// Null stands for no background. The pointer refers into the optional, so it must not be used
// after that optional is reassigned, moved from or destroyed.
const BackgroundModel* pointer(const std::optional<BackgroundModel>& background) {
  return background ? &*background : nullptr;
}

// The scale of any phase counts, whether it is free or not; the answer only decides on a warning.
bool holds_phase_scale(const ParameterSet& parameters) {
  return std::ranges::any_of(parameters.specs(), [](const ParameterSpec& spec) {
    return spec.key().module() == "phase" && spec.key().name() == "scale";
  });
}

// The model and pattern that an iteration hands on after its profile step.
struct ProfileUpdate {
  std::vector<LeBailPhase> phases;
  LeBailCalculation calculation;
  std::optional<BackgroundModel> background;
  profiles::ConstantWavelengthInstrument instrument;
  // Empty when the run carries no parameter set.
  std::optional<ParameterSet> parameters;
  // Holds the parameters whose value differs in its bits after an accepted step, and stays empty
  // otherwise.
  std::vector<ParameterChange> changes;
  std::vector<std::string> warnings;
  // The accepted share of the bounded step: 1, 0.5, 0.25 and so on, or 0 when no step was taken.
  double step_fraction = 0.0;
  bool rejected = false;  // every trial failed
};

// Keeps references, so the four arguments must outlive the object. Among the methods, iteration
// alone writes to state_; the const ones work on copies and return their results, which is why a
// stopped or failed step leaves the state as it was. They still advance the runtime, because const
// does not reach through a reference.
class Iterations {
 public:
  Iterations(const LeBailInput& input, const LeBailOptions& options, LeBailWorkingState& state,
             LeBailRuntime& runtime)
      : input_(input), options_(options), state_(state), runtime_(runtime) {}

  std::expected<TerminationReason, LeBailError> run() {
    // The boundary comes before the count, so a stop that is already pending ends the run without
    // counting an evaluation.
    auto opened = boundary(runtime_.check_boundary());
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (*opened) return **opened;
    // Counts the calculation that the caller made to fill state_.calculation; it is the extra 1 in
    // the budget of refine_lebail.
    if (auto counted = runtime_.count_evaluation(); !counted) {
      return std::unexpected(LeBailError::runtime(std::move(counted.error())));
    }
    if (!state_.calculation) return lebail_failure(Kind::InconsistentState);
    auto vanish = observations_vanish();
    if (!vanish) return std::unexpected(std::move(vanish.error()));
    if (*vanish) return TerminationReason::NoObservations;
    // Matters on resuming: a checkpoint with 20 completed iterations continues at 21, and with a
    // maximum of 20 the loop must not be entered at all.
    if (state_.next_iteration > options_.max_iterations) return TerminationReason::MaxIterations;
    // The loop has no bound of its own; iteration returns MaxIterations once n reaches the limit.
    for (std::uint64_t n = state_.next_iteration;; ++n) {
      auto ended = iteration(n);
      if (!ended) return std::unexpected(std::move(ended.error()));
      if (*ended) return **ended;
    }
  }

 private:
  // Rwp has no finite value when Σ w·obs² over the included points is 0:
  // no included point, or every included observation 0.
  std::expected<bool, LeBailError> observations_vanish() const {
    auto statistics = evaluate_residuals(input_.pattern(), state_.calculation->calculated_y, 0,
                                         options_.use_uncertainty);
    if (!statistics) return std::unexpected(LeBailError::residual(std::move(statistics.error())));
    return statistics->rwp == std::numeric_limits<double>::infinity();
  }

  std::expected<LeBailCalculation, LeBailError> calculate(const profiles::ConstantWavelengthInstrument& instrument,
                                                          const std::vector<LeBailPhase>& phases,
                                                          const std::optional<BackgroundModel>& background) const {
    return calculate_lebail_pattern_with_background(input_.pattern(), instrument, phases, pointer(background),
                                                    options_.support_fwhm, options_);
  }

  std::expected<ResidualEvaluation, LeBailError> statistics(std::span<const double> calculated,
                                                           std::size_t free_count) const {
    auto evaluation = evaluate_residuals(input_.pattern(), calculated, free_count, options_.use_uncertainty);
    if (!evaluation) return std::unexpected(LeBailError::residual(std::move(evaluation.error())));
    return std::move(*evaluation);
  }

  // The coefficients of a background linear in them, from the observed
  // counts less the fixed background and the peaks; the parameter set takes
  // them too.
  std::expected<void, LeBailError> refit_background(std::span<const double> profile_y,
                                                    std::optional<BackgroundModel>& background,
                                                    std::optional<ParameterSet>& parameters) const {
    const model::PatternRecord& pattern = input_.pattern();
    if (!pattern.observed_y()) return lebail_failure(Kind::MissingObserved);
    const std::vector<double>& x = pattern.x_deg();
    auto basis = background->basis(x);
    if (!basis) return std::unexpected(LeBailError::background(std::move(basis.error())));
    const std::size_t m = x.size();
    const FitRows rows = fit_rows(pattern, options_.use_uncertainty);
    // The count takes flags equal to 1, while the fill loop takes flags other than 0. The matrix
    // rows match the filled rows because the flags are expected to be 0 or 1.
    const auto included = static_cast<std::size_t>(std::ranges::count(rows.included, std::uint8_t{1}));
    // Fewer points than columns cannot fix the coefficients: 4 included points do not determine 5
    // of them. The size of profile_y is checked because the loop indexes it by pattern point.
    if (included < basis->columns || profile_y.size() != m) return lebail_failure(Kind::ProfileSolveFailed);
    if (basis->rows < m) return lebail_failure(Kind::InconsistentState);
    const std::vector<double>& observed = *pattern.observed_y();
    const std::vector<double>& fixed = pattern.background_y();
    Eigen::MatrixXd design(static_cast<Eigen::Index>(included), static_cast<Eigen::Index>(basis->columns));
    Eigen::VectorXd rhs(static_cast<Eigen::Index>(included));
    Eigen::Index r = 0;
    for (std::size_t i = 0; i < m; ++i) {
      // Excluded points get no row, so r runs behind i, and their uncertainty never becomes a
      // divisor.
      if (rows.included[i] == 0) continue;
      // w_i = 1/σ_i, so dividing by σ_i is multiplying by w_i.
      const double sigma = rows.weighted ? (*pattern.uncertainty())[i] : 1.0;
      for (std::size_t c = 0; c < basis->columns; ++c) design(r, static_cast<Eigen::Index>(c)) = (*basis)(i, c) / sigma;
      // The same division weights both sides of the equation. With observed 120, fixed background
      // 10, peaks 80 and σ = 5 the entry is (120 − 10 − 80) / 5 = 6.
      rhs(r) = (observed[i] - fixed[i] - profile_y[i]) / sigma;
      ++r;
    }
    std::optional<Eigen::VectorXd> solution = svd_least_squares(design, rhs, kBackgroundCut);
    if (!solution) return lebail_failure(Kind::ProfileSolveFailed);
    auto refitted = background->replace_coefficients(std::vector<double>(solution->begin(), solution->end()));
    if (!refitted) return std::unexpected(LeBailError::background(std::move(refitted.error())));
    background = std::move(*refitted);
    // Without a parameter set the refitted background is the whole result.
    if (!parameters) return {};
    ParameterValues values;
    const std::vector<std::string> names = background->parameter_names();
    const std::vector<double> coefficients = background->coefficients();
    // Names and coefficients are paired by position, and the shorter list ends the pairing.
    for (std::size_t i = 0; i < std::min(names.size(), coefficients.size()); ++i) {
      auto key = ParameterKey::create("background", background->background_id(), names[i]);
      if (!key) return std::unexpected(LeBailError::parameter(std::move(key.error())));
      values.emplace(std::move(*key), coefficients[i]);
    }
    auto replaced = parameters->replace_values(values);
    if (!replaced) return std::unexpected(LeBailError::parameter(std::move(replaced.error())));
    parameters = std::move(*replaced);
    return {};
  }

  // The damped Gauss-Newton step of the free parameters, or the stop of a
  // trial's evaluation.
  std::expected<std::variant<ProfileUpdate, TerminationReason>, LeBailError> profile_update(
      std::vector<LeBailPhase> phases, LeBailCalculation calculation, std::optional<BackgroundModel> background,
      std::optional<ParameterSet> parameters) const {
    // This is the answer whenever no step is taken: the model as it came in, a step fraction of 0
    // and not rejected.
    ProfileUpdate kept{std::move(phases), std::move(calculation), std::move(background), state_.instrument,
                       std::move(parameters), {}, {}, 0.0, false};
    if (!kept.parameters) return kept;
    const std::span<const ParameterSpec> specs = kept.parameters->specs();
    // The values are read back from the model itself, so the step starts from what the calculation
    // used, including coefficients that the background refit has just moved.
    auto live = domain_parameter_values(kept.instrument, kept.phases, pointer(kept.background), specs);
    if (!live) return std::unexpected(std::move(live.error()));
    auto refreshed = kept.parameters->replace_values(*live);
    if (!refreshed) return std::unexpected(LeBailError::parameter(std::move(refreshed.error())));
    kept.parameters = std::move(*refreshed);
    auto transform = ConstraintTransform::create(*kept.parameters, input_.constraints());
    if (!transform) return std::unexpected(LeBailError::constraint(std::move(transform.error())));
    const std::size_t n = transform->free_count();
    // With nothing free there is no step to refuse. The update is not marked rejected, so the run
    // can still converge on its intensities.
    if (n == 0) return kept;

    auto normal = profile_normal_equations(input_.pattern(), kept.calculation, kept.phases,
                                           kept.instrument.wavelength_angstrom, pointer(kept.background), *transform,
                                           options_);
    if (!normal) return std::unexpected(std::move(normal.error()));
    std::vector<std::string> warnings;
    // The rank is taken before damping is added to the diagonal, since damping could hide the
    // deficiency.
    if (matrix_rank(normal->matrix) != n) warnings.emplace_back("profile Jacobian is rank deficient");
    if (holds_phase_scale(*kept.parameters)) {
      warnings.emplace_back("phase scale is not identifiable independently of extracted Le Bail intensities");
    }
    auto x = transform->pack();
    if (!x) return std::unexpected(LeBailError::constraint(std::move(x.error())));
    const double limit = options_.max_scaled_parameter_step;
    std::vector<double> lower(n);
    std::vector<double> upper(n);
    // Bounds the step in scaled units by the distance to each parameter's limits and by the
    // largest allowed step. A value of 0.05 with scale 0.1 and limits 0 and 2 has x = 0.5, low =
    // −0.5 and high = 19.5; with a largest step of 1 the range becomes −0.5 to 1. An infinite
    // limit leaves the largest step in force.
    for (std::size_t j = 0; j < n; ++j) {
      const ParameterSpec* spec = kept.parameters->spec(transform->free_keys()[j]);
      if (spec == nullptr) return lebail_failure(Kind::InconsistentState);
      const double low = spec->lower() / spec->scale() - (*x)[j];
      const double high = spec->upper() / spec->scale() - (*x)[j];
      lower[j] = low > -limit ? low : -limit;
      upper[j] = high < limit ? high : limit;
    }
    // Damping is an absolute amount added to each diagonal entry. For one parameter with matrix 4
    // and gradient 2, a damping of 1 shortens the step from 0.5 to 0.4.
    for (Eigen::Index j = 0; j < normal->matrix.rows(); ++j) normal->matrix(j, j) += options_.profile_damping;
    std::optional<Eigen::VectorXd> delta;
    if (auto solved = lu_solve(normal->matrix, normal->gradient)) {
      delta = solved->col(0);
    } else {
      // The fallback solves the damped matrix by singular values when the LU solve gives no
      // answer; the run fails only if this yields nothing either.
      warnings.emplace_back("profile normal equations used least-squares fallback");
      delta = svd_least_squares(normal->matrix, normal->gradient, kMachineEpsilon);
      if (!delta) return lebail_failure(Kind::ProfileSolveFailed);
    }
    // Each component is clipped by itself, which can turn the direction of the step: (3, 0.5)
    // within ±1 becomes (1, 0.5).
    for (std::size_t j = 0; j < n; ++j) {
      (*delta)(static_cast<Eigen::Index>(j)) =
          std::min(std::max((*delta)(static_cast<Eigen::Index>(j)), lower[j]), upper[j]);
    }
    // The baseline is the pattern after extraction and background refit, so a trial must improve
    // on those as well. Baseline and trials both pass a free count of 0 and are compared alike.
    auto baseline = statistics(kept.calculation.calculated_y, 0);
    if (!baseline) return std::unexpected(std::move(baseline.error()));

    double alpha = 1.0;
    std::vector<double> candidate(n);
    // The option counts halvings, not trials: 3 backtracks allow four trials, at 1, 0.5, 0.25 and
    // 0.125. A refused trial uses continue, which still runs the halving.
    for (std::uint64_t trial = 0; trial <= options_.max_profile_backtracks; ++trial, alpha *= 0.5) {
      for (std::size_t j = 0; j < n; ++j) candidate[j] = (*x)[j] + alpha * (*delta)(static_cast<Eigen::Index>(j));
      auto values = transform->unpack(candidate, true);
      // Values that cannot be unpacked only refuse this trial, as a shorter step may still be
      // accepted.
      if (!values) continue;
      auto model = apply_parameter_values(kept.instrument, kept.phases, pointer(kept.background), *values);
      // A resource failure would not be cured by a shorter step and ends the run; other errors of
      // the model refuse the trial.
      if (!model && model.error().is_resource_failure()) return std::unexpected(std::move(model.error()));
      if (!model) continue;
      // An evaluation is begun only now, so trials refused above do not use one up.
      auto opened = boundary(runtime_.begin_evaluation());
      if (!opened) return std::unexpected(std::move(opened.error()));
      // The reason is returned in place of the update, so the new intensities and background of
      // this iteration are dropped with the step.
      if (*opened) return **opened;
      auto trial_calculation = calculate(model->instrument, model->phases, model->background);
      if (!trial_calculation && trial_calculation.error().is_resource_failure()) {
        return std::unexpected(std::move(trial_calculation.error()));
      }
      if (!trial_calculation) continue;
      auto evaluated = statistics(trial_calculation->calculated_y, 0);
      if (!evaluated) return std::unexpected(std::move(evaluated.error()));
      // The decrease must be strict. The negated form also refuses a NaN chi-square, which
      // compares false with everything.
      if (!(evaluated->chi_square < baseline->chi_square)) continue;
      return accept(std::move(kept), std::move(*model), std::move(*trial_calculation), *values, std::move(warnings),
                    alpha);
    }
    // Only the parameter step is lost here; the extracted intensities and the refitted background
    // in kept go on to the caller.
    warnings.emplace_back("profile step rejected by backtracking");
    kept.warnings = std::move(warnings);
    kept.rejected = true;
    return kept;
  }

  // Turns the winning trial into the update that the iteration stores. The reflection lists of
  // dynamic phases are regenerated for this accepted model only, and the parameter set takes the
  // trial's values. Errors at this point end the run, because no further trial follows.
  std::expected<std::variant<ProfileUpdate, TerminationReason>, LeBailError> accept(
      ProfileUpdate before, LeBailModelState model, LeBailCalculation calculation, const ParameterValues& values,
      std::vector<std::string> warnings, double alpha) const {
    auto parameters = before.parameters->replace_values(values);
    if (!parameters) return std::unexpected(LeBailError::parameter(std::move(parameters.error())));
    auto regenerated = regenerate_accepted_domains(std::move(model.phases));
    if (!regenerated) return std::unexpected(std::move(regenerated.error()));
    // The trial's calculation belongs to the old reflection list, so a changed list needs a new
    // one before phases and calculation are stored together. This evaluation passes the runtime
    // boundary too and may stop the run.
    if (regenerated->changed) {
      auto opened = boundary(runtime_.begin_evaluation());
      if (!opened) return std::unexpected(std::move(opened.error()));
      if (*opened) return **opened;
      auto recalculated = calculate(model.instrument, regenerated->phases, model.background);
      if (!recalculated) return std::unexpected(std::move(recalculated.error()));
      calculation = std::move(*recalculated);
    }
    ProfileUpdate out{std::move(regenerated->phases), std::move(calculation), std::move(model.background),
                      model.instrument, std::nullopt, {}, std::move(warnings), alpha, false};
    const auto& specs_before = before.parameters->specs();
    const auto& specs_after = parameters->specs();
    for (std::size_t i = 0; i < std::min(specs_before.size(), specs_after.size()); ++i) {
      const double old_value = specs_before[i].value();
      const double new_value = specs_after[i].value();
      // Comparing bits makes a NaN equal to itself, so it is no change, while a move from 0.0 to
      // −0.0 is recorded.
      if (std::bit_cast<std::uint64_t>(old_value) == std::bit_cast<std::uint64_t>(new_value)) continue;
      // The last entry is the change in units of the parameter's scale: from 1.0 to 1.2 with scale
      // 0.1 it is 2.
      out.changes.push_back(
          {specs_before[i].key(), old_value, new_value, (new_value - old_value) / specs_before[i].scale()});
    }
    out.warnings.insert(out.warnings.end(), regenerated->messages.begin(), regenerated->messages.end());
    out.parameters = std::move(*parameters);
    return out;
  }

  // Carries out iteration n and returns a reason when the loop should end, or nothing to go on. Up
  // to the history entry it reads state_ without changing it, so an earlier stop or error leaves
  // the previous iteration's state whole.
  std::expected<Ending, LeBailError> iteration(std::uint64_t n) {
    auto opened = boundary(runtime_.begin_iteration(n));
    // One return serves both cases, since opened already holds either the error or the stop's
    // reason.
    if (!opened || *opened) return opened;
    opened = boundary(runtime_.begin_evaluation());
    if (!opened || *opened) return opened;
    if (!state_.calculation) return lebail_failure(Kind::InconsistentState);

    const std::vector<std::uint8_t> preserve = flatten_preserve_mask(state_.phases);
    auto extracted = extract_lebail_intensities(input_.pattern(), *state_.calculation, state_.intensities, options_,
                                                preserve);
    if (!extracted) return std::unexpected(std::move(extracted.error()));
    auto total = total_reflection_count(state_.phases);
    if (!total) return std::unexpected(std::move(total.error()));
    // The flat list is split back over the phases next, so its length must equal the sum of their
    // reflection counts.
    if (extracted->intensities.size() != *total) return lebail_failure(Kind::IntensityCountMismatch);
    auto phases = replace_flat_intensities(state_.phases, extracted->intensities);
    if (!phases) return std::unexpected(std::move(phases.error()));

    // Working copies: the refit and the profile step change these, not the state.
    std::optional<BackgroundModel> background = state_.background;
    std::optional<ParameterSet> parameters = state_.parameters;
    // The refit subtracts the peaks from the observations, so they must first be calculated with
    // the new intensities. A background whose basis is not invariant skips this and keeps its
    // coefficients until the profile step.
    if (background && background->basis_is_invariant()) {
      auto partitioned = calculate(state_.instrument, *phases, background);
      if (!partitioned) return std::unexpected(std::move(partitioned.error()));
      if (auto refitted = refit_background(partitioned->profile_y, background, parameters); !refitted) {
        return std::unexpected(std::move(refitted.error()));
      }
    }
    // Calculated again because the refit has changed the background; without a refit this is the
    // first pattern with the new intensities.
    auto second = calculate(state_.instrument, *phases, background);
    if (!second) return std::unexpected(std::move(second.error()));

    auto stepped = profile_update(std::move(*phases), std::move(*second), std::move(background), std::move(parameters));
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (const auto* stop = std::get_if<TerminationReason>(&*stepped)) return Ending(*stop);
    ProfileUpdate& update = std::get<ProfileUpdate>(*stepped);

    // Flattened from the updated phases rather than taken from the extraction, because an accepted
    // step may have regenerated the reflection lists.
    std::vector<double> intensities = flatten_intensities(update.phases);
    auto free_count = free_parameter_count(update.parameters, input_.constraints());
    if (!free_count) return std::unexpected(std::move(free_count.error()));
    // Here the real number of free parameters goes in, unlike the trials' 0, because these
    // statistics are recorded in the history.
    auto evaluated = statistics(update.calculation.calculated_y, *free_count);
    if (!evaluated) return std::unexpected(std::move(evaluated.error()));

    std::vector<std::string> warnings;
    if (!extracted->unobserved_reflections.empty()) {
      warnings.push_back(std::to_string(extracted->unobserved_reflections.size()) +
                         " reflections have no included support");
    }
    warnings.insert(warnings.end(), std::make_move_iterator(update.warnings.begin()),
                    std::make_move_iterator(update.warnings.end()));
    const double rwp = evaluated->rwp;
    const double intensity_change = extracted->maximum_relative_intensity_change;
    // The entry is added before the checkpoint is built, so the history size stored there as
    // completed iterations includes this one: after iteration 7 of a fresh run it is 7, and a
    // resumed run starts at 8.
    state_.history.push_back({std::move(update.changes), std::move(warnings), n, evaluated->rp, rwp,
                              evaluated->chi_square, evaluated->reduced_chi_square, intensity_change,
                              update.step_fraction});
    // These members describe one model and are replaced together; the next extraction reads the
    // phases, intensities and calculation side by side.
    state_.instrument = update.instrument;
    state_.background = std::move(update.background);
    state_.phases = std::move(update.phases);
    state_.parameters = std::move(update.parameters);
    state_.intensities = std::move(intensities);
    state_.calculation = std::move(update.calculation);

    const LeBailCheckpoint checkpoint{state_.phases,     state_.intensities, state_.history,
                                      state_.parameters, state_.background,  state_.history.size(),
                                      state_.instrument, rwp};
    // The event follows the accepted step, so a step that the runtime fails to accept is not
    // announced.
    if (auto accepted = runtime_.accept_step(&checkpoint); !accepted) {
      return std::unexpected(LeBailError::runtime(std::move(accepted.error())));
    }
    auto sent = runtime_.emit(RefinementEventKind::Iteration, "lebail_iteration", "Le Bail iteration accepted",
                              {{"rwp", rwp}, {"maximum_relative_intensity_change", intensity_change}});
    if (!sent) return std::unexpected(LeBailError::runtime(std::move(sent.error())));

    // A profile step that every trial refused leaves the profile where it
    // was, so a small change of this iteration says nothing of convergence.
    const bool converged = n >= options_.min_iterations && !update.rejected &&
                           intensity_change < options_.intensity_tolerance &&
                           std::abs(state_.previous_rwp - rwp) < options_.rwp_tolerance;
    // Updated after the test above, which needs the old value. A fresh run starts with infinity,
    // so the first difference is infinite and cannot pass the tolerance; a resumed run compares
    // with the Rwp of its checkpoint.
    state_.previous_rwp = rwp;
    state_.next_iteration = n + 1;
    // Tested before the limit, so a run that converges in its last permitted iteration reports
    // Converged.
    if (converged) return Ending(TerminationReason::Converged);
    if (n >= options_.max_iterations) return Ending(TerminationReason::MaxIterations);
    return Ending();
  }

  const LeBailInput& input_;
  const LeBailOptions& options_;
  LeBailWorkingState& state_;
  LeBailRuntime& runtime_;
};

// Prepares the working state, calculates the first pattern, runs the loop and builds the result.
// The options are validated first because both ways of starting depend on them.
std::expected<LeBailResult, LeBailError> run(const LeBailInput& input, const LeBailOptions& options,
                                             const LeBailCheckpoint* checkpoint, LeBailRuntime& runtime) {
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  LeBailWorkingState state;
  if (checkpoint != nullptr) {
    if (auto accepted = accept_checkpoint(*checkpoint, input, options, runtime); !accepted) {
      return std::unexpected(std::move(accepted.error()));
    }
    // The calculation is left empty, as it is not taken from the checkpoint; it is recomputed
    // below from the restored model.
    state = {checkpoint->phases,     checkpoint->intensities, checkpoint->history,
             checkpoint->parameters, std::nullopt,            checkpoint->background,
             checkpoint->instrument, checkpoint->previous_rwp, checkpoint->completed_iterations + 1};
  } else {
    auto intensities = initialize_lebail_intensities(input, options);
    if (!intensities) return std::unexpected(std::move(intensities.error()));
    auto total = total_reflection_count(input.phases());
    if (!total) return std::unexpected(std::move(total.error()));
    // The initial intensities are checked against the phases for the same reason as in each
    // iteration: they are about to be split by reflection count.
    if (*total != intensities->size()) return lebail_failure(Kind::IntensityCountMismatch);
    auto phases = replace_flat_intensities(input.phases(), *intensities);
    if (!phases) return std::unexpected(std::move(phases.error()));
    state = {std::move(*phases),  std::move(*intensities), {},  input.parameters(), std::nullopt,
             input.background(), input.instrument(),      std::numeric_limits<double>::infinity(), 1};
  }
  // Sent once the state is ready, so input or a checkpoint that is refused produces no start
  // event.
  if (auto sent = runtime.emit(RefinementEventKind::Start, "lebail", "Le Bail extraction started"); !sent) {
    return std::unexpected(LeBailError::runtime(std::move(sent.error())));
  }
  // The loop begins by extracting from an existing calculation, so this one must come first; the
  // loop counts it.
  auto calculation = calculate_lebail_pattern_with_background(input.pattern(), state.instrument, state.phases,
                                                              pointer(state.background), options.support_fwhm, options);
  if (!calculation) return std::unexpected(std::move(calculation.error()));
  state.calculation = std::move(*calculation);
  auto reason = run_lebail_iterations(input, options, state, runtime);
  if (!reason) return std::unexpected(std::move(reason.error()));
  // Reached for each termination reason, including a stop, so the iterations done so far are not
  // lost.
  return finish_result(input, options, std::move(state), *reason, runtime);
}

}  // namespace

// For a caller with its own state: calculation must already hold the pattern of the state's
// instrument, phases and background, and next_iteration the number to begin with. The state is
// changed in place and keeps the completed iterations even when an error is returned.
std::expected<TerminationReason, LeBailError> run_lebail_iterations(const LeBailInput& input,
                                                                    const LeBailOptions& options,
                                                                    LeBailWorkingState& state,
                                                                    LeBailRuntime& runtime) {
  return Iterations(input, options, state, runtime).run();
}

// Uses the caller's runtime and thus its limits and cancellation. A failed allocation inside the
// run becomes an error value here.
std::expected<LeBailResult, LeBailError> refine_lebail_with_runtime(const LeBailInput& input,
                                                                    const LeBailOptions& options,
                                                                    const LeBailCheckpoint* checkpoint,
                                                                    LeBailRuntime& runtime) {
  try {
    return run(input, options, checkpoint, runtime);
  } catch (const std::bad_alloc&) {
    return std::unexpected(LeBailError::out_of_memory());
  }
}

std::expected<LeBailResult, LeBailError> refine_lebail(const LeBailInput& input, const LeBailOptions& options,
                                                       const LeBailCheckpoint* checkpoint,
                                                       std::optional<CancellationToken> cancellation) try {
  std::uint64_t trials = 0;
  std::uint64_t evaluations = 0;
  // The 2 stands for the evaluation begun at the top of an iteration and the trial at full step,
  // to which the backtracks are added; the final 1 is the starting calculation. With 3 backtracks
  // and 10 iterations this gives (3 + 2) × 10 + 1 = 51. An overflow is reported, since a wrapped
  // product would give a tiny budget.
  if (__builtin_add_overflow(options.max_profile_backtracks, std::uint64_t{2}, &trials) ||
      __builtin_mul_overflow(options.max_iterations, trials, &evaluations) ||
      __builtin_add_overflow(evaluations, std::uint64_t{1}, &evaluations)) {
    return lebail_failure(Kind::BudgetOverflow);
  }
  auto limits = RefinementLimits::create(std::nullopt, options.max_iterations, evaluations, 1);
  if (!limits) return std::unexpected(LeBailError::runtime(std::move(limits.error())));
  auto runtime = LeBailRuntime::create(std::move(*limits), std::move(cancellation));
  if (!runtime) return std::unexpected(LeBailError::runtime(std::move(runtime.error())));
  return refine_lebail_with_runtime(input, options, checkpoint, *runtime);
} catch (const std::bad_alloc&) {
  return std::unexpected(LeBailError::out_of_memory());
}

}  // namespace velkarinth::workflows
