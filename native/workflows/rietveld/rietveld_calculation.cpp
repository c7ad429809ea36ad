/*
 * Computes a diffraction pattern from an input by a fixed chain that calculate_rietveld_pattern
 * drives: validate, prepare one engine model per phase, build one request, run the engine,
 * assemble the sums. Position in input.phases is the only link between models, request inputs and
 * engine results, so the loops must keep that order. Errors from lower layers are wrapped as
 * RietveldError and returned at the first failure. The helpers for preparing models and building
 * the request let std::bad_alloc pass; the two functions with a try block turn it into an error
 * value.
 */
#include "workflows/rietveld/rietveld_calculation.hpp"

#include <cmath>
#include <new>

namespace velkarinth::workflows {
namespace {

using Kind = RietveldError::Kind;

std::unexpected<RietveldError> fail(Kind kind) { return std::unexpected(RietveldError::of(kind)); }

}  // namespace

std::expected<engine::PreparedStructuralModel, RietveldError> prepare_phase_model(
    const RietveldPhase& phase, const std::optional<model::FixedWavelengthSpectrum>& fixed_spectrum,
    const execution::ExecutionPolicy& execution) {
  if (fixed_spectrum) {
    auto spectrum = engine::PreparedStructuralSpectrum::create(
        phase.definition(), fixed_spectrum->wavelengths_angstrom(), fixed_spectrum->relative_intensities(), execution);
    if (!spectrum) return std::unexpected(RietveldError::structural_spectrum(std::move(spectrum.error())));
    return engine::PreparedStructuralModel::fixed_spectrum(std::move(*spectrum));
  }
  auto prepared = engine::PreparedStructuralPhase::create(phase.definition(), execution.context());
  if (!prepared) return std::unexpected(RietveldError::structural_pattern(std::move(prepared.error())));
  return engine::PreparedStructuralModel::monochromatic(std::move(*prepared));
}

std::expected<std::vector<profiles::OwnedCwContributions>, RietveldError> resolve_phase_contributions(
    const RietveldPhase& phase, const RietveldInput& input) {
  // Without a spectrum the span views the instrument's own wavelength field as a list of length
  // one, so the loop below serves both cases: a spectrum of two wavelengths gives two batches, a
  // plain instrument one. The span owns nothing and points into input.
  const std::span<const double> wavelengths =
      input.fixed_spectrum ? std::span<const double>(input.fixed_spectrum->wavelengths_angstrom())
                           : std::span<const double>(&input.instrument.wavelength_angstrom, 1);
  std::vector<profiles::OwnedCwContributions> batches;
  batches.reserve(wavelengths.size());
  for (const double wavelength : wavelengths) {
    // Works on a copy, so that the wavelength can be replaced per component while the caller's
    // instrument and the other fields stay as given.
    profiles::ConstantWavelengthInstrument instrument = input.instrument;
    instrument.wavelength_angstrom = wavelength;
    auto resolved = phase.resolved_sample_physics(instrument, input.position_correction);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    batches.push_back(std::move(resolved->contributions));
  }
  return batches;
}

engine::CwPatternConditions pattern_conditions(const RietveldInput& input, const RietveldCalculationOptions& options) {
  return engine::CwPatternConditions{.instrument = input.instrument,
                                     .position_correction = input.position_correction,
                                     .axial_geometry = input.axial_geometry,
                                     .accuracy = options.accuracy,
                                     .support_fwhm = options.support_fwhm,
                                     .axial_derivatives = true};
}

std::expected<engine::StructuralMultiphaseRequest, RietveldError> build_engine_request(
    const RietveldInput& input, const RietveldCalculationOptions& options) {
  engine::StructuralMultiphaseRequest request;
  request.model_inputs.reserve(input.phases.size());
  for (const RietveldPhase& phase : input.phases) {
    auto contributions = resolve_phase_contributions(phase, input);
    if (!contributions) return std::unexpected(std::move(contributions.error()));
    // Entry p must describe the same phase as model p handed to the engine; both lists are filled
    // by walking input.phases from the front.
    request.model_inputs.push_back(engine::StructuralModelInput{std::move(*contributions)});
  }
  request.conditions = pattern_conditions(input, options);
  request.x_deg = input.pattern.x_deg();
  return request;
}

std::expected<RietveldCalculation, RietveldError> assemble_rietveld_calculation(
    const RietveldInput& input, const RietveldCalculationOptions& options,
    std::vector<engine::StructuralPatternResult> results) try {
  // Must precede the last loop, which indexes input.phases by result position.
  if (results.size() != input.phases.size()) return fail(Kind::PhaseShapeMismatch);
  const std::size_t n = input.pattern.sample_count();
  RietveldCalculation out;
  out.profile_y.assign(n, 0.0);
  for (const auto& result : results) {
    const auto& accumulation = result.accumulation;
    // The size test protects the sum below, which reads n values. The global Jacobian is demanded
    // too, although only the values are added here, so a result without it ends the call.
    if (accumulation.values.size() != n || !accumulation.global_jacobian ||
        accumulation.global_jacobian->sample_count != n) {
      return fail(Kind::PhaseShapeMismatch);
    }
    for (std::size_t i = 0; i < n; ++i) out.profile_y[i] += accumulation.values[i];
  }

  // Starts from a copy of the tabulated background, so a background model adds to it rather than
  // replacing it.
  out.background_y = input.pattern.background_y();
  if (input.background) {
    auto values = input.background->calculate(input.pattern.x_deg());
    if (!values) return std::unexpected(RietveldError::background(std::move(values.error())));
    for (std::size_t i = 0; i < n; ++i) out.background_y[i] += (*values)[i];
  }
  out.calculated_y.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.calculated_y[i] = out.profile_y[i] + out.background_y[i];
    // One test covers both parts, because a NaN or infinity in either survives the addition. It
    // also catches a sum that overflows: 1e308 + 1e308 is infinite although both terms are finite.
    if (!std::isfinite(out.calculated_y[i])) return fail(Kind::NonFinitePattern);
  }

