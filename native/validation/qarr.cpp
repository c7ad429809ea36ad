/*
 * Checks a Rietveld refinement of a three-phase powder mixture against known weight fractions and
 * returns the outcome as a report of gated checks. run_qarr_validation starts the clock and calls
 * run_validation, which verifies the dataset files, builds the pattern, instrument and phases,
 * estimates starting scales and runs three refinement stages, each fed the input the previous one
 * ended with. build_report then derives the statistics and the phase fractions from the third
 * stage. The phases keep one order throughout, since formula data, site counts, reference
 * fractions and covariance rows are matched by position. Failures travel as QarrValidationError,
 * whereas a missed gate still yields a report.
 */
#include "validation/qarr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "crystallography/cell.hpp"
#include "io/bounded_file.hpp"
#include "io/powder/powder_reader.hpp"
#include "model/experiment_record.hpp"
#include "model/pattern_record.hpp"
#include "profiles/background.hpp"
#include "validation/dataset.hpp"
#include "validation/lebail_runner.hpp"
#include "validation/support.hpp"
#include "workflows/background/chebyshev_background.hpp"
#include "workflows/estimators/phase_scale_estimation.hpp"
#include "workflows/estimators/quantitative_analysis.hpp"
#include "workflows/refinement/termination_reason.hpp"

namespace velkarinth::validation {
namespace {

using Error = QarrValidationError;
using workflows::RietveldGeneralRefinementResult;

// 64 MiB (64 × 1024 × 1024), handed to the pattern reader together with the row limit.
constexpr std::uint64_t kMaxPatternBytes = 67'108'864;
constexpr std::uint64_t kMaxPatternRows = 5'000'000;
constexpr std::size_t kSmoothPoints = 50;
constexpr std::size_t kSmoothIterations = 50;
// Used both for the scale estimate and in refine_stage, so the starting scales and the refinements
// are calculated with the same profile support.
constexpr double kSupportFwhm = 30.0;
// A 0.02 degree step from 5 to 150 degrees gives 145 / 0.02 = 7250 intervals, hence 7251 points.
constexpr std::size_t kGridPoints = 7251;
// The Rwp and weight-fraction gates are upper bounds and the correlation gate is a lower bound; a
// value equal to its gate passes.
constexpr double kRwpGate = 0.20;
constexpr double kUnitWeightRwpGate = 0.15;
constexpr double kCorrelationGate = 0.98;
// An absolute difference in weight fraction, so 0.02 means two percentage points, not two percent
// of the reference value.
constexpr double kWeightFractionGate = 0.02;
constexpr std::array<std::size_t, 3> kDocumentedSiteCounts{30, 4, 12};

// Formula units per cell and formula masses (g/mol) of Al2O3, ZnO, CaF2.
constexpr std::array<double, 3> kFormulaUnits{6.0, 2.0, 4.0};
// Paired by index with kFormulaUnits; the product is the mass of one cell's contents, for example
// 6 × 101.961276 = 611.767656 g/mol for Al2O3.
constexpr std::array<double, 3> kFormulaMasses{101.961276, 81.38, 78.074806};

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// Works by exclusion: a termination reason not listed here passes, so a new failure reason in the
// enum has to be added to this list.
bool acceptable(workflows::TerminationReason reason) {
  using workflows::TerminationReason;
  return reason != TerminationReason::NoObservations && reason != TerminationReason::NumericalFailure &&
         reason != TerminationReason::Diverged && reason != TerminationReason::RepeatedRejections;
}

// The stage-3 covariance when its parameters are exactly the phases' scales
// in phase order and it is square over them.
const workflows::RowMajorMatrix* scale_covariance(const RietveldGeneralRefinementResult& result) {
  // A null return means that the covariance cannot be used for the phase fractions, which is not
  // an error. A non-null pointer refers into the result and is valid only as long as that result
  // is.
  if (!result.covariance) return nullptr;
  const auto& specs = result.parameters.specs();
  const auto& phases = result.input.phases;
  if (specs.size() != phases.size()) return nullptr;
  // The order matters as much as the membership: row i of the matrix is later read as the scale of
  // phase i, so swapped parameters would give each phase the wrong variance.
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const workflows::ParameterKey& key = specs[i].key();
    if (key.module() != "phase" || key.owner_id() != phases[i].phase_id().text() || key.name() != "scale") {
      return nullptr;
    }
  }
  const workflows::RowMajorMatrix& covariance = *result.covariance;
  // The element count is checked as well as the shape, because the values are passed on as a flat
  // row-major array without their dimensions.
  if (covariance.rows != phases.size() || covariance.columns != phases.size() ||
      covariance.values.size() != phases.size() * phases.size()) {
    return nullptr;
  }
  return &covariance;
}

// An empty value is a legitimate outcome that fails the covariance check in the report; it does
// not end the run.
struct Propagation {
  std::optional<double> max_uncertainty;  // absent unless every variance is finite and >= 0
};

// Turns the covariance of the scales into the largest standard uncertainty among the phase
// fractions. An unusable matrix or variance gives an empty Propagation, while an error from the
// analysis itself is returned as an error.
std::expected<Propagation, Error> propagate(std::span<const workflows::QuantitativePhase> phases,
                                            const RietveldGeneralRefinementResult& stage3) {
  const workflows::RowMajorMatrix* covariance = scale_covariance(stage3);
  // The second test guards against a phase list that differs in length from the refined one, since
  // build_report caps its list at the number of known formulas.
  if (covariance == nullptr || covariance->rows != phases.size()) return Propagation{};
  const auto analysis = workflows::quantitative_phase_analysis_with_covariance(phases, covariance->values);
  if (!analysis) return std::unexpected(qerr(analysis.error()));
  const std::size_t p = analysis->fractions.size();
  double largest = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    // Diagonal element of a row-major p × p matrix; with three phases these are the indices 0, 4
    // and 8.
    const double variance = analysis->covariance[i * p + i];
    // One bad variance discards the whole result, because a maximum over the remaining phases
    // would look like a valid bound. It also keeps NaN and negative values away from the square
    // root.
    if (!std::isfinite(variance) || variance < 0.0) return Propagation{};
    largest = std::max(largest, std::sqrt(variance));
  }
  return Propagation{largest};
}

