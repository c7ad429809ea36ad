/*
 * Builds PbSO4 structure models from a CIF for X-ray and neutron patterns, and finds a starting
 * scale and a smooth background for a phase. The scale step runs an estimate on a one-phase input
 * and returns the phase it yields. The background step calculates the pattern with the phase as
 * given and fits a short Chebyshev series to what remains, so the scale estimate belongs before
 * it. The X-ray and neutron routes differ in the inputs they build and share the helpers that do
 * the work. Failures from lower layers travel up inside Pbso4ValidationError.
 */
#include "validation/pbso4.hpp"

#include <fmt/format.h>

#include <Eigen/Dense>

#include <algorithm>
#include <compare>
#include <functional>
#include <limits>
#include <optional>

#include "crystallography/reflection_generation.hpp"
#include "engine/prepared_structural_phase.hpp"
#include "validation/pattern_interval.hpp"
#include "validation/support.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/estimators/phase_scale_estimation.hpp"
#include "workflows/lebail/lebail_least_squares.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"

namespace velkarinth::validation {
namespace {

using workflows::RietveldInput;
using workflows::RietveldPhase;

constexpr double kXrayPolarization = 0.7;
// Given to sites for which the CIF has no U_iso. With 0.0, as in the neutron case, such a site
// gets no isotropic displacement damping at all.
constexpr double kXrayMissingUIso = 0.005;
constexpr double kNeutronMissingUIso = 0.0;
constexpr std::uint64_t kXrayMaxCandidates = 500'000;
constexpr std::size_t kResidualTerms = 3;
constexpr double kResidualSingularValueCut = std::numeric_limits<double>::epsilon();
constexpr std::string_view kPhaseId = "PbSO4";

// Wraps an error that Pbso4ValidationError can be built from, so that a function can return it
// whatever its success type. Errors that already are a Pbso4ValidationError are passed on with
// std::unexpected instead.
template <class Failure>
std::unexpected<Pbso4ValidationError> fail(Failure&& failure) {
  return std::unexpected<Pbso4ValidationError>(std::forward<Failure>(failure));
}

// The CIF's group, cell and sites with each site's species, the U_iso that a
// site without one gets, and the scattering and correction of the radiation.
engine::StructuralPhaseDefinition structural_definition(
    const io::CifStructure& structure, double missing_u_iso, engine::ScatteringModel scattering,
    crystallography::IntegratedIntensityCorrectionModel correction,
    const std::function<std::string(const io::CifAtomSite&)>& species) {
  const auto& c = structure.cell;
  auto definition = engine::siteless_definition({c[0], c[1], c[2], c[3], c[4], c[5]}, structure.space_group, 1.0,
                                                1e-4, scattering, std::move(correction));
  // Six parallel vectors grow by one entry per site, so index i means the same site in all of
  // them. A new per-site field has to be filled in this loop too.
  for (const io::CifAtomSite& site : structure.sites) {
    definition.fractional_xyz.push_back(site.fractional_xyz);
    definition.occupancy.push_back(site.occupancy);
    definition.u_iso_angstrom2.push_back(site.u_iso_angstrom2.value_or(missing_u_iso));
    definition.anisotropic_mask.push_back(site.anisotropic_displacement.has_value());
    // A site without anisotropic values still adds six zeros, with its mask entry false, to keep
    // the vectors equally long.
    definition.u_aniso_cif_angstrom2.push_back(
        site.anisotropic_displacement ? site.anisotropic_displacement->u_cif_angstrom2 : std::array<double, 6>{});
    definition.scattering_species.push_back(species(site));
  }
  return definition;
}

// The phase's starting scale under `input`, the one-phase input the caller
// built without a refinable background.
std::expected<RietveldPhase, Pbso4ValidationError> scaled_phase(
    std::expected<RietveldInput, workflows::RietveldError> input, const execution::ExecutionPolicy& execution) {
  // The parameter is the unopened result of RietveldInput::create, so the callers can pass it
  // straight in and its failure is handled in one place.
  if (!input) return fail(std::move(input.error()));
  auto options = pbso4_calculation_options(execution);
  if (!options) return std::unexpected(std::move(options.error()));
  auto estimate = workflows::estimate_initial_phase_scales(*input, *options);
  if (!estimate) return fail(std::move(estimate.error()));
  // back() on an empty vector is undefined, hence the test. With a one-phase input, the last phase
  // is the one that was scaled.
  if (estimate->input.phases.empty()) return fail(Pbso4Failure::SolveFailed);
  return std::move(estimate->input.phases.back());
}

// The residual fit on [domain]: `with_background` builds the one-phase input
// around the zero Chebyshev background.
std::expected<workflows::ChebyshevBackground, Pbso4ValidationError> residual_background(
    const model::PatternRecord& pattern, std::array<double, 2> domain,
    const std::function<std::expected<RietveldInput, workflows::RietveldError>(workflows::BackgroundModel)>&
        with_background,
    const execution::ExecutionPolicy& execution) {
  // All coefficients are zero, so this background adds nothing to the calculated pattern. The
  // coefficients fitted below are therefore the whole series, not a correction to an earlier one.
  auto zero = workflows::ChebyshevBackground::create("pbso4_residual", std::vector<double>(kResidualTerms, 0.0),
                                                     domain);
  if (!zero) return fail(std::move(zero.error()));
  auto input = with_background(workflows::BackgroundModel(*zero));
  if (!input) return fail(std::move(input.error()));
  auto options = pbso4_calculation_options(execution);
  if (!options) return std::unexpected(std::move(options.error()));
  auto calculation = workflows::calculate_rietveld_pattern(*input, *options);
  if (!calculation) return fail(std::move(calculation.error()));
  const auto& observed = pattern.observed_y();
  if (!observed) return fail(Pbso4Failure::ObservationsMissing);

  const std::vector<double>& grid = pattern.x_deg();
  auto basis = zero->basis(grid);
  if (!basis) return fail(std::move(basis.error()));
  // The shorter of the two curves must match the grid's row count, which keeps the loop below
  // inside both. With 500 grid points and observations but 499 calculated values, 499 differs from
  // 500 and the fit is refused.
  const std::size_t targets = std::min(observed->size(), calculation->calculated_y.size());
  if (targets != basis->rows) return fail(Pbso4Failure::SolveFailed);
  const auto rows = static_cast<Eigen::Index>(basis->rows);
  const auto columns = static_cast<Eigen::Index>(basis->columns);
  const auto& sigma = pattern.uncertainty();
  Eigen::MatrixXd design(rows, columns);
  Eigen::VectorXd target(rows);
  for (Eigen::Index r = 0; r < rows; ++r) {
    const auto i = static_cast<std::size_t>(r);
    // Scaling a row of both sides by 1/σ makes the plain least-squares solve minimise the sum of
    // ((residual − background)/σ)². A residual of 6 with σ = 2 enters as 3. Without σ, all rows
    // count equally.
    const double weight = sigma ? 1.0 / (*sigma)[i] : 1.0;
    for (Eigen::Index c = 0; c < columns; ++c) {
      design(r, c) = (*basis)(i, static_cast<std::size_t>(c)) * weight;
    }
    target(r) = ((*observed)[i] - calculation->calculated_y[i]) * weight;
  }
  // The series is linear in its coefficients, so one direct solve gives the fit, with no iteration
  // or starting values.
  const auto solution = workflows::svd_least_squares(design, target, kResidualSingularValueCut);
  if (!solution) return fail(Pbso4Failure::SolveFailed);
  auto fitted = zero->replace_coefficients(std::vector<double>(solution->data(), solution->data() + solution->size()));
  if (!fitted) return fail(std::move(fitted.error()));
  return std::move(*fitted);
}

}  // namespace

std::string_view own_message(Pbso4Failure failure) {
  // There is no default case, so a compiler can warn when a new failure has no text. The return
  // after the switch covers a value outside the enumerators.
  switch (failure) {
    case Pbso4Failure::ObservationsMissing: return "PbSO4 observations are missing";
    case Pbso4Failure::EmptyInterval: return "PbSO4 interval contains no samples";
    case Pbso4Failure::TooFewSamples: return "PbSO4 interval has too few samples";
    case Pbso4Failure::SolveFailed: return "PbSO4 weighted least-squares solve failed";
    case Pbso4Failure::CorrelationUndefined: return "PbSO4 profile correlation is undefined";
    case Pbso4Failure::SampleCountTooLarge: return "PbSO4 sample count exceeds supported statistical size";
    case Pbso4Failure::DebyeScherrerMissing: return "PbSO4 Debye-Scherrer geometry is missing";
    case Pbso4Failure::IncompleteResult: return "PbSO4 recipe result is incomplete";
  }
  return "PbSO4 validation failed";
}

std::string Pbso4ValidationError::message() const {
  return std::visit(
      [](const auto& error) -> std::string {
        // Pbso4Failure is an enum and has no message() of its own, so its text comes from
        // own_message. Any other error type held here must offer message(), or this does not
        // compile.
        if constexpr (std::same_as<std::remove_cvref_t<decltype(error)>, Pbso4Failure>) {
          return std::string(own_message(error));
        } else {
          return std::string(error.message());
        }
      },
      value());
}

// Both bounds are inclusive. The source's mask is left behind, so the result holds the interval's
// samples whether or not the source had masked them. An interval without samples is reported as
// such before a record is built.
std::expected<model::PatternRecord, Pbso4ValidationError> selected_pattern(const model::PatternRecord& pattern,
                                                                           double lower, double upper) {
  const std::vector<std::size_t> indices = interval_indices(pattern.x_deg(), lower, upper);
  if (indices.empty()) return fail(Pbso4Failure::EmptyInterval);
  auto selected = pattern_subset(pattern, indices, SourceMask::Drop);
  if (!selected) return fail(std::move(selected.error()));
  return std::move(*selected);
}

// Counts how many median grid steps fit into one unit of the grid, rounded down. The median keeps
// a few gaps from shifting the result: the grid 10, 10.25, 10.5, 11 has the steps 0.25, 0.25 and
// 0.5, so the median is 0.25 and the count is 4.
std::expected<std::uint64_t, Pbso4ValidationError> smoothing_points(std::span<const double> grid) {
  if (grid.size() < 2) return fail(Pbso4Failure::TooFewSamples);
  std::vector<double> steps;
  steps.reserve(grid.size() - 1);
  for (std::size_t i = 0; i + 1 < grid.size(); ++i) steps.push_back(grid[i + 1] - grid[i]);
  // std::strong_order is a total order over doubles, NaN included. A plain `<` would break the
  // ordering that sort requires if a step were NaN.
  std::ranges::sort(steps, [](double a, double b) { return std::strong_order(a, b) < 0; });
  const std::size_t middle = steps.size() / 2;
  // An even number of steps has no middle one, so the two around the middle are averaged: 0.25,
  // 0.25, 0.5, 0.5 gives 0.375, and 1/0.375 is cut to 2.
  const double median = steps.size() % 2 == 1 ? steps[middle] : (steps[middle - 1] + steps[middle]) / 2.0;
  const double quotient = 1.0 / median;
  // Catches a NaN quotient as well as a negative one. A median of +0.0, as from repeated grid
  // values, gives infinity instead and saturates below.
  if (!(quotient >= 0.0)) return 0;
  // 2⁶⁴ exactly; at or above it the count saturates.
  constexpr double kLimit = 18446744073709551616.0;
  // Must come before the cast, because converting a double too large for the integer type is
  // undefined.
  if (quotient >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(quotient);
}

// Neutron scattering lengths differ between isotopes of one element, so a site that names its
// isotope gets a key of its own: "Pb" without one, "Pb-208" with isotope 208.
std::string neutron_scattering_key(const io::CifAtomSite& site) {
  if (site.isotope) return fmt::format("{}-{}", site.element_symbol, *site.isotope);
  return site.element_symbol;
}

// Adds no reflections or multiplicities to the definition, whereas fixed_xray_phase generates them
// for its own range.
engine::StructuralPhaseDefinition neutron_definition(const io::CifStructure& structure) {
  return structural_definition(
      structure, kNeutronMissingUIso, engine::ScatteringModel::neutron_nuclear,
      crystallography::IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(kNeutronWavelength),
      neutron_scattering_key);
}

// The ids follow the order of `structure.sites`, the same order in which structural_definition
// adds its entries, so id i belongs to site i. One refused id fails the whole list.
std::expected<std::vector<model::RecordId>, Pbso4ValidationError> site_ids(const io::CifStructure& structure) {
  std::vector<model::RecordId> ids;
  ids.reserve(structure.sites.size());
  for (const io::CifAtomSite& site : structure.sites) {
    auto id = model::RecordId::create(site.site_id);
    if (!id) return fail(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

std::expected<RietveldPhase, Pbso4ValidationError> fixed_xray_phase(const io::CifStructure& structure) {
  auto generator =
      crystallography::PreparedReflectionGenerator::create(structure.space_group, true, kXrayMaxCandidates);
  if (!generator) return fail(workflows::LatticeError::reflection_generation(std::move(generator.error())));
  const auto& c = structure.cell;
  // The reflections are generated from the CIF's cell for the X-ray interval and wavelength, then
  // stored in the phase's definition.
  auto families = generator->generate({c[0], c[1], c[2], c[3], c[4], c[5]},
                                      crystallography::ConstantWavelengthRange{kXrayLowerDeg, kXrayUpperDeg,
                                                                               kXrayWavelength});
  if (!families) return fail(workflows::LatticeError::reflection_generation(std::move(families.error())));
  engine::StructuralPhaseDefinition definition = structural_definition(
      structure, kXrayMissingUIso, engine::ScatteringModel::xray_non_resonant,
      crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(kXrayWavelength,
                                                                                        kXrayPolarization),
      [](const io::CifAtomSite& site) { return site.element_symbol; });
  definition.hkl.reserve(families->size());
  definition.multiplicity.reserve(families->size());
  // Both lists are filled together, so entry i of each describes the same reflection family.
  for (const crystallography::GeneratedReflection& family : *families) {
    definition.hkl.push_back(family.hkl);
    definition.multiplicity.push_back(family.multiplicity);
  }
  auto ids = site_ids(structure);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto phase_id = model::RecordId::create(std::string(kPhaseId));
  if (!phase_id) return fail(std::move(phase_id.error()));
  // Taken before the call, since `definition` is moved in the same argument list and the order in
  // which arguments are evaluated is not fixed.
  const std::size_t reflections = definition.hkl.size();
  auto phase = RietveldPhase::new_with_site_ids(std::move(*phase_id), std::string(kPhaseId), std::move(*ids),
                                                std::move(definition),
                                                profiles::OwnedCwContributions::neutral(reflections));
  if (!phase) return fail(std::move(phase.error()));
  return std::move(*phase);
}

// scaled_phase and residual_background both take their options from here, so the scale and the
// background are found under the same calculation settings.
std::expected<workflows::RietveldCalculationOptions, Pbso4ValidationError> pbso4_calculation_options(
    const execution::ExecutionPolicy& execution) {
  auto options = workflows::RietveldCalculationOptions::create(true, execution, kPbso4SupportFwhm);
  if (!options) return fail(std::move(options.error()));
  return std::move(*options);
}

std::expected<RietveldPhase, Pbso4ValidationError> estimated_fixed_xray_scale(
    const model::PatternRecord& pattern, const profiles::ConstantWavelengthInstrument& instrument,
    const model::FixedWavelengthSpectrum& spectrum, const profiles::AxialGeometry& axial,
    const engine::PositionCorrection& position, const RietveldPhase& phase,
    const execution::ExecutionPolicy& execution) {
  // No background model is given, so the estimate has no background coefficients to trade against
  // the scale. What the phase leaves over is the business of fitted_xray_background.
  return scaled_phase(RietveldInput::create(pattern, instrument, axial, position, {phase},
                                            {.background = std::nullopt, .fixed_spectrum = spectrum}),
                      execution);
}

// Unlike the X-ray version, this passes neither an axial geometry nor a fixed spectrum.
std::expected<RietveldPhase, Pbso4ValidationError> estimated_scale(const model::PatternRecord& pattern,
                                                                   const profiles::ConstantWavelengthInstrument& instrument,
                                                                   const engine::PositionCorrection& position,
                                                                   const RietveldPhase& phase,
                                                                   const execution::ExecutionPolicy& execution) {
  return scaled_phase(RietveldInput::create(pattern, instrument, std::nullopt, position, {phase}), execution);
}

std::expected<workflows::ChebyshevBackground, Pbso4ValidationError> fitted_xray_background(
    const model::PatternRecord& pattern, const profiles::ConstantWavelengthInstrument& instrument,
    const model::FixedWavelengthSpectrum& spectrum, const profiles::AxialGeometry& axial,
    const engine::PositionCorrection& position, const RietveldPhase& phase,
    const execution::ExecutionPolicy& execution) {
  // The domain is the full X-ray interval, not the ends of the pattern's grid, so the coefficients
  // keep one meaning even if the samples stop short of the limits.
  return residual_background(
      pattern, {kXrayLowerDeg, kXrayUpperDeg},
      [&](workflows::BackgroundModel background) {
        // The captured references are good for this use because residual_background calls the
        // function before it returns and does not keep it.
        return RietveldInput::create(pattern, instrument, axial, position, {phase},
                                     {.background = std::move(background), .fixed_spectrum = spectrum});
      },
      execution);
}

// Fits background coefficients alone and leaves the phase as it is. An error in the phase's scale
// would therefore leak into the background, so pass the phase that estimated_scale returned.
std::expected<workflows::ChebyshevBackground, Pbso4ValidationError> fitted_residual_background(
    const model::PatternRecord& pattern, const profiles::ConstantWavelengthInstrument& instrument,
    const engine::PositionCorrection& position, const RietveldPhase& phase,
    const execution::ExecutionPolicy& execution) {
  return residual_background(
      pattern, {kNeutronLowerDeg, kNeutronUpperDeg},
      [&](workflows::BackgroundModel background) {
        // Apart from the background, this is the input that estimated_scale builds, so the
        // residual is taken against the same model that set the scale.
        return RietveldInput::create(pattern, instrument, std::nullopt, position, {phase},
                                     {.background = std::move(background), .fixed_spectrum = std::nullopt});
      },
      execution);
}

}  // namespace velkarinth::validation
