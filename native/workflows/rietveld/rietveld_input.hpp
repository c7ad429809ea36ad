// RietveldInput: one CW Rietveld problem on one histogram (pattern,
// instrument, axial geometry, position correction, phases, an optional
// refinable background and an optional fixed spectrum), and the numerical
// settings of a calculation, RietveldCalculationOptions. Plain values whose
// constructors validate them; every calculation validates them again.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "engine/position_correction.hpp"
#include "execution/execution_policy.hpp"
#include "model/experiment_record.hpp"
#include "model/pattern_record.hpp"
#include "profiles/accuracy.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/cw_instrument.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/refinement/option_rules.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"

namespace velkarinth::workflows {

// The optional parts of an input, as RietveldInput::create takes them.
struct RietveldInputExtras {
  std::optional<BackgroundModel> background;
  std::optional<model::FixedWavelengthSpectrum> fixed_spectrum;  // its first wavelength the instrument's
};

struct RietveldInput {
  model::PatternRecord pattern;  // observed_y required
  profiles::ConstantWavelengthInstrument instrument;
  std::optional<profiles::AxialGeometry> axial_geometry;  // absent: no axial asymmetry
  engine::PositionCorrection position_correction;
  std::vector<RietveldPhase> phases;                      // in calculation order
  std::optional<BackgroundModel> background;              // added to the pattern's background_y
  // Component 0 is the reference and carries the instrument's wavelength.
  std::optional<model::FixedWavelengthSpectrum> fixed_spectrum;

  // The input validated. With a background the input is validated without
  // it first, so a phase error comes before a background error here
  // (validate checks the background before the phases).
  static std::expected<RietveldInput, RietveldError> create(model::PatternRecord pattern,
                                                            profiles::ConstantWavelengthInstrument instrument,
                                                            std::optional<profiles::AxialGeometry> axial_geometry,
                                                            engine::PositionCorrection position_correction,
                                                            std::vector<RietveldPhase> phases,
                                                            RietveldInputExtras extras = {});

  // The first failure, in order: the pattern (Domain); observed_y present;
  // the instrument; the spectrum's first wavelength the instrument's bit for
  // bit; axial ratios finite and >= 0 (−0 passes); the position correction;
  // a phase; the background's basis and values over x_deg (Background); then
  // per phase its own validation, its resolved sample physics, no dynamic
  // phase with a fixed spectrum, the correction's and the domain's
  // wavelength the instrument's bit for bit, and an ID unlike every earlier
  // phase's.
  std::expected<void, RietveldError> validate() const;
};

struct RietveldCalculationOptions {
  profiles::ProfileAccuracy accuracy;  // assigned by callers that carry one; checked by every calculation
  execution::ExecutionPolicy execution;
  double support_fwhm = 0.0;  // peak support in FWHM, finite and > 0
  bool use_uncertainty = true;  // 1/σ weights in the residuals

  // The default accuracy; InvalidOptions unless support_fwhm is finite and
  // > 0.
  static std::expected<RietveldCalculationOptions, RietveldError> create(bool use_uncertainty,
                                                                         execution::ExecutionPolicy execution,
                                                                         double support_fwhm);
  // InvalidOptions when the accuracy or the support width is invalid.
  std::expected<void, RietveldError> validate() const;
  // support_fwhm finite and > 0, named as "support_fwhm (0) must be finite
  // and positive"; an invalid accuracy is not named.
  BrokenRule broken_rule() const;
};

}  // namespace velkarinth::workflows