// Gives text such as "[30, 4, 12]", or "[]" for no counts.
std::string list_text(std::span<const std::size_t> counts) {
  std::string text = "[";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(counts[i]);
  }
  return text + "]";
}

// Carries out the whole run, from file verification to the report, and leaves at the first failing
// step. The clock belongs to the caller and is already running, so the elapsed time includes
// reading the files.
std::expected<RealDataValidationReport, Error> run_validation(const std::filesystem::path& directory,
                                                              const QarrSample& sample, RunClock& clock) {
  auto files = verify_validation_dataset(sample.dataset_id, directory);
  if (!files) return std::unexpected(qerr(files.error()));
  // Returns a pointer into files, which therefore has to outlive every use of the looked-up
  // entries.
  const auto file = [&](std::string_view name) -> std::expected<const VerifiedFile*, Error> {
    auto found = verified_file(*files, name);
    if (!found) return std::unexpected(qerr(found.error()));
    return *found;
  };

  const auto pattern_file = file(sample.pattern_file);
  if (!pattern_file) return std::unexpected(pattern_file.error());
  auto data = io::read_powder_bytes((*pattern_file)->bytes, (*pattern_file)->path, io::PowderFormat::Columns, 1,
                                    kMaxPatternBytes, kMaxPatternRows);
  if (!data) return std::unexpected(qerr(data.error()));
  const model::PatternRecord& read = data->pattern;
  if (!read.observed_y() || read.observed_y()->empty()) return fail("QARR observations are missing");
  const std::vector<double>& observed = *read.observed_y();
  // The smoothed curve is stored with the pattern as an estimate made before any refinement; the
  // Chebyshev term created further down starts from zero coefficients.
  auto smoothed = profiles::background::smooth_bruckner(observed, kSmoothPoints, kSmoothIterations);
  if (!smoothed) return std::unexpected(qerr(smoothed.error()));
  // Poisson standard deviations with a floor of 1: a count of 400 gives 20, while 0 or 0.25 gives
  // 1. Without the floor an empty channel would have a sigma of zero.
  std::vector<double> sigma;
  sigma.reserve(observed.size());
  // A NaN count gets 1 too.
  for (const double count : observed) sigma.push_back(std::sqrt(count > 1.0 ? count : 1.0));
  auto pattern = model::PatternRecord::create(read.x_deg(), observed, std::move(sigma), std::nullopt,
                                              std::move(*smoothed));
  if (!pattern) return std::unexpected(qerr(pattern.error()));
  const std::vector<double> grid = pattern->x_deg();

  const auto instrument_file = file("cuka.instprm");
  if (!instrument_file) return std::unexpected(instrument_file.error());
  const auto instrument = read_instrument((*instrument_file)->bytes);
  if (!instrument) return std::unexpected(instrument.error());
  // The first wavelength has weight 1 and the second its intensity relative to the first.
  auto spectrum = model::FixedWavelengthSpectrum::create({instrument->lam1, instrument->lam2},
                                                         {1.0, instrument->intensity_ratio});
  if (!spectrum) return std::unexpected(qerr(spectrum.error()));
  const auto policy = execution::ExecutionPolicy::bounded_default();
  if (!policy) return std::unexpected(qerr(policy.error()));

  std::vector<workflows::RietveldPhase> phases;
  std::vector<std::size_t> site_counts;
  // This loop fixes the phase order that the formula tables, the documented site counts and the
  // reference fractions rely on. Changing the order of the names means changing all of those too.
  for (const std::string_view name : kQarrPhaseNames) {
    const auto cif = file(fmt::format("{}.cif", name));
    if (!cif) return std::unexpected(cif.error());
    auto phase = qarr_phase((*cif)->bytes, (*cif)->path, name, grid, instrument->lam1, instrument->polarization);
    if (!phase) return std::unexpected(std::move(phase.error()));
    site_counts.push_back(phase->expanded_site_count);
    phases.push_back(std::move(phase->phase));
  }
  // Three zero coefficients, so the term contributes nothing until stage 1 refines it. Its domain
  // is the measured range, from the first to the last grid point.
  auto residual = workflows::ChebyshevBackground::create("qarr-residual", {0.0, 0.0, 0.0}, {grid.front(), grid.back()});
  if (!residual) return std::unexpected(qerr(residual.error()));
  auto input = workflows::RietveldInput::create(
      std::move(*pattern), instrument->instrument(), instrument->axial_geometry(), {}, std::move(phases),
      {.background = workflows::BackgroundModel(std::move(*residual)), .fixed_spectrum = std::move(*spectrum)});
  if (!input) return std::unexpected(qerr(input.error()));
  const auto options = workflows::RietveldCalculationOptions::create(true, *policy, kSupportFwhm);
  if (!options) return std::unexpected(qerr(options.error()));
  // Gives the first stage scales derived from the data instead of the ones the phases were built
  // with.
  auto estimated = workflows::estimate_initial_phase_scales(*input, *options);
  if (!estimated) return std::unexpected(qerr(estimated.error()));
  // A reference into estimated, which must stay alive and unmoved until build_report has read the
  // observations and the grid through it.
  const workflows::RietveldInput& start = estimated->input;

  using P = workflows::RietveldInstrumentParameter;
  // Refined in stages 1 and 2 and left out of stage 3, which keeps the values they reached.
  const std::vector<P> widths_and_zero{P::UDeg2, P::VDeg2, P::WDeg2, P::ZeroShiftDeg};
  const auto select = [](workflows::RietveldStructuralSelection structural, std::vector<P> members,
                         bool background,
                         bool sample_physics) -> std::expected<workflows::RietveldParameterSelection, Error> {
    auto selection =
        workflows::RietveldParameterSelection::create(structural, std::move(members), background, sample_physics);
    if (!selection) return std::unexpected(qerr(selection.error()));
    return std::move(*selection);
  };
  // Stage 1 fits the scales, peak widths, zero shift and background while the displacements stay
  // fixed. It is short: at most 8 iterations and 800 evaluations.
  const auto stage1_selection = select({.phase_scale = true}, widths_and_zero, true, false);
  if (!stage1_selection) return std::unexpected(stage1_selection.error());
  auto stage1 = refine_stage(start, *stage1_selection, 8, 800, 2, 0.2, false, *policy);
  if (!stage1) return std::unexpected(std::move(stage1.error()));
  // Stage 2 adds the isotropic displacements and the sample-physics parameters and stops refining
  // the background, which stays as stage 1 left it. It has the largest budget, 35 iterations and
  // 1500 evaluations, and a tighter step cap of 0.15.
  const auto stage2_selection = select({.phase_scale = true, .u_iso = true}, widths_and_zero, false, true);
  if (!stage2_selection) return std::unexpected(stage2_selection.error());
  auto stage2 = refine_stage(stage1->input, *stage2_selection, 35, 1500, 3, 0.15, false, *policy);
  if (!stage2) return std::unexpected(std::move(stage2.error()));
  // Stage 3 frees nothing but the scales, because scale_covariance accepts a matrix only if its
  // parameters are exactly the phase scales. Any further parameter here would leave the covariance
  // check without a value. It is also the one stage that requests a covariance.
  const auto stage3_selection = select({.phase_scale = true}, {}, false, false);
  if (!stage3_selection) return std::unexpected(stage3_selection.error());
  auto stage3 = refine_stage(stage2->input, *stage3_selection, 10, 200, 1, 1.0, true, *policy);
  if (!stage3) return std::unexpected(std::move(stage3.error()));

  // Read before the report is built, so the reported time covers loading and refinement but not
  // the statistics below.
  const double elapsed = clock.now_seconds();
  const std::array<RietveldGeneralRefinementResult, 3> stages{std::move(*stage1), std::move(*stage2),
                                                              std::move(*stage3)};
  return build_report(sample, start, site_counts, stages, elapsed);
}

}  // namespace

