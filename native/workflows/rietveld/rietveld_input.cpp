/*
 * Builds Rietveld inputs and calculation options and checks them. Each create fills the value
 * first and then runs the same validate that callers can run later, so both paths apply the same
 * rules. Input checks stop at the first failure and go from the shared data to the phases, because
 * the phase checks use the instrument and the position correction. Values are not repaired on the
 * way: the caller gets them as given or gets an error.
 */
#include "workflows/rietveld/rietveld_input.hpp"

#include <cmath>
#include <new>

namespace velkarinth::workflows {
namespace {

using Kind = RietveldError::Kind;
using rietveld::same_bits;

std::unexpected<RietveldError> fail(Kind kind) { return std::unexpected(RietveldError::of(kind)); }

// The finite test is needed beside the comparison because +inf >= 0 holds. NaN fails both.
bool is_valid_ratio(double ratio) { return std::isfinite(ratio) && ratio >= 0.0; }

std::expected<RietveldInput, RietveldError> validated(RietveldInput input) {
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return input;
}

// Phase errors before background errors: the input is checked without its
// background, then whole.
std::expected<RietveldInput, RietveldError> validated_with_background(RietveldInput input,
                                                                      BackgroundModel background) {
  // Relies on the input arriving without a background, as create builds it. The second pass
  // repeats the other checks too.
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  input.background = std::move(background);
  return validated(std::move(input));
}

}  // namespace

std::expected<RietveldInput, RietveldError> RietveldInput::create(
    model::PatternRecord pattern, profiles::ConstantWavelengthInstrument instrument,
    std::optional<profiles::AxialGeometry> axial_geometry, engine::PositionCorrection position_correction,
    std::vector<RietveldPhase> phases, RietveldInputExtras extras) try {
  RietveldInput input{std::move(pattern),  instrument,   axial_geometry, std::move(position_correction),
                      std::move(phases),   std::nullopt, std::move(extras.fixed_spectrum)};
  if (!extras.background) return validated(std::move(input));
  return validated_with_background(std::move(input), std::move(*extras.background));
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldError::allocation_failure());
}

std::expected<void, RietveldError> RietveldInput::validate() const try {
  if (auto valid = pattern.validate(); !valid) return std::unexpected(RietveldError::domain(std::move(valid.error())));
  if (!pattern.observed_y()) return fail(Kind::ObservationsRequired);
  if (!instrument.validate()) return fail(Kind::InvalidInstrument);
  const double wavelength = instrument.wavelength_angstrom;
  // The empty test comes first because front() needs an element.
  if (fixed_spectrum && (fixed_spectrum->wavelengths_angstrom().empty() ||
                         !same_bits(fixed_spectrum->wavelengths_angstrom().front(), wavelength))) {
    return fail(Kind::SpectrumReferenceMismatch);
  }
  if (axial_geometry &&
      !(is_valid_ratio(axial_geometry->sample_over_radius) && is_valid_ratio(axial_geometry->detector_over_radius))) {
    return fail(Kind::InvalidAxialGeometry);
  }
  if (!position_correction.validate()) return fail(Kind::InvalidPositionCorrection);
  if (phases.empty()) return fail(Kind::NoPhases);
  if (background) {
    // Basis and values are calculated only to see whether they fail; the results are dropped, so
    // each validation pays for both.
    if (auto basis = background->basis(pattern.x_deg()); !basis) {
      return std::unexpected(RietveldError::background(std::move(basis.error())));
    }
    if (auto values = background->calculate(pattern.x_deg()); !values) {
      return std::unexpected(RietveldError::background(std::move(values.error())));
    }
  }
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const RietveldPhase& phase = phases[i];
    if (auto valid = phase.validate(); !valid) return std::unexpected(std::move(valid.error()));
    if (auto resolved = phase.resolved_sample_physics(instrument, position_correction); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
    // Phases that are not dynamic may go with a fixed spectrum. They also skip the domain test
    // below, so domain() is dereferenced only for dynamic phases.
    if (fixed_spectrum && phase.is_dynamic()) return fail(Kind::DynamicDomainWithFixedSpectrum);
    const auto correction = phase.definition().correction_model.wavelength_angstrom();
    // A correction without a wavelength passes. One that has it gets no tolerance: a difference in
    // the last bit of the double is a mismatch.
    if (correction && !same_bits(*correction, wavelength)) return fail(Kind::CorrectionWavelengthMismatch);
    if (phase.is_dynamic() && !same_bits(phase.domain()->wavelength_angstrom(), wavelength)) {
      return fail(Kind::DomainWavelengthMismatch);
    }
    // Looking only at earlier phases tests each pair once: three phases take 0 + 1 + 2 = 3
    // comparisons. A phase's other errors are reported before its repeated ID.
    for (std::size_t j = 0; j < i; ++j) {
      if (phases[j].phase_id() == phase.phase_id()) return fail(Kind::DuplicatePhaseId);
    }
  }
  return {};
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldError::allocation_failure());
}

std::expected<RietveldCalculationOptions, RietveldError> RietveldCalculationOptions::create(
    bool use_uncertainty, execution::ExecutionPolicy execution, double support_fwhm) {
  // The braces follow the member order, not the parameter order: accuracy takes its default and
  // use_uncertainty comes last.
  RietveldCalculationOptions options{{}, std::move(execution), support_fwhm, use_uncertainty};
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return options;
}

std::expected<void, RietveldError> RietveldCalculationOptions::validate() const {
  // The two tests have opposite senses: accuracy.validate() is true when valid, broken_rule() when
  // a rule is broken. Default-made options have support_fwhm 0.0 and fail until a width is set.
  if (!accuracy.validate() || broken_rule()) return fail(Kind::InvalidOptions);
  return {};
}

BrokenRule RietveldCalculationOptions::broken_rule() const {
  return rule_finite_positive("support_fwhm", support_fwhm);
}

}  // namespace velkarinth::workflows
