/*
 * Runs a Le Bail refinement on one measured neutron pattern and turns the outcome into a report
 * with six gated checks. run_validation cuts the verified pattern to an angular window, fits a
 * fixed background, builds the LaB6 phase over the same grid and refines. The figures it collects
 * in an Outcome go to build_checks, which pairs each with its gate and wording. A missed gate is
 * recorded in its check, while a step that cannot be computed ends the run with an
 * EchidnaValidationError. Both public entry points hand run_validation to run_lebail_validation as
 * a callback.
 */
#include "validation/echidna.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "validation/background.hpp"
#include "validation/support.hpp"
#include "workflows/lebail/lebail_refinement.hpp"
#include "workflows/refinement/termination_reason.hpp"

namespace velkarinth::validation {
namespace {

using Error = EchidnaValidationError;

// The window is applied while reading, so background, phase and checks see nothing outside it. The
// wording of the reflection_coverage check repeats both limits and has to follow them.
constexpr double kLowerDeg = 20.0;
constexpr double kUpperDeg = 125.5;
constexpr std::size_t kSmoothPoints = 20;
constexpr std::size_t kSmoothIterations = 50;
// Twice as many anchors as coefficients, so the Chebyshev fit is overdetermined and evens out the
// anchors instead of passing through each one. Both counts are also spelled out in the report
// notes.
constexpr std::size_t kAnchors = 20;
constexpr std::size_t kCoefficients = 10;
constexpr std::uint64_t kMaxIterations = 24;
constexpr double kSupportFwhm = 8.0;
// Also decides whether the uncertainties are examined at all, and is repeated as text in the
// observed_grid check.
constexpr std::size_t kMinimumSamples = 2000;
// h² + k² + l² from 1 to 13 (7 is no sum of three squares; 9 holds 300 and
// 221) below 125.5° at 2.047 A.
constexpr std::size_t kReflections = 13;
constexpr double kCorrelationGate = 0.90;
// About nine times the double epsilon of 2.2e-16, which leaves room for only a few rounding
// errors. This is why weighted_rwp must keep its plain summation order: reordering the sums could
// shift the result by more than the gate.
constexpr double kRecomputationGate = 2e-15;
// U, V, W in degrees squared; X, Y in degrees.
constexpr profiles::ConstantWavelengthInstrument kInstrument{2.047, 0.014, -0.253, 0.516, 0.05, 0.0};

// Lifts an EchidnaFailure or an error from a lower layer into Error. Values that already are an
// Error are returned through std::unexpected directly.
template <class Failure>
std::unexpected<Error> fail(Failure&& failure) {
  return std::unexpected<Error>(std::forward<Failure>(failure));
}

// A count as a measured value, through an unsigned 32-bit integer.
std::expected<double, Error> count_measure(std::uint64_t count) {
  // 4294967295 is still accepted and 4294967296 is not. Each accepted count converts to double
  // without rounding.
  if (count > UINT32_MAX) return fail(EchidnaFailure::SampleCountExceedsU32);
  return static_cast<double>(count);
}

// True for an empty list, so the caller combines it with the minimum sample count. The finiteness
// test is needed as well, since positive infinity would pass v > 0.
bool all_positive_finite(const std::vector<double>& values) {
  return std::ranges::all_of(values, [](double v) { return std::isfinite(v) && v > 0.0; });
}

// What the checks gate, taken from the run.
struct Outcome {
  std::size_t sample_count = 0;
  bool uncertainties_valid = false;
  double first_rwp = 0.0;
  double final_rwp = 0.0;
  double correlation = 0.0;
  bool intensities_valid = false;
  // Zero would satisfy the gate, unlike the false defaults of the flags, so the real difference
  // must be stored before the checks are built.
  double recomputation_difference = 0.0;
  std::size_t reflection_positions = 0;
  bool reflections_covered = false;
};

// The checks are appended in a fixed order. Each step runs only if the one before could be built,
// so the first contract error is the one returned and no partial list leaves the function.
std::expected<std::vector<ValidationCheck>, Error> build_checks(const Outcome& run) {
  std::vector<ValidationCheck> out;
  // Moves a built check into the list and converts a contract error to this validation's error
  // type. A check whose gate was missed is still added; only one that could not be built stops the
  // chain.
  const auto add = [&](std::expected<ValidationCheck, ValidationContractError> built) -> std::expected<void, Error> {
    if (!built) return fail(std::move(built.error()));
    out.push_back(std::move(*built));
    return {};
  };
  const auto samples = count_measure(run.sample_count);
  if (!samples) return std::unexpected(samples.error());
  std::expected<void, Error> added =
      add(check("observed_grid", run.sample_count >= kMinimumSamples && run.uncertainties_valid,
                "The deposited three-column pattern supplies a sorted real grid with positive uncertainties.",
                *samples, "at least 2000 selected samples with finite positive uncertainties"));
  if (added) {
    // The comparison is strict, so an unchanged Rwp misses the gate. With 0.20 after the first
    // cycle and 0.15 at the end, the recorded measure is 0.75.
    added = add(check("profile_improvement", run.final_rwp < run.first_rwp,
                      "Native analytical profile refinement lowers Rwp relative to the first extraction cycle.",
                      run.final_rwp / run.first_rwp, "final Rwp / first-cycle Rwp < 1"));
  }
  if (added) {
    added = add(check("profile_correlation", run.correlation >= kCorrelationGate,
                      "Background-subtracted observed and calculated neutron profiles remain aligned.",
                      run.correlation, "Pearson correlation >= 0.90"));
  }
  if (added) {
    // A yes-or-no result over all reflections has no single measured value, hence nullopt.
    added = add(check("integrated_intensities", run.intensities_valid,
                      "Every extracted LaB6 integrated intensity is finite and nonnegative.", std::nullopt,
                      "all finite and >= 0"));
  }
  if (added) {
    added = add(check("uncertainty_weighting", run.recomputation_difference <= kRecomputationGate,
                      "An independent direct sum reproduces the reported uncertainty-weighted Rwp.",
                      run.recomputation_difference, "absolute Rwp recomputation difference <= 2e-15"));
  }
  if (added) {
    const auto positions = count_measure(run.reflection_positions);
    if (!positions) return std::unexpected(positions.error());
    added = add(check("reflection_coverage", run.reflections_covered,
                      "Every generated LaB6 reflection center lies inside the selected observed interval.",
                      *positions, "13 reflection centers inside 20-125.5 degrees"));
  }
  if (!added) return std::unexpected(std::move(added.error()));
  return out;
}

std::expected<RealDataValidationReport, Error> run_validation(const ValidationDataset& dataset,
                                                              const std::filesystem::path& directory,
                                                              RunClock& clock) {
  auto selected = read_selected_pattern(dataset, directory, kEchidnaPatternName, io::PowderFormat::Columns,
                                        kLowerDeg, kUpperDeg);
  // The two failures are passed by position and have the same type: the first stands for an
  // interval without samples, the second for a pattern without observations.
  if (!selected) {
    return std::unexpected(
        selection_error(std::move(selected.error()), EchidnaFailure::EmptyInterval, EchidnaFailure::NoObservations));
  }
  // Both references point into the selected record, so it must not be moved from or reassigned
  // while they are in use. The dereference of observed_y() is valid because read_selected_pattern
  // rejects a pattern without observations.
  const std::vector<double>& grid = selected->x_deg();
  const std::vector<double>& observed = *selected->observed_y();

  // The fixed background: a Chebyshev fit through anchors of the estimate.
  auto smoothed = profiles::background::smooth_bruckner(observed, kSmoothPoints, kSmoothIterations);
  if (!smoothed) return fail(std::move(smoothed.error()));
  auto anchors = regular_background_anchors(grid, *smoothed, kAnchors);
  if (!anchors) return fail(std::move(anchors.error()));
  // The polynomial's domain runs from the first to the last selected angle, not over the nominal
  // window. front() and back() are defined here because an empty selection has already returned.
  auto background = fitted_chebyshev_from_anchors("echidna-background", {grid.front(), grid.back()}, anchors->first,
                                                  anchors->second, kCoefficients);
  if (!background) return fail(std::move(background.error()));
  auto background_y = background->calculate(grid);
  if (!background_y) return fail(workflows::LeBailError::background(std::move(background_y.error())));
  // The background travels inside the pattern record, and lebail_runner_input names only the five
  // profile widths as parameters, which is how it stays fixed during refinement.
  auto pattern = model::PatternRecord::create(grid, observed, selected->uncertainty(), selected->mask(),
                                              std::move(*background_y));
  if (!pattern) return fail(std::move(pattern.error()));

  auto phase = lab6_phase(grid);
  if (!phase) return fail(std::move(phase.error()));
  auto input = lebail_runner_input(std::move(*pattern), kInstrument, std::move(*phase));
  if (!input) return fail(std::move(input.error()));
  auto options = lebail_runner_options(kMaxIterations, kSupportFwhm);
  if (!options) return fail(std::move(options.error()));
  auto result = workflows::refine_lebail(*input, *options);
  if (!result) return fail(std::move(result.error()));

  Outcome run;
  run.sample_count = grid.size();
  // Has to come before front(), which is undefined on an empty history.
  if (result->history.empty()) return fail(EchidnaFailure::NoHistory);
  run.first_rwp = result->history.front().rwp;
  run.final_rwp = result->statistics.rwp;
  // The correlation compares curves without background on both sides. A slope common to both would
  // otherwise raise the coefficient even if the peaks did not match.
  const std::vector<double> net = background_subtracted(observed, result->calculation.background_y);
  const auto correlation = pearson_correlation(net, result->calculation.profile_y);
  if (!correlation) {
    return fail(correlation.error() == CorrelationFailure::TooManySamples ? EchidnaFailure::SampleCountExceedsU32
                                                                          : EchidnaFailure::CorrelationUndefined);
  }
  run.correlation = *correlation;
  if (!selected->uncertainty()) return fail(EchidnaFailure::NoUncertainties);
  const std::vector<double>& sigma = *selected->uncertainty();
  // Here the raw observations are set against calculated_y, not the net curve against profile_y,
  // so that the figure is comparable with the reported Rwp.
  const auto direct_rwp = weighted_rwp(observed, result->calculation.calculated_y, sigma);
  if (!direct_rwp) return std::unexpected(direct_rwp.error());
  run.recomputation_difference = std::abs(*direct_rwp - run.final_rwp);
  if (result->phases.empty()) return fail(EchidnaFailure::NoPhase);
  const std::vector<double>& positions = result->phases.front().two_theta_deg;
  run.reflection_positions = positions.size();
  // The count guards against missing or extra reflections, the range test against misplaced ones;
  // both ends of the grid are included. The count is tested first, so an empty list cannot pass.
  run.reflections_covered = positions.size() == kReflections && std::ranges::all_of(positions, [&](double p) {
                              return p >= grid.front() && p <= grid.back();
                            });
  run.intensities_valid = intensities_finite_and_nonnegative(*result);
  // Tested only with enough samples.
  run.uncertainties_valid = run.sample_count >= kMinimumSamples && all_positive_finite(sigma);

  auto checks = build_checks(run);
  if (!checks) return std::unexpected(std::move(checks.error()));
  // Read after the checks are built, so assembling the notes and the report is not included.
  const double elapsed = clock.now_seconds();
  std::vector<std::string> notes = {
      fmt::format("First-cycle Rwp={}; final Rwp={}; correlation={}.", fixed_decimal(run.first_rwp, 8),
                  fixed_decimal(run.final_rwp, 8), fixed_decimal(run.correlation, 8)),
      fmt::format("Termination={}; iterations={}.", workflows::name(result->termination_reason),
                  result->history.size()),
      "The fixed background is a ten-term Chebyshev polynomial initialized from 20 regular anchors on a Smooth "
      "Bruckner estimate; the Smooth Bruckner array is not part of the refinement model.",
      "The Zenodo metadata labels 2.047 A as approximate; wavelength calibration and instrument-specific "
      "detector-zero refinement are intentionally not claimed.",
  };
  auto report = RealDataValidationReport::create(std::string(kEchidnaDatasetId), run.sample_count,
                                                 result->reflection_intensities.size(), elapsed, std::move(*checks),
                                                 std::move(notes));
  if (!report) return fail(std::move(report.error()));
  return std::move(*report);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a message. The
// last return serves values outside the enumeration.
std::string_view own_message(EchidnaFailure failure) {
  switch (failure) {
    case EchidnaFailure::NoObservations: return "Echidna pattern has no observations";
    case EchidnaFailure::NoUncertainties: return "Echidna pattern has no uncertainties";
    case EchidnaFailure::NoPhase: return "Echidna refinement returned no phase";
    case EchidnaFailure::EmptyInterval: return "Echidna interval has no samples";
    case EchidnaFailure::NoHistory: return "Echidna refinement returned no history";
    case EchidnaFailure::CorrelationUndefined: return "Echidna correlation is undefined";
    case EchidnaFailure::WeightedResidualUndefined: return "Echidna weighted residual is undefined";
    case EchidnaFailure::SampleCountExceedsU32: return "sample count exceeds u32";
  }
  return "Echidna validation failed";
}

// Uses the wavelength of kInstrument, so positions and refinement agree. For a cubic cell d = a /
// √(h² + k² + l²): a sum of 1 gives d = 4.156826 and 2θ near 28.5°, 13 gives about 125.2°, and 14
// would give about 134.2°, beyond the window. Changing the cell, wavelength or upper limit can
// therefore change kReflections.
std::expected<workflows::LeBailPhase, LeBailRunnerFailure> lab6_phase(std::span<const double> grid) {
  return generated_lebail_phase("lab6", "NIST SRM 660c LaB6 calibration material", 221,
                                crystallography::UnitCell{4.156826, 4.156826, 4.156826, 90.0, 90.0, 90.0}, grid,
                                kInstrument.wavelength_angstrom, 1'000'000);
}

std::expected<double, EchidnaValidationError> weighted_rwp(std::span<const double> observed,
                                                           std::span<const double> calculated,
                                                           std::span<const double> uncertainty) {
  // Guards the indexing below, which runs over the length of observed for all three spans.
  if (calculated.size() != observed.size() || uncertainty.size() != observed.size()) {
    return fail(EchidnaFailure::WeightedResidualUndefined);
  }
  double residual = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    // Example: observed {10, 20}, calculated {11, 18} and uncertainties {1, 2} give a residual of
    // 1 + 1 = 2 and a total of 100 + 100 = 200, so Rwp = √0.01 = 0.1.
    const double weighted_difference = (calculated[i] - observed[i]) / uncertainty[i];
    const double weighted_observed = observed[i] / uncertainty[i];
    residual += weighted_difference * weighted_difference;
    total += weighted_observed * weighted_observed;
  }
  const double rwp = std::sqrt(residual / total);
  // One test catches several inputs: empty spans and a zero uncertainty end in NaN, and
  // observations that are all zero end in NaN or infinity.
  if (!std::isfinite(rwp)) return fail(EchidnaFailure::WeightedResidualUndefined);
  return rwp;
}

std::expected<RealDataValidationReport, EchidnaValidationError> run_echidna_lab6_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory) {
  return run_lebail_validation<EchidnaFailure>(run_validation, dataset, directory);
}

std::expected<RealDataValidationReport, EchidnaValidationError> run_echidna_lab6_validation(
    const std::filesystem::path& directory) {
  return run_lebail_validation<EchidnaFailure>(run_validation, kEchidnaDatasetId, directory);
}

}  // namespace velkarinth::validation
