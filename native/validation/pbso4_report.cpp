/*
 * Turns a finished staged refinement of PbSO4 into a validation report, in one form for the X-ray
 * run and one for the neutron run. Both builders first compute the shared statistics from the last
 * stage, then fill a CheckRules with their own grid, termination and Rwp gates, pass both to the
 * common six checks and add text notes. The statistics have to come first, because that step
 * rejects a result without stages and later code reads the last stage unchecked. A missed gate is
 * recorded as the flag of a check, whereas data that cannot be evaluated gives an error and no
 * report.
 */
#include "validation/pbso4_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "validation/lebail_runner.hpp"
#include "validation/support.hpp"
#include "workflows/refinement/termination_reason.hpp"

namespace velkarinth::validation {
namespace {

using workflows::RietveldGeneralRefinementResult;
using workflows::RietveldStageResult;
using workflows::RietveldWorkflowResult;
using workflows::TerminationReason;

// Only the three edges enter the cell error. The 90° angles are not compared; the orthorhombic
// symmetry of Pnma fixes them anyway.
constexpr crystallography::UnitCell kReferenceCell{8.48, 5.398, 6.958, 90.0, 90.0, 90.0};
// The exact count the X-ray grid must have: on an even grid, 16.0 to 158.4° in steps of 0.025° is
// 142.4 / 0.025 = 5696 steps, hence 5697 samples. A change of the X-ray interval needs a change
// here too.
constexpr std::uint64_t kXraySamples = 5697;
// An exclusive limit: 2000 samples fail the neutron grid check, 2001 can pass it.
constexpr std::uint64_t kNeutronMinimumSamples = 2000;
constexpr double kRejectionImprovement = 1e-4;

constexpr std::string_view kGridDetail = "Selected PbSO4 pattern uses the official combined-refinement angular range.";
constexpr std::string_view kTerminationDetail =
    "Every intelligent recipe stage terminates safely under explicit budgets.";
constexpr std::string_view kPoissonDetail = "Poisson-weighted complete-pattern residual for the PbSO4 workflow.";
constexpr std::string_view kUnitWeightDetail = "Unit-weight PbSO4 residual is reported separately.";
constexpr std::string_view kCorrelationDetail =
    "Background-subtracted observed and calculated profiles remain aligned.";
constexpr std::string_view kCellDetail = "Refined cell remains close to the supplied PbSO4 reference model.";
constexpr std::string_view kBackgroundNote =
    "Background is a fixed native Smooth Bruckner estimate plus a refined three-term Chebyshev residual "
    "correction.";

// Wraps an error type that Pbso4ValidationError can hold. An error that already is a
// Pbso4ValidationError is passed on with plain std::unexpected instead.
template <class Failure>
std::unexpected<Pbso4ValidationError> fail(Failure&& failure) {
  return std::unexpected<Pbso4ValidationError>(std::forward<Failure>(failure));
}

// The refinement result of the last stage, which every statistic reads.
std::expected<const RietveldGeneralRefinementResult*, Pbso4ValidationError> last_result(
    const RietveldWorkflowResult& result) {
  // back() on an empty vector is undefined, so a run without stages has to stop here. The pointer
  // returned below refers into `result` and must not outlive it.
  if (result.stages.empty()) return fail(Pbso4Failure::IncompleteResult);
  return &result.stages.back().result;
}

double final_rwp(const RietveldStageResult& stage) { return stage.result.calculation.residuals.rwp; }

// Whether a reason is a safe end of a stage for both runs; repeated
// rejections are each run's own rule.
bool safe_termination(TerminationReason reason) {
  // There is no default, so a compiler that warns about unhandled enumerators points at a newly
  // added reason. Until it is sorted in, such a reason reaches the final false and fails the
  // check.
  switch (reason) {
    case TerminationReason::Converged:
    case TerminationReason::Cancelled:
    case TerminationReason::MaxRuntime:
    case TerminationReason::MaxEvaluations:
    case TerminationReason::Stagnated: return true;
    case TerminationReason::MaxIterations:
    case TerminationReason::NoObservations:
    case TerminationReason::NumericalFailure:
    case TerminationReason::Diverged:
    case TerminationReason::RepeatedRejections: return false;
  }
  return false;
}

std::string cell_note(const crystallography::UnitCell& cell) {
  return fmt::format("Final cell a={}, b={}, c={} angstrom.", fixed_decimal(cell.a_angstrom, 8),
                     fixed_decimal(cell.b_angstrom, 8), fixed_decimal(cell.c_angstrom, 8));
}

// The six checks in report order; the grid and termination flags and their
// criteria are each run's own.
struct CheckRules {
  // `grid` and `termination` are verdicts the caller has already reached, while the two gates are
  // compared with the statistics in six_checks. The flags start as false, so a verdict left unset
  // fails its check.
  bool grid = false;
  double sample_count = 0.0;
  // The criteria are views and own no text, so they must refer to strings that live until the
  // checks are built; both callers use literals.
  std::string_view grid_criterion;
  bool termination = false;
  std::string_view termination_criterion;
  double poisson_gate = 0.0;
  std::string_view poisson_criterion;
  double unit_weight_gate = 0.0;
  std::string_view unit_weight_criterion;
};

// Both Rwp gates are inclusive, so an Rwp of exactly 0.05 passes a gate of 0.05. A NaN statistic
// compares false and therefore cannot pass.
std::expected<std::vector<ValidationCheck>, Pbso4ValidationError> six_checks(const CheckRules& rules,
                                                                             const Pbso4Statistics& statistics) {
  // A braced list is evaluated left to right, which fixes the report order. It becomes an
  // initializer_list with const elements, so the loop below copies the checks instead of moving
  // them.
  const auto checks = {
      check("observed_grid", rules.grid, kGridDetail, rules.sample_count, rules.grid_criterion),
      check("refinement_termination", rules.termination, kTerminationDetail, std::nullopt,
            rules.termination_criterion),
      check("poisson_rwp", statistics.poisson_rwp <= rules.poisson_gate, kPoissonDetail, statistics.poisson_rwp,
            rules.poisson_criterion),
      check("unit_weight_rwp", statistics.unit_weight_rwp <= rules.unit_weight_gate, kUnitWeightDetail,
            statistics.unit_weight_rwp, rules.unit_weight_criterion),
      check("profile_correlation", statistics.correlation >= 0.99, kCorrelationDetail, statistics.correlation,
            "Pearson correlation >= 0.99"),
      check("reference_cell_relative_error", statistics.cell_error <= 0.005, kCellDetail, statistics.cell_error,
            "maximum relative error across a, b, c <= 0.005"),
  };
  std::vector<ValidationCheck> built;
  built.reserve(checks.size());
  for (const auto& one : checks) {
    // A check that could not be built is different from one that did not pass: the first ends the
    // report with its error, the second is stored like the others with a false flag.
    if (!one) return fail(one.error());
    built.push_back(*one);
  }
  return built;
}

std::expected<RealDataValidationReport, Pbso4ValidationError> report(std::string_view dataset_id,
                                                                     std::uint64_t sample_count,
                                                                     const Pbso4Statistics& statistics,
                                                                     double elapsed_seconds,
                                                                     std::vector<ValidationCheck> checks,
                                                                     std::vector<std::string> notes) {
  auto built = RealDataValidationReport::create(std::string(dataset_id), sample_count, statistics.reflection_count,
                                                elapsed_seconds, std::move(checks), std::move(notes));
  if (!built) return fail(std::move(built.error()));
  return std::move(*built);
}

}  // namespace

// Takes the largest deviation, not a mean, so one bad edge is enough to miss the 0.005 limit. For
// a = 8.50, b = 5.398 and c = 6.95 the terms are about 0.00236, 0 and 0.00115; the result is
// 0.00236 and passes.
double reference_cell_error(const crystallography::UnitCell& cell) {
  double error = 0.0;
  const std::pair<double, double> edges[] = {{cell.a_angstrom, kReferenceCell.a_angstrom},
                                             {cell.b_angstrom, kReferenceCell.b_angstrom},
                                             {cell.c_angstrom, kReferenceCell.c_angstrom}};
  for (const auto& [value, reference] : edges) {
    const double relative = std::abs(value - reference) / reference;
    // std::max(error, NaN) would keep the old `error`, since the comparison inside it is false,
    // and a NaN edge would then look like a good cell. Returning at once carries the NaN to the
    // gate, where it fails.
    if (std::isnan(relative)) return relative;
    error = std::max(error, relative);
  }
  return error;
}

std::expected<Pbso4Statistics, Pbso4ValidationError> pbso4_statistics(const workflows::RietveldInput& input,
                                                                      const RietveldWorkflowResult& result) {
  const auto& observed = input.pattern.observed_y();
  if (!observed) return fail(Pbso4Failure::ObservationsMissing);
  const auto last = last_result(result);
  if (!last) return std::unexpected(last.error());
  const workflows::RietveldCalculation& calculation = (*last)->calculation;

  Pbso4Statistics out;
  out.poisson_rwp = calculation.residuals.rwp;
  // Bounds the loop by the shorter curve so that neither is read past its end.
  const std::size_t m = std::min(observed->size(), calculation.calculated_y.size());
  double misfit = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double difference = calculation.calculated_y[i] - (*observed)[i];
    misfit += difference * difference;
  }
  double total = 0.0;
  for (const double y : *observed) total += y * y;
  // Observed {3, 4} against calculated {3, 5} gives misfit 1 and total 25, so √0.04 = 0.2. If the
  // observations are all zero, the division gives NaN or infinity, and neither passes a gate.
  out.unit_weight_rwp = std::sqrt(misfit / total);

