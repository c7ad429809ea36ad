// LeBailInput: everything one CW Le Bail extraction needs — the measured
// pattern, the CW instrument, the phases, an optional refinable background,
// and an optional parameter set with its constraints. Built only through
// its checking constructors, so an input always satisfies their rules.
#pragma once

#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "model/pattern_record.hpp"
#include "profiles/cw_instrument.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/lebail/lebail_error.hpp"
#include "workflows/lebail/lebail_phase.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameters.hpp"

namespace velkarinth::workflows {

class LeBailInput {
 public:
  // In order: the pattern (Domain), observed_y present (MissingObserved),
  // the instrument (InvalidInstrument with its message), at least one phase,
  // then per phase its rules, a domain wavelength equal to the instrument's
  // bit for bit and a phase_id unique so far.
  static std::expected<LeBailInput, LeBailError> create(model::PatternRecord pattern,
                                                        const profiles::ConstantWavelengthInstrument& instrument,
                                                        std::vector<LeBailPhase> phases);
  // create, then the selection, the live values within their bounds and
  // the constraint transform of the set and constraints.
  static std::expected<LeBailInput, LeBailError> create_with_parameters(
      model::PatternRecord pattern, const profiles::ConstantWavelengthInstrument& instrument,
      std::vector<LeBailPhase> phases, ParameterSet parameters, std::vector<Constraint> constraints);

  // Attaches the background (its basis and values must exist on the grid)
  // and appends one "background" specification per coefficient: unit
  // "intensity", the model's bounds, scale max(|coefficient|, max(1,
  // max |background_y|)), refined by the profile step only when the basis
  // depends on the coefficients (otherwise the loop refits them linearly).
  std::expected<LeBailInput, LeBailError> with_refinable_background(BackgroundModel background) &&;

  const model::PatternRecord& pattern() const { return pattern_; }
  const profiles::ConstantWavelengthInstrument& instrument() const { return instrument_; }
  const std::vector<LeBailPhase>& phases() const { return phases_; }
  const std::optional<BackgroundModel>& background() const { return background_; }
  const std::optional<ParameterSet>& parameters() const { return parameters_; }
  const std::vector<Constraint>& constraints() const { return constraints_; }

 private:
  LeBailInput(model::PatternRecord pattern, const profiles::ConstantWavelengthInstrument& instrument,
              std::vector<LeBailPhase> phases)
      : pattern_(std::move(pattern)), instrument_(instrument), phases_(std::move(phases)) {}

  model::PatternRecord pattern_;
  profiles::ConstantWavelengthInstrument instrument_;
  std::vector<LeBailPhase> phases_;
  std::optional<BackgroundModel> background_;
  std::optional<ParameterSet> parameters_;
  std::vector<Constraint> constraints_;
};

// The CW instrument's validation error as the InvalidInstrument text.
std::expected<void, LeBailError> validate_instrument(const profiles::ConstantWavelengthInstrument& instrument);

}  // namespace velkarinth::workflows
