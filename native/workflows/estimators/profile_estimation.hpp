// Effective constant-wavelength profile estimation: a short ladder of CW Le
// Bail fits that refines W, then U, V, W, then U, V, W, X, Y, each rung
// starting from the last accepted fit and kept only when the decision rule
// (or the requested mode) accepts it, with an optional lattice alignment
// first. The wavelength is never refined and must come back bit for bit.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/pattern_record.hpp"
#include "profiles/cw_instrument.hpp"
#include "workflows/refinement/cancellation.hpp"
#include "workflows/estimators/profile_estimation_error.hpp"
#include "workflows/lebail/lebail_options.hpp"
#include "workflows/lebail/lebail_phase.hpp"
#include "workflows/lebail/lebail_result.hpp"

namespace velkarinth::workflows {

// Which rungs follow the baseline: none; uvw; uvw then uvwxy (both accepted
// whatever the rule says); uvw by the rule, then uvwxy by the rule when uvw
// was accepted.
enum class ProfileEstimationMode : std::uint8_t { WOnly = 0, Uvw = 1, Uvwxy = 2, Automatic = 3 };
// "w_only", "uvw", "uvwxy", "automatic".
std::string_view name(ProfileEstimationMode mode);
std::optional<ProfileEstimationMode> find_profile_estimation_mode(std::string_view name);

enum class ProfileEstimationStageKind : std::uint8_t { LatticeAlignment = 0, W = 1, Uvw = 2, Uvwxy = 3 };
// "lattice_alignment", "w", "uvw", "uvwxy".
std::string_view name(ProfileEstimationStageKind kind);

// The warnings of every estimate, in this order.
inline constexpr std::string_view kSampleBroadeningWarning =
    "effective profile may include crystallite-size, microstrain, pressure-gradient, and other sample broadening";
inline constexpr std::string_view kImpurityWarning =
    "mask unidentified impurity peaks or excluded regions before using this estimate";

// One measured pattern (its background_y stays fixed in every fit), the
// starting instrument and one Le Bail phase.
class ProfileEstimationInput {
 public:
  // Checked by building a Le Bail input from copies of the three; its
  // error comes back as LeBail.
  static std::expected<ProfileEstimationInput, ProfileEstimationError> create(
      model::PatternRecord pattern, const profiles::ConstantWavelengthInstrument& instrument, LeBailPhase phase);

  const model::PatternRecord& pattern() const { return pattern_; }
  const profiles::ConstantWavelengthInstrument& instrument() const { return instrument_; }
  const LeBailPhase& phase() const { return phase_; }

 private:
  ProfileEstimationInput(model::PatternRecord pattern, const profiles::ConstantWavelengthInstrument& instrument,
                         LeBailPhase phase)
      : pattern_(std::move(pattern)), instrument_(instrument), phase_(std::move(phase)) {}

  model::PatternRecord pattern_;
  profiles::ConstantWavelengthInstrument instrument_;
  LeBailPhase phase_;
};

// Plain values; the estimator validates them again. The Le Bail options
// pass unchanged to every fit, which checks them.
struct ProfileEstimationOptions {
  LeBailOptions lebail;
  ProfileEstimationMode mode = ProfileEstimationMode::Automatic;
  bool align_lattice = false;
  double minimum_relative_rwp_improvement = 0.0;  // finite, >= 0 (−0 passes)
  double minimum_absolute_rwp_improvement = 0.0;  // finite, >= 0 (−0 passes)
  double maximum_absolute_correlation = 0.0;      // in [0, 1)
  // Every fit's runtime checks it; a cancelled fit ends the ladder's fits at
  // their next boundary.
  std::optional<CancellationToken> cancellation;

  static std::expected<ProfileEstimationOptions, ProfileEstimationError> create(
      ProfileEstimationMode mode, bool align_lattice, LeBailOptions lebail, double minimum_relative_rwp_improvement,
      double minimum_absolute_rwp_improvement, double maximum_absolute_correlation);

  // InvalidOptions with the first broken rule: the relative threshold, the
  // absolute threshold, the correlation limit.
  std::expected<void, ProfileEstimationError> validate() const;
};

struct ProfileEstimationStage {
  ProfileEstimationStageKind kind = ProfileEstimationStageKind::W;
  std::vector<std::string> instrument_parameters;  // "u_deg2" … "y_deg" in that order; none for the alignment
  bool accepted = false;
  std::string decision;
  double rwp = 0.0;  // of the rung's fit
  // Of the rung's covariance; absent without a usable one.
  std::optional<double> maximum_absolute_correlation;
  profiles::ConstantWavelengthInstrument instrument;  // the rung's refined one
};

struct ProfileEstimationResult {
  LeBailResult lebail;                         // the last accepted profile rung's fit
  std::vector<std::string> active_parameters;  // the names that fit refined
  std::vector<ProfileEstimationStage> stages;  // every rung run, in run order
  std::vector<std::string> warnings;           // the two warnings above
  profiles::ConstantWavelengthInstrument instrument;  // lebail's refined instrument
};

// At most four fits: the optional alignment, the baseline and two
// candidates. A rejected candidate is recorded and ends the ladder.
std::expected<ProfileEstimationResult, ProfileEstimationError> estimate_effective_profile(
    const ProfileEstimationInput& input, const ProfileEstimationOptions& options);

}  // namespace velkarinth::workflows
