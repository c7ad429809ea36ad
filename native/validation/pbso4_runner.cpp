/*
 * Runs the two PbSO4 validations from the dataset files to the report. Both read the structure and
 * the pattern, cut out the angular range and attach a smoothed background. Each then builds its
 * own phase, estimates the scale, fits the residual background against the scaled phase and passes
 * the input to the shared staged refinement, whose result goes to the report builder. These steps
 * depend on one another's output, so their order is fixed. The public runs go through guarded(),
 * which owns the clock and turns running out of memory into an error value.
 */
#include "validation/pbso4_runner.hpp"

#include <cstdint>
#include <functional>
#include <utility>

#include "io/cif/structure_import.hpp"
#include "io/powder/powder_reader.hpp"
#include "validation/pbso4_report.hpp"
#include "validation/support.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/lattice/lattice_reflection_domain.hpp"
#include "workflows/rietveld/rietveld_recipe.hpp"

namespace velkarinth::validation {
namespace {

using workflows::RietveldInput;
using workflows::RietveldInstrumentParameter;
using workflows::RietveldParameterSelection;
using workflows::RietveldPhase;

// Set by hand for the neutron pattern; the X-ray run passes no count and derives it from its grid.
constexpr std::size_t kNeutronSmoothingPoints = 20;

// U, V, W in degrees squared; X, Y in degrees.
constexpr profiles::ConstantWavelengthInstrument kXrayInstrument{kXrayWavelength, 0.0002, -0.0002, 0.0005, 0.001,
                                                                 0.0};
// V is negative, so U, V and W have to be changed together: at tan θ = 1 their sum is 0.0354031 −
// 0.0760404 + 0.0651592 = 0.0245219, still positive. Changing one alone can push the squared width
// below zero at some angles.
constexpr profiles::ConstantWavelengthInstrument kNeutronInstrument{kNeutronWavelength, 0.0354031, -0.0760404,
                                                                    0.0651592, 0.0, 0.0};
// Used by the X-ray estimators and input only; the neutron input gets std::nullopt in this place.
constexpr profiles::AxialGeometry kXrayAxial{0.0075, 0.0075};
// Stays at this value, because the neutron selection names the X and Y displacements but not the
// zero shift.
constexpr double kNeutronZeroShiftDeg = -0.1;
constexpr double kNeutronRadiusMm = 650.0;

template <class Failure>
std::unexpected<Pbso4ValidationError> fail(Failure&& failure) {
  return std::unexpected<Pbso4ValidationError>(std::forward<Failure>(failure));
}

// What both runs read before their own model: the structure and the
// refinement pattern (selected samples, no mask, the Smooth Bruckner
// estimate as background_y).
struct RunData {
  // Both runs move the pattern into their refinement input later, while the structure stays here
  // and the neutron run keeps a reference to it.
  io::CifStructure structure;
  model::PatternRecord pattern;
};

// `smoothing`: the Bruckner point count, or none for the count of the
// selected grid.
std::expected<RunData, Pbso4ValidationError> read_run_data(const ValidationDataset& dataset,
                                                           const std::filesystem::path& directory,
                                                           std::string_view pattern_name, double lower, double upper,
                                                           std::optional<std::size_t> smoothing) {
  // Verification comes first, and both readers below parse the bytes taken from its result instead
  // of opening the files by name.
  auto files = verify_validation_dataset(dataset, directory);
  if (!files) return fail(std::move(files.error()));
  const auto cif_file = verified_file(*files, kPbso4CifName);
  if (!cif_file) return fail(cif_file.error());
  auto cif = io::read_cif_bytes((*cif_file)->bytes, (*cif_file)->path, std::nullopt, true, kPbso4CifLimits);
  if (!cif) return fail(std::move(cif.error()));
  const auto pattern_file = verified_file(*files, pattern_name);
  if (!pattern_file) return fail(pattern_file.error());
  auto data = io::read_powder_bytes((*pattern_file)->bytes, (*pattern_file)->path, io::PowderFormat::GsasStd, 1,
                                    kPbso4PatternMaxBytes, kPbso4PatternMaxRows);
  if (!data) return fail(std::move(data.error()));
  // The range is cut before smoothing, so the point count and the background depend only on
  // samples inside it.
  auto selected = selected_pattern(data->pattern, lower, upper);
  if (!selected) return std::unexpected(std::move(selected.error()));
  const auto& observed = selected->observed_y();
  if (!observed) return fail(Pbso4Failure::ObservationsMissing);
  // The 0 is a placeholder: when no count was given, the block below replaces it before it is
  // used.
  std::uint64_t points = smoothing.value_or(0);
  if (!smoothing) {
    // An even step near 0.025° gives 1 / 0.025 = 40 points, or 39 when rounding makes the median
    // step slightly larger. A selection with fewer than two samples fails here.
    const auto counted = smoothing_points(selected->x_deg());
    if (!counted) return std::unexpected(counted.error());
    points = *counted;
  }
  auto smoothed = profiles::background::smooth_bruckner(*observed, points, kPbso4SmoothingIterations);
  if (!smoothed) return fail(std::move(smoothed.error()));
  // The smoothed curve becomes background_y, the fixed part of the background; the Chebyshev terms
  // fitted later only correct what it leaves over.
  auto pattern = model::PatternRecord::create(selected->x_deg(), *observed, selected->uncertainty(), std::nullopt,
                                              std::move(*smoothed));
  if (!pattern) return fail(std::move(pattern.error()));
  return RunData{std::move(cif->structure), std::move(*pattern)};
}

// Called once per run; the same policy then serves the scale estimate, the background fit and the
// refinement.
std::expected<execution::ExecutionPolicy, Pbso4ValidationError> run_policy() {
  auto policy = execution::ExecutionPolicy::bounded_default();
  if (!policy) return fail(std::move(policy.error()));
  return std::move(*policy);
}

// The third argument of create is true for both runs, so callers choose only the structural,
// instrument and sample physics parts.
std::expected<RietveldParameterSelection, Pbso4ValidationError> selection(
    workflows::RietveldStructuralSelection structural, std::vector<RietveldInstrumentParameter> instrument,
    bool sample_physics) {
  auto selected = RietveldParameterSelection::create(structural, std::move(instrument), true, sample_physics);
  if (!selected) return fail(std::move(selected.error()));
  return std::move(*selected);
}

std::expected<RealDataValidationReport, Pbso4ValidationError> run_xray(const ValidationDataset& dataset,
                                                                       const std::filesystem::path& directory,
                                                                       RunClock& clock) {
  auto data = read_run_data(dataset, directory, "PBSO4.XRA", kXrayLowerDeg, kXrayUpperDeg, std::nullopt);
  if (!data) return std::unexpected(std::move(data.error()));
  // The first line and kXrayInstrument share kXrayWavelength, so the two cannot drift apart. The
  // second line has half the intensity of the first.
  auto spectrum = model::FixedWavelengthSpectrum::create({kXrayWavelength, 1.5443}, {1.0, 0.5});
  if (!spectrum) return fail(std::move(spectrum.error()));
  // Left at its defaults as the starting point; the zero shift is among the parameters selected
  // for refinement below.
  const engine::PositionCorrection position;
  auto policy = run_policy();
  if (!policy) return std::unexpected(std::move(policy.error()));

  auto fixed = fixed_xray_phase(data->structure);
  if (!fixed) return std::unexpected(std::move(fixed.error()));
  const workflows::RietveldSamplePhysicsModel broadening{workflows::SamplePhysicsComposite{
      {workflows::RietveldSamplePhysicsModel{workflows::IsotropicSize{100.0, 0.9}},
       workflows::RietveldSamplePhysicsModel{workflows::IsotropicMicrostrain{0.0008}}}}};
  // The broadening is attached before the scale estimate because it changes the peak shapes that
  // the scale is fitted with. `fixed` is moved from here and must not be used afterwards.
  const RietveldPhase broadened = std::move(*fixed).with_sample_physics(broadening);
  auto phase = estimated_fixed_xray_scale(data->pattern, kXrayInstrument, *spectrum, kXrayAxial, position,
                                          broadened, *policy);
  if (!phase) return std::unexpected(std::move(phase.error()));
  // The coefficients fit what the scaled phase and the fixed background leave over. With an
  // unscaled phase, the misfit of the peaks would go into the background.
  auto background =
      fitted_xray_background(data->pattern, kXrayInstrument, *spectrum, kXrayAxial, position, *phase, *policy);
  if (!background) return std::unexpected(std::move(background.error()));
  // Pattern, phase, background and spectrum are moved away, so this must stay after the last
  // estimator that reads them. From here on the run works with `input`.
  auto input = RietveldInput::create(
      std::move(data->pattern), kXrayInstrument, kXrayAxial, position, {std::move(*phase)},
      {.background = workflows::BackgroundModel(std::move(*background)), .fixed_spectrum = std::move(*spectrum)});
  if (!input) return fail(std::move(input.error()));
  using P = RietveldInstrumentParameter;
  // The lattice is not selected, so the cell that the report compares is the one the phase started
  // with. Sample physics is switched on because the phase carries the size and strain model.
  const auto selected = selection({.phase_scale = true, .coordinates = true, .u_iso = true},
                                  {P::UDeg2, P::VDeg2, P::WDeg2, P::ZeroShiftDeg}, true);
  if (!selected) return std::unexpected(selected.error());
  // The bounds list has one entry for the one phase, left empty because no lattice is refined.
  const auto result =
      pbso4_staged_refinement(*input, *selected, "pbso4-xray-intelligent", {std::nullopt}, *policy);
  if (!result) return std::unexpected(result.error());
  // The clock is read before xray_report is entered, so the elapsed time covers reading and
  // refinement but not the report itself.
  return xray_report(*input, *result, clock.now_seconds());
}

std::expected<RealDataValidationReport, Pbso4ValidationError> run_neutron(const ValidationDataset& dataset,
                                                                          const std::filesystem::path& directory,
                                                                          RunClock& clock) {
  auto data = read_run_data(dataset, directory, "PBSO4.CWN", kNeutronLowerDeg, kNeutronUpperDeg,
                            kNeutronSmoothingPoints);
  if (!data) return std::unexpected(std::move(data.error()));
  engine::PositionCorrection position;
  position.zero_shift_deg = kNeutronZeroShiftDeg;
  // Both displacements start at zero and are refined, while the radius is not selected and stays
  // at 650 mm. neutron_report fails if the final input has no such geometry.
  position.debye_scherrer = engine::DebyeScherrerDisplacement{0.0, 0.0, kNeutronRadiusMm};
  auto policy = run_policy();
  if (!policy) return std::unexpected(std::move(policy.error()));

  // Refers into `data`. This stays valid because only data->pattern is moved out further down.
  const io::CifStructure& structure = data->structure;
  const auto& c = structure.cell;
  auto parameterization =
      workflows::LatticeParameterization::create(structure.space_group, {c[0], c[1], c[2], c[3], c[4], c[5]});
  if (!parameterization) return fail(std::move(parameterization.error()));
  // The same bounds limit the reflection domain here and the refinement at the end. If they
  // differed, the refinement could reach cells that the domain was not built for.
  auto bounds = workflows::LatticeBounds::around(*parameterization, 0.05, 5.0);
  if (!bounds) return fail(std::move(bounds.error()));
  auto domain = workflows::LatticeReflectionDomain::create(*parameterization, *bounds, kNeutronWavelength,
                                                           {kNeutronLowerDeg, kNeutronUpperDeg}, 0.0, true,
                                                           50'000'000, 1.001);
  if (!domain) return fail(std::move(domain.error()));
  // The definition brings the cell and sites but no reflections; those come from the domain when
  // the two are joined in from_lattice_domain.
  engine::StructuralPhaseDefinition definition = neutron_definition(structure);
  auto ids = site_ids(structure);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto phase_id = model::RecordId::create("PbSO4");
  if (!phase_id) return fail(std::move(phase_id.error()));
  auto dynamic = RietveldPhase::from_lattice_domain(std::move(*phase_id), "PbSO4", std::move(*ids),
                                                    std::move(definition), std::move(*domain));
  if (!dynamic) return fail(std::move(dynamic.error()));

  // Same order as in the X-ray run: the background fit needs the phase at its estimated scale.
  auto phase = estimated_scale(data->pattern, kNeutronInstrument, position, *dynamic, *policy);
  if (!phase) return std::unexpected(std::move(phase.error()));
  auto background = fitted_residual_background(data->pattern, kNeutronInstrument, position, *phase, *policy);
  if (!background) return std::unexpected(std::move(background.error()));
  auto input = RietveldInput::create(std::move(data->pattern), kNeutronInstrument, std::nullopt, position,
                                     {std::move(*phase)},
                                     {.background = workflows::BackgroundModel(std::move(*background)),
                                      .fixed_spectrum = std::nullopt});
  if (!input) return fail(std::move(input.error()));
  using P = RietveldInstrumentParameter;
  // Differs from the X-ray selection in three ways: the lattice is refined, the two displacements
  // take the place of the zero shift, and sample physics is off because this phase has no
  // broadening model attached.
  const auto selected =
      selection({.phase_scale = true, .lattice = true, .coordinates = true, .u_iso = true},
                {P::UDeg2, P::VDeg2, P::WDeg2, P::DisplaceXMicrometre, P::DisplaceYMicrometre}, false);
  if (!selected) return std::unexpected(selected.error());
  // The bounds are moved only now, after the domain has been built from them.
  const auto result =
      pbso4_staged_refinement(*input, *selected, "pbso4-neutron-intelligent", {std::move(*bounds)}, *policy);
  if (!result) return std::unexpected(result.error());
  return neutron_report(*input, *result, clock.now_seconds());
}

using RunBody = std::expected<RealDataValidationReport, Pbso4ValidationError> (*)(
    const ValidationDataset& dataset, const std::filesystem::path& directory, RunClock& clock);

// Starts the clock before verification; running out of memory anywhere in
// the run is the solver's allocation failure.
std::expected<RealDataValidationReport, Pbso4ValidationError> guarded(
    RunBody body, const std::function<std::expected<ValidationDataset, DatasetVerificationError>()>& dataset,
    const std::filesystem::path& directory) {
  // Created before the dataset lookup, so the elapsed time in the report includes lookup and
  // verification.
  RunClock clock;
  return run_guarded(
      [&]() -> std::expected<RealDataValidationReport, Pbso4ValidationError> {
        // The lookup runs inside the guard, so a failed lookup and running out of memory during it
        // both come back as an error value.
        auto record = dataset();
        if (!record) return fail(std::move(record.error()));
        return body(*record, directory, clock);
      },
      [] { return Pbso4ValidationError(workflows::RietveldGeneralRefinementError::allocation_failure()); });
}

std::expected<ValidationDataset, DatasetVerificationError> registry_entry() {
  return validation_dataset(kPbso4DatasetId);
}

}  // namespace

std::expected<workflows::RietveldWorkflowResult, Pbso4ValidationError> pbso4_staged_refinement(
    const RietveldInput& input, const RietveldParameterSelection& selection, std::string recipe_name,
    const std::vector<std::optional<workflows::LatticeBounds>>& lattice_bounds,
    const execution::ExecutionPolicy& execution) {
  // Everything that can be rejected without refining is built and validated before the recipe
  // runs, so a bad setting fails early with its own error.
  auto calculation = pbso4_calculation_options(execution);
  if (!calculation) return std::unexpected(std::move(calculation.error()));
  auto limits = workflows::RefinementLimits::create(std::nullopt, 160, 12'000, 20);
  if (!limits) return fail(workflows::RietveldRefinementError::runtime(std::move(limits.error())));
  // Filled by position: many neighbours are plain numbers, so two swapped values would still
  // compile. Keep the order in step with the declaration of the options; validate() below rejects
  // only values it can recognise as invalid.
  const workflows::RietveldRefinementOptions options{
      std::move(*calculation), std::move(*limits), 3, 1e-7, 1e-7, 1e-6, 10.0, 0.3, 1e-6, 30, 0.15, 8};
  if (auto valid = options.validate(); !valid) return fail(std::move(valid.error()));
  auto recipe = workflows::intelligent_rietveld_recipe(input, selection, std::move(recipe_name));
  if (!recipe) return fail(std::move(recipe.error()));
  const workflows::RietveldCovarianceOptions covariance{false, 64, 0.9999999999};
  if (auto valid = covariance.validate(); !valid) return fail(std::move(valid.error()));
  // `lattice_bounds` is passed on unchanged, so the caller must supply one entry for its phase,
  // empty when the lattice is not refined.
  auto result = workflows::run_rietveld_recipe(input, selection, lattice_bounds, {}, *recipe, options, covariance,
                                               std::nullopt);
  if (!result) return fail(std::move(result.error()));
  return std::move(*result);
}

// Looks the dataset up by kPbso4DatasetId; the overload below takes the record from the caller
// instead and skips that lookup.
std::expected<RealDataValidationReport, Pbso4ValidationError> run_pbso4_xray_validation(
    const std::filesystem::path& directory) {
  return guarded(run_xray, registry_entry, directory);
}

std::expected<RealDataValidationReport, Pbso4ValidationError> run_pbso4_neutron_validation(
    const std::filesystem::path& directory) {
  return guarded(run_neutron, registry_entry, directory);
}

std::expected<RealDataValidationReport, Pbso4ValidationError> run_pbso4_xray_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory) {
  // Wraps the caller's record as a successful lookup, so both overloads share one path. Capturing
  // by reference is enough because guarded() finishes the run before it returns.
  return guarded(run_xray, [&] { return std::expected<ValidationDataset, DatasetVerificationError>(dataset); },
                 directory);
}

std::expected<RealDataValidationReport, Pbso4ValidationError> run_pbso4_neutron_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory) {
  return guarded(run_neutron, [&] { return std::expected<ValidationDataset, DatasetVerificationError>(dataset); },
                 directory);
}

}  // namespace velkarinth::validation
