/*
 * Checks a POWGEN bank-2 LaB6 pattern in two independent ways and turns the outcome into a report
 * of pass/fail checks. The public entry points go through guarded() to run(), which verifies and
 * parses the files, tests the TOF calibration, builds a smooth background and generates the
 * reflection families. Both fits share these: extract() does a Le Bail extraction, where
 * intensities are free, and run_powgen_structural() refines a crystal model in three stages. A
 * failed criterion becomes a check marked as not passed, while an error in a step ends the run
 * without a report. Cancellation is read after each long calculation and takes precedence over
 * that calculation's own error.
 */
#include "validation/powgen_tof.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "crystallography/space_group_lookup.hpp"
#include "crystallography/unicode_text.hpp"
#include "execution/execution_policy.hpp"
#include "model/record_id.hpp"
#include "profiles/tof_profile_parameters.hpp"
#include "validation/support.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/refinement/cancellation.hpp"
#include "workflows/refinement/residuals.hpp"
#include "workflows/tof_lebail/tof_lebail_input.hpp"
#include "workflows/tof_lebail/tof_lebail_pattern.hpp"
#include "workflows/tof_lebail/tof_lebail_refinement.hpp"
#include "workflows/tof_multibank/tof_multibank_instrument_error.hpp"
#include "workflows/tof_structural/tof_structural_objective.hpp"
#include "workflows/tof_structural/tof_structural_refinement.hpp"

namespace velkarinth::validation {

namespace {

using Error = PowgenTofValidationError;
using powgen::count_as_f64;
using powgen::pearson_correlation;
using crystallography::IntegratedIntensityCorrectionModel;

// Size limits handed to the readers: 64 MiB and five million rows for the pattern, 4 MiB for the
// instrument file.
constexpr std::uint64_t kPatternMaxBytes = 67'108'864;
constexpr std::uint64_t kPatternMaxRows = 5'000'000;
constexpr std::uint64_t kInstrumentMaxBytes = 4'194'304;
// Selects the bank in both the pattern and the instrument file, so data and calibration belong
// together. Note texts, the record id "powgen-bank-2" and a check criterion spell out bank 2
// separately.
constexpr std::uint64_t kBank = 2;
// All three must occur in the pattern text for already_normalized() to return true. They are
// matched exactly, case and punctuation included.
constexpr std::array<std::string_view, 3> kHeaderPhrases = {"Vanadium Run: 17534", "with Y multiplied by the bin widths.",
                                                            "Normalised to pCharge"};
constexpr std::size_t kSmoothPoints = 20;
constexpr std::size_t kSmoothIterations = 50;
// Looked up twice, in run() to generate the families and in run_powgen_structural() to build the
// phase, so both must use this constant for the families to match the phase's symmetry.
constexpr std::int32_t kSpaceGroup = 221;
// Cubic start edge in angstroms. The family generator and the structural phase both take it, so
// the reflection list fits the cell that the refinement starts from.
constexpr double kCellEdge = 4.156826;
constexpr std::uint64_t kMaxCandidates = 1'000'000;
// Length of the zero-filled coefficient vectors in both fits and the column count that extract()
// expects. The check values, criteria and notes write 16 as a literal, so a change here has to be
// carried over there.
constexpr std::size_t kBackgroundTerms = 16;
constexpr std::string_view kPhaseName = "NIST SRM 660b LaB6 calibration material";

// Wraps an error of a lower layer in this file's error type; E must be something that Error can be
// constructed from. Errors that already are Error are passed on with std::unexpected instead, so
// they are not wrapped again.
template <class E>
std::unexpected<Error> fail(E&& error) {
  return std::unexpected(Error(std::forward<E>(error)));
}

std::unexpected<Error> fail_message(std::string text) { return std::unexpected(Error::message(std::move(text))); }

// The token that an interrupt of the run requests, lent by the thread's
// CancellationScope (none without one), which the refinements' runtimes
// take too. Every TOF calculation of the run runs on a policy whose stop
// flag is the token's, so that it reads the token before each reflection,
// the refinements' final calculations included (a run that is cancelled
// reports nothing of them), and the run ends with Cancelled after the step
// that the request interrupted.
class RunCancellation {
 public:
  RunCancellation() : token_(workflows::CancellationScope::current()) {}

  // False when the thread has no CancellationScope, so callers can test it without knowing whether
  // a token exists.
  bool requested() const { return token_ && token_->is_requested(); }
  // The policy with the token's flag as its stop flag (as it is without a
  // token).
  execution::ExecutionPolicy stoppable(const execution::ExecutionPolicy& policy) const {
    // The flag belongs to the token, so a request made while a calculation runs is visible to the
    // policy already handed to it.
    return token_ ? policy.with_stop_flag(token_->flag()) : policy;
  }