// Accepts counts up to 4294967295 and rejects 4294967296 and above. A double holds every integer
// up to 2^53 exactly, so no accepted count is rounded.
std::expected<double, QarrValidationError> count_as_f64(std::uint64_t count) {
  if (count >= (std::uint64_t{1} << 32)) return fail("QARR count exceeds exact statistical range");
  return static_cast<double>(count);
}

// The iteration figure is the length of the stage's history, and Rwp is printed with eight
// decimals.
std::string stage_note(std::string_view label, const workflows::RietveldGeneralRefinementResult& result) {
  return fmt::format("{} termination={}, iterations={}, evaluations={}, Rwp={}.", label,
                     workflows::name(result.termination_reason), result.history.size(), result.evaluations,
                     fixed_decimal(result.calculation.residuals.rwp, 8));
}

// Computes the statistics from stages[2] and uses the earlier stages for the termination check and
// the notes. A missed gate is recorded as a failed check; an error is returned only when a
// statistic or the report itself cannot be formed.
std::expected<RealDataValidationReport, QarrValidationError> build_report(
    const QarrSample& sample, const workflows::RietveldInput& input, std::span<const std::size_t> site_counts,
    std::span<const workflows::RietveldGeneralRefinementResult, 3> stages, double elapsed_seconds) {
  const auto& observed_y = input.pattern.observed_y();
  if (!observed_y || observed_y->empty()) return fail("QARR observations are missing");
  const std::vector<double>& obs = *observed_y;
  const RietveldGeneralRefinementResult& final_stage = stages[2];
  const workflows::RietveldCalculation& calculation = final_stage.calculation;

  // Taking the shorter length keeps the loop inside both arrays if their sizes differ.
  const std::size_t residual_points = std::min(obs.size(), calculation.calculated_y.size());
  double misfit = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < residual_points; ++i) {
    const double difference = calculation.calculated_y[i] - obs[i];
    misfit += difference * difference;
    total += obs[i] * obs[i];
  }
  // The root of the summed squared misfit over the summed squared observations: observed 3 and 4
  // against calculated 3 and 5 give sqrt(1 / 25) = 0.2. Background counts as part of both patterns
  // here, unlike in the correlation below.
  const double unit_weight_rwp = std::sqrt(misfit / total);

  const std::size_t points = std::min(obs.size(), calculation.profile_y.size());
  // profile_y is compared with observations from which the background has been removed; left in, a
  // shared background would raise the correlation without any agreement between the peaks. The
  // result may be shorter than points, hence the second minimum below.
  std::vector<double> net = background_subtracted(std::span(obs).first(points), calculation.background_y);
  const auto net_count = count_as_f64(net.size());
  if (!net_count) return std::unexpected(net_count.error());
  const auto correlation =
      pearson_correlation(net, std::span(calculation.profile_y).first(std::min(points, net.size())));
  if (!correlation) return fail("QARR profile correlation is undefined");

  const auto& final_phases = final_stage.input.phases;
  std::vector<workflows::QuantitativePhase> quantitative;
  quantitative.reserve(final_phases.size());
  // Z and M by position: the runs hold exactly the three phases, in order.
  for (std::size_t i = 0; i < std::min(final_phases.size(), kFormulaUnits.size()); ++i) {
    const auto& definition = final_phases[i].definition();
    const auto geometry = definition.cell.geometry();
    if (!geometry) return std::unexpected(qerr(geometry.error()));
    // Scale and cell volume come from the final stage's phase, while Z and M come from the fixed
    // tables at the same index.
    auto phase = workflows::QuantitativePhase::create(final_phases[i].phase_id().text(), definition.scale,
                                                      kFormulaUnits[i], kFormulaMasses[i], geometry->volume());
    if (!phase) return std::unexpected(qerr(phase.error()));
    quantitative.push_back(std::move(*phase));
  }
  const auto fractions = workflows::quantitative_phase_analysis(quantitative);
  if (!fractions) return std::unexpected(qerr(fractions.error()));
  // A NaN difference makes the error NaN, which no gate accepts.
  double weight_error = 0.0;
  // Compared by position, so the sample's reference fractions must be listed in phase order.
  const std::size_t pairs = std::min(fractions->size(), sample.reference_weight_fractions.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const double difference = std::abs((*fractions)[i].weight_fraction - sample.reference_weight_fractions[i]);
    // Keeps the largest absolute difference: 0.004, 0.015 and 0.009 leave 0.015, which passes the
    // 0.02 gate. NaN needs its own test because it compares false with everything and would
    // otherwise be skipped.
    if (std::isnan(difference) || difference > weight_error) weight_error = difference;
    if (std::isnan(weight_error)) break;
  }
  const auto propagation = propagate(quantitative, final_stage);
  if (!propagation) return std::unexpected(propagation.error());

  // All three stages must have ended acceptably; a good final stage does not make up for a failed
  // earlier one.
  const bool terminations_acceptable = std::ranges::all_of(
      stages, [](const RietveldGeneralRefinementResult& stage) { return acceptable(stage.termination_reason); });
  const std::vector<double>& grid = input.pattern.x_deg();
  const auto grid_count = count_as_f64(grid.size());
  if (!grid_count) return std::unexpected(grid_count.error());
  // The sum is just the figure shown in the report, 30 + 4 + 12 = 46 when everything matches; the
  // verdict comes from the phase-by-phase comparison below.
  std::uint64_t site_sum = 0;
  for (const std::size_t count : site_counts) site_sum += count;
  const auto site_count = count_as_f64(site_sum);
  if (!site_count) return std::unexpected(site_count.error());
  // The size test comes first, so front and back are not evaluated on an empty grid. The end
  // points are compared exactly, without a tolerance.
  const bool grid_matches = grid.size() == kGridPoints && grid.front() == 5.0 && grid.back() == 150.0;
  // Compares length and order too: counts of 4, 30 and 12 also add up to 46 but fail.
  const bool sites_match = std::ranges::equal(site_counts, kDocumentedSiteCounts);
  const double rwp = calculation.residuals.rwp;

  // Each entry carries an identifier, the verdict, a description, the measured value if there is
  // one and the criterion as text. The criteria repeat the gate constants in words, so a changed
  // constant needs its text changed as well.
  const auto checks = {
      check("observed_grid", grid_matches,
            fmt::format("QARR {} pattern spans the published 5-150 degree grid.", sample.label), *grid_count,
            "7251 samples with endpoints 5 and 150 degrees"),
      check("site_expansion", sites_match,
            "The documented 1e-4 CIF coordinate tolerance gives physical unit-cell contents.", *site_count,
            "expanded site counts Al2O3=30, ZnO=4, CaF2=12"),
      check("refinement_termination", terminations_acceptable,
            "Refinement returns a finite last accepted state under explicit iteration budgets.", std::nullopt,
            "no numerical failure, divergence, repeated rejection, or empty data"),
      check("poisson_rwp", rwp <= kRwpGate,
            "Poisson-weighted QARR profile gate with fixed CIF anisotropic displacement.", rwp,
            "Rwp with sigma=sqrt(max(counts, 1)) <= 0.20"),
      check("unit_weight_rwp", unit_weight_rwp <= kUnitWeightRwpGate,
            "Unit-weight profile residual is reported separately from Poisson-weighted Rwp.", unit_weight_rwp,
            "unit-weight Rwp <= 0.15"),
      check("profile_correlation", *correlation >= kCorrelationGate,
            "Background-subtracted observed and calculated profiles remain strongly aligned.", *correlation,
            "Pearson correlation >= 0.98"),
      check("qpa_weight_fraction", weight_error <= kWeightFractionGate,
            "Hill--Howard weight fractions agree with the independently weighed phase fractions.", weight_error,
            "maximum absolute phase error <= 0.02"),
      check("qpa_covariance", propagation->max_uncertainty.has_value(),
            "The final scale-only covariance is identifiable and propagates analytically to finite phase-fraction "
            "uncertainties.",
            propagation->max_uncertainty, "finite nonnegative propagated variance for every phase fraction"),
  };
  // The elements of an initializer list are const and cannot be moved from, so the checks are
  // copied into a vector that the report can take over. A check that could not be created ends the
  // report.
  std::vector<ValidationCheck> built;
  built.reserve(checks.size());
  for (const auto& one : checks) {
    if (!one) return std::unexpected(qerr(one.error()));
    built.push_back(*one);
  }

  // Fractions are shown in percent with three decimals, so 0.30792 reads 30.792%. The uncertainty
  // in the next note stays a plain fraction, where 0.0005 means 0.05 percentage points.
  std::string fraction_items;
  for (const workflows::PhaseWeightFraction& fraction : *fractions) {
    if (!fraction_items.empty()) fraction_items += ", ";
    fraction_items += fmt::format("{}={}%", fraction.phase_id, fixed_decimal(fraction.weight_fraction * 100.0, 3));
  }
  std::vector<std::string> notes{
      fmt::format("Calculated crystalline weight fractions: {}.", fraction_items),
      propagation->max_uncertainty
          ? fmt::format("Maximum propagated phase-fraction standard uncertainty={}.",
                        fixed_decimal(*propagation->max_uncertainty, 8))
          : std::string("Final scale covariance was not identifiable."),
      stage_note("Stage 1", stages[0]),
      stage_note("Stage 2", stages[1]),
      stage_note("Stage 3 scale polish", stages[2]),
      fmt::format("Expanded sites at tolerance 1e-4: {}.", list_text(site_counts)),
      "Fixed Cu K-alpha1 dispersion offsets are used for both fixed spectrum components.",
  };
  // Summed per phase, so reflections of two phases at the same angle count separately.
  std::uint64_t reflections = 0;
  for (const workflows::RietveldPhase& phase : final_phases) reflections += phase.reflection_count();
  auto report = RealDataValidationReport::create(std::string(sample.dataset_id), grid.size(), reflections,
                                                 elapsed_seconds, std::move(built), std::move(notes));
  if (!report) return std::unexpected(qerr(report.error()));
  return std::move(*report);
}