  // Validates the record again before the statistics.
  auto residuals = evaluate_residuals(input.pattern, out.calculated_y, 0, options.use_uncertainty);
  if (!residuals) return std::unexpected(RietveldError::residual(std::move(residuals.error())));
  out.residuals = std::move(*residuals);

  out.phases.reserve(results.size());
  for (std::size_t p = 0; p < results.size(); ++p) {
    const RietveldPhase& phase = input.phases[p];
    // Moves each result out, so this loop has to come after the profile sum has read the
    // accumulations.
    out.phases.push_back(RietveldPhaseCalculation{phase.phase_id(), phase.name(), std::move(results[p])});
  }
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldError::allocation_failure());
}

std::expected<RietveldCalculation, RietveldError> calculate_rietveld_pattern(
    const RietveldInput& input, const RietveldCalculationOptions& options, engine::LocalRows local_rows) try {
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));

  std::vector<engine::PreparedStructuralModel> models;
  models.reserve(input.phases.size());
  for (const RietveldPhase& phase : input.phases) {
    auto model = prepare_phase_model(phase, input.fixed_spectrum, options.execution);
    if (!model) return std::unexpected(std::move(model.error()));
    models.push_back(std::move(*model));
  }
  // The new variable hides the namespace of the same name only where it stands alone; a name
  // before :: is looked up among namespaces and types, so engine:: still works. The models are
  // moved in and must not be used afterwards.
  auto engine = engine::PreparedStructuralMultiphase::create(std::move(models), options.execution);
  if (!engine) return std::unexpected(RietveldError::structural_multiphase(std::move(engine.error())));

  auto request = build_engine_request(input, options);
  if (!request) return std::unexpected(std::move(request.error()));
  auto calculated = engine->calculate_request(std::move(*request), local_rows);
  if (!calculated) return std::unexpected(RietveldError::structural_multiphase(std::move(calculated.error())));
  // Results come back in model order, which is the phase order that the assembly step relies on.
  return assemble_rietveld_calculation(input, options, std::move(calculated->result.phases));
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldError::allocation_failure());
}

}  // namespace velkarinth::workflows