 private:
  std::optional<workflows::CancellationToken> token_;
};

std::expected<model::RecordId, Error> record_id(std::string text) {
  auto id = model::RecordId::create(std::move(text));
  if (!id) return fail(std::move(id.error()));
  return std::move(*id);
}

std::expected<execution::ExecutionPolicy, Error> one_worker_policy() {
  auto policy = execution::ExecutionPolicy::create(std::size_t{1}, 2);
  if (!policy) return fail(std::move(policy.error()));
  return std::move(*policy);
}

// Converts a profile failure to text under the TofProfile kind, which makes it an error of the
// run. The coverage loop in run() calls from_instrument directly, because there a failure should
// only fail a check.
std::expected<profiles::TofProfileParameters, Error> profile_at(const profiles::TofInstrument& instrument, double d) {
  auto parameters = profiles::TofProfileParameters::from_instrument(instrument, d);
  if (!parameters) return std::unexpected(Error(PowgenText{PowgenText::Kind::TofProfile, parameters.error().message()}));
  return *parameters;
}

// Both ends count as inside, and a NaN position gives false because its comparisons are false.
bool inside(double position, double first, double last) { return position >= first && position <= last; }

// True only if the correction holds the TOF-neutron Lorentz alternative with exactly this angle.
// The comparison is by bit pattern, with no tolerance: 90.0 matches 90.0, but the next
// representable double does not.
bool explicit_tof_lorentz(const IntegratedIntensityCorrectionModel& correction, double two_theta_deg) {
  const auto* tof = std::get_if<IntegratedIntensityCorrectionModel::TimeOfFlightNeutronLorentz>(&correction.model());
  return tof != nullptr && std::bit_cast<std::uint64_t>(tof->two_theta_deg) == std::bit_cast<std::uint64_t>(two_theta_deg);
}

// Builds the two-site LaB6 start model. Site order is a contract: index 0 is lanthanum and index 1
// is boron in every per-site array and in the ids, and run_powgen_structural() reads the refined
// values back by these indices.
std::expected<workflows::RietveldPhase, Error> structural_phase(
    const crystallography::SpaceGroup& group, const std::vector<crystallography::GeneratedReflection>& families) {
  // The phase's own correction is neutral because the Lorentz correction is set on the bank in
  // run_powgen_structural(). The scale stays 1.0 for a similar reason: phase_scale is not selected
  // there and the bank scale is refined instead.
  engine::StructuralPhaseDefinition definition{
      .cell = {kCellEdge, kCellEdge, kCellEdge, 90.0, 90.0, 90.0},
      .space_group = group,
      .hkl = {},
      .multiplicity = {},
      .fractional_xyz = {{0.0, 0.0, 0.0}, {0.2, 0.5, 0.5}},
      .occupancy = {1.0, 1.0},
      .u_iso_angstrom2 = {0.0048, 0.003},
      .anisotropic_mask = {false, false},
      .u_aniso_cif_angstrom2 = {{}, {}},
      .scattering_species = {"La", "B"},
      .scattering_real_offset = {},
      .scattering_imag_offset = {},
      .scale = 1.0,
      .coordinate_tolerance = 1e-10,
      .scattering_model = engine::ScatteringModel::neutron_nuclear,
      .correction_model = IntegratedIntensityCorrectionModel::neutral(),
  };
  definition.hkl.reserve(families.size());
  definition.multiplicity.reserve(families.size());
  // hkl and multiplicity are parallel arrays, filled in the order of the families, so entry k of
  // each describes the same reflection.
  for (const auto& family : families) {
    definition.hkl.push_back(family.hkl);
    definition.multiplicity.push_back(static_cast<std::size_t>(family.multiplicity));
  }
  auto phase_id = record_id("lab6");
  if (!phase_id) return std::unexpected(std::move(phase_id.error()));
  auto lanthanum = record_id("lanthanum");
  if (!lanthanum) return std::unexpected(std::move(lanthanum.error()));
  auto boron = record_id("boron");
  if (!boron) return std::unexpected(std::move(boron.error()));
  // The contributions are sized by the family count, one neutral entry for each reflection in the
  // definition.
  auto phase = workflows::RietveldPhase::new_with_site_ids(
      std::move(*phase_id), std::string(kPhaseName), {std::move(*lanthanum), std::move(*boron)},
      std::move(definition), profiles::OwnedCwContributions::neutral(families.size()));
  if (!phase) return fail(std::move(phase.error()));
  return std::move(*phase);
}

// One set of options serves all three structural stages. A failure to create the limits is wrapped
// as a runtime error of the refinement, so callers see the same error family for both steps.
std::expected<workflows::StructuralTofMultiBankRefinementOptions, Error> structural_options() {
  auto limits = workflows::RefinementLimits::create(std::nullopt, 20, 600, 10);
  if (!limits) return fail(workflows::StructuralTofMultiBankRefinementError::runtime(std::move(limits.error())));
  auto options = workflows::StructuralTofMultiBankRefinementOptions::create(std::move(*limits), 1, 8, 1e-10, 1e-8,
                                                                            1e-3, 10.0, 0.3, 0.5);
  if (!options) return fail(std::move(options.error()));
  return std::move(*options);
}

// The families in the TOF window of the grid and the bank's calibration.
std::expected<std::vector<crystallography::GeneratedReflection>, Error> lab6_families(
    const crystallography::SpaceGroup& group, std::span<const double> grid, const profiles::TofInstrument& instrument) {
  // Needs a non-empty grid, since its first and last samples are read as the window. The four
  // calibration values v[0] to v[3] are zero, DIFC, DIFA and DIFB, the same order that run() uses
  // for its position check and notes.
  auto generator = crystallography::PreparedReflectionGenerator::create(group, true, kMaxCandidates);
  if (!generator) return fail(std::move(generator.error()));
  const auto& v = instrument.values();
  auto families = generator->generate({kCellEdge, kCellEdge, kCellEdge, 90.0, 90.0, 90.0},
                                      crystallography::TofRange{grid.front(), grid.back(), 0.25, 5.0, v[0], v[1],
                                                                v[2], v[3]});
  if (!families) return fail(std::move(families.error()));
  return std::move(*families);
}

// What the Le Bail extraction leaves for the checks in run(): numbers to compare with criteria,
// and flags for properties that are judged inside extract(), while the full result is still at
// hand.
struct Extraction {
  // Rwp of the pattern calculated from the unrefined input, the reference for the improvement
  // check.
  double initial_rwp = 0.0;
  // Rwp of the first history entry. It appears in the notes only and decides no check.
  double first_rwp = 0.0;
  double final_rwp = 0.0;
  double correlation = 0.0;
  bool intensities_valid = true;
  // Set when the global Jacobian exists and has 15 parameters.
  bool instrument_rows = false;
  // Set when the background basis has one row per sample and one column per term, and the refined
  // coefficients are all finite.
  bool chebyshev_background = false;
};

// Takes the pattern by value, because it is moved into the input while the caller goes on using
// its own copy. The pattern must have observations: observed_y() is dereferenced below without a
// test, and run() tests it beforehand.
std::expected<Extraction, Error> extract(model::TofPatternRecord pattern, const profiles::TofInstrument& instrument,
                                         const std::vector<crystallography::GeneratedReflection>& families) {
  // The sample count and the time domain are read here because the pattern is moved from further
  // down.
  const std::size_t n = pattern.sample_count();
  const std::array<double, 2> domain{pattern.tof_us().front(), pattern.tof_us().back()};
  auto phase_id = record_id("lab6");
  if (!phase_id) return std::unexpected(std::move(phase_id.error()));
  auto phase = unextracted_phase(std::move(*phase_id), std::string(kPhaseName), families);
  if (!phase) return fail(std::move(phase.error()));
  auto background_id = record_id("powgen-chebyshev-background");
  if (!background_id) return std::unexpected(std::move(background_id.error()));
  // The Chebyshev part starts at zero, so at the start it adds nothing to the background already
  // stored in the pattern. Its domain is the first and last time of the grid.
  auto background = workflows::TofChebyshevBackground::create(background_id->text(),
                                                              std::vector<double>(kBackgroundTerms, 0.0), domain);
  if (!background) return fail(std::move(background.error()));
  auto input = workflows::TofLeBailInput::create(std::move(pattern), instrument, {std::move(*phase)});
  if (!input) return fail(std::move(input.error()));
  // The background is attached after the input is created, and the step consumes that input; only
  // refinable is valid from here on.
  auto refinable = std::move(*input).with_refinable_background(std::move(*background));
  if (!refinable) return fail(std::move(refinable.error()));
  const RunCancellation cancellation;
  auto policy = one_worker_policy();
  if (!policy) return std::unexpected(std::move(policy.error()));
  auto options =
      workflows::TofLeBailOptions::create(12, true, cancellation.stoppable(*policy), 1.0, 1e-12, 1e-15, 20.0, 20.0);
  if (!options) return fail(std::move(options.error()));

  // A reference into refinable, which therefore has to stay in place until the function returns.
  // The mask span below views the same record.
  const model::TofPatternRecord& record = refinable->pattern;
  // Calculated apart from the refinement to obtain Rwp before any intensity has been extracted.
  // The first history entry cannot replace it, as it already belongs to a cycle of the refinement.
  auto start = workflows::calculate_tof_lebail_pattern(*refinable, *options);
  // Tested before the result is looked at: a stopped calculation may come back as an error or as a
  // value, and in either case the run has to end as Cancelled.
  if (cancellation.requested()) return fail(PowgenFailure::Cancelled);
  if (!start) return fail(std::move(start.error()));
  auto initial = workflows::evaluate_tof_residuals(record, start->y, 0, true);
  if (!initial) return fail(workflows::TofLeBailError::residual(std::move(initial.error())));
  auto result = workflows::refine_tof_lebail(*refinable, *options);
  if (cancellation.requested()) return fail(PowgenFailure::Cancelled);
  if (!result) return fail(std::move(result.error()));
  // front() below needs at least one entry, so an empty history is an error of its own.
  if (result->history.empty()) return fail(PowgenFailure::EmptyExtractionHistory);

  Extraction out;
  out.initial_rwp = initial->rwp;
  out.first_rwp = result->history.front().rwp;
  out.final_rwp = result->residuals.rwp;
  const auto& calculation = result->calculation;
  // An absent mask stays an empty optional, which is different from a present mask with no
  // entries.
  std::optional<std::span<const std::uint8_t>> mask;
  if (record.mask()) mask = *record.mask();
  // Correlates observed minus background with the calculated profile, so a strong background
  // shared by both curves cannot raise the value.
  auto r = pearson_correlation(*record.observed_y(), calculation.background_y, calculation.profile_y, mask);
  if (!r) return std::unexpected(std::move(r.error()));
  out.correlation = *r;
  // NaN, infinity and negative values fail the test; zero passes, as a reflection may have no
  // intensity. An empty list would pass too, but run() rejects a family count of zero.
  out.intensities_valid = std::ranges::all_of(result->reflections, [](const auto& reflection) {
    return std::isfinite(reflection.integrated_intensity) && reflection.integrated_intensity >= 0.0;
  });
  const auto& global = calculation.accumulation.global_jacobian;
  out.instrument_rows = global && global->parameter_count == 15;
  const auto& basis = calculation.background_basis;
  out.chebyshev_background =
      basis && basis->rows == n && basis->columns == kBackgroundTerms && result->background &&
      std::ranges::all_of(result->background->coefficients, [](double c) { return std::isfinite(c); });
  return out;
}

// The order is set by data dependencies: calibration, background, families, then the two fits,
// then the checks. All checks are collected before the report is created, so a failed criterion
// does not hide the later ones.
std::expected<RealDataValidationReport, Error> run(const ValidationDataset& dataset,
                                                   const std::filesystem::path& directory, RunClock& clock) {
  auto files = verify_validation_dataset(dataset, directory);
  if (!files) return fail(std::move(files.error()));
  auto pattern_file = verified_file(*files, kPowgenPatternName);
  if (!pattern_file) return fail(std::move(pattern_file.error()));
  auto instrument_file = verified_file(*files, kPowgenInstrumentName);
  if (!instrument_file) return fail(std::move(instrument_file.error()));

  auto pattern = io::read_tof_powder_bytes_as((*pattern_file)->bytes, (*pattern_file)->path,
                                              io::TofPowderFormat::Auto, kBank, kPatternMaxBytes, kPatternMaxRows);
  if (!pattern) return fail(std::move(pattern.error()));
  // A view into the bytes held by files, not a copy, so files must outlive its use.
  const std::string_view text = (*pattern_file)->bytes;
  // The header phrases are searched in this text, so it must be valid UTF-8 first. The reader has
  // run by now, which means a parse error is reported ahead of an encoding error.
  if (!crystallography::is_valid_utf8(text)) {
    return fail(PowgenText{PowgenText::Kind::PatternText, "stream did not contain valid UTF-8"});
  }
  const bool normalized = powgen::already_normalized(text);
  auto instrument_data = io::read_gsas_tof_instrument_bytes((*instrument_file)->bytes, (*instrument_file)->path, kBank,
                                                            kInstrumentMaxBytes);
  if (!instrument_data) return fail(std::move(instrument_data.error()));
  const profiles::TofInstrument& instrument = instrument_data->instrument;

  // Three positions around d = 1 A feed the derivative check; the middle one also serves the
  // position-law check.
  auto at_one = profile_at(instrument, 1.0);
  if (!at_one) return std::unexpected(std::move(at_one.error()));
  auto above = profile_at(instrument, 1.000001);
  if (!above) return std::unexpected(std::move(above.error()));
  auto below = profile_at(instrument, 0.999999);
  if (!below) return std::unexpected(std::move(below.error()));
  const double slope = at_one->d_spacing_derivatives[static_cast<std::size_t>(profiles::TofPeakQuantity::Position)];
  // Centered difference with a step of 1e-6 A on each side, hence the divisor 2e-6. The error is
  // relative to the analytical slope: for a slope of 20000 us/A, a difference of 0.00002 us/A
  // gives 1e-9, the limit of the check. A NaN from a zero slope would fail the comparison.
  const double derivative_error = std::abs(((above->position_us - below->position_us) / 2e-6 - slope) / slope);
  std::array<double, 3> positions{};
  // d-spacings in ascending order. The range check expects the positions to ascend as well and to
  // lie within the measured times.
  constexpr std::array<double, 3> kRepresentative{0.3, 1.0, 4.5};
  for (std::size_t k = 0; k < kRepresentative.size(); ++k) {
    auto at = profile_at(instrument, kRepresentative[k]);
    if (!at) return std::unexpected(std::move(at.error()));
    positions[k] = at->position_us;
  }

  const model::TofPatternRecord& measured = pattern->pattern;
  // Must precede the background step, which dereferences the observations.
  if (!measured.observed_y()) return fail(PowgenFailure::ObservationsMissing);
  auto background = profiles::background::smooth_bruckner(*measured.observed_y(), kSmoothPoints, kSmoothIterations);
  if (!background) return fail(std::move(background.error()));
  // The record is rebuilt from the measured columns with the smooth curve as its background. The
  // curve is copied here, not moved, because run_powgen_structural() receives it later and builds
  // its own record.
  auto record = model::TofPatternRecord::create(measured.tof_us(), measured.observed_y(), measured.uncertainty(),
                                                measured.mask(), *background);
  if (!record) return fail(std::move(record.error()));
  // References into record, so record must not be moved from while grid is in use; the grid check
  // below still reads it.
  const std::vector<double>& grid = record->tof_us();
  const std::size_t n = grid.size();
  const double first = grid.front();
  const double last = grid.back();

  auto group = crystallography::space_group_by_number(kSpaceGroup);
  if (!group) return fail(std::move(group.error()));
  auto families = lab6_families(group->space_group, grid, instrument);
  if (!families) return std::unexpected(std::move(families.error()));
  const std::size_t m = families->size();

  // Passing the lvalue copies the record into extract(), which keeps grid valid.
  auto extraction = extract(*record, instrument, *families);
  if (!extraction) return std::unexpected(std::move(extraction.error()));

  bool coverage = true;
  for (const auto& family : *families) {
    // A family whose profile cannot be evaluated counts as uncovered and fails the check instead
    // of ending the run. One such family decides the result, so the loop stops there.
    auto at = profiles::TofProfileParameters::from_instrument(instrument, family.d_spacing_angstrom);
    if (!at || !inside(at->position_us, first, last)) {
      coverage = false;
      break;
    }
  }

  // Hands over the pattern as read plus the background, whose last use this is, so it is moved.
  // The families are the ones the extraction used.
  auto outcome =
      run_powgen_structural(*pattern, *instrument_data, std::move(*background), *families, normalized);
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  if (n >= (std::uint64_t{1} << 32)) return fail_message("sample count exceeds u32");
  const auto& v = instrument.values();
  const std::optional<double> two_theta = instrument_data->two_theta_deg;
  const auto& sigma = measured.uncertainty();
  // adjacent_find looks for a neighbouring pair where the left time is greater than or equal to
  // the right one. Finding none means strictly increasing times, so a duplicate such as 10, 10
  // fails. Missing uncertainties fail the check as well.
  const bool grid_ok = n == 6824 && std::ranges::adjacent_find(grid, std::greater_equal<>()) == grid.end() &&
                       sigma && std::ranges::all_of(*sigma, [](double s) { return std::isfinite(s) && s > 0.0; });
  // At d = 1 A the position law reduces to the plain sum of the four coefficients. The check
  // compares bit patterns, so the order of additions matters: (0.1 + 0.2) + 0.3 and 0.1 + (0.2 +
  // 0.3) differ in the last bit.
  const double kernel = ((v[0] + v[1]) + v[2]) + v[3];
  const bool range_ok = positions[0] < positions[1] && positions[1] < positions[2] &&
                        std::ranges::all_of(positions, [&](double p) { return inside(p, first, last); });
  // Zero families end the run with an error here, before the coverage check could report them as a
  // failed criterion.
  auto family_count = count_as_f64(m);
  if (!family_count) return std::unexpected(std::move(family_count.error()));
  const auto& stages = outcome->stage_history_lengths;
  const bool stages_ok = std::ranges::all_of(stages, [](std::uint64_t k) { return k > 0; });
  // The sum is the value shown with the contract check. If one stage is empty the check fails
  // through stages_ok; if all three are empty the sum is zero and the run ends with an error.
  auto history_count = count_as_f64(stages[0] + stages[1] + stages[2]);
  if (!history_count) return std::unexpected(std::move(history_count.error()));
  // Used only as the displayed value. The check tests both displacements, since the larger one can
  // hide a bad partner: with -0.01 and 0.02 the value shown is 0.02, yet the check fails.
  const double larger_u = std::fmax(outcome->u_iso_lanthanum, outcome->u_iso_boron);
  const auto in_u_range = [](double u) { return u >= 0.0 && u <= 0.05; };

  std::vector<ValidationCheck> checks;
  // The returned error means that the check could not be built. A criterion that is not met is no
  // error: it is stored with passed set to false.
  const auto add = [&](std::string_view id, bool passed, std::string_view detail, std::optional<double> value,
                       std::string_view criterion) -> std::expected<void, Error> {
    auto built = check(id, passed, detail, value, criterion);
    if (!built) return std::unexpected(std::move(built.error()));
    checks.push_back(std::move(*built));
    return {};
  };
  const Extraction& e = *extraction;
  const PowgenStructuralOutcome& o = *outcome;
  // A braced initializer list is evaluated from left to right, so the checks enter the report in
  // the order written here. Every add() runs even if an earlier one returned an error; the loop
  // below then returns the first.
  const std::expected<void, Error> added[] = {
      add("tof_bank_geometry", two_theta && *two_theta == 90.0,
          "The independently documented BNKPAR scattering-angle field is imported as typed bank geometry.", two_theta,
          "POWGEN bank 2 two_theta_deg = 90.000"),
      add("tof_fxye_grid", grid_ok,
          "The SLOG FXYE bank is parsed in native microseconds without the constant-wavelength centidegree "
          "conversion.",
          static_cast<double>(n), "6824 sorted bin-center TOF density samples with finite positive uncertainties"),
      add("tof_position_kernel", std::bit_cast<std::uint64_t>(at_one->position_us) == std::bit_cast<std::uint64_t>(kernel),
          "The production TOF position law consumes the pinned bank-2 zero/DIFC/DIFA/DIFB coefficients in documented "
          "units.",
          at_one->position_us, "position(d=1 A) = zero + DIFC + DIFA + DIFB"),
      add("tof_position_derivative", derivative_error <= 1e-9,
          "The analytical d-spacing derivative of the pinned TOF calibration matches a centered finite difference.",
          derivative_error, "relative centered-difference error at d=1 A <= 1e-9"),
      add("tof_calibration_range", range_ok,
          "Representative d-spacings map monotonically across the observed bank range.", positions[1],
          "d=0.3, 1.0, and 4.5 A positions are ordered and observed"),
      add("tof_profile_improvement", e.initial_rwp > e.final_rwp,
          "Native TOF redistribution with a refinable 16-term Chebyshev background lowers Rwp relative to the "
          "zero-reflection starting pattern.",
          e.final_rwp / e.initial_rwp, "final Rwp / zero-reflection Rwp < 1"),
      add("tof_profile_correlation", e.correlation >= 0.95,
          "The background-subtracted POWGEN observations and extracted native TOF profile remain aligned.",
          e.correlation, "masked Pearson correlation >= 0.95"),
      add("tof_integrated_intensities", e.intensities_valid,
          "Every extracted LaB6 integrated intensity is finite and nonnegative.", std::nullopt, "all finite and >= 0"),
      add("tof_reflection_coverage", m >= 300 && coverage,
          "Every generated LaB6 family center lies inside the observed microsecond interval.", *family_count,
          "at least 300 generated families, all centers inside the observed range"),
      add("tof_analytical_derivatives", e.instrument_rows,
          "The real-pattern calculation returned all shared instrument derivatives from the same fused pass.", 15.0,
          "15 instrument derivative rows"),
      add("tof_chebyshev_background", e.chebyshev_background,
          "The final TOF calculation exposes all analytical Chebyshev coefficient derivatives and finite refined "
          "coefficients.",
          16.0, "16 finite coefficients and 16 sample-major derivative columns"),
      add("tof_powgen_structural_contract", o.already_normalized && o.explicit_tof_lorentz && stages_ok,
          "The POWGEN header and published reduction define already-normalized observations; the one-bank structural "
          "request explicitly applies the named TOF-neutron Lorentz correction.",
          *history_count, "already normalized, explicit TOF Lorentz, and every staged solve accepts at least one step"),
      add("tof_powgen_structural_fit", o.rwp <= 0.16 && o.correlation >= 0.97,
          "The structural LaB6 intensities fit the checksum-pinned reduced POWGEN bank without Le Bail "
          "redistribution.",
          o.rwp, "uncertainty-weighted Rwp <= 0.16 and profile correlation >= 0.97"),
      add("tof_powgen_structural_lattice", std::abs(o.a_angstrom - 4.1575) <= 0.002,
          "The staged one-bank structural objective returns the published POWGEN SRM-660b cubic lattice.",
          o.a_angstrom, "|a - 4.1575 A| <= 0.002 A"),
      add("tof_powgen_structural_boron_x", std::abs(o.x_boron - 0.1996) <= 0.001,
          "The symmetry-reduced boron coordinate remains consistent with the published POWGEN SRM-660b refinement.",
          o.x_boron, "|x(B) - 0.1996| <= 0.001"),
      add("tof_powgen_structural_displacement", in_u_range(o.u_iso_lanthanum) && in_u_range(o.u_iso_boron),
          "Both refined isotropic displacement values remain inside an explicit physical validation interval.",
          larger_u, "0 <= Uiso(La), Uiso(B) <= 0.05 A^2"),
  };
  for (const auto& result : added) {
    if (!result) return std::unexpected(result.error());
  }

  // Read after both fits and all checks, so the time covers them.
  const double elapsed = clock.now_seconds();
  std::vector<std::string> notes{
      fmt::format("Bank 2 range={}..{} us; DIFC={} us/A, DIFA={} us/A^2, DIFB={} us A.", fixed_decimal(first, 6),
                  fixed_decimal(last, 6), fixed_decimal(v[1], 6), fixed_decimal(v[2], 6), fixed_decimal(v[3], 6)),
      fmt::format("Initial Rwp={}; first-cycle Rwp={}; final Rwp={}; correlation={}; background=16-term Chebyshev.",
                  fixed_decimal(e.initial_rwp, 8), fixed_decimal(e.first_rwp, 8), fixed_decimal(e.final_rwp, 8),
                  fixed_decimal(e.correlation, 8)),
      "The SLOG FXYE data remain in a TofPatternRecord; no angle-domain conversion is used.",
      fmt::format("Structural POWGEN result: Rwp={}; correlation={}; a={} A; x(B)={}; Uiso(La)={} A^2; Uiso(B)={} A^2.",
                  fixed_decimal(o.rwp, 8), fixed_decimal(o.correlation, 8), fixed_decimal(o.a_angstrom, 8),
                  fixed_decimal(o.x_boron, 8), fixed_decimal(o.u_iso_lanthanum, 8),
                  fixed_decimal(o.u_iso_boron, 8)),
  };
  // The report always carries the built-in dataset id, also when the caller supplied its own
  // dataset record. The counts are samples and reflection families.
  auto report = RealDataValidationReport::create(std::string(kPowgenDatasetId), n, m, elapsed, std::move(checks),
                                                 std::move(notes));
  if (!report) return fail(std::move(report.error()));
  return std::move(*report);
}

// Common path of the public overloads, which differ only in how they obtain the dataset. The
// dataset comes as a function so that its lookup happens inside run_on_dataset, and the last
// argument supplies the error that stands for running out of memory.
std::expected<RealDataValidationReport, Error> guarded(
    const std::function<std::expected<ValidationDataset, DatasetVerificationError>()>& dataset,
    const std::filesystem::path& directory) {
  return run_on_dataset<Error>(
      dataset, [&](const ValidationDataset& record, RunClock& clock) { return run(record, directory, clock); },
      [] { return Error(workflows::TofLeBailError::out_of_memory()); });
}

}  // namespace

std::string_view own_message(PowgenFailure failure) {
  switch (failure) {
    case PowgenFailure::ObservationsMissing: return "POWGEN observations are missing";
    case PowgenFailure::EmptyExtractionHistory: return "POWGEN TOF extraction history is empty";
    case PowgenFailure::Cancelled: return "POWGEN validation cancelled";
  }
  // Reached only for a value that matches none of the cases; without it such a value would run off
  // the end of the function.
  return "POWGEN observations are missing";
}

// Messages come from three sources: the fixed texts above, the text carried by PowgenText, and
// message() of any other alternative. A type added to the variant therefore needs a message() that
// converts to std::string, or this does not compile.
std::string PowgenTofValidationError::message() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using E = std::remove_cvref_t<decltype(error)>;
        if constexpr (std::same_as<E, PowgenFailure>) {
          return std::string(own_message(error));
        } else if constexpr (std::same_as<E, PowgenText>) {
          return error.text;
        } else {
          return std::string(error.message());
        }
      },
      value());
}

