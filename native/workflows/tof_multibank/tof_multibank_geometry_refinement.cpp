/*
 * Runs the joint refinement cycle by cycle. Each cycle first prepares a Le Bail candidate at the
 * accepted geometry, then solves for a geometry step and tries it at halving lengths, and finally
 * accepts the candidate with or without a moved geometry. Trials work on separate values, so a
 * stop or failure before acceptance leaves the accepted state as it was. That state lives in one
 * run object, goes to the runtime as a checkpoint after every cycle and is turned into the result
 * at the end. Runtime stops travel as termination reasons, apart from errors.
 */
#include "workflows/tof_multibank/tof_multibank_geometry_refinement.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velkarinth::workflows {

namespace {

using Kind = TofMultiBankGeometryError::Kind;
using Stop = std::optional<TerminationReason>;

std::unexpected<TofMultiBankGeometryError> fail(Kind kind) {
  return std::unexpected(TofMultiBankGeometryError::of_kind(kind));
}
std::unexpected<TofMultiBankGeometryError> multi_bank_failure(TofMultiBankError error) {
  return std::unexpected(TofMultiBankGeometryError::multi_bank(std::move(error)));
}
std::unexpected<TofMultiBankGeometryError> lattice_failure(TofMultiBankLatticeError error) {
  return std::unexpected(TofMultiBankGeometryError::lattice(std::move(error)));
}
std::unexpected<TofMultiBankGeometryError> instrument_failure(TofMultiBankInstrumentError error) {
  return std::unexpected(TofMultiBankGeometryError::instrument(std::move(error)));
}

// A boundary outcome of the runtime: nothing (go on), a stop's reason, or a
// failure, reported through the per-bank layer as the cycle's own are.
std::expected<Stop, TofMultiBankGeometryError> boundary(std::expected<void, RuntimeError> outcome) {
  // Three outcomes share one return type: an engaged expected holding an empty optional means go
  // on, one holding a reason means stop, and an unexpected is a failure. Callers therefore test
  // twice.
  if (outcome) return Stop();
  if (outcome.error().is_stop()) return Stop(outcome.error().termination_reason());
  return multi_bank_failure(TofMultiBankError::lebail(TofLeBailError::runtime(std::move(outcome.error()))));
}

// Errors that say a trial geometry is unusable (a rejected attempt, not a
// failure of the run): invalid peaks, cells and d-spacings. Memory running
// out says nothing about the trial and ends the run.
bool unusable(const TofLeBailError& error) {
  if (error.is_resource_failure()) return false;
  return error.kind() == TofLeBailError::Kind::Tof || error.kind() == TofLeBailError::Kind::InvalidInput;
}
bool unusable(const TofMultiBankError& error) {
  // The kind is tested first, because only a LeBail error carries the inner error that is
  // dereferenced here.
  return error.kind() == TofMultiBankError::Kind::LeBail && unusable(*error.lebail_error());
}
bool unusable(const TofMultiBankLatticeError& error) {
  using K = TofMultiBankLatticeError::Kind;
  if (error.is_resource_failure()) return false;
  // An error that reached the lattice layer from below is unwrapped and judged by its own kind, so
  // the same peak failure is treated alike whichever layer reports it.
  return error.kind() == K::Lattice || error.kind() == K::InvalidInput ||
         (error.kind() == K::MultiBank && unusable(*error.multi_bank_error()));
}
bool unusable(const TofMultiBankInstrumentError& error) {
  using K = TofMultiBankInstrumentError::Kind;
  if (error.is_resource_failure()) return false;
  // Narrower than the lattice rule: invalid input reported by the instrument layer itself is not
  // blamed on the trial and ends the run.
  return error.kind() == K::Tof || (error.kind() == K::MultiBank && unusable(*error.multi_bank_error()));
}

// Spans of different length are unequal. Comparing bits means that even a change in the last
// digit, or from 0.0 to -0.0, still counts as a move.
bool same_bits(std::span<const double> a, std::span<const double> b) {
  return std::ranges::equal(a, b, [](double x, double y) {
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  });
}

// Whether Rwp's denominator Σ (w·obs)² over the included points of all banks
// is 0: no cycle could report a finite Rwp then.
std::expected<bool, TofMultiBankGeometryError> observations_vanish(std::span<const TofLeBailBank> banks,
                                                                   const TofLeBailOptions& options) {
  std::vector<TofLeBailCalculation> zeros(banks.size());
  // An all-zero pattern of the right length per bank is enough, because only the denominator is of
  // interest and it does not depend on the calculation.
  for (std::size_t b = 0; b < banks.size(); ++b) zeros[b].y.assign(banks[b].input.pattern.sample_count(), 0.0);
  auto metrics = aggregate_metrics(banks, zeros, options, 0);
  if (!metrics) return multi_bank_failure(std::move(metrics.error()));
  // The vanishing denominator shows up as an infinite Rwp, which is what is tested for.
  return metrics->rwp == std::numeric_limits<double>::infinity();
}

// An evaluated trial geometry that lowered χ².
struct Trial {
  TofMultiBankInput live;  // the banks with the trial instruments
  std::vector<crystallography::UnitCell> cells;
  std::vector<profiles::TofInstrument> instruments;
  std::vector<AcceptedBankState> states;
  std::vector<TofLeBailCalculation> calculations;
  AggregateMetrics metrics;
};
// Marks an attempt that ended without a usable improvement; the backtracking loop answers it with
// a shorter step.
struct Rejected {};
using Attempt = std::variant<Rejected, Trial, TerminationReason>;

// The outcome of a cycle's geometry part: the candidate as left after the
// geometry decision, with the geometry it was calculated at.
struct GeometryUpdate {
  // Without a moved geometry this still holds the cycle's new intensities and backgrounds, which
  // are accepted all the same.
  MultiBankCycleCandidate candidate;
  std::vector<crystallography::UnitCell> cells;
  std::vector<profiles::TofInstrument> instruments;
  std::vector<TofLatticeParameterChange> lattice_parameter_changes;
  std::vector<TofInstrumentParameterChange> instrument_parameter_changes;
  double scaled_geometry_step_norm = 0.0;
};

// Serves one execute() call: finish() moves the accepted states, the history and the last
// calculations out of the members, so a second call would start from emptied ones. The input,
// options and runtime are held by reference and must outlive the object.
class Run {
 public:
  Run(const TofMultiBankGeometryInput& input, const TofMultiBankGeometryOptions& options,
      TofMultiBankGeometryRuntime& runtime)
      : input_(input), options_(options), runtime_(runtime), lebail_(stoppable_options(options.lebail, runtime)) {}