  // The background is left out on both sides, because a smooth curve common to both would raise
  // the correlation even where the peaks disagree.
  const std::vector<double> net = background_subtracted(*observed, calculation.background_y);
  const auto correlation = pearson_correlation(net, calculation.profile_y);
  if (!correlation) {
    return fail(correlation.error() == CorrelationFailure::TooManySamples ? Pbso4Failure::SampleCountTooLarge
                                                                          : Pbso4Failure::CorrelationUndefined);
  }
  out.correlation = *correlation;

  // front() needs at least one phase. The cell and the reflection count come from the input stored
  // in the last stage's result, which holds the refined state, not from the `input` argument.
  if ((*last)->input.phases.empty()) return fail(Pbso4Failure::IncompleteResult);
  const workflows::RietveldPhase& phase = (*last)->input.phases.front();
  out.cell = phase.definition().cell;
  out.cell_error = reference_cell_error(out.cell);
  out.reflection_count = phase.reflection_count();
  return out;
}

std::vector<std::string> xray_stage_notes(const RietveldWorkflowResult& result) {
  std::vector<std::string> notes;
  notes.reserve(result.stages.size());
  for (const RietveldStageResult& stage : result.stages) {
    // Totals over the stage's iteration history: backtracks of 0, 2 and 1 are shown as 3, and a
    // stage without iterations shows 0.
    std::uint64_t cg_iterations = 0;
    std::uint64_t backtracks = 0;
    for (const workflows::RietveldIterationRecord& record : stage.result.history) {
      cg_iterations += record.cg_iterations;
      backtracks += record.backtracks;
    }
    notes.push_back(fmt::format(
        "Stage {}: Rwp {} -> {}; termination={}; iterations={}; evaluations={}; CG iterations={}; backtracks={}.",
        stage.stage.name, fixed_decimal(stage.rwp_before, 8), fixed_decimal(final_rwp(stage), 8),
        workflows::name(stage.result.termination_reason), stage.result.history.size(), stage.result.evaluations,
        cg_iterations, backtracks));
  }
  return notes;
}