namespace powgen {

// Correlates a - b with c; callers pass observations, background and calculated profile in that
// order. For a = {5, 7} and b = {1, 2} the first series is {4, 5}.
std::expected<double, PowgenTofValidationError> pearson_correlation(std::span<const double> a,
                                                                    std::span<const double> b,
                                                                    std::span<const double> c,
                                                                    std::optional<std::span<const std::uint8_t>> mask) {
  // Has to come before the loop, which indexes b with the length of a.
  if (a.size() != b.size() || a.size() != c.size()) return fail_message("TOF correlation arrays have different lengths");
  std::vector<double> x(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) x[i] = a[i] - b[i];
  // The qualified name selects the general helper of the enclosing namespace; the unqualified name
  // would find this function first.
  auto r = validation::pearson_correlation(x, c, mask);
  if (r) return *r;
  switch (r.error()) {
    case CorrelationFailure::LengthMismatch: return fail_message("TOF correlation arrays have different lengths");
    case CorrelationFailure::EmptySelection: return fail_message("TOF validation selection is empty");
    case CorrelationFailure::TooManySamples: return fail_message("sample count exceeds u32");
    // Leaves the switch for the generic message at the end, which also covers a value outside the
    // listed cases.
    case CorrelationFailure::NotFinite: break;
  }
  return fail_message("invalid TOF profile correlation");
}

// Treats zero as an empty selection, which is an error and not a value. The conversion is exact up
// to 2^53.
std::expected<double, PowgenTofValidationError> count_as_f64(std::uint64_t count) {
  if (count == 0) return fail_message("TOF validation selection is empty");
  return static_cast<double>(count);
}

// The phrases may stand anywhere in the text and in any order, but one missing phrase gives false.
bool already_normalized(std::string_view text) {
  return std::ranges::all_of(kHeaderPhrases, [&](std::string_view phrase) { return text.contains(phrase); });
}

}  // namespace powgen

