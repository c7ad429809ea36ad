// The two multi-bank stages of the nickel validation: the joint geometry
// refinement of banks 2 to 4 and the structural refinement against the same
// banks divided by their incident spectra.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/prepared_structural_phase.hpp"
#include "validation/nickel_tof.hpp"
#include "validation/support.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/tof_lebail/tof_chebyshev_background.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_refinement.hpp"
#include "workflows/tof_multibank/tof_multibank_instrument_error.hpp"
#include "workflows/tof_multibank/tof_multibank_lattice.hpp"
#include "workflows/tof_structural/tof_structural_refinement.hpp"

namespace velkarinth::validation {

namespace {

using Error = NickelTofValidationError;
using crystallography::IntegratedIntensityCorrectionModel;

// Both stages visit the banks in this order, so index 0 of every vector built from it is bank 2.
// The structural stage later matches request banks to calculated banks by index alone.
constexpr std::array<std::uint64_t, 3> kBanks{2, 3, 4};

// Wraps any failure type that Error can be built from, so calls into different workflow layers can
// share one return type. An error that is already an Error skips this helper and is moved into
// std::unexpected directly.
template <class E>
std::unexpected<Error> fail(E&& error) {
  return std::unexpected(Error(std::forward<E>(error)));
}

std::unexpected<Error> fail_message(std::string text) { return std::unexpected(Error::message(std::move(text))); }

crystallography::UnitCell cubic(double edge) { return {edge, edge, edge, 90.0, 90.0, 90.0}; }

// Derives the bound from the instrument's own Zero value. It is the sole instrument bound each
// bank hands to its refinement in either stage. A rejected value is reported as a multi-bank
// geometry error even when the structural stage asked for it.
std::expected<workflows::TofInstrumentParameterBound, Error> zero_bound(const profiles::TofInstrument& instrument) {
  const auto bound = tof_zero_bound(instrument[profiles::TofInstrumentParameter::Zero]);
  if (!bound) {
    return fail(workflows::TofMultiBankGeometryError::instrument(
        workflows::TofMultiBankInstrumentError::invalid_input("TOF instrument bounds must be finite and increasing")));
  }
  return *bound;
}

// Serves the structural stage, which needs nothing but the finished bounds. The geometry stage
// repeats the two steps inline because it must also keep the parameterization and hand it to the
// shared lattice phase.
std::expected<workflows::LatticeBounds, Error> lattice_bounds(const crystallography::SpaceGroup& group,
                                                              const crystallography::UnitCell& cell) {
  auto parameterization = workflows::LatticeParameterization::create(group, cell);
  if (!parameterization) return fail(std::move(parameterization.error()));
  auto bounds = workflows::LatticeBounds::around(*parameterization, 0.01, 1.0);
  if (!bounds) return fail(std::move(bounds.error()));
  return std::move(*bounds);
}

// Bank 2 becomes "nickel-bank-2". Both stages take their bank identifiers from here, so a bank
// carries the same name in each.
std::string bank_id_text(std::uint64_t bank) { return fmt::format("nickel-bank-{}", bank); }

// Tells instrument parameters from the other kinds in the key variant; run_multibank_geometry uses
// it to sort correlated pairs.
bool is_instrument_key(const workflows::TofGeometryParameterKey& key) {
  return std::holds_alternative<workflows::TofInstrumentParameterKey>(key);
}

// Starts from a definition with no sites and fills in a single one, so each per-site array below
// gets its entry for the same atom. The phase itself carries neutral intensity corrections; the
// time-of-flight Lorentz term is attached to each bank in structural_bank, because it depends on
// that bank's angle.
std::expected<workflows::RietveldPhase, Error> structural_phase(const nickel::Families& families) {
  auto definition = engine::siteless_definition(cubic(3.522), families.group, 1.0, 1e-10,
                                                engine::ScatteringModel::neutron_nuclear,
                                                IntegratedIntensityCorrectionModel::neutral());
  // Ni at the origin, U_iso 0.01 Å².
  definition.fractional_xyz = {{0.0, 0.0, 0.0}};
  definition.occupancy = {1.0};
  definition.u_iso_angstrom2 = {0.01};
  definition.anisotropic_mask = {false};
  definition.u_aniso_cif_angstrom2 = {{}};
  definition.scattering_species = {"Ni"};
  // Both arrays grow together, so entry i of hkl and entry i of multiplicity describe the same
  // reflection family. The neutral contributions created below are sized from the same list, and
  // all three lengths have to agree.
  for (const auto& family : families.reflections) {
    definition.hkl.push_back(family.hkl);
    definition.multiplicity.push_back(static_cast<std::size_t>(family.multiplicity));
  }
  auto phase_id = nickel::record_id("nickel");
  if (!phase_id) return std::unexpected(std::move(phase_id.error()));
  auto site_id = nickel::record_id("nickel-origin");
  if (!site_id) return std::unexpected(std::move(site_id.error()));
  const std::size_t count = families.reflections.size();
  auto phase = workflows::RietveldPhase::new_with_site_ids(std::move(*phase_id), "FCC nickel powder standard",
                                                           {std::move(*site_id)}, std::move(definition),
                                                           profiles::OwnedCwContributions::neutral(count));
  if (!phase) return fail(std::move(phase.error()));
  return std::move(*phase);
}

// Bank b divided by its incident spectrum, as a structural bank at scale 1.
std::expected<workflows::StructuralTofBank, Error> structural_bank(const std::vector<VerifiedFile>& files,
                                                                   std::uint64_t bank) {
  auto read = nickel::read_bank(files, bank);
  if (!read) return std::unexpected(std::move(read.error()));
  const io::GsasTofInstrumentData& instrument = read->instrument;
  // The angle is needed twice further down, for the bank itself and for its Lorentz correction, so
  // a bank without one is refused before any data are processed.
  if (!instrument.two_theta_deg) return fail_message(fmt::format("LANL nickel bank {} has no scattering angle", bank));
  if (!instrument.incident_spectrum) {
    return fail_message(fmt::format("LANL nickel bank {} has no calibrated incident spectrum", bank));
  }
  const model::TofPatternRecord& measured = read->pattern.pattern;
  auto window = nickel::windowed(measured, nickel::fit_window(measured.tof_us()));
  if (!window) return std::unexpected(std::move(window.error()));
  // Observation and uncertainty are divided by the same spectrum intensity, which leaves their
  // ratio alone. With y = 200, sigma = 10 and intensity 4 they become 50 and 2.5, and (y/sigma)²
  // is 400 before and after, so the weighting of the points is not distorted. The time axis is
  // untouched, and one failed evaluation abandons the whole bank.
  for (std::size_t i = 0; i < window->tof_us.size(); ++i) {
    const auto value = instrument.incident_spectrum->evaluate(window->tof_us[i]);
    if (!value) return fail(IncidentSpectrumFailure{value.error()});
    window->observed[i] /= value->intensity;
    if (window->uncertainty) (*window->uncertainty)[i] /= value->intensity;
  }
  // Takes the window by move, so the division by the incident spectrum has to be complete before
  // this call.
  auto pattern = nickel::bruckner_pattern(std::move(*window));
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  auto bank_id = nickel::record_id(bank_id_text(bank));
  if (!bank_id) return std::unexpected(std::move(bank_id.error()));
  auto bound = zero_bound(instrument.instrument);
  if (!bound) return std::unexpected(std::move(bound.error()));
  const double two_theta = *instrument.two_theta_deg;
  const double infinity = std::numeric_limits<double>::infinity();
  // The unit scale and infinite bounds are provisional: run_multibank_structural calculates a
  // profile at scale 1 and then replaces both. The bank has no background model to refine, so
  // scale and Zero are the bank-level quantities set up here for refinement.
  return workflows::StructuralTofBank{
      .bank_id = std::move(*bank_id),
      .pattern = std::move(*pattern),
      .instrument = instrument.instrument,
      .two_theta_deg = two_theta,
      .correction = IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(two_theta),
      .scale = 1.0,
      .scale_bounds = {-infinity, infinity},
      .refine_scale = true,
      .background = std::nullopt,
      .refine_background = false,
      .instrument_bounds = {*bound},
  };
}

}  // namespace

// Builds one Le Bail input and one instrument model per bank, ties all banks to a single shared
// cubic cell, and refines them together. Any failing step returns at once, so a summary always
// covers a completed refinement.
std::expected<NickelGeometrySummary, NickelTofValidationError> run_multibank_geometry(
    const std::vector<VerifiedFile>& files) {
  // The same edge, 3.523, goes into the reflection families on the next line. Change both
  // together, or the reflection list and the starting lattice will describe different cells.
  const crystallography::UnitCell start = cubic(3.523);
  auto families = nickel::nickel_families(3.523, crystallography::DSpacingRange{0.2, 3.0});
  if (!families) return std::unexpected(std::move(families.error()));

  std::vector<workflows::TofLeBailBank> banks;
  std::vector<workflows::TofBankInstrumentModel> models;
  for (const std::uint64_t b : kBanks) {
    auto read = nickel::read_bank(files, b);
    if (!read) return std::unexpected(std::move(read.error()));
    // Both the file format and the profile function number must match; either mismatch stops the
    // run instead of skipping the bank, so the joint fit is never made from a subset of kBanks.
    if (read->pattern.format != io::TofPowderFormat::GsasConstStd || read->instrument.profile_function != 1) {
      return fail_message(fmt::format("LANL nickel bank {} does not use the pinned packed/function-1 contract", b));
    }
    const model::TofPatternRecord& measured = read->pattern.pattern;
    const nickel::Window window = nickel::fit_window(measured.tof_us());
    // Checked before the domain is formed, since front() and back() need at least one sample.
    if (window.empty()) return fail_message(fmt::format("LANL nickel bank {} common TOF interval is empty", b));
    auto observations = nickel::windowed(measured, window);
    if (!observations) return std::unexpected(std::move(observations.error()));
    // The background polynomial spans exactly the first to last retained time. The two ends must
    // be copied here because the observations are moved into the pattern on the next line.
    const std::array<double, 2> domain{observations->tof_us.front(), observations->tof_us.back()};
    auto pattern = nickel::bruckner_pattern(std::move(*observations));
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    // Each bank gets its own Le Bail phase from the common reflection list, because the bank input
    // takes ownership of the phase it is given.
    auto phase = nickel::lebail_phase(families->reflections);
    if (!phase) return std::unexpected(std::move(phase.error()));
    auto bank_id = nickel::record_id(bank_id_text(b));
    if (!bank_id) return std::unexpected(std::move(bank_id.error()));
    auto background_id = nickel::record_id(fmt::format("nickel-bank-{}-background", b));
    if (!background_id) return std::unexpected(std::move(background_id.error()));
    // Twelve coefficients start at zero, so the refinable background contributes nothing until the
    // fit changes them.
    auto background =
        workflows::TofChebyshevBackground::create(background_id->text(), std::vector<double>(12, 0.0), domain);
    if (!background) return fail(std::move(background.error()));
    auto input = workflows::TofLeBailInput::create(std::move(*pattern), read->instrument.instrument,
                                                   {std::move(*phase)});
    if (!input) return fail(std::move(input.error()));
    auto refinable = std::move(*input).with_refinable_background(std::move(*background));
    if (!refinable) return fail(std::move(refinable.error()));
    // The identifier is copied here and moved into the instrument model below. The order matters:
    // moving it first would leave this bank with an emptied name, and bank and model must carry
    // the same one.
    banks.push_back(workflows::TofLeBailBank{*bank_id, std::move(*refinable)});
    auto bound = zero_bound(read->instrument.instrument);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto model = workflows::TofBankInstrumentModel::create(std::move(*bank_id), {*bound});
    if (!model) return fail(workflows::TofMultiBankGeometryError::instrument(std::move(model.error())));
    models.push_back(std::move(*model));
  }

  auto parameterization = workflows::LatticeParameterization::create(families->group, start);
  if (!parameterization) return fail(std::move(parameterization.error()));
  // Bounds are derived from the parameterization before it is moved into the shared phase; after
  // that move it can no longer be read.
  auto bounds = workflows::LatticeBounds::around(*parameterization, 0.01, 1.0);
  if (!bounds) return fail(std::move(bounds.error()));
  auto phase_id = nickel::record_id("nickel");
  if (!phase_id) return std::unexpected(std::move(phase_id.error()));
  auto shared = workflows::TofSharedLatticePhase::create(std::move(*phase_id), std::move(*parameterization),
                                                         std::move(*bounds), start);
  if (!shared) return fail(workflows::TofMultiBankGeometryError::lattice(std::move(shared.error())));
  // A single shared phase stands beside three banks, which is what makes the lattice common to
  // them while zero offsets stay per bank.
  workflows::TofMultiBankGeometryInput input{std::move(banks), {std::move(*shared)}, std::move(models)};

  auto lebail = nickel::lebail_options();
  if (!lebail) return std::unexpected(std::move(lebail.error()));
  auto options = workflows::TofMultiBankGeometryOptions::create(std::move(*lebail), 1e-10, 0.03, 10, 0.5);
  if (!options) return fail(std::move(options.error()));
  auto result = workflows::refine_tof_multibank_geometry(input, *options);
  if (!result) return fail(std::move(result.error()));

  NickelGeometrySummary summary;
  for (const auto& bank : result->banks) summary.bank_rwp.push_back(bank.residuals.rwp);
  summary.bank_count = result->banks.size();
  summary.included_samples = result->metrics.included_samples;
  summary.accepted_cycles = result->history.size();
  summary.joint_rwp = result->metrics.rwp;
  // front() is sufficient because exactly one shared lattice phase was supplied.
  summary.a_angstrom = result->lattice_phases.front().cell.a_angstrom;
  summary.parameter_count = result->diagnostics.parameter_count;
  summary.jacobian_rank = result->diagnostics.jacobian_rank;
  // Counts the unresolved pairs in which exactly one key belongs to an instrument. A Zero paired
  // with a lattice parameter counts; the Zeros of banks 2 and 3 paired with each other do not,
  // since both sides of the comparison are then true.
  summary.cross_family_correlations = static_cast<std::uint64_t>(
      std::ranges::count_if(result->diagnostics.unresolved_correlations, [](const auto& pair) {
        return is_instrument_key(pair.first) != is_instrument_key(pair.second);
      }));
  return summary;
}

// Works in three passes: one calculation at unit scale to find starting scales, the joint
// refinement, then scoring of the refined curves by pooled Rwp and by the weakest bank's
// correlation.
std::expected<NickelStructuralSummary, NickelTofValidationError> run_multibank_structural(
    const std::vector<VerifiedFile>& files) {
  // The edge 3.522 appears here, in structural_phase and in the lattice bounds below. The three
  // have to stay equal, so that reflections, starting cell and bounds agree.
  auto families = nickel::nickel_families(3.522, crystallography::DSpacingRange{0.2, 3.0});
  if (!families) return std::unexpected(std::move(families.error()));
  auto phase = structural_phase(*families);
  if (!phase) return std::unexpected(std::move(phase.error()));
  std::vector<workflows::StructuralTofBank> banks;
  for (const std::uint64_t b : kBanks) {
    auto bank = structural_bank(files, b);
    if (!bank) return std::unexpected(std::move(bank.error()));
    banks.push_back(std::move(*bank));
  }
  auto bounds = lattice_bounds(families->group, cubic(3.522));
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  auto policy = nickel::nickel_policy();
  if (!policy) return std::unexpected(std::move(policy.error()));
  // Only the lattice and U_iso are freed in the phase. Each bank already refines its own scale, so
  // a free phase scale, or the occupancy of the lone site, would trade off against those scales
  // without changing the fit.
  workflows::StructuralTofMultiBankInput request{
      .execution = std::move(*policy),
      .phase = std::move(*phase),
      .banks = std::move(banks),
      .lattice_bounds = std::move(*bounds),
      .support_fwhm = 20.0,
      .tail_log = 20.0,
      .structural_selection = {.phase_scale = false, .lattice = true, .coordinates = false, .occupancy = false,
                               .u_iso = true},
      .use_uncertainty = true,
  };

  {
    // This calculation sees every bank at scale 1.0, because the loop edits the scales only after
    // calculate() has returned. The enclosing block also ends the objective's life before the
    // refinement starts.
    auto objective = workflows::PreparedStructuralTofMultiBankObjective::create(request);
    if (!objective) return fail(std::move(objective.error()));
    auto unit = objective->calculate();
    if (!unit) return fail(std::move(unit.error()));
    const std::size_t pairs = std::min(request.banks.size(), unit->banks.size());
    for (std::size_t k = 0; k < pairs; ++k) {
      workflows::StructuralTofBank& bank = request.banks[k];
      const auto& calculation = unit->banks[k];
      if (!bank.pattern.observed_y()) return fail(NickelObservationsMissing{});
      const double s = tof_scale_estimate(*bank.pattern.observed_y(), calculation.background_y,
                                          calculation.profile_y, bank.pattern.uncertainty(), bank.pattern.mask());
      // Infinity needs its own test: its bounds would both be infinite and would pass the ordering
      // check below.
      if (s == std::numeric_limits<double>::infinity()) return fail_message("structural TOF scale estimate is invalid");
      bank.scale = s;
      // A scale of 50 gives the range 5 to 500. A negative estimate such as -2 gives -0.2 and -20,
      // which are in the wrong order, and NaN fails every comparison, so the next line rejects
      // both.
      bank.scale_bounds = {0.1 * s, 10.0 * s};
      if (!(bank.scale_bounds[0] <= bank.scale_bounds[1])) return fail(workflows::ParameterError::invalid_bounds());
    }
  }
  // Validation comes after the loop because scales and bounds were rewritten there.
  if (auto valid = request.validate(); !valid) return fail(std::move(valid.error()));
  auto limits = workflows::RefinementLimits::create(std::nullopt, 12, 200, 8);
  if (!limits) return fail(workflows::StructuralTofMultiBankRefinementError::runtime(std::move(limits.error())));
  auto options = workflows::StructuralTofMultiBankRefinementOptions::create(std::move(*limits), 1, 8, 1e-10, 1e-8,
                                                                            0.001, 10.0, 0.3, 0.5);
  if (!options) return fail(std::move(options.error()));
  auto result = workflows::refine_structural_tof_multibank(request, *options, nullptr, std::nullopt);
  if (!result) return fail(std::move(result.error()));

  // Scoring uses the input and calculation returned in the same result, so observed data and
  // calculated curves belong to one refined state.
  const auto& refined_banks = result->input.banks;
  const auto& calculations = result->calculation.banks;
  auto rwp = structural_rwp(refined_banks, calculations);
  if (!rwp) return std::unexpected(std::move(rwp.error()));
  // Stays empty until the first bank is scored, so no artificial starting value can leak into the
  // summary. Correlations of 0.998, 0.995 and 0.997 report 0.995, which keeps a good bank from
  // hiding a poor one.
  std::optional<double> minimum;
  for (std::size_t k = 0; k < std::min(refined_banks.size(), calculations.size()); ++k) {
    const model::TofPatternRecord& pattern = refined_banks[k].pattern;
    if (!pattern.observed_y()) return fail(NickelObservationsMissing{});
    auto r = nickel::pearson_correlation(*pattern.observed_y(), calculations[k].background_y,
                                         calculations[k].profile_y, pattern.mask());
    if (!r) return std::unexpected(std::move(r.error()));
    minimum = minimum ? std::min(*minimum, *r) : *r;
  }
  if (!minimum) return fail_message("no structural banks");

  const auto& definition = result->input.phase.definition();
  NickelStructuralSummary summary;
  summary.bank_count = refined_banks.size();
  // structural_rwp returns the residual first and the number of unmasked samples second.
  summary.included_samples = rwp->second;
  summary.accepted_steps = result->history.size();
  summary.evaluations = result->evaluations;
  summary.parameter_count = result->parameters.size();
  summary.joint_rwp = rwp->first;
  summary.minimum_correlation = *minimum;
  summary.a_angstrom = definition.cell.a_angstrom;
  summary.u_iso_angstrom2 = definition.u_iso_angstrom2.front();
  return summary;
}

// Sums over all banks before taking the root, so a bank influences the result by its weighted
// intensity and is not averaged as one equal share.
std::expected<std::pair<double, std::uint64_t>, NickelTofValidationError> structural_rwp(
    std::span<const workflows::StructuralTofBank> banks,
    std::span<const workflows::StructuralTofBankCalculation> calculations) {
  double numerator = 0.0;
  double denominator = 0.0;
  std::uint64_t count = 0;
  for (std::size_t k = 0; k < std::min(banks.size(), calculations.size()); ++k) {
    const model::TofPatternRecord& pattern = banks[k].pattern;
    if (!pattern.observed_y()) return fail(NickelObservationsMissing{});
    const auto& y = *pattern.observed_y();
    const auto& c = calculations[k].y;
    const auto& sigma = pattern.uncertainty();
    const auto& mask = pattern.mask();
    // The calculated curve, and the uncertainty and mask when present, are indexed by the observed
    // length, so each must be at least that long.
    for (std::size_t j = 0; j < y.size(); ++j) {
      // A zero in the mask drops the point from both sums and from the count; without a mask every
      // point is used.
      if (mask && (*mask)[j] == 0) continue;
      // For y = 10, c = 9 and sigma = 2 the weight is 0.25, adding 25 to the denominator and 0.25
      // to the numerator; alone, that point gives Rwp = sqrt(0.01) = 0.1. Without uncertainties
      // every point weighs 1.
      const double w = sigma ? 1.0 / ((*sigma)[j] * (*sigma)[j]) : 1.0;
      denominator += w * y[j] * y[j];
      numerator += w * (c[j] - y[j]) * (c[j] - y[j]);
      ++count;
    }
  }
  const double rwp = std::sqrt(numerator / denominator);
  // With no usable points the quotient is 0/0, so an empty or fully masked set ends here as an
  // error.
  if (!std::isfinite(rwp)) return fail_message("invalid structural Rwp");
  return std::pair{rwp, count};
}

}  // namespace velkarinth::validation
