/*
 * Runs the LANL nickel validation and turns its measurements into a report of pass or fail checks.
 * Both public entries go through one guarded path into `run`, which verifies the files and hands
 * the same verified bytes to three stages in turn: the bank-2 extraction done here, the joint
 * geometry refinement and the structural refinement. The bank-2 stage cuts the pattern to the fit
 * interval, estimates a fixed background, generates the reflection families, refines, and keeps
 * what the checks need. A stage that cannot finish ends the run with an error, while a result
 * outside its limit is still reported, as a failed check. The helpers in `nickel` are the building
 * blocks of that extraction and pass errors on as one type.
 */
#include "validation/nickel_tof.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "crystallography/space_group_lookup.hpp"
#include "validation/support.hpp"
#include "workflows/tof_lebail/tof_chebyshev_background.hpp"

namespace velkarinth::validation {

namespace {

using Error = NickelTofValidationError;

// Read limits handed to the parsers: 64 MiB (64 · 1,048,576 bytes) and 5,000,000 rows for the
// pattern, and 4 MiB for the instrument file below.
constexpr std::uint64_t kPatternMaxBytes = 67'108'864;
constexpr std::uint64_t kPatternMaxRows = 5'000'000;
constexpr std::uint64_t kInstrumentMaxBytes = 4'194'304;
constexpr std::uint64_t kMaxCandidates = 100'000;
// Changing either smoothing number changes the fixed background, and with it the Rwp and
// correlation that the bank-2 checks compare with their limits.
constexpr std::size_t kSmoothPoints = 20;
constexpr std::size_t kSmoothIterations = 50;

// Wraps the error of another module, or one of the run's own, as one of the alternatives of
// `Error`. Where a step already fails with `Error`, the callers move that error on with a plain
// `std::unexpected` instead.
template <class E>
std::unexpected<Error> fail(E&& error) {
  return std::unexpected(Error(std::forward<E>(error)));
}

// For failures that have no type of their own; the text becomes a `NickelMessage` and is shown as
// given.
std::unexpected<Error> fail_message(std::string text) { return std::unexpected(Error::message(std::move(text))); }

// What the bank-2 extraction hands the report.
struct BankTwo {
  // The whole bank is kept, not just its pattern, because the checks also read the instrument's
  // angle, profile function, coefficients and incident spectrum.
  nickel::BankFiles files;
  nickel::Window window;
  // Samples of the fit interval with masked ones counted, since the mask plays no part in choosing
  // the window.
  std::size_t window_samples = 0;
  double first_us = 0.0;
  double last_us = 0.0;
  std::size_t families = 0;
  workflows::TofLeBailResult result;
  double correlation = 0.0;
  // Says that Rwp did not rise from one cycle to the next; no convergence tolerance is involved.
  bool converged = false;
};

// Extracts bank 2 with the instrument held as read: the refinable additions are the Chebyshev
// background and the phase's intensities. The steps depend on each other's results, so the first
// failure returns at once.
std::expected<BankTwo, Error> fit_bank_two(const std::vector<VerifiedFile>& files) {
  auto bank = nickel::read_bank(files, 2);
  if (!bank) return std::unexpected(std::move(bank.error()));
  // A reference into `bank`, like `instrument` below, so `bank` must stay in place until the
  // return statement moves it out.
  const model::TofPatternRecord& measured = bank->pattern.pattern;
  const nickel::Window window = nickel::fit_window(measured.tof_us());
  // Must come before `front()` and `back()` below, which are undefined on an empty vector. A
  // window that is not empty guarantees at least one sample.
  if (window.empty()) return fail_message("LANL nickel fit interval is empty");
  auto observations = nickel::windowed(measured, window);
  if (!observations) return std::unexpected(std::move(observations.error()));
  const double first = observations->tof_us.front();
  const double last = observations->tof_us.back();
  // Copied, as are the two end times, because the observations are moved into the pattern on the
  // next step while the correlation at the end still needs the mask.
  const std::optional<std::vector<std::uint8_t>> mask = observations->mask;
  auto pattern = nickel::bruckner_pattern(std::move(*observations));
  if (!pattern) return std::unexpected(std::move(pattern.error()));

  const profiles::TofInstrument& instrument = bank->instrument.instrument;
  const auto& v = instrument.values();
  // The range ends at the first and last samples really selected, not at the nominal interval
  // limits, so the families match the grid that is fitted. The instrument's first four
  // coefficients go with it to relate time of flight to spacing.
  auto families = nickel::nickel_families(
      kNickelPublishedEdge, crystallography::TofRange{first, last, 0.2, 3.0, v[0], v[1], v[2], v[3]});
  if (!families) return std::unexpected(std::move(families.error()));
  auto phase = nickel::lebail_phase(families->reflections);
  if (!phase) return std::unexpected(std::move(phase.error()));
  auto background_id = nickel::record_id("nickel-chebyshev-background");
  if (!background_id) return std::unexpected(std::move(background_id.error()));
  // Twelve coefficients starting at zero add nothing at first, so the refinement begins from the
  // fixed Bruckner estimate already in the pattern. The polynomial's domain is the same pair of
  // sample times as the reflection range; the two must change together.
  auto background =
      workflows::TofChebyshevBackground::create(background_id->text(), std::vector<double>(12, 0.0), {first, last});
  if (!background) return fail(std::move(background.error()));
  auto input = workflows::TofLeBailInput::create(std::move(*pattern), instrument, {std::move(*phase)});
  if (!input) return fail(std::move(input.error()));
  auto refinable = std::move(*input).with_refinable_background(std::move(*background));
  if (!refinable) return fail(std::move(refinable.error()));
  auto options = nickel::lebail_options();
  if (!options) return std::unexpected(std::move(options.error()));
  auto result = workflows::refine_tof_lebail(*refinable, *options);
  if (!result) return fail(std::move(result.error()));

  // Dereferencing is valid because `windowed` has already refused a pattern without observations.
  // The values come from the refined input, since the earlier vectors have been moved away.
  const auto& observed = *refinable->pattern.observed_y();
  // The calculated background is used here, so the refined Chebyshev part is removed from the
  // observations and not just the starting estimate.
  auto correlation =
      nickel::pearson_correlation(observed, result->calculation.background_y, result->calculation.profile_y, mask);
  if (!correlation) return std::unexpected(std::move(correlation.error()));
  const bool converged = nickel::non_increasing_rwp(result->history);
  const std::size_t family_count = families->reflections.size();
  // Moving `bank` ends the use of `measured` and `instrument`; the remaining members are taken
  // from separate locals, so none of them reads the moved bank.
  return BankTwo{std::move(*bank), window,    window.size(), first, last, family_count, std::move(*result),
                 *correlation,     converged};
}

// "[0.1, 0.25]": each value in its shortest round-trip form with at least one
// digit after the point.
std::string rwp_list(std::span<const double> values) {
  // An empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    std::string text = fmt::format("{}", values[i]);
    // A whole number prints without a point, so 1.0 comes out as "1" and gets ".0". Text such as
    // "0.025" or "1e-20" already has a point or an exponent and stays as it is. The finite test
    // keeps "nan" and "inf" from becoming "nan.0" and "inf.0".
    if (std::isfinite(values[i]) && text.find_first_of(".e") == std::string::npos) text += ".0";
    out += text;
  }
  return out + "]";
}

// Does the work once the dataset record is known: verify, run the three stages, judge, report. The
// stages share nothing but the verified files, and the bank-2 fit is not an input to the two joint
// refinements.
std::expected<RealDataValidationReport, Error> run(const ValidationDataset& dataset,
                                                   const std::filesystem::path& directory, RunClock& clock) {
  // Verification comes first so that the stages parse the bytes that were checked against the
  // record.
  auto files = verify_validation_dataset(dataset, directory);
  if (!files) return fail(std::move(files.error()));
  auto two = fit_bank_two(*files);
  if (!two) return std::unexpected(std::move(two.error()));
  auto geometry = run_multibank_geometry(*files);
  if (!geometry) return std::unexpected(std::move(geometry.error()));
  auto structural = run_multibank_structural(*files);
  if (!structural) return std::unexpected(std::move(structural.error()));

  // These names refer into `two`, `geometry` and `structural`, which live to the end of the
  // function; moving any of them earlier would leave the checks and notes reading emptied values.
  const io::GsasTofInstrumentData& instrument = two->files.instrument;
  const io::TofPowderData& pattern = two->files.pattern;
  const auto& v = instrument.instrument.values();
  const std::optional<double> two_theta = instrument.two_theta_deg;
  const auto& spectrum = instrument.incident_spectrum;
  const auto& result = two->result;
  const auto& global = result.calculation.accumulation.global_jacobian;
  const NickelGeometrySummary& g = *geometry;
  const NickelStructuralSummary& s = *structural;
  // The limit itself passes, and a NaN value fails because its comparison is false.
  const auto within = [](double value, double target, double tolerance) {
    return std::abs(value - target) <= tolerance;
  };
  // Each bank has to meet the limit by itself, so a joint Rwp of 0.028 does not hide one bank at
  // 0.031. The result is combined with the joint limit in one check.
  const bool bank_rwps_ok =
      std::ranges::all_of(g.bank_rwp, [](double rwp) { return std::isfinite(rwp) && rwp <= 0.03; });

  std::vector<ValidationCheck> checks;
  // Appends one check whether it passed or not. The error returned here means that the check could
  // not be built, not that its criterion was missed.
  const auto add = [&](std::string_view id, bool passed, std::string_view detail, std::optional<double> value,
                       std::string_view criterion) -> std::expected<void, Error> {
    auto built = check(id, passed, detail, value, criterion);
    if (!built) return std::unexpected(Error(std::move(built.error())));
    checks.push_back(std::move(*built));
    return {};
  };
  // A braced list is evaluated from left to right, so the checks enter the report in this order.
  // Optional values are tested before use, so a missing angle, spectrum or Jacobian gives a failed
  // check and not an invalid read. Criterion texts repeat the limits by hand and must be edited
  // along with the conditions. The expected 4431 samples fit a constant step: (8189.6 − 1101.6) /
  // 4430 = 1.6 µs.
  const std::expected<void, Error> added[] = {
      add("tof_nickel_bank_geometry", two_theta && *two_theta == 88.05,
          "The LANL BNKPAR scattering-angle field is imported into the same facility-neutral bank geometry used for "
          "POWGEN.",
          two_theta, "LANL bank 2 two_theta_deg = 88.05"),
      add("tof_non_powgen_format",
          pattern.format == io::TofPowderFormat::GsasConstStd && pattern.bank == std::optional<std::uint64_t>(2) &&
              pattern.pattern.sample_count() == 5120,
          "The native adapter resolves the packed constant-step microsecond convention independently of POWGEN SLOG "
          "FXYE.",
          static_cast<double>(pattern.pattern.sample_count()), "bank 2, gsas_const_std, 5120 imported bins"),
      add("tof_profile_function_one", instrument.profile_function == 1 && v[1] == 4368.97 && v[4] == 0.14276,
          "Legacy GSAS profile function 1 is translated into the common typed 15-coefficient model.",
          static_cast<double>(instrument.profile_function),
          "profile function 1 with DIFC=4368.97 us/A and alpha=0.142760"),
      add("tof_nickel_incident_spectrum",
          spectrum && within(spectrum->min_tof_us(), 750.0, 1e-9) && within(spectrum->max_tof_us(), 8190.4, 1e-9),
          "The bounded adapter translates the bank-local Maxwellian/Chebyshev spectrum into the facility-neutral "
          "microsecond contract.",
          spectrum ? std::optional<double>(spectrum->max_tof_us()) : std::nullopt,
          "type 4 incident spectrum valid on 750.0..8190.4 us"),
      add("tof_nickel_fit_window",
          two->window_samples == 4431 && within(two->first_us, kNickelWindowFirstUs, 1e-9) &&
              within(two->last_us, kNickelWindowLastUs, 1e-9),
          "The published tutorial fit interval uses bin centers in microseconds.",
          static_cast<double>(two->window_samples), "4431 centers from 1101.6 through 8189.6 us"),
      add("tof_nickel_reflections", two->families == 102,
          "The Fm-3m nickel cell generates stable reflection families across the selected bank.",
          static_cast<double>(two->families), "102 reflection families"),
      add("tof_nickel_profile_fit", result.residuals.rwp <= 0.026,
          "The native fixed-instrument TOF extraction fits the non-POWGEN nickel observations.", result.residuals.rwp,
          "uncertainty-weighted Rwp <= 0.026"),
      add("tof_nickel_profile_correlation", two->correlation >= 0.998,
          "The background-subtracted observations and extracted profile remain aligned.", two->correlation,
          "masked Pearson correlation >= 0.998"),
      add("tof_nickel_convergence", result.history.size() == 20 && two->converged,
          "Every accepted nonnegative redistribution cycle is non-increasing in Rwp.",
          static_cast<double>(result.history.size()), "20 cycles with non-increasing Rwp"),
      add("tof_nickel_derivatives", global && global->parameter_count == 15,
          "The real-pattern calculation retains all analytical instrument rows from the fused pass.", 15.0,
          "15 instrument derivative rows"),
      add("tof_nickel_multibank_atomic", g.bank_count == 3 && g.accepted_cycles == 20 && g.included_samples == 13293,
          "Banks 2--4 advance in one atomic shared-cell/local-instrument workflow.",
          static_cast<double>(g.included_samples), "3 banks, 20 accepted cycles, and 13293 included observations"),
      add("tof_nickel_multibank_fit", g.joint_rwp <= 0.03 && bank_rwps_ok,
          "The concatenated real observations and every member bank pass explicit Rwp gates.", g.joint_rwp,
          "joint Rwp <= 0.03 and every bank Rwp <= 0.03"),
      add("tof_nickel_multibank_lattice", within(g.a_angstrom, kNickelPublishedEdge, 0.0005),
          "The displaced shared cubic cell returns to the published nickel lattice.", g.a_angstrom,
          "|a - 3.5234 A| <= 0.0005 A"),
      add("tof_nickel_multibank_identifiability",
          g.parameter_count == 4 && g.jacobian_rank == 4 && g.cross_family_correlations >= 1,
          "Rank and lattice/instrument correlations are retained for the real joint system.",
          static_cast<double>(g.jacobian_rank), "4 selected columns, rank 4, and at least one cross-family correlation"),
      add("tof_nickel_structural_multibank",
          s.accepted_steps >= 1 && s.bank_count == 3 && s.included_samples == 13293 && s.parameter_count == 8,
          "One structural Fm-3m nickel phase and three explicit bank models refine in one accepted-state objective.",
          static_cast<double>(s.accepted_steps),
          "3 banks, 13293 included observations, 8 parameters, and at least one accepted step"),
      add("tof_nickel_structural_fit", s.joint_rwp <= 0.04,
          "The native neutron structure-factor intensities reproduce every real bank without Le Bail intensity "
          "redistribution.",
          s.joint_rwp, "joint Rwp <= 0.04"),
      add("tof_nickel_structural_correlation", s.minimum_correlation >= 0.995,
          "Every incident-normalized bank retains a high background-subtracted structural profile correlation.",
          s.minimum_correlation, "minimum bank profile correlation >= 0.995"),
      add("tof_nickel_structural_lattice", within(s.a_angstrom, kNickelPublishedEdge, 0.002),
          "The real structural objective returns the displaced shared cubic cell to the published nickel lattice.",
          s.a_angstrom, "|a - 3.5234 A| <= 0.002 A"),
      add("tof_nickel_structural_u_iso", s.u_iso_angstrom2 >= 0.0 && s.u_iso_angstrom2 <= 0.05,
          "The shared Ni isotropic displacement remains in an explicit physical validation interval.",
          s.u_iso_angstrom2, "0 <= Uiso <= 0.05 A^2"),
  };
  // Every `add` has already run by now; the first one that could not be built, in list order,
  // becomes the error of the run.
  for (const auto& outcome : added) {
    if (!outcome) return std::unexpected(outcome.error());
  }

  // Read after the stages and checks, so the time spent formatting the notes is left out.
  const double elapsed = clock.now_seconds();
  // The notes print the nominal interval limits, whereas the window check tests the first and last
  // sample times actually found.
  std::vector<std::string> notes{
      fmt::format("LANL bank 2 profile function 1; range={}..{} us; DIFC={} us/A.",
                  fixed_decimal(kNickelWindowFirstUs, 1), fixed_decimal(kNickelWindowLastUs, 1),
                  fixed_decimal(v[1], 5)),
      fmt::format("Final Rwp={}; Rp={}; correlation={}; background=Smooth Bruckner + 12-term Chebyshev.",
                  fixed_decimal(result.residuals.rwp, 8), fixed_decimal(result.residuals.rp, 8),
                  fixed_decimal(two->correlation, 8)),
      fmt::format("Joint banks 2--4 Rwp={}; bank Rwp={}; a={} A; rank={}/{}.", fixed_decimal(g.joint_rwp, 8),
                  rwp_list(g.bank_rwp), fixed_decimal(g.a_angstrom, 8), g.jacobian_rank, g.parameter_count),
      fmt::format("Structural banks 2--4 Rwp={}; minimum correlation={}; a={} A; Ni Uiso={} A^2; accepted steps={}; "
                  "evaluations={}.",
                  fixed_decimal(s.joint_rwp, 8), fixed_decimal(s.minimum_correlation, 8),
                  fixed_decimal(s.a_angstrom, 8), fixed_decimal(s.u_iso_angstrom2, 8), s.accepted_steps,
                  s.evaluations),
  };
  // The sample and reflection counts describe the bank-2 extraction alone; the 13293 observations
  // of the joint stages appear in the checks instead.
  auto report = RealDataValidationReport::create(std::string(kNickelDatasetId), two->window_samples, two->families,
                                                 elapsed, std::move(checks), std::move(notes));
  if (!report) return fail(std::move(report.error()));
  return std::move(*report);
}

// Shared by both public entries. The dataset arrives as a callable so that a registry lookup and a
// caller's record take the same path, and the last argument supplies the error reported when
// memory runs out.
std::expected<RealDataValidationReport, Error> guarded(
    const std::function<std::expected<ValidationDataset, DatasetVerificationError>()>& dataset,
    const std::filesystem::path& directory) {
  return run_on_dataset<Error>(
      dataset, [&](const ValidationDataset& record, RunClock& clock) { return run(record, directory, clock); },
      [] { return Error(workflows::TofLeBailError::out_of_memory()); });
}

}  // namespace

