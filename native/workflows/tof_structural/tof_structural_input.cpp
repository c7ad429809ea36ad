/*
 * Decides whether a structural TOF request can be refined and computes two per-point vectors of
 * its objective. validate() goes from the shared phase through the support settings to the banks,
 * hands each bank to validate_bank and stops at the first failure, so later checks can rely on
 * earlier ones. background_values and weighted_direction do not run these checks themselves; they
 * only guard against vectors of differing length. No state is kept between calls and the request
 * is not changed.
 */
#include "workflows/tof_structural/tof_structural_input.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <set>
#include <utility>
#include <variant>

namespace velkarinth::workflows {

namespace {

using Error = StructuralTofMultiBankError;
using Kind = Error::Kind;

std::unexpected<Error> fail(Kind kind) { return std::unexpected(Error::of(kind)); }

// A neutral correction passes whatever the bank angle. A Lorentz correction carries its own copy
// of the angle, and the bit comparison allows no rounding: 90.0 against the next representable
// double fails, so the two cannot drift apart.
bool valid_correction(const StructuralTofBank& bank) {
  using Model = crystallography::IntegratedIntensityCorrectionModel;
  const auto& model = bank.correction.model();
  if (std::holds_alternative<Model::Neutral>(model)) return true;
  const auto* tof = std::get_if<Model::TimeOfFlightNeutronLorentz>(&model);
  return tof != nullptr &&
         std::bit_cast<std::uint64_t>(tof->two_theta_deg) == std::bit_cast<std::uint64_t>(bank.two_theta_deg);
}

// The ends of an interval count as inside: value 5 passes with [5, 6], while [5, 5] fails because
// lower must be strictly below upper. An empty list passes, as no coefficient is then selected.
bool valid_instrument_bounds(const StructuralTofBank& bank) {
  std::array<bool, profiles::kTofCoefficientCount> seen{};
  for (const auto& bound : bank.instrument_bounds) {
    const auto index = static_cast<std::size_t>(bound.parameter);
    if (!std::isfinite(bound.lower) || !std::isfinite(bound.upper) || !(bound.lower < bound.upper)) return false;
    // The range test must come before the lookups, since index then addresses both seen and the
    // instrument's values.
    if (index >= seen.size() || seen[index]) return false;
    seen[index] = true;
    const double value = bank.instrument.values()[index];
    if (!(bound.lower <= value && value <= bound.upper)) return false;
  }
  return true;
}

// Builds the neutral contributions for the same number of reflections as a reference; the phase
// passes only when both sizes and the arrays equal it.
bool neutral_contributions(const RietveldPhase& phase) {
  const auto neutral = profiles::OwnedCwContributions::neutral(phase.reflection_count());
  const auto& contributions = phase.contributions();
  return contributions.reflection_count() == neutral.reflection_count() &&
         contributions.parameter_count() == neutral.parameter_count() && contributions.arrays() == neutral.arrays();
}

}  // namespace

std::expected<void, StructuralTofMultiBankError> validate_bank(const StructuralTofBank& bank) {
  if (auto valid = bank.pattern.validate(); !valid) return std::unexpected(Error::domain(std::move(valid.error())));
  if (!bank.pattern.observed_y()) return fail(Kind::MissingObservations);
  if (auto valid = bank.instrument.validate(); !valid) return std::unexpected(Error::tof(std::move(valid.error())));
  // Written as a negated conjunction so that NaN fails; 0 and 180 degrees are both excluded.
  if (!(std::isfinite(bank.two_theta_deg) && bank.two_theta_deg > 0.0 && bank.two_theta_deg < 180.0)) {
    return std::unexpected(Error::tof(profiles::TofError::invalid_bank_angle()));
  }
  // These bounds are checked even when the scale is not refined. Equal or infinite bounds can
  // pass, but a NaN bound fails the comparisons. Left at their defaults, scale 1 and bounds [0, 0]
  // are refused.
  const auto [lower, upper] = bank.scale_bounds;
  if (!(std::isfinite(bank.scale) && bank.scale >= 0.0 && lower <= bank.scale && bank.scale <= upper)) {
    return std::unexpected(Error::invalid_bank("bank scale must be finite, non-negative, and inside its bounds"));
  }
  if (!valid_correction(bank)) {
    return std::unexpected(Error::invalid_bank("bank correction must be neutral or match the bank angle exactly"));
  }
  if (!valid_instrument_bounds(bank)) {
    return std::unexpected(
        Error::invalid_bank("instrument selections require unique finite bounds containing the current value"));
  }
  // A bank without a model is finished here, which lets the checks below dereference the
  // background.
  if (!bank.background) {
    if (bank.refine_background) {
      return std::unexpected(Error::invalid_bank("refine_background requires a background model"));
    }
    return {};
  }
  if (auto valid = bank.background->validate(); !valid) {
    return std::unexpected(Error::tof_lebail(std::move(valid.error())));
  }
  // The basis is built on the bank's own grid only to learn whether it can be; the result is
  // dropped.
  if (auto basis = bank.background->basis(bank.pattern.tof_us()); !basis) {
    return std::unexpected(Error::tof_lebail(std::move(basis.error())));
  }
  return {};
}

std::expected<void, StructuralTofMultiBankError> StructuralTofMultiBankInput::validate() const {
  if (auto valid = phase.validate(); !valid) return std::unexpected(Error::rietveld(std::move(valid.error())));
  const auto& definition = phase.definition();
  if (definition.scattering_model != engine::ScatteringModel::neutron_nuclear ||
      !definition.scattering_real_offset.empty() || !definition.scattering_imag_offset.empty()) {
    return std::unexpected(
        Error::invalid_phase("structural TOF requires built-in neutron scattering without X-ray offsets"));
  }
  // Scale and correction belong to each bank, so the phase has to hold the values that add nothing
  // of their own.
  if (definition.correction_model != crystallography::IntegratedIntensityCorrectionModel::neutral() ||
      definition.scale != 1.0) {
    return std::unexpected(
        Error::invalid_phase("the shared phase must use neutral correction and unit placeholder scale"));
  }
  if (phase.sample_physics() || phase.domain() || !neutral_contributions(phase)) {
    return std::unexpected(
        Error::invalid_phase("CW sample physics and dynamic topology are not part of structural TOF"));
  }
  if (structural_selection.phase_scale) {
    return std::unexpected(Error::invalid_phase("structural TOF phase scale is bank-local and cannot be shared"));
  }
  if (!(std::isfinite(support_fwhm) && support_fwhm > 0.0 && std::isfinite(tail_log) && tail_log > 0.0)) {
    return fail(Kind::InvalidSupport);
  }
  if (banks.empty()) return fail(Kind::NoBanks);
  // The set holds views, not strings, and lives only for this block. IDs a, b, a leave two entries
  // for three banks, and the differing counts reveal the duplicate.
  try {
    std::set<std::string_view> ids;
    for (const auto& bank : banks) ids.insert(bank.bank_id.text());
    if (ids.size() != banks.size()) return fail(Kind::DuplicateBankId);
  } catch (const std::bad_alloc&) {
    return fail(Kind::OutOfMemory);
  }
  for (const auto& bank : banks) {
    if (auto valid = validate_bank(bank); !valid) return valid;
  }
  // A trial build: a selection or lattice bounds that cannot be laid out fail here, and the layout
  // itself is discarded. StructuralTofMultiBankLayout::create builds it again to keep it.
  const std::optional<LatticeBounds> bounds[] = {lattice_bounds};
  auto layout = RietveldStructuralLayout::create(std::span(&phase, 1), structural_selection, bounds);
  if (!layout) return std::unexpected(Error::rietveld_parameter(std::move(layout.error())));
  return {};
}

std::expected<std::vector<double>, StructuralTofMultiBankError> background_values(const StructuralTofBank& bank,
                                                                                  const TofChebyshevBasis* basis) {
  std::vector<double> values;
  if (bank.background && basis != nullptr) {
    auto calculated = bank.background->calculate_from_basis(*basis);
    if (!calculated) return std::unexpected(Error::tof_lebail(std::move(calculated.error())));
    values = std::move(*calculated);
  } else {
    values.assign(bank.pattern.tof_us().size(), 0.0);
  }
  const auto& fixed = bank.pattern.background_y();
  // The result keeps the length of values. Points past the end of a shorter fixed background get
  // no addition, and an empty one leaves values as they are.
  const std::size_t n = std::min(values.size(), fixed.size());
  for (std::size_t i = 0; i < n; ++i) values[i] += fixed[i];
  return values;
}

// For v = 6 and σ = 2 the result is 6 / 4 = 1.5. Without a σ, or with use_uncertainty off, it
// stays 6, and a masked-out point gives 0.
std::expected<std::vector<double>, StructuralTofMultiBankError> weighted_direction(const StructuralTofBank& bank,
                                                                                   std::span<const double> values,
                                                                                   bool use_uncertainty) {
  const auto& mask = bank.pattern.mask();
  const auto& sigma = bank.pattern.uncertainty();
  const std::size_t n = values.size();
  // A shorter mask or σ would be read past its end below, so it is refused first; a longer one is
  // accepted and its tail ignored. The length of σ counts even when use_uncertainty is off.
  if ((mask && mask->size() < n) || (sigma && sigma->size() < n)) return fail(Kind::ShapeInvariant);
  std::vector<double> out(values.begin(), values.end());
  for (std::size_t i = 0; i < n; ++i) {
    // The mask is tested first, so the σ of an excluded point does not enter a division.
    if (mask && !(*mask)[i]) {
      out[i] = 0.0;
    } else if (use_uncertainty && sigma) {
      out[i] = values[i] / ((*sigma)[i] * (*sigma)[i]);
    }
  }
  return out;
}

}  // namespace velkarinth::workflows
