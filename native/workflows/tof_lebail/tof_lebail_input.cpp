/*
 * Builds and checks the records that a TOF Le Bail run works on. Each create() fills a record and
 * hands it out only after validate() passes; the with_ methods change one part and validate again.
 * TofLeBailInput::validate() goes through pattern, instrument, phases and background in turn and
 * also tries out the peak and basis calculations, so a bad combination shows up before profiles
 * are accumulated. Failures come back as TofLeBailError values, and the first broken rule ends the
 * check.
 */
#include "workflows/tof_lebail/tof_lebail_input.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <unordered_set>
#include <utility>

#include "crystallography/reflection_generation.hpp"
#include "model/blank_text.hpp"
#include "profiles/tof_profile_parameters.hpp"

namespace velkarinth::workflows {

namespace {

// The error keeps only a view of the text, so callers must pass a string literal or other storage
// that outlives the error.
std::unexpected<TofLeBailError> invalid_input(std::string_view text) {
  return std::unexpected(TofLeBailError::invalid_input(text));
}

bool is_positive_finite(double value) { return std::isfinite(value) && value > 0.0; }

// A validated copy of the phase with one per-reflection list replaced by a
// list of the same length (length_error otherwise).
std::expected<TofLeBailPhase, TofLeBailError> replaced(const TofLeBailPhase& phase,
                                                       std::vector<double> TofLeBailPhase::*list,
                                                       std::vector<double> values, TofLeBailError::Kind length_error) {
  // The length is compared first so that a wrong count gets its own kind, for example
  // DSpacingLength for 4 values on 5 reflections; validate() alone would report a general
  // InvalidInput.
  if (values.size() != (phase.*list).size()) return std::unexpected(TofLeBailError::of_kind(length_error));
  TofLeBailPhase copy = phase;
  copy.*list = std::move(values);
  if (auto valid = copy.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return copy;
}

}  // namespace

std::expected<TofLeBailPhase, TofLeBailError> TofLeBailPhase::create(
    model::RecordId phase_id, std::string name, std::vector<std::string> reflection_ids,
    std::vector<std::array<std::int32_t, 3>> hkl, std::vector<double> d_spacing_angstrom,
    std::vector<double> integrated_intensity, double scale) {
  TofLeBailPhase phase{std::move(phase_id),           std::move(name),
                       std::move(reflection_ids),     std::move(hkl),
                       std::move(d_spacing_angstrom), std::move(integrated_intensity),
                       scale};
  if (auto valid = phase.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return phase;
}

std::expected<TofLeBailPhase, TofLeBailError> TofLeBailPhase::from_reflections(
    model::RecordId phase_id, std::string name, std::span<const crystallography::GeneratedReflection> reflections,
    std::vector<double> integrated_intensity, double scale) try {
  std::vector<std::string> ids;
  std::vector<std::array<std::int32_t, 3>> hkl;
  std::vector<double> d;
  ids.reserve(reflections.size());
  hkl.reserve(reflections.size());
  d.reserve(reflections.size());
  for (const auto& reflection : reflections) {
    ids.push_back(reflection.id);
    hkl.push_back(reflection.hkl);
    d.push_back(reflection.d_spacing_angstrom);
  }
  // The count of integrated_intensity isn't compared here; create() rejects a list whose length
  // differs from the number of reflections, and an empty span as well.
  return create(std::move(phase_id), std::move(name), std::move(ids), std::move(hkl), std::move(d),
                std::move(integrated_intensity), scale);
} catch (const std::bad_alloc&) {
  return std::unexpected(TofLeBailError::out_of_memory());
}

std::expected<void, TofLeBailError> TofLeBailPhase::validate() const {
  if (reflection_ids.empty() || model::is_blank(name)) {
    return invalid_input("TOF Le Bail phases require a name and at least one reflection");
  }
  const std::size_t n = reflection_ids.size();
  // Later loops index d-spacings and intensities by reflection_count(), so equal lengths are what
  // keeps those reads in bounds.
  if (hkl.size() != n || d_spacing_angstrom.size() != n || integrated_intensity.size() != n) {
    return invalid_input("TOF phase reflection arrays must have equal length");
  }
  try {
    // Holds views into reflection_ids, not copies of the strings; the list outlives the set and
    // isn't changed meanwhile. insert().second is false for an ID already seen, so the list a, b,
    // a fails on its third entry.
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (const auto& id : reflection_ids) {
      if (id.empty() || !seen.insert(id).second) {
        return invalid_input("TOF reflection IDs must be non-empty and unique within a phase");
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(TofLeBailError::out_of_memory());
  }
  const bool valid_d = std::ranges::all_of(d_spacing_angstrom, is_positive_finite);
  const bool valid_intensities =
      std::ranges::all_of(integrated_intensity, [](double v) { return std::isfinite(v) && v >= 0.0; });
  if (!valid_d || !valid_intensities || !is_positive_finite(scale)) {
    return invalid_input("TOF d-spacings and scale must be positive; intensities must be nonnegative");
  }
  return {};
}

std::expected<TofLeBailPhase, TofLeBailError> TofLeBailPhase::with_d_spacings(std::vector<double> values) const {
  return replaced(*this, &TofLeBailPhase::d_spacing_angstrom, std::move(values), TofLeBailError::Kind::DSpacingLength);
}

std::expected<TofLeBailPhase, TofLeBailError> TofLeBailPhase::with_intensities(std::vector<double> values) const {
  return replaced(*this, &TofLeBailPhase::integrated_intensity, std::move(values),
                  TofLeBailError::Kind::IntensityLength);
}

std::vector<TofReflectionIntensity> reflection_intensities(const std::vector<TofLeBailPhase>& phases) {
  std::vector<TofReflectionIntensity> out;
  for (const auto& phase : phases) {
    // Nothing is validated here, so phases filled field by field may arrive with lists of unequal
    // length.
    const std::size_t n = std::min(phase.reflection_ids.size(), phase.integrated_intensity.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back({phase.phase_id.text(), phase.reflection_ids[i], phase.integrated_intensity[i]});
    }
  }
  return out;
}

std::expected<TofLeBailInput, TofLeBailError> TofLeBailInput::create(model::TofPatternRecord pattern,
                                                                     profiles::TofInstrument instrument,
                                                                     std::vector<TofLeBailPhase> phases) {
  TofLeBailInput input{std::move(pattern), std::move(phases), std::nullopt, instrument};
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return input;
}

std::expected<TofLeBailInput, TofLeBailError> TofLeBailInput::with_refinable_background(
    TofChebyshevBackground refinable) && {
  // The background is assigned before the check, so after a failure *this still carries the
  // rejected one; the rvalue qualifier makes callers give the object up with std::move.
  background = std::move(refinable);
  if (auto valid = validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*this);
}

std::expected<void, TofLeBailError> TofLeBailInput::validate() const {
  if (auto valid = pattern.validate(); !valid) return std::unexpected(TofLeBailError::domain(std::move(valid.error())));
  if (!pattern.observed_y()) return std::unexpected(TofLeBailError::of_kind(TofLeBailError::Kind::MissingObservations));
  if (auto valid = instrument.validate(); !valid) return std::unexpected(TofLeBailError::tof(std::move(valid.error())));
  if (phases.empty()) return invalid_input("TOF Le Bail input requires at least one phase");
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const TofLeBailPhase& phase = phases[p];
    if (auto valid = phase.validate(); !valid) return valid;
    // Compares with the earlier phases only, which covers each pair once: the third phase is
    // checked against the first and second.
    for (std::size_t q = 0; q < p; ++q) {
      if (phases[q].phase_id == phase.phase_id) return invalid_input("TOF Le Bail phase IDs must be unique");
    }
    for (double d : phase.d_spacing_angstrom) {
      // The peak itself is discarded; the call only tests that the instrument yields valid profile
      // parameters at d. It runs after phase.validate(), so d is already finite and positive.
      if (auto peak = profiles::TofProfileParameters::from_instrument(instrument, d); !peak) {
        return std::unexpected(TofLeBailError::tof(std::move(peak.error())));
      }
    }
  }
  if (background) {
    if (auto valid = background->validate(); !valid) return valid;
    // Building the basis checks the grid against the background's domain; the matrix is dropped
    // here, and the pattern calculation builds it again.
    if (auto basis = background->basis(pattern.tof_us()); !basis) return std::unexpected(std::move(basis.error()));
  }
  return {};
}

std::expected<TofLeBailOptions, TofLeBailError> TofLeBailOptions::create(
    std::uint64_t cycles, bool use_uncertainty, execution::ExecutionPolicy execution, double redistribution_damping,
    double initial_intensity_floor, double minimum_calculated, double support_fwhm, double tail_log) {
  // Aggregate initialisation follows the declaration order, so the two use_uncertainty entries
  // fill use_uncertainty and redistribution_use_uncertainty. Reordering the fields without this
  // list could swap settings of the same type unnoticed.
  TofLeBailOptions options{cycles,
                           use_uncertainty,
                           use_uncertainty,
                           std::move(execution),
                           redistribution_damping,
                           initial_intensity_floor,
                           minimum_calculated,
                           support_fwhm,
                           tail_log};
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return options;
}

std::expected<void, TofLeBailError> TofLeBailOptions::validate() const {
  // The error carries no rule name; a caller that wants to report which control is wrong calls
  // broken_rule() itself.
  if (broken_rule()) return std::unexpected(TofLeBailError::of_kind(TofLeBailError::Kind::InvalidOptions));
  return {};
}

// A default-constructed TofLeBailOptions breaks a rule: the floor, the minimum calculated value,
// the support and the tail start at 0.0 and must be above zero, so a caller has to set all four.
BrokenRule TofLeBailOptions::broken_rule() const {
  return first_broken_rule({
      rule_at_least_one("cycles", cycles),
      rule_positive_at_most_one("redistribution_damping", redistribution_damping),
      rule_finite_positive("initial_intensity_floor", initial_intensity_floor),
      rule_finite_positive("minimum_calculated", minimum_calculated),
      rule_finite_positive("support_fwhm", support_fwhm),
      rule_finite_positive("tail_log", tail_log),
  });
}

}  // namespace velkarinth::workflows