// Evaluations are left out here; neutron_report gives them for the last stage in a note of its
// own.
std::vector<std::string> neutron_notes(const RietveldWorkflowResult& result) {
  std::vector<std::string> notes;
  notes.reserve(result.stages.size());
  for (const RietveldStageResult& stage : result.stages) {
    notes.push_back(fmt::format("Stage {}: Rwp {} -> {}; termination={}; iterations={}.", stage.stage.name,
                                fixed_decimal(stage.rwp_before, 8), fixed_decimal(final_rwp(stage), 8),
                                workflows::name(stage.result.termination_reason), stage.result.history.size()));
  }
  return notes;
}

bool xray_termination_passed(const RietveldWorkflowResult& result) {
  // A run that stopped early has fewer stage results than the recipe has stages and fails here,
  // even if the stages it did run ended well.
  if (result.stages.size() != result.recipe.stages.size()) return false;
  return std::ranges::all_of(result.stages, [](const RietveldStageResult& stage) {
    const TerminationReason reason = stage.result.termination_reason;
    // Repeated rejections skip the shared rule, which would return false, and are judged by the
    // progress the stage made.
    if (reason != TerminationReason::RepeatedRejections) return safe_termination(reason);
    const double before = stage.rwp_before;
    const double after = final_rwp(stage);
    // An infinite starting Rwp would make the difference infinite and satisfy the comparison, so
    // both values must be finite first.
    return std::isfinite(before) && std::isfinite(after) && before - after >= kRejectionImprovement &&
           !stage.result.history.empty();
  });
}

bool neutron_termination_passed(const RietveldWorkflowResult& result) {
  // all_of is true for an empty list, so the stages alone cannot show that the run reached its
  // end; `completed` does. Unlike in the X-ray rule, repeated rejections fail here however much
  // Rwp improved.
  return result.completed && std::ranges::all_of(result.stages, [](const RietveldStageResult& stage) {
           return safe_termination(stage.result.termination_reason);
         });
}

