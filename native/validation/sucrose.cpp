/*
 * Runs a Le Bail extraction on the sucrose pattern and turns its outcome into a gated report. Both
 * public entries hand run_validation to the shared runner, which supplies the dataset and a clock
 * that is already running. The body selects the angular window, builds the background, pattern,
 * phase and input in turn, refines, and passes the resulting figures to sucrose_report. The first
 * step that fails ends the run with that step's error, whereas a missed gate still yields a
 * report, one with failed status. The wavelength in kInstrument serves both the profile model and
 * the reflection positions.
 */
#include "validation/sucrose.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "validation/support.hpp"
#include "workflows/background/chebyshev_background.hpp"
#include "workflows/lebail/lebail_refinement.hpp"
#include "workflows/refinement/termination_reason.hpp"

namespace velkarinth::validation {
namespace {

using Error = SucroseValidationError;

// The window bounds the pattern before any other step, so the smoothing, the Chebyshev domain, the
// reflection list and the reported sample count all refer to the same points.
constexpr double kLowerDeg = 1.0;
constexpr double kUpperDeg = 24.0;
constexpr std::size_t kSmoothPoints = 100;
constexpr std::size_t kSmoothIterations = 50;
constexpr std::uint64_t kMaxIterations = 20;
constexpr double kSupportFwhm = 30.0;
// Both gates are inclusive. Their values are also written out in the criterion texts of
// sucrose_report, which do not follow these constants, so change them together.
constexpr double kRwpGate = 0.22;
constexpr double kCorrelationGate = 0.97;
// The tutorial's starting values U = 1.163, V = −0.126, W = 0.063 (centidegrees
// squared) and X = 0.173, Y = 0 (centidegrees) in degrees squared and degrees.
constexpr profiles::ConstantWavelengthInstrument kInstrument{0.413259, 1.163e-4, -1.26e-5, 6.3e-6, 0.00173, 0.0};

// Gives each early return one form: the failure, moved when it is an rvalue, is converted to the
// run's error, and the std::unexpected then fits functions with different value types.
template <class Failure>
std::unexpected<Error> fail(Failure&& failure) {
  return std::unexpected<Error>(std::forward<Failure>(failure));
}

std::expected<RealDataValidationReport, Error> run_validation(const ValidationDataset& dataset,
                                                              const std::filesystem::path& directory,
                                                              RunClock& clock) {
  // The selected pattern must outlive the whole function, because grid and observed below are
  // references into it and are read again after the refinement.
  auto selected = read_selected_pattern(dataset, directory, kSucrosePatternName, io::PowderFormat::GsasFxye,
                                        kLowerDeg, kUpperDeg);
  if (!selected) {
    return std::unexpected(
        selection_error(std::move(selected.error()), SucroseFailure::EmptyInterval, SucroseFailure::NoObservations));
  }
  const std::vector<double>& grid = selected->x_deg();
  const std::vector<double>& observed = *selected->observed_y();

  auto smoothed = profiles::background::smooth_bruckner(observed, kSmoothPoints, kSmoothIterations);
  if (!smoothed) return fail(std::move(smoothed.error()));
  // A single coefficient makes this a constant offset. It starts at zero, so the refinement begins
  // from the smoothed estimate alone and can only shift it up or down as a whole.
  auto residual_background =
      workflows::ChebyshevBackground::create("sucrose-background", {0.0}, {grid.front(), grid.back()});
  if (!residual_background) return fail(workflows::LeBailError::background(std::move(residual_background.error())));
  // The smoothed curve enters as the pattern's own fixed background. The grid and observations are
  // passed without a move since later steps still need them.
  auto pattern = model::PatternRecord::create(grid, observed, selected->uncertainty(), selected->mask(),
                                              std::move(*smoothed));
  if (!pattern) return fail(std::move(pattern.error()));

  auto phase = sucrose_phase(grid);
  if (!phase) return fail(std::move(phase.error()));
  auto input = lebail_runner_input(std::move(*pattern), kInstrument, std::move(*phase));
  if (!input) return fail(std::move(input.error()));
  auto refined_background =
      std::move(*input).with_refinable_background(workflows::BackgroundModel(std::move(*residual_background)));
  if (!refined_background) return fail(std::move(refined_background.error()));
  auto options = lebail_runner_options(kMaxIterations, kSupportFwhm);
  if (!options) return fail(std::move(options.error()));
  auto result = workflows::refine_lebail(*refined_background, *options);
  if (!result) return fail(std::move(result.error()));

  // Taking front() of an empty history would be undefined behaviour, so this test has to come
  // before the first Rwp is read.
  if (result->history.empty()) return fail(SucroseFailure::NoHistory);
  const double first_rwp = result->history.front().rwp;
  const double final_rwp = result->statistics.rwp;
  const bool intensities_valid = intensities_finite_and_nonnegative(*result);
  // The correlation compares peaks with peaks. With the background left in both series, its shared
  // slow variation could mask a poor profile fit.
  const std::vector<double> net = background_subtracted(observed, result->calculation.background_y);
  const auto correlation = pearson_correlation(net, result->calculation.profile_y);
  // Only the size limit keeps its own failure; unequal lengths, an empty selection and a
  // non-finite coefficient are all reported as an undefined correlation.
  if (!correlation) {
    return fail(correlation.error() == CorrelationFailure::TooManySamples ? SucroseFailure::TooManySamples
                                                                          : SucroseFailure::CorrelationUndefined);
  }
  // Read after the correlation, so the elapsed time covers verification through analysis but not
  // the building of the report.
  const double elapsed = clock.now_seconds();
  return sucrose_report(grid.size(), *result, intensities_valid, elapsed, first_rwp, final_rwp, *correlation);
}

}  // namespace

std::string_view own_message(SucroseFailure failure) {
  // Without a default label, compilers that check enum switches can point out a newly added
  // failure that has no text; the return below serves values outside the enumerators.
  switch (failure) {
    case SucroseFailure::NoObservations: return "sucrose pattern observations are missing";
    case SucroseFailure::EmptyInterval: return "sucrose validation interval contains no samples";
    case SucroseFailure::NoHistory: return "sucrose refinement returned no iteration history";
    case SucroseFailure::CorrelationUndefined: return "sucrose profile correlation is undefined";
    case SucroseFailure::TooManySamples: return "sucrose sample count exceeds supported correlation size";
  }
  return "sucrose validation failed";
}

std::expected<workflows::LeBailPhase, LeBailRunnerFailure> sucrose_phase(std::span<const double> grid) {
  return generated_lebail_phase(
      "sucrose", "Sucrose validation cell", 4,
      crystallography::UnitCell{7.715231369389035, 8.663866877499101, 10.809618877725404, 90.0, 102.98249193732556,
                                90.0},
      grid, kInstrument.wavelength_angstrom, 50'000'000);
}

std::expected<RealDataValidationReport, SucroseValidationError> sucrose_report(
    std::uint64_t sample_count, const workflows::LeBailResult& result, bool intensities_valid, double elapsed_seconds,
    double first_rwp, double final_rwp, double correlation) {
  // Improvement is strict, so an unchanged Rwp fails. With a first Rwp of 0.30 and a final one of
  // 0.18, the measured ratio is 0.6 and both residual checks pass. A first Rwp of zero makes the
  // ratio non-finite, which the check contract refuses, giving an error instead of a report.
  const auto checks = {
      check("profile_improvement", final_rwp < first_rwp,
            "Profile refinement lowers weighted residual relative to the first extraction cycle.",
            final_rwp / first_rwp, "final Rwp / first-cycle Rwp < 1"),
      check("smoke_rwp", final_rwp <= kRwpGate,
            "Current-model real-data smoke gate; this is not a GSAS-II equivalence tolerance.", final_rwp,
            "Rwp <= 0.22"),
      check("profile_correlation", correlation >= kCorrelationGate,
            "Background-subtracted observed and calculated profiles remain strongly aligned.", correlation,
            "Pearson correlation >= 0.97"),
      check("integrated_intensities", intensities_valid,
            "Every extracted integrated intensity is finite and nonnegative.",
            std::nullopt, "all finite and >= 0"),
  };
  std::vector<ValidationCheck> built;
  built.reserve(checks.size());
  // Elements of an initializer list are const, so each check is copied out. The first one that
  // broke the contract ends the report.
  for (const auto& one : checks) {
    if (!one) return fail(one.error());
    built.push_back(*one);
  }
  // The starting values in the last note are typed by hand in GSAS units and must be kept in step
  // with kInstrument.
  std::vector<std::string> notes = {
      fmt::format("First-cycle Rwp={}; final Rwp={}; final Rp={}.", fixed_decimal(first_rwp, 8),
                  fixed_decimal(final_rwp, 8), fixed_decimal(result.statistics.rp, 8)),
      fmt::format("Termination={}; iterations={}.", workflows::name(result.termination_reason), result.history.size()),
      "Both workflows use the identical fixed Smooth Bruckner array plus one refinable constant Chebyshev residual "
      "starting from zero.",
      "Both matched workflows start from U=1.163, V=-0.126, W=0.063, X=0.173, Y=0 in GSAS units and use the "
      "symmetric SH/L=0 profile.",
  };
  // No status is passed because create derives it from the checks: one failed check makes the
  // whole report failed.
  auto report = RealDataValidationReport::create(std::string(kSucroseDatasetId), sample_count,
                                                 result.reflection_intensities.size(), elapsed_seconds,
                                                 std::move(built), std::move(notes));
  if (!report) return fail(std::move(report.error()));
  return std::move(*report);
}

std::expected<RealDataValidationReport, SucroseValidationError> run_sucrose_lebail_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory) {
  return run_lebail_validation<SucroseFailure>(run_validation, dataset, directory);
}

std::expected<RealDataValidationReport, SucroseValidationError> run_sucrose_lebail_validation(
    const std::filesystem::path& directory) {
  return run_lebail_validation<SucroseFailure>(run_validation, kSucroseDatasetId, directory);
}

}  // namespace velkarinth::validation