// First calculates the model at unit scale to estimate the bank scale, then refines in three
// stages that each start from the previous result. The background must match the pattern sample by
// sample. already_normalized is only copied to the outcome and does not change the calculation.
std::expected<PowgenStructuralOutcome, PowgenTofValidationError> run_powgen_structural(
    const io::TofPowderData& pattern, const io::GsasTofInstrumentData& instrument, std::vector<double> background,
    const std::vector<crystallography::GeneratedReflection>& families, bool already_normalized) {
  // The angle goes into both the bank geometry and the Lorentz correction, so there is no fit
  // without it.
  if (!instrument.two_theta_deg) return fail_message("POWGEN structural validation requires bank geometry");
  // The request built below passes no spectrum on, so a bank that carries one is rejected rather
  // than fitted with the spectrum silently dropped.
  if (instrument.incident_spectrum) {
    return fail_message("POWGEN reduced bank unexpectedly carries an incident spectrum");
  }
  const double two_theta = *instrument.two_theta_deg;
  const model::TofPatternRecord& measured = pattern.pattern;
  auto record = model::TofPatternRecord::create(measured.tof_us(), measured.observed_y(), measured.uncertainty(),
                                                measured.mask(), std::move(background));
  if (!record) return fail(std::move(record.error()));
  // Taken before the record is moved into the request.
  const std::array<double, 2> domain{record->tof_us().front(), record->tof_us().back()};

  auto group = crystallography::space_group_by_number(kSpaceGroup);
  if (!group) return fail(std::move(group.error()));
  auto phase = structural_phase(group->space_group, families);
  if (!phase) return std::unexpected(std::move(phase.error()));

  auto bank_id = record_id("powgen-bank-2");
  if (!bank_id) return std::unexpected(std::move(bank_id.error()));
  auto background_id = record_id("powgen-structural-background");
  if (!background_id) return std::unexpected(std::move(background_id.error()));
  auto chebyshev = workflows::TofChebyshevBackground::create(background_id->text(),
                                                             std::vector<double>(kBackgroundTerms, 0.0), domain);
  if (!chebyshev) return fail(std::move(chebyshev.error()));
  // The zero offset is the instrument parameter given a bound in the request. No bound means that
  // no valid interval exists around the starting value, which is reported as an instrument input
  // error.
  const auto zero_bound = tof_zero_bound(instrument.instrument[profiles::TofInstrumentParameter::Zero]);
  if (!zero_bound) {
    return fail(workflows::TofMultiBankGeometryError::instrument(
        workflows::TofMultiBankInstrumentError::invalid_input("TOF instrument bounds must be finite and increasing")));
  }
  const RunCancellation cancellation;
  auto policy = one_worker_policy();
  if (!policy) return std::unexpected(std::move(policy.error()));

  const double infinity = std::numeric_limits<double>::infinity();
  // Starts with scale 1, unlimited scale bounds and no structural parameter selected, as the first
  // calculation only has to supply a profile for the scale estimate. Scale and bounds are replaced
  // after it, and the lattice bounds are added before the first stage selects the lattice.
  workflows::StructuralTofMultiBankInput request{
      .execution = cancellation.stoppable(*policy),
      .phase = std::move(*phase),
      .banks = {workflows::StructuralTofBank{
          .bank_id = std::move(*bank_id),
          .pattern = std::move(*record),
          .instrument = instrument.instrument,
          .two_theta_deg = two_theta,
          .correction = IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(two_theta),
          .scale = 1.0,
          .scale_bounds = {-infinity, infinity},
          .refine_scale = true,
          .background = std::move(*chebyshev),
          .refine_background = true,
          .instrument_bounds = {*zero_bound},
      }},
      .lattice_bounds = std::nullopt,
      .support_fwhm = 20.0,
      .tail_log = 20.0,
      .structural_selection = {.phase_scale = false, .lattice = false, .coordinates = false, .occupancy = false,
                               .u_iso = false},
      .use_uncertainty = true,
  };

  {
    // The objective lives only in this block and is released before the staged refinements begin.
    auto objective = workflows::PreparedStructuralTofMultiBankObjective::create(request);
    if (!objective) return fail(std::move(objective.error()));
    auto unit = objective->calculate();
    if (cancellation.requested()) return fail(PowgenFailure::Cancelled);
    if (!unit) return fail(std::move(unit.error()));
    workflows::StructuralTofBank& bank = request.banks.front();
    const auto& calculation = unit->banks.front();
    const model::TofPatternRecord& bank_pattern = bank.pattern;
    if (!bank_pattern.observed_y()) return fail(PowgenFailure::ObservationsMissing);
    // The profile was calculated with scale 1, so the estimate can be stored directly as the bank
    // scale.
    const double s = tof_scale_estimate(*bank_pattern.observed_y(), calculation.background_y, calculation.profile_y,
                                        bank_pattern.uncertainty(), bank_pattern.mask());
    if (!std::isfinite(s)) return fail_message("POWGEN structural scale estimate is invalid");
    bank.scale = s;
    // Two decades to either side of the estimate: s = 2 gives 0.02 to 200. A negative estimate
    // reverses the order, as s = -2 gives -0.02 and -200, and the test below rejects it. Zero
    // gives the interval 0 to 0 and passes that test.
    bank.scale_bounds = {0.01 * s, 100.0 * s};
    if (!(bank.scale_bounds[0] <= bank.scale_bounds[1])) return fail(workflows::ParameterError::invalid_bounds());
  }

  auto parameterization =
      workflows::LatticeParameterization::create(group->space_group, request.phase.definition().cell);
  if (!parameterization) return fail(std::move(parameterization.error()));
  // Centered on the starting cell and set once; the stages receive them through the request.
  auto bounds = workflows::LatticeBounds::around(*parameterization, 0.01, 1.0);
  if (!bounds) return fail(std::move(bounds.error()));
  request.lattice_bounds = std::move(*bounds);
  auto options = structural_options();
  if (!options) return std::unexpected(std::move(options.error()));

  PowgenStructuralOutcome outcome;
  outcome.already_normalized = already_normalized;
  std::optional<workflows::StructuralTofMultiBankRefinementResult> last;
  // Parameters are released cumulatively: stage 0 refines the lattice, stage 1 adds coordinates,
  // stage 2 adds isotropic displacements. Scale and background stay refinable throughout, as their
  // flags are set in the request.
  for (std::size_t stage = 0; stage < 3; ++stage) {
    auto& selection = request.structural_selection;
    selection.lattice = true;
    selection.coordinates = stage >= 1;
    selection.u_iso = stage >= 2;
    auto result = workflows::refine_structural_tof_multibank(request, *options, nullptr, std::nullopt);
    if (cancellation.requested()) return fail(PowgenFailure::Cancelled);
    if (!result) return fail(std::move(result.error()));
    // Stored per stage, because the contract check requires each of the three solves to have a
    // non-empty history.
    outcome.stage_history_lengths[stage] = result->history.size();
    // The refined input becomes the next stage's start. It is copied before the result is moved
    // into last; in the opposite order it would be read from a moved-from object.
    request = result->input;
    last = std::move(*result);
  }

  // last holds a value here, since the loop either completes all three stages or returns.
  const workflows::StructuralTofBank& bank = last->input.banks.front();
  const auto& calculation = last->calculation.banks.front();
  if (!bank.pattern.observed_y()) return fail(PowgenFailure::ObservationsMissing);
  std::optional<std::span<const std::uint8_t>> mask;
  if (bank.pattern.mask()) mask = *bank.pattern.mask();
  auto r = pearson_correlation(*bank.pattern.observed_y(), calculation.background_y, calculation.profile_y, mask);
  if (!r) return std::unexpected(std::move(r.error()));
  const auto& refined = last->input.phase.definition();
  outcome.rwp = calculation.residuals.rwp;
  outcome.correlation = *r;
  outcome.a_angstrom = refined.cell.a_angstrom;
  // Site 1, component 0 is the boron x coordinate, following the site order set in
  // structural_phase().
  outcome.x_boron = refined.fractional_xyz[1][0];
  outcome.u_iso_lanthanum = refined.u_iso_angstrom2[0];
  outcome.u_iso_boron = refined.u_iso_angstrom2[1];
  // Read from the refined input and not from the request as first built, so it confirms that the
  // correction is still in place after the last stage.
  outcome.explicit_tof_lorentz = explicit_tof_lorentz(bank.correction, two_theta);
  return outcome;
}

std::expected<RealDataValidationReport, PowgenTofValidationError> run_powgen_tof_validation(
    const std::filesystem::path& directory) {
  // Looks up the built-in record by its id; the lookup's error is handled on the common path.
  return guarded([] { return validation_dataset(kPowgenDatasetId); }, directory);
}

std::expected<RealDataValidationReport, PowgenTofValidationError> run_powgen_tof_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory) {
  // Returns a copy of the caller's record in the form the common path expects, so this source
  // cannot report a lookup error.
  return guarded([&]() -> std::expected<ValidationDataset, DatasetVerificationError> { return dataset; }, directory);
}

std::expected<RealDataValidationReport, PowgenTofValidationError> run_powgen_tof_readiness(
    const std::filesystem::path& directory) {
  // Runs the complete validation, both fits included, and not a shorter readiness test.
  return run_powgen_tof_validation(directory);
}

}  // namespace velkarinth::validation