std::expected<RealDataValidationReport, Pbso4ValidationError> xray_report(const workflows::RietveldInput& input,
                                                                          const RietveldWorkflowResult& result,
                                                                          double elapsed_seconds) {
  const auto statistics = pbso4_statistics(input, result);
  if (!statistics) return std::unexpected(statistics.error());
  const std::vector<double>& grid = input.pattern.x_deg();
  const std::uint64_t n = grid.size();
  // The length is tested first, so the short circuit keeps front() and the fixed index away from
  // an empty or shorter grid. The endpoints are compared without tolerance: a grid ending at
  // 158.375 fails.
  const bool grid_passed = n == kXraySamples && grid.front() == kXrayLowerDeg && grid[kXraySamples - 1] == kXrayUpperDeg;
  // A passed grid has 5697 samples, so the size limit matters only for a failed one. Below it, the
  // conversion of n to double is exact.
  if (!grid_passed && n > UINT32_MAX) return fail(Pbso4Failure::SampleCountTooLarge);
  const CheckRules rules{
      .grid = grid_passed,
      .sample_count = static_cast<double>(n),
      .grid_criterion = ">2000 samples with endpoints 16.0 and 158.4 degrees",
      .termination = xray_termination_passed(result),
      .termination_criterion = "all planned stages are attempted; repeated rejection requires an accepted Rwp "
                               "improvement >= 0.0001; iteration exhaustion fails",
      .poisson_gate = 0.11,
      .poisson_criterion = "Rwp <= 0.11",
      .unit_weight_gate = 0.10,
      .unit_weight_criterion = "unit-weight Rwp <= 0.10",
  };
  auto checks = six_checks(rules, *statistics);
  if (!checks) return std::unexpected(std::move(checks.error()));
  std::vector<std::string> notes = {
      cell_note(statistics->cell),
      "Cu K-alpha is evaluated as the exact fixed 1.5405/1.5443 angstrom doublet with relative intensity 0.5.",
      std::string(kBackgroundNote),
  };
  std::ranges::move(xray_stage_notes(result), std::back_inserter(notes));
  return report("gsasii-pbso4-cw-x-ray", n, *statistics, elapsed_seconds, std::move(*checks), std::move(notes));
}

std::expected<RealDataValidationReport, Pbso4ValidationError> neutron_report(const workflows::RietveldInput& input,
                                                                             const RietveldWorkflowResult& result,
                                                                             double elapsed_seconds) {
  const auto statistics = pbso4_statistics(input, result);
  if (!statistics) return std::unexpected(statistics.error());
  const std::vector<double>& grid = input.pattern.x_deg();
  const std::uint64_t n = grid.size();
  if (n > UINT32_MAX) return fail(Pbso4Failure::SampleCountTooLarge);
  // The count is tested first, so front() and back() are called only on a grid that has samples.
  const CheckRules rules{
      .grid = n > kNeutronMinimumSamples && grid.front() == kNeutronLowerDeg && grid.back() == kNeutronUpperDeg,
      .sample_count = static_cast<double>(n),
      .grid_criterion = "more than 2000 samples with endpoints 19 and 153 degrees",
      .termination = neutron_termination_passed(result),
      .termination_criterion = "all stages converge or stagnate safely; iteration exhaustion fails",
      .poisson_gate = 0.05,
      .poisson_criterion = "Rwp <= 0.05",
      .unit_weight_gate = 0.06,
      .unit_weight_criterion = "unit-weight Rwp <= 0.06",
  };
  auto checks = six_checks(rules, *statistics);
  if (!checks) return std::unexpected(std::move(checks.error()));

  // back() is valid because pbso4_statistics has already failed for a result without stages.
  const RietveldGeneralRefinementResult& last = result.stages.back().result;
  const std::optional<engine::DebyeScherrerDisplacement>& geometry = last.input.position_correction.debye_scherrer;
  // The geometry is optional in the position correction, and the note below reads the radius and
  // both displacements from it, so its absence must be caught first.
  if (!geometry) return fail(Pbso4Failure::DebyeScherrerMissing);
  std::vector<std::string> notes = {
      cell_note(statistics->cell),
      fmt::format("Termination={}; iterations={}; evaluations={}.", workflows::name(last.termination_reason),
                  last.history.size(), last.evaluations),
      fmt::format("Debye-Scherrer geometry: fixed radius={} mm; refined X={} micrometre, Y={} micrometre.",
                  fixed_decimal(geometry->goniometer_radius_mm, 3), fixed_decimal(geometry->displace_x_micrometre, 6),
                  fixed_decimal(geometry->displace_y_micrometre, 6)),
  };
  std::ranges::move(neutron_notes(result), std::back_inserter(notes));
  notes.insert(notes.end(), result.recipe.planner_notes.begin(), result.recipe.planner_notes.end());
  notes.emplace_back(
      "The residual background coefficients are initialized by weighted linear least squares against the starting "
      "structural profile.");
  notes.emplace_back(kBackgroundNote);
  return report("gsasii-pbso4-cw-neutron", n, *statistics, elapsed_seconds, std::move(*checks), std::move(notes));
}

}  // namespace velkarinth::validation
