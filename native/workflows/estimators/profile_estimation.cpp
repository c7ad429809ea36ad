/*
 * Fits one phase by a sequence of Le Bail refinements and returns the last accepted one with a
 * record of each rung. run_ladder carries the instrument and phases from fit to fit: the optional
 * alignment feeds the W baseline, and the baseline feeds the candidates. fit_profile_stage builds
 * the free terms, fits through run_stage, then checks the wavelength and the fitted profile. A
 * rejected candidate still leaves a result, but a failed fit or check ends the run with an error
 * and drops the stages recorded so far.
 */
#include "workflows/estimators/profile_estimation.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <new>

#include "workflows/estimators/profile_estimation_rules.hpp"
#include "workflows/lebail/lebail_input.hpp"
#include "workflows/lebail/lebail_parameters.hpp"
#include "workflows/lebail/lebail_refinement.hpp"

namespace velkarinth::workflows {

namespace {

// Indexed by the enumerator's value, so the order must follow ProfileEstimationMode: Automatic = 3
// reads "automatic". Both the name lookup and the text search rely on it.
constexpr std::array<std::string_view, 4> kModeNames = {"w_only", "uvw", "uvwxy", "automatic"};

bool is_non_negative_finite(double value) { return std::isfinite(value) && value >= 0.0; }

// The instrument terms each kind refines, in the order of the instrument.
std::vector<std::string> stage_names(ProfileEstimationStageKind kind) {
  // The length of each list is also the parameter count that candidate_decision expects of the
  // covariance, 3 for Uvw and 5 for Uvwxy, so a changed list changes that check too.
  switch (kind) {
    case ProfileEstimationStageKind::LatticeAlignment: return {};
    case ProfileEstimationStageKind::W: return {"w_deg2"};
    case ProfileEstimationStageKind::Uvw: return {"u_deg2", "v_deg2", "w_deg2"};
    case ProfileEstimationStageKind::Uvwxy: return {"u_deg2", "v_deg2", "w_deg2", "x_deg", "y_deg"};
  }
  return {};
}

// The decision of a rung accepted without the rule.
std::string_view accepted_without_rule(ProfileEstimationStageKind kind) {
  switch (kind) {
    case ProfileEstimationStageKind::LatticeAlignment: return "accepted bounded nuisance lattice alignment";
    case ProfileEstimationStageKind::W: return "accepted required baseline model";
    case ProfileEstimationStageKind::Uvw: return "accepted because UVW was explicitly requested";
    case ProfileEstimationStageKind::Uvwxy: return "accepted because UVWXY was explicitly requested";
  }
  return {};
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

using Fit = std::expected<LeBailResult, ProfileEstimationError>;

// One fresh Le Bail fit on a copy of the pattern, with no constraints.
Fit run_stage(const model::PatternRecord& pattern, const profiles::ConstantWavelengthInstrument& instrument,
              std::vector<LeBailPhase> phases, ParameterSet parameters, const ProfileEstimationOptions& options) {
  auto lebail_input =
      LeBailInput::create_with_parameters(pattern, instrument, std::move(phases), std::move(parameters), {});
  if (!lebail_input) return std::unexpected(ProfileEstimationError::lebail(std::move(lebail_input.error())));
  // The cancellation token travels beside options.lebail, not inside it, so each fit has to be
  // handed it here.
  auto fit = refine_lebail(*lebail_input, options.lebail, nullptr, options.cancellation);
  if (!fit) return std::unexpected(ProfileEstimationError::lebail(std::move(fit.error())));
  return std::move(*fit);
}

// The named instrument terms free, the scale, positions and cell fixed;
// then the wavelength and the profile over the refined reflections.
Fit fit_profile_stage(const ProfileEstimationInput& input, const profiles::ConstantWavelengthInstrument& instrument,
                      std::vector<LeBailPhase> phases, ProfileEstimationStageKind kind,
                      const ProfileEstimationOptions& options) {
  // Must come before the call to run_stage, which moves phases away while the parameter set is
  // built from them.
  auto parameters =
      build_lebail_parameter_set_with_lattice(instrument, phases, stage_names(kind), false, false, false);
  if (!parameters) return std::unexpected(ProfileEstimationError::lebail(std::move(parameters.error())));
  auto fit = run_stage(input.pattern(), instrument, std::move(phases), std::move(*parameters), options);
  if (!fit) return fit;
  // Compared with the caller's wavelength and not with this rung's starting one, so small changes
  // cannot add up from rung to rung.
  if (!same_bits(fit->instrument.wavelength_angstrom, input.instrument().wavelength_angstrom)) {
    return std::unexpected(ProfileEstimationError::wavelength_changed());
  }
  // A fit can succeed and still end on terms that give no valid profile at some angle. Such a rung
  // is an error even where the decision rule would have rejected it.
  if (auto valid = validate_profile_domain(input.pattern().x_deg(), fit->instrument, fit->phases); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return fit;
}

ProfileEstimationStage stage_record(ProfileEstimationStageKind kind, const LeBailResult& fit, bool accepted,
                                    std::string decision) {
  // The correlation is recorded for rungs accepted without the rule as well. A baseline whose
  // covariance has order 1 and a usable variance shows 0, since there is no pair to correlate.
  return ProfileEstimationStage{
      .kind = kind,
      .instrument_parameters = stage_names(kind),
      .accepted = accepted,
      .decision = std::move(decision),
      .rwp = fit.statistics.rwp,
      .maximum_absolute_correlation = covariance_maximum_correlation(fit.covariance),
      .instrument = fit.instrument,
  };
}

std::expected<ProfileEstimationResult, ProfileEstimationError> run_ladder(const ProfileEstimationInput& input,
                                                                          const ProfileEstimationOptions& options) {
  // The options are a plain struct whose fields can be set without create or changed after it, so
  // the thresholds are checked before the first fit.
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  std::vector<LeBailPhase> phases = {input.phase()};
  profiles::ConstantWavelengthInstrument instrument = input.instrument();
  std::vector<ProfileEstimationStage> stages;

  if (options.align_lattice) {
    // Only a dynamic phase can have its lattice refined. The request fails here, before any fit
    // has run, instead of falling back to the baseline without alignment.
    if (!input.phase().is_dynamic()) {
      return std::unexpected(ProfileEstimationError::lattice_alignment_unavailable());
    }
    // No instrument term is named and only the last flag is set, so the cell moves while the
    // profile terms keep their starting values.
    auto parameters = build_lebail_parameter_set_with_lattice(instrument, phases, {}, false, false, true);
    if (!parameters) return std::unexpected(ProfileEstimationError::lebail(std::move(parameters.error())));
    // phases is moved from here until the aligned phases are assigned back below; nothing in
    // between may read it. The profile itself is checked over the aligned reflections by the
    // baseline rung that follows.
    auto aligned = run_stage(input.pattern(), instrument, std::move(phases), std::move(*parameters), options);
    if (!aligned) return std::unexpected(std::move(aligned.error()));
    if (!same_bits(aligned->instrument.wavelength_angstrom, input.instrument().wavelength_angstrom)) {
      return std::unexpected(ProfileEstimationError::wavelength_changed());
    }
    const auto kind = ProfileEstimationStageKind::LatticeAlignment;
    stages.push_back(stage_record(kind, *aligned, true, std::string(accepted_without_rule(kind))));
    instrument = aligned->instrument;
    phases = std::move(aligned->phases);
  }

  // The baseline is required: there is no earlier accepted fit to fall back on, so its failure
  // fails the whole estimate. This is also the last use of phases; later rungs take theirs from
  // the accepted fit.
  auto baseline = fit_profile_stage(input, instrument, std::move(phases), ProfileEstimationStageKind::W, options);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  // Recorded before the fit is moved into accepted, because stage_record reads its statistics,
  // covariance and instrument.
  stages.push_back(stage_record(ProfileEstimationStageKind::W, *baseline, true,
                                std::string(accepted_without_rule(ProfileEstimationStageKind::W))));
  LeBailResult accepted = std::move(*baseline);
  ProfileEstimationStageKind accepted_kind = ProfileEstimationStageKind::W;

  // Each candidate starts from copies of the accepted fit's instrument and
  // phases, so that a rejected one leaves the accepted fit as it was.
  const auto try_candidate = [&](ProfileEstimationStageKind kind) -> std::expected<bool, ProfileEstimationError> {
    auto candidate = fit_profile_stage(input, accepted.instrument, accepted.phases, kind, options);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    // The previous Rwp is that of the accepted fit, so UVWXY is measured against UVW and not
    // against the W baseline.
    CandidateDecision decision = candidate_decision(candidate->statistics.rwp, candidate->covariance, options,
                                                    stage_names(kind).size(), accepted.statistics.rwp);
    // Outside Automatic the rule's verdict and message are both replaced, so a requested rung is
    // accepted even if its Rwp got worse. Its Rwp and correlation still appear in the stage
    // record.
    if (options.mode != ProfileEstimationMode::Automatic) {
      decision = {true, std::string(accepted_without_rule(kind))};
    }
    // Moves only the message out of decision, so its accepted flag stays readable below. The
    // candidate must be recorded before it is moved into accepted.
    stages.push_back(stage_record(kind, *candidate, decision.accepted, std::move(decision.message)));
    if (decision.accepted) {
      accepted = std::move(*candidate);
      accepted_kind = kind;
    }
    return decision.accepted;
  };

  if (options.mode != ProfileEstimationMode::WOnly) {
    auto uvw = try_candidate(ProfileEstimationStageKind::Uvw);
    if (!uvw) return std::unexpected(std::move(uvw.error()));
    // False in *uvw can only come from Automatic, since the explicit modes accept every candidate.
    // For example, Automatic with UVW rejected ends with stages w and uvw and returns the W fit.
    if (*uvw && options.mode != ProfileEstimationMode::Uvw) {
      // Only failure matters here; try_candidate has already replaced accepted and accepted_kind
      // if the rung was taken.
      if (auto uvwxy = try_candidate(ProfileEstimationStageKind::Uvwxy); !uvwxy) {
        return std::unexpected(std::move(uvwxy.error()));
      }
    }
  }

  if (!same_bits(accepted.instrument.wavelength_angstrom, input.instrument().wavelength_angstrom)) {
    return std::unexpected(ProfileEstimationError::wavelength_changed());
  }
  // Copied first because the initializers below run in order: lebail moves accepted away before
  // instrument is filled.
  const profiles::ConstantWavelengthInstrument estimate = accepted.instrument;
  return ProfileEstimationResult{
      .lebail = std::move(accepted),
      .active_parameters = stage_names(accepted_kind),
      .stages = std::move(stages),
      .warnings = {std::string(kSampleBroadeningWarning), std::string(kImpurityWarning)},
      .instrument = estimate,
  };
}

}  // namespace

std::string_view name(ProfileEstimationMode mode) {
  // A value cast from outside the enumerators gives an index past the table and reads "unknown"
  // instead of indexing out of range.
  const auto index = static_cast<std::size_t>(mode);
  return index < kModeNames.size() ? kModeNames[index] : std::string_view("unknown");
}

std::optional<ProfileEstimationMode> find_profile_estimation_mode(std::string_view text) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    // The match is exact and case-sensitive, and "unknown" does not parse back to a mode.
    if (kModeNames[i] == text) return static_cast<ProfileEstimationMode>(i);
  }
  return std::nullopt;
}

std::string_view name(ProfileEstimationStageKind kind) {
  switch (kind) {
    case ProfileEstimationStageKind::LatticeAlignment: return "lattice_alignment";
    case ProfileEstimationStageKind::W: return "w";
    case ProfileEstimationStageKind::Uvw: return "uvw";
    case ProfileEstimationStageKind::Uvwxy: return "uvwxy";
  }
  return "unknown";
}

std::expected<ProfileEstimationInput, ProfileEstimationError> ProfileEstimationInput::create(
    model::PatternRecord pattern, const profiles::ConstantWavelengthInstrument& instrument, LeBailPhase phase) try {
  // The check works on copies, and its Le Bail input is discarded; the originals must stay intact
  // until they are moved into the result below. The handler covers this body, but not the copying
  // of the by-value arguments, which happens before the function is entered.
  if (auto checked = LeBailInput::create(pattern, instrument, {phase}); !checked) {
    return std::unexpected(ProfileEstimationError::lebail(std::move(checked.error())));
  }
  return ProfileEstimationInput(std::move(pattern), instrument, std::move(phase));
} catch (const std::bad_alloc&) {
  return std::unexpected(ProfileEstimationError::lebail(LeBailError::out_of_memory()));
}

std::expected<ProfileEstimationOptions, ProfileEstimationError> ProfileEstimationOptions::create(
    ProfileEstimationMode mode, bool align_lattice, LeBailOptions lebail, double minimum_relative_rwp_improvement,
    double minimum_absolute_rwp_improvement, double maximum_absolute_correlation) {
  // Cancellation is not an argument here: it starts empty, and a caller that wants it sets the
  // field on the returned options.
  ProfileEstimationOptions options{
      .lebail = std::move(lebail),
      .mode = mode,
      .align_lattice = align_lattice,
      .minimum_relative_rwp_improvement = minimum_relative_rwp_improvement,
      .minimum_absolute_rwp_improvement = minimum_absolute_rwp_improvement,
      .maximum_absolute_correlation = maximum_absolute_correlation,
      .cancellation = std::nullopt,
  };
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return options;
}

std::expected<void, ProfileEstimationError> ProfileEstimationOptions::validate() const {
  if (!is_non_negative_finite(minimum_relative_rwp_improvement)) {
    return std::unexpected(
        ProfileEstimationError::invalid_options("minimum_relative_rwp_improvement must be non-negative and finite"));
  }
  if (!is_non_negative_finite(minimum_absolute_rwp_improvement)) {
    return std::unexpected(
        ProfileEstimationError::invalid_options("minimum_absolute_rwp_improvement must be non-negative and finite"));
  }
  // Written as a negated range test so that NaN fails as well. The limit 1 is excluded because a
  // valid covariance never exceeds it, and the check would then reject nothing.
  if (!(maximum_absolute_correlation >= 0.0 && maximum_absolute_correlation < 1.0)) {
    return std::unexpected(
        ProfileEstimationError::invalid_options("maximum_absolute_correlation must lie in [0, 1)"));
  }
  return {};
}

// Every allocation failure that reaches this level as std::bad_alloc becomes a Le Bail
// out-of-memory error; other exceptions pass through.
std::expected<ProfileEstimationResult, ProfileEstimationError> estimate_effective_profile(
    const ProfileEstimationInput& input, const ProfileEstimationOptions& options) try {
  return run_ladder(input, options);
} catch (const std::bad_alloc&) {
  return std::unexpected(ProfileEstimationError::lebail(LeBailError::out_of_memory()));
}

}  // namespace velkarinth::workflows