// Runs one stage with the given selection and budgets. The convergence settings written out below
// are shared by all stages, so changing one affects the whole sequence. The refined state comes
// back in the result's input, ready to be passed to the next stage.
std::expected<workflows::RietveldGeneralRefinementResult, QarrValidationError> refine_stage(
    const workflows::RietveldInput& input, const workflows::RietveldParameterSelection& selection,
    std::uint64_t max_iterations, std::uint64_t max_evaluations, std::uint64_t min_iterations,
    double max_scaled_parameter_step, bool covariance, const execution::ExecutionPolicy& policy) {
  auto calculation = workflows::RietveldCalculationOptions::create(true, policy, kSupportFwhm);
  if (!calculation) return std::unexpected(qerr(calculation.error()));
  auto limits = workflows::RefinementLimits::create(std::nullopt, max_iterations, max_evaluations, 20);
  // The limits report their own error type, which is wrapped as a refinement runtime error before
  // qerr converts it.
  if (!limits) return std::unexpected(qerr(workflows::RietveldRefinementError::runtime(std::move(limits.error()))));
  // Filled by position, so the order of these values has to follow the order of the fields in
  // RietveldRefinementOptions.
  const workflows::RietveldRefinementOptions options{
      std::move(*calculation), std::move(*limits), min_iterations, 1e-7, 1e-7, 1e-6, 10.0, 0.3, 1e-6, 30,
      max_scaled_parameter_step, 8};
  // Writing the values into the struct does not check them, so they are validated before the
  // request is built.
  if (auto valid = options.validate(); !valid) return std::unexpected(qerr(valid.error()));
  // Filled in and validated for every stage, even where the flag is false and no covariance is
  // requested.
  const workflows::RietveldCovarianceOptions covariance_options{covariance, 64, 0.9999999999};
  if (auto valid = covariance_options.validate(); !valid) return std::unexpected(qerr(valid.error()));
  // One empty lattice bound per phase keeps that list the same length as the phases without
  // restricting any cell.
  const workflows::RietveldRequest request{
      input, selection, std::vector<std::optional<workflows::LatticeBounds>>(input.phases.size()), {}, options,
      covariance_options};
  auto result = workflows::refine_general_rietveld(request, nullptr, std::nullopt);
  if (!result) return std::unexpected(qerr(result.error()));
  return std::move(*result);
}

std::expected<RealDataValidationReport, QarrValidationError> run_qarr_validation(const std::filesystem::path& directory,
                                                                                 const QarrSample& sample) {
  // Started outside the guarded call, so file verification and parsing are included in the elapsed
  // time.
  RunClock clock;
  // The second callable provides the error for running out of memory, expressed as an ENOMEM
  // system error so that callers receive it as an ordinary QarrValidationError.
  return run_guarded([&] { return run_validation(directory, sample, clock); },
                     [] { return qerr(io::OsError::from_errno(ENOMEM)); });
}

std::expected<RealDataValidationReport, QarrValidationError> run_qarr_1g_validation(
    const std::filesystem::path& directory) {
  return run_qarr_validation(directory, kQarr1gSample);
}

std::expected<RealDataValidationReport, QarrValidationError> run_qarr_1h_validation(
    const std::filesystem::path& directory) {
  return run_qarr_validation(directory, kQarr1hSample);
}

}  // namespace velkarinth::validation