  std::expected<TofMultiBankGeometryResult, TofMultiBankGeometryError> execute(
      const TofMultiBankGeometryCheckpoint* checkpoint) {
    // Checked here as well as in the entry without a runtime, since the entry with a runtime comes
    // straight to this point.
    if (auto valid = input_.validate(); !valid) return std::unexpected(std::move(valid.error()));
    if (auto valid = options_.validate(); !valid) return std::unexpected(std::move(valid.error()));
    const auto count = input_.parameter_count();
    if (!count) return std::unexpected(std::move(count.error()));
    parameter_count_ = *count;
    lattice_view_ = input_.lattice_input();
    instrument_view_ = input_.instrument_input();
    // One memo for each bank, in bank order, has to exist before the first calculation is given
    // the list.
    memos_.resize(input_.banks.size());
    // Every cycle's lattice block, and the final one, needs as many included
    // points as lattice variables.
    const auto rows = included_point_count(input_.banks);
    const auto variables = lattice_variable_count(input_.lattice_phases);
    using LatticeKind = TofMultiBankLatticeError::Kind;
    if (!rows || !variables) return lattice_failure(TofMultiBankLatticeError::of_kind(LatticeKind::AllocationOverflow));
    // With 5 included points and 6 lattice variables the run is refused here, before an event is
    // sent or a cycle is spent. Equal numbers pass.
    if (*rows < *variables) return lattice_failure(TofMultiBankLatticeError::of_kind(LatticeKind::LinearSolveFailed));
    if (checkpoint != nullptr) {
      // restore_state() copies from the checkpoint without checking it, so this must come first.
      if (auto valid = checkpoint->validate_for(input_, options_); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }
    auto restored = restore_state(input_, options_, checkpoint);
    if (!restored) return std::unexpected(std::move(restored.error()));
    run_ = std::move(*restored);
    if (checkpoint != nullptr) {
      // The runtime's counters are moved on to the checkpoint's completed cycles, to agree with
      // the iteration number the loop passes to begin_iteration().
      if (auto resumed = runtime_.resume_counters(checkpoint->completed_iterations); !resumed) {
        return std::unexpected(TofMultiBankGeometryError::runtime(std::move(resumed.error())));
      }
    }
    if (auto sent = emit(RefinementEventKind::Start, "tof_multibank_geometry",
                         "joint shared-cell and bank-local TOF instrument refinement started",
                         {{"geometry_parameter_count", parameter_count_}});
        !sent) {
      return std::unexpected(std::move(sent.error()));
    }

    // Tested after the start event, so a run without usable observations still reports both a
    // start and a termination.
    auto vanish = observations_vanish(input_.banks, options_.lebail);
    if (!vanish) return std::unexpected(std::move(vanish.error()));
    // Stands unless a cycle stops the run, which includes a checkpoint that has no cycles left.
    TerminationReason reason = TerminationReason::MaxIterations;
    if (*vanish) {
      reason = TerminationReason::NoObservations;
    } else {
      // With 5 cycles and a checkpoint of 3, this runs cycles 4 and 5. With a checkpoint of 5 the
      // next iteration is 6 and the body is skipped.
      for (std::uint64_t k = run_.next_iteration; k <= options_.lebail.cycles; ++k) {
        auto stopped = cycle(k);
        if (!stopped) return std::unexpected(std::move(stopped.error()));
        // The first dereference reaches the optional stop, the second its reason; an empty
        // optional means the cycle was accepted.
        if (*stopped) {
          reason = **stopped;
          break;
        }
        // Leaves before the increment. Were cycles the largest 64-bit value, ++k would wrap to 0
        // and the loop condition could never become false.
        if (k == options_.lebail.cycles) break;
      }
    }
    return finish(reason);
  }

 private:
  std::expected<void, TofMultiBankGeometryError> emit(RefinementEventKind kind, std::string_view stage,
                                                      std::string_view message,
                                                      std::vector<Diagnostic> diagnostics) {
    auto event = runtime_.emit(kind, stage, message, std::move(diagnostics));
    if (!event) return std::unexpected(TofMultiBankGeometryError::runtime(std::move(event.error())));
    return {};
  }

  // Every calculation of the run reads its token before each reflection, on
  // every worker, and stops part way once it is requested.
  static TofLeBailOptions stoppable_options(const TofLeBailOptions& options,
                                            const TofMultiBankGeometryRuntime& runtime) {
    TofLeBailOptions stoppable = options;
    // Only this copy carries the stop flag. options_ keeps the caller's settings, which are used
    // for validation and for the statistics.
    stoppable.execution = options.execution.with_stop_flag(runtime.cancellation_flag());
    return stoppable;
  }

  // A calculation that failed once the run was cancelled may have stopped
  // part way for it: the run ends as the runtime's cancellation, as at the
  // next boundary, whatever the calculation returned. No stop (the failure
  // stands) without a cancellation.
  std::expected<Stop, TofMultiBankGeometryError> cancellation() {
    // Asking for the flag first keeps an ordinary calculation failure from using a runtime
    // boundary.
    if (!runtime_.cancellation_requested()) return Stop();
    return boundary(runtime_.check_boundary());
  }

  std::expected<TofMultiBankInput, TofMultiBankGeometryError> live_banks(
      std::span<const profiles::TofInstrument> instruments) const {
    // Combines the request's banks with the given instruments, since the banks in the view still
    // carry the instruments of the request.
    auto live = live_input(instrument_view_.banks, instruments);
    if (!live) return instrument_failure(std::move(live.error()));
    return std::move(*live);
  }

  // One cycle; a runtime stop before its acceptance is returned as its reason.
  std::expected<Stop, TofMultiBankGeometryError> cycle(std::uint64_t k) {
    auto open = boundary(runtime_.begin_iteration(k));
    // Returns on a failure or on a stop; only a successful boundary without a reason lets the
    // cycle go on.
    if (!open || *open) return open;
    auto live = live_banks(run_.instruments);
    if (!live) return std::unexpected(std::move(live.error()));
    // The candidate starts from the accepted states and is kept apart from them until accept(), so
    // leaving the cycle early needs no rollback.
    auto prepared = prepare_multibank_cycle(live->banks, run_.states, lebail_, parameter_count_, runtime_, memos_);
    if (!prepared) {
      // Cancellation is looked at before the error is reported, because a calculation cut short by
      // it may fail for that reason alone.
      if (auto stop = cancellation(); !stop || *stop) return stop;
      return multi_bank_failure(std::move(prepared.error()));
    }
    if (const auto* stop = std::get_if<TerminationReason>(&*prepared)) return Stop(*stop);
    auto update = move_geometry(*live, std::get<MultiBankCycleCandidate>(std::move(*prepared)));
    if (!update) return std::unexpected(std::move(update.error()));
    if (auto* stop = std::get_if<TerminationReason>(&*update)) return Stop(*stop);
    return accept(k, std::get<GeometryUpdate>(std::move(*update)));
  }

  // The geometry part of a cycle: the step from the candidate's system, tried
  // at f = 1, 1/2, 1/4, … until χ² falls below the candidate's.
  std::expected<std::variant<GeometryUpdate, TerminationReason>, TofMultiBankGeometryError> move_geometry(
      const TofMultiBankInput& live, MultiBankCycleCandidate candidate) {
    // The accepted geometry as a flat list of values. It is the origin of every trial step and the
    // reference for the reported changes.
    auto packed = pack_geometry(input_, run_.cells, run_.instruments);
    if (!packed) return std::unexpected(std::move(packed.error()));
    std::optional<GeometryStep> step;
    {
      // The inner scope ends the life of the system, its Jacobian included, before the trial
      // calculations begin; only the solved step is kept.
      auto system = geometry_system(input_, live, run_.cells, candidate, *packed, options_);
      if (!system) return std::unexpected(std::move(system.error()));
      auto solved = geometry_update(*system, *packed, options_);
      if (!solved) return std::unexpected(std::move(solved.error()));
      step = std::move(*solved);
    }
    // The fallback for a geometry that stays put: accepted cells and instruments, no changes and a
    // norm of 0. It is returned for a zero step, for a step too small to alter a value and when
    // all attempts are rejected.
    GeometryUpdate update{std::move(candidate), run_.cells, run_.instruments, {}, {}, 0.0};
    if (step->squared_norm == 0.0) return update;

    auto fitted = fitted_parameter_count(update.candidate.states);
    if (!fitted) return multi_bank_failure(TofMultiBankError::lebail(std::move(fitted.error())));
    std::uint64_t parameters = 0;
    // Intensities and backgrounds count as parameters besides the geometry. The same total serves
    // each trial, since trials change values and not the number of parameters.
    if (__builtin_add_overflow(*fitted, parameter_count_, &parameters)) return fail(Kind::AllocationOverflow);
    double factor = 1.0;
    // The loop has no condition of its own, because attempt 0 is the full step and is made even
    // with no backtracks allowed. A limit of 2 gives the factors 1, 1/2 and 1/4, three attempts in
    // all.
    for (std::uint64_t attempt = 0;; ++attempt) {
      const std::vector<double> values = step->trial_values(*packed, factor);
      // Once f·s·δ moves nothing, every further attempt would evaluate the
      // current geometry again, which the strict χ² test rejects.
      if (same_bits(values, packed->values)) break;
      auto tried = try_geometry(update.candidate, *packed, values, parameters);
      if (!tried) return std::unexpected(std::move(tried.error()));
      // A stop during a trial drops the whole cycle, including the intensities already prepared
      // for it.
      if (auto* stop = std::get_if<TerminationReason>(&*tried)) return *stop;
      if (auto* trial = std::get_if<Trial>(&*tried)) {
        // The candidate leaves update here, so both outcomes must return: going on with the loop
        // would use a moved-from candidate.
        auto moved = moved_update(std::move(update.candidate), *packed, values, std::move(*trial));
        if (!moved) return std::unexpected(std::move(moved.error()));
        // A squared norm of 4 accepted at factor 1/2 gives 0.5 · 2 = 1, the length actually moved
        // in scaled units.
        moved->scaled_geometry_step_norm = factor * std::sqrt(step->squared_norm);
        return std::move(*moved);
      }
      // Tested before the halving, so the limit counts halvings and not attempts.
      if (attempt == options_.max_geometry_backtracks) break;
      factor *= 0.5;
    }
    return update;
  }

  // One attempt at the trial values: rejected, evaluated and better, or a
  // runtime stop.
  std::expected<Attempt, TofMultiBankGeometryError> try_geometry(const MultiBankCycleCandidate& candidate,
                                                                 const PackedGeometry& packed,
                                                                 std::span<const double> values,
                                                                 std::uint64_t parameters) {
    // The flat list holds the lattice values first and the instrument values after them; both
    // unpacking calls depend on this split.
    const std::size_t lattice_count = packed.lattice_count();
    auto cells = unpack_lattice(lattice_view_, values.first(lattice_count));
    if (!cells) {
      if (unusable(cells.error())) return Rejected{};
      return lattice_failure(std::move(cells.error()));
    }
    // The accepted instruments are the base into which the trial values are unpacked.
    auto instruments = unpack_instruments(instrument_view_, run_.instruments, values.subspan(lattice_count));
    if (!instruments) {
      if (unusable(instruments.error())) return Rejected{};
      return instrument_failure(std::move(instruments.error()));
    }
    auto live = live_input(instrument_view_.banks, *instruments);
    if (!live) {
      if (unusable(live.error())) return Rejected{};
      return instrument_failure(std::move(live.error()));
    }
    // The trial banks move into the view, and from here on they are reached only through it.
    TofMultiBankLatticeInput view{std::move(*live), input_.lattice_phases};
    // The trial cells are applied to the candidate's states, not to the accepted ones, so that the
    // trial keeps the intensities of this cycle. The candidate is const and stays ready for the
    // next attempt.
    auto states = apply_cells(view, candidate.states, *cells);
    if (!states) {
      if (unusable(states.error())) return Rejected{};
      return lattice_failure(std::move(states.error()));
    }

    // Placed after the checks above, so a trial with an unusable geometry is rejected without
    // starting an evaluation.
    auto open = boundary(runtime_.begin_evaluation());
    if (!open) return std::unexpected(std::move(open.error()));
    if (*open) return **open;
    auto calculations = calculate_states(view.banks.banks, *states, lebail_, memos_);
    if (!calculations) {
      // Comes before the unusable() test: a calculation broken off by a cancellation must not pass
      // for a bad trial and lead to another attempt.
      auto stop = cancellation();
      if (!stop) return std::unexpected(std::move(stop.error()));
      if (*stop) return **stop;
      if (unusable(calculations.error())) return Rejected{};
      return multi_bank_failure(std::move(calculations.error()));
    }
    auto metrics = aggregate_metrics(view.banks.banks, *calculations, options_.lebail, parameters);
    if (!metrics) {
      if (unusable(metrics.error())) return Rejected{};
      return multi_bank_failure(std::move(metrics.error()));
    }
    // Requires a strict decrease. An equal χ² is rejected, and so is a NaN on either side, because
    // the comparison is then false.
    if (!(candidate.metrics.chi_square > metrics->chi_square)) return Rejected{};
    return Trial{std::move(view.banks), std::move(*cells), std::move(*instruments), std::move(*states),
                 std::move(*calculations), *metrics};
  }

  // The update of an accepted trial: its states, calculations and statistics
  // with the change lists against the packed geometry.
  std::expected<GeometryUpdate, TofMultiBankGeometryError> moved_update(MultiBankCycleCandidate candidate,
                                                                        const PackedGeometry& packed,
                                                                        std::span<const double> values, Trial trial) {
    const std::span<const double> lattice_values = values.first(packed.lattice_count());
    const std::span<const double> instrument_values = values.subspan(packed.lattice_count());
    // The statistics of each bank are taken while the trial still owns its states and
    // calculations; they are moved away further down.
    auto bank_metrics = evaluate_bank_metrics(trial.live.banks, trial.states, trial.calculations, options_.lebail);
    if (!bank_metrics) return multi_bank_failure(std::move(bank_metrics.error()));
    auto lattice_changes_made =
        lattice_changes(lattice_view_, packed.lattice.values, lattice_values, packed.lattice.scales);
    if (!lattice_changes_made) return lattice_failure(std::move(lattice_changes_made.error()));
    auto instrument_changes_made =
        geometry_instrument_changes(input_.instrument_models, packed.instruments, instrument_values);
    if (!instrument_changes_made) return std::unexpected(std::move(instrument_changes_made.error()));
    // Only what depends on the geometry is replaced. The candidate's largest intensity and
    // background changes stay, as they describe the Le Bail part of the cycle.
    candidate.states = std::move(trial.states);
    candidate.calculations = std::move(trial.calculations);
    candidate.bank_metrics = std::move(*bank_metrics);
    candidate.metrics = trial.metrics;
    // The norm is left at 0 because the factor is not known here; move_geometry() fills it in.
    return GeometryUpdate{std::move(candidate), std::move(trial.cells), std::move(trial.instruments),
                          std::move(*lattice_changes_made), std::move(*instrument_changes_made), 0.0};
  }

  std::expected<Stop, TofMultiBankGeometryError> accept(std::uint64_t k, GeometryUpdate update) {
    MultiBankCycleCandidate& candidate = update.candidate;
    // From here the cycle counts as accepted: the run's state is overwritten and there is no way
    // back to the previous one.
    run_.states = std::move(candidate.states);
    run_.cells = std::move(update.cells);
    run_.instruments = std::move(update.instruments);
    last_calculations_ = std::move(candidate.calculations);
    const double rwp = candidate.metrics.rwp;
    const double norm = update.scaled_geometry_step_norm;
    run_.history.push_back({k, std::move(candidate.bank_metrics), candidate.metrics,
                            candidate.maximum_relative_intensity_change, candidate.maximum_absolute_background_change,
                            norm, std::move(update.lattice_parameter_changes),
                            std::move(update.instrument_parameter_changes)});
    // The history is lent to the checkpoint by moving it in and taken back after the call, which
    // spares a copy of all earlier records here. Its new record is already in place, so
    // completed_iterations comes out as k.
    TofMultiBankGeometryCheckpoint checkpoint =
        checkpoint_from_state(input_, run_.states, run_.cells, run_.instruments, std::move(run_.history));
    auto accepted = runtime_.accept_step(&checkpoint);
    run_.history = std::move(checkpoint.history);
    // An error at this point is returned as a runtime error and not turned into a stop, since the
    // state has already moved on.
    if (!accepted) return std::unexpected(TofMultiBankGeometryError::runtime(std::move(accepted.error())));
    auto sent = emit(RefinementEventKind::Iteration, "tof_multibank_geometry_iteration",
                     "joint multi-bank TOF geometry cycle accepted",
                     {{"rwp", rwp}, {"scaled_geometry_step_norm", norm}});
    if (!sent) return std::unexpected(std::move(sent.error()));
    return Stop();
  }

  // The result of the accepted state, with the calculation of this call's
  // last cycle. A cancelled run that accepted no cycle of its own forms no
  // calculation (that would take as long as a cycle's), as a cancelled CW
  // Rietveld run without a calculation of its own: every bank's patterns,
  // reflection keys and residuals are empty, the statistics 0 and the
  // diagnostics those of no parameter; so is one whose final calculation a
  // cancellation stopped.
  std::expected<TofMultiBankGeometryResult, TofMultiBankGeometryError> finish(TerminationReason reason) {
    auto live = live_banks(run_.instruments);
    if (!live) return std::unexpected(std::move(live.error()));
    MultiBankCycleCandidate final_state;
    bool without_calculation = false;
    // The calculations of the last accepted cycle belong to the very states and geometry being
    // reported, so they are used again instead of being repeated.
    if (last_calculations_) {
      final_state.calculations = std::move(*last_calculations_);
    } else if (runtime_.cancellation_requested()) {
      without_calculation = true;
    } else {
      // Reached when this call accepted no cycle and was not cancelled, for example when a
      // checkpoint had already completed all cycles.
      auto calculations = calculate_states(live->banks, run_.states, lebail_, memos_);
      if (calculations) {
        final_state.calculations = std::move(*calculations);
      } else if (runtime_.cancellation_requested()) {
        without_calculation = true;
        // The cancellation arrived during this last calculation, so it replaces the reason the
        // loop ended with.
        reason = TerminationReason::Cancelled;
      } else {
        return multi_bank_failure(std::move(calculations.error()));
      }
    }
    TofGeometryDiagnostics diagnostics;
    if (without_calculation) {
      // One empty entry for each bank keeps the lists aligned, because the loop that builds the
      // result indexes them by bank.
      final_state.calculations.resize(input_.banks.size());
      final_state.bank_metrics.resize(input_.banks.size());
      // Both branches hand the states over to final_state; everything after this reads them there
      // and not in run_.
      final_state.states = std::move(run_.states);
    } else {
      auto bank_metrics = evaluate_bank_metrics(live->banks, run_.states, final_state.calculations, options_.lebail);
      if (!bank_metrics) return multi_bank_failure(std::move(bank_metrics.error()));
      final_state.bank_metrics = std::move(*bank_metrics);
      auto fitted = fitted_parameter_count(run_.states);
      if (!fitted) return multi_bank_failure(TofMultiBankError::lebail(std::move(fitted.error())));
      std::uint64_t parameters = 0;
      if (__builtin_add_overflow(*fitted, parameter_count_, &parameters)) return fail(Kind::AllocationOverflow);
      auto metrics = aggregate_metrics(live->banks, final_state.calculations, options_.lebail, parameters);
      if (!metrics) return multi_bank_failure(std::move(metrics.error()));
      final_state.metrics = *metrics;
      // Moved only after the statistics and the parameter count have read the states, and before
      // geometry_system() needs them inside final_state.
      final_state.states = std::move(run_.states);

      auto packed = pack_geometry(input_, run_.cells, run_.instruments);
      if (!packed) return std::unexpected(std::move(packed.error()));
      // The system is built anew at the final geometry. The one from the last cycle was formed
      // before that cycle's step, so its Jacobian would describe the previous geometry.
      auto system = geometry_system(input_, *live, run_.cells, final_state, *packed, options_);
      if (!system) return std::unexpected(std::move(system.error()));
      auto report = geometry_diagnostics(options_.unresolved_correlation, input_, system->jacobian);
      if (!report) return std::unexpected(std::move(report.error()));
      diagnostics = std::move(*report);
    }

    TofMultiBankGeometryResult result;
    // Built before the loop below moves the phases and backgrounds out of final_state.
    result.checkpoint =
        checkpoint_from_state(input_, final_state.states, run_.cells, run_.instruments, std::move(run_.history));
    // The run's own checkpoint has to pass the rules for resuming with this input and these
    // options, or no result is returned.
    if (auto valid = result.checkpoint.validate_for(input_, options_); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    for (std::size_t b = 0; b < input_.banks.size(); ++b) {
      AcceptedBankState& state = final_state.states[b];
      // The reflection list is derived first, because the next statement moves the phases it is
      // read from.
      std::vector<TofReflectionIntensity> reflections = reflection_intensities(state.phases);
      result.banks.push_back({input_.banks[b].bank_id, std::move(final_state.calculations[b]),
                              std::move(final_state.bank_metrics[b]), std::move(state.phases), std::move(reflections),
                              std::move(state.background)});
    }
    result.lattice_phases = lattice_states(input_.lattice_phases, run_.cells);
    result.instruments = instrument_states(input_.banks, run_.instruments);
    result.metrics = final_state.metrics;
    result.diagnostics = std::move(diagnostics);
    // A copy, since the checkpoint must keep its own history to stay complete.
    result.history = result.checkpoint.history;
    result.termination_reason = reason;
    // Sent last, once the result is complete; if the event cannot be delivered, the call returns
    // the error instead of the result.
    if (auto sent = emit(RefinementEventKind::Termination, "tof_multibank_geometry",
                         "joint multi-bank TOF geometry refinement terminated",
                         {{"termination_reason", std::string(name(reason))},
                          {"jacobian_rank", result.diagnostics.jacobian_rank}});
        !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    return result;
  }

  const TofMultiBankGeometryInput& input_;
  const TofMultiBankGeometryOptions& options_;
  TofMultiBankGeometryRuntime& runtime_;
  // The Le Bail options with the run's token as the execution's stop flag.
  const TofLeBailOptions lebail_;
  std::uint64_t parameter_count_ = 0;
  TofMultiBankLatticeInput lattice_view_;        // the request's banks and shared phases
  TofMultiBankInstrumentInput instrument_view_;  // the request's banks and instrument models
  // Replaced only by restoring and by accept(), and emptied in part by finish().
  TofMultiBankGeometryRunState run_;             // the accepted state
  std::optional<std::vector<TofLeBailCalculation>> last_calculations_;  // of this call's last accepted cycle
  // Per bank: the profiles of the last geometry calculated, which the Le Bail
  // calculations of a cycle share, and the next cycle's after an accepted
  // trial.
  std::vector<profiles::TofProfileMemo> memos_;
};

}  // namespace

std::expected<TofMultiBankGeometryResult, TofMultiBankGeometryError> refine_tof_multibank_geometry(
    const TofMultiBankGeometryInput& input, const TofMultiBankGeometryOptions& options) {
  // Input and options are checked before the limits are worked out, so that an invalid request is
  // reported as such and not as an overflow or a limit error.
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  std::uint64_t per_cycle = 0;
  std::uint64_t evaluations = 0;
  // Bounds the evaluations of a whole run. A cycle makes at most one trial more than its
  // backtracks, which leaves three evaluations for the rest of it. With 10 cycles and 3 backtracks
  // this gives 10 · 7 = 70. Both operations are checked, as a wrapped limit would end the run
  // early.
  if (__builtin_add_overflow(options.max_geometry_backtracks, std::uint64_t{4}, &per_cycle) ||
      __builtin_mul_overflow(options.lebail.cycles, per_cycle, &evaluations)) {
    return fail(Kind::AllocationOverflow);
  }
  auto limits = RefinementLimits::create(std::nullopt, options.lebail.cycles, evaluations, 1);
  if (!limits) return std::unexpected(TofMultiBankGeometryError::runtime(std::move(limits.error())));
  auto runtime = TofMultiBankGeometryRuntime::create(std::move(*limits), std::nullopt);
  if (!runtime) return std::unexpected(TofMultiBankGeometryError::runtime(std::move(runtime.error())));
  // The null checkpoint makes this a fresh start at iteration 1.
  return refine_tof_multibank_geometry_with_runtime(input, options, nullptr, *runtime);
}

std::expected<TofMultiBankGeometryResult, TofMultiBankGeometryError> refine_tof_multibank_geometry_with_runtime(
    const TofMultiBankGeometryInput& input, const TofMultiBankGeometryOptions& options,
    const TofMultiBankGeometryCheckpoint* checkpoint, TofMultiBankGeometryRuntime& runtime) {
  try {
    // Construction lies inside the try as well, because the run copies the Le Bail options and may
    // allocate in doing so. Running out of memory anywhere in the run thus comes back as an error
    // value.
    return Run(input, options, runtime).execute(checkpoint);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TofMultiBankGeometryError::out_of_memory());
  }
}

}  // namespace velkarinth::workflows