// Calls `message()` on whichever alternative is held, so a type added to the error list must have
// that member. The explicit `std::string` lets alternatives return either a string or a view.
std::string NickelTofValidationError::message() const {
  return std::visit([](const auto& error) -> std::string { return std::string(error.message()); }, value());
}

namespace nickel {

// Two binary searches, so the times must be in increasing order. For 1100.0, 1101.6, 8189.6 and
// 8191.2 they give lo = 1 and hi = 3, a window of two samples. A grid entirely outside the
// interval, or an empty one, gives lo = hi.
Window fit_window(std::span<const double> tof_us) {
  const auto lo = std::ranges::partition_point(tof_us, [](double t) { return t < kNickelWindowFirstUs; });
  // `<=` keeps a sample lying exactly on the upper limit; with `<` the window would lose its last
  // center.
  const auto hi = std::ranges::partition_point(tof_us, [](double t) { return t <= kNickelWindowLastUs; });
  return {static_cast<std::size_t>(lo - tof_us.begin()), static_cast<std::size_t>(hi - tof_us.begin())};
}

// Removes the background from the observations alone, as `profile` is expected without one, then
// leaves the masked sums to the shared routine.
std::expected<double, NickelTofValidationError> pearson_correlation(
    std::span<const double> observed, std::span<const double> background, std::span<const double> profile,
    const std::optional<std::vector<std::uint8_t>>& mask) {
  // Checked before the loop, which indexes `background` by the length of `observed`.
  if (observed.size() != background.size() || observed.size() != profile.size()) {
    return fail_message("nickel correlation arrays have different lengths");
  }
  std::vector<double> x(observed.size());
  for (std::size_t i = 0; i < observed.size(); ++i) x[i] = observed[i] - background[i];
  std::optional<std::span<const std::uint8_t>> view;
  // Only a view of the caller's mask, which outlives the call.
  if (mask) view = *mask;
  // The qualifier is needed: inside `nickel` the plain name finds this function and hides the
  // shared one.
  auto r = validation::pearson_correlation(x, profile, view);
  if (r) return *r;
  switch (r.error()) {
    case CorrelationFailure::LengthMismatch: return fail_message("nickel correlation arrays have different lengths");
    case CorrelationFailure::EmptySelection: return fail_message("nickel correlation selection is empty");
    // These two have no text of their own and fall through to the general message after the
    // switch.
    case CorrelationFailure::TooManySamples:
    case CorrelationFailure::NotFinite: break;
  }
  return fail_message("invalid nickel profile correlation");
}

// Equal neighbours are allowed: 0.030, 0.027, 0.027 passes and 0.030, 0.031 does not. A history of
// no or one record passes too, which is why the convergence check also asks for 20 records.
bool non_increasing_rwp(std::span<const workflows::TofLeBailIterationRecord> history) {
  for (std::size_t k = 1; k < history.size(); ++k) {
    // Written as a negated `<=` because `>` would be false for NaN and let it through.
    if (!(history[k].rwp <= history[k - 1].rwp)) return false;
  }
  return true;
}

// One bank number selects from both files, which keeps a pattern paired with its own instrument
// coefficients.
std::expected<BankFiles, NickelTofValidationError> read_bank(const std::vector<VerifiedFile>& files,
                                                             std::uint64_t bank) {
  auto pattern_file = verified_file(files, kNickelPatternName);
  if (!pattern_file) return fail(std::move(pattern_file.error()));
  auto instrument_file = verified_file(files, kNickelInstrumentName);
  if (!instrument_file) return fail(std::move(instrument_file.error()));
  // The format is detected here; the bank-2 format check later confirms which one was found.
  auto pattern = io::read_tof_powder_bytes_as((*pattern_file)->bytes, (*pattern_file)->path,
                                              io::TofPowderFormat::Auto, bank, kPatternMaxBytes, kPatternMaxRows);
  if (!pattern) return fail(std::move(pattern.error()));
  auto instrument = io::read_gsas_tof_instrument_bytes((*instrument_file)->bytes, (*instrument_file)->path, bank,
                                                       kInstrumentMaxBytes);
  if (!instrument) return fail(std::move(instrument.error()));
  return BankFiles{std::move(*pattern), std::move(*instrument)};
}

// The window must come from this pattern's own grid, with lo not above hi, because the bounds are
// not checked against the column lengths.
std::expected<WindowedObservations, NickelTofValidationError> windowed(const model::TofPatternRecord& pattern,
                                                                       Window window) {
  if (!pattern.observed_y()) return fail(NickelObservationsMissing{});
  // Copies the same index range from any column, keeping the column's own vector type, so times,
  // intensities, uncertainties and mask stay aligned sample by sample.
  const auto cut = [&](const auto& values) {
    using Vector = std::remove_cvref_t<decltype(values)>;
    return Vector(values.begin() + static_cast<std::ptrdiff_t>(window.lo),
                  values.begin() + static_cast<std::ptrdiff_t>(window.hi));
  };
  // Uncertainty and mask start absent and are filled just when the pattern has them, so their
  // absence carries over instead of turning into default values.
  WindowedObservations out{cut(pattern.tof_us()), cut(*pattern.observed_y()), std::nullopt, std::nullopt};
  if (pattern.uncertainty()) out.uncertainty = cut(*pattern.uncertainty());
  if (pattern.mask()) out.mask = cut(*pattern.mask());
  return out;
}

// Uses space group 225, Fm-3m, whose face centring leaves reflections with h, k, l all even or all
// odd. The edge is a parameter, so the same families can be generated for a cell other than the
// published one.
std::expected<Families, NickelTofValidationError> nickel_families(double edge,
                                                                  const crystallography::ReflectionRange& range) {
  auto group = crystallography::space_group_by_number(225);
  if (!group) return fail(std::move(group.error()));
  auto generator = crystallography::PreparedReflectionGenerator::create(group->space_group, true, kMaxCandidates);
  if (!generator) return fail(std::move(generator.error()));
  auto reflections = generator->generate({edge, edge, edge, 90.0, 90.0, 90.0}, range);
  if (!reflections) return fail(std::move(reflections.error()));
  // The group is moved out last, after the generator built from it has finished its work.
  return Families{std::move(group->space_group), std::move(*reflections)};
}

std::expected<model::RecordId, NickelTofValidationError> record_id(std::string text) {
  auto id = model::RecordId::create(std::move(text));
  if (!id) return fail(std::move(id.error()));
  return std::move(*id);
}

std::expected<execution::ExecutionPolicy, NickelTofValidationError> nickel_policy() {
  auto policy = execution::ExecutionPolicy::create(std::size_t{1}, 2);
  if (!policy) return fail(std::move(policy.error()));
  return std::move(*policy);
}

// The phase carries reflections without extracted intensities; the refinement has to supply them.
std::expected<workflows::TofLeBailPhase, NickelTofValidationError> lebail_phase(
    const std::vector<crystallography::GeneratedReflection>& families) {
  auto phase_id = record_id("nickel");
  if (!phase_id) return std::unexpected(std::move(phase_id.error()));
  auto phase = unextracted_phase(std::move(*phase_id), "FCC nickel powder standard", families);
  if (!phase) return fail(std::move(phase.error()));
  return std::move(*phase);
}

std::expected<workflows::TofLeBailOptions, NickelTofValidationError> lebail_options() {
  auto policy = nickel_policy();
  if (!policy) return std::unexpected(std::move(policy.error()));
  // The 20 cycles are tied to the convergence check, which requires exactly 20 history records;
  // changing one means changing the other.
  auto options = workflows::TofLeBailOptions::create(20, true, std::move(*policy), 1.0, 1e-12, 1e-15, 20.0, 20.0);
  if (!options) return fail(std::move(options.error()));
  // Set after creation, apart from the `true` passed above, so weighting the statistics and
  // weighting the redistribution stay separate choices.
  options->redistribution_use_uncertainty = false;
  return std::move(*options);
}

// The estimate must be computed before the observations are moved into the record. It sees all
// samples of the window, masked ones included, because the mask is not passed to the smoothing.
std::expected<model::TofPatternRecord, NickelTofValidationError> bruckner_pattern(WindowedObservations window) {
  auto background = profiles::background::smooth_bruckner(window.observed, kSmoothPoints, kSmoothIterations);
  if (!background) return fail(std::move(background.error()));
  auto pattern = model::TofPatternRecord::create(std::move(window.tof_us), std::move(window.observed),
                                                 std::move(window.uncertainty), std::move(window.mask),
                                                 std::move(*background));
  if (!pattern) return fail(std::move(pattern.error()));
  return std::move(*pattern);
}

}  // namespace nickel

std::expected<RealDataValidationReport, NickelTofValidationError> run_nickel_tof_validation(
    const std::filesystem::path& directory) {
  return guarded([] { return validation_dataset(kNickelDatasetId); }, directory);
}

// The record is copied when the callable runs, so the caller's object is left unchanged.
std::expected<RealDataValidationReport, NickelTofValidationError> run_nickel_tof_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory) {
  return guarded([&]() -> std::expected<ValidationDataset, DatasetVerificationError> { return dataset; }, directory);
}

}  // namespace velkarinth::validation
