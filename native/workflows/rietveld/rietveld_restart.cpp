// Whether a refinement made with one phase may continue with another, and
// the identity tests of its corrections, domains and sample-physics models.
#include "workflows/rietveld/rietveld_phase.hpp"

#include <bit>
#include <cstdint>
#include <type_traits>
#include <variant>

namespace velkarinth::workflows {

namespace rietveld {

// Decides whether a refinement made with one phase may go on with another, by comparing what has
// to stay fixed between them. restart_compatible_with_wavelength is the entry: it compares
// definitions, corrections, sample physics and reflection domains, and where the wavelength may
// differ it relaxes the correction and domain tests to the identity functions. Single doubles are
// compared by bit pattern, so 0.0 and -0.0 differ while a NaN matches a NaN with the same bits.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace rietveld

using rietveld::same_bits;

bool correction_identity_matches(const crystallography::IntegratedIntensityCorrectionModel& a,
                                 const crystallography::IntegratedIntensityCorrectionModel& b) {
  using Model = crystallography::IntegratedIntensityCorrectionModel;
  // The type held by `a` picks the test; get_if gives null when `b` holds another type, so models
  // of different types do not match.
  return std::visit(
      [&]<class Held>(const Held& held) {
        const Held* other = std::get_if<Held>(&b.model());
        // Refuses even two Neutral models. Equal models are accepted by the caller's own
        // comparison before this function is asked.
        if constexpr (std::is_same_v<Held, Model::Neutral>) {
          return false;
        } else if constexpr (std::is_same_v<Held, Model::BraggBrentanoPolarizedLp>) {
          return other != nullptr && same_bits(held.polarization, other->polarization);
        } else if constexpr (std::is_same_v<Held, Model::TimeOfFlightNeutronLorentz>) {
          return other != nullptr && same_bits(held.two_theta_deg, other->two_theta_deg);
        } else {
          // For the remaining models the same type is enough, whatever their fields hold.
          return other != nullptr;
        }
      },
      a.model());
}

bool reflection_domain_identity_matches(const std::optional<LatticeReflectionDomain>& a,
                                        const std::optional<LatticeReflectionDomain>& b) {
  if (!a || !b) return !a && !b;
  // Brings `a` to the wavelength of `b` and then compares whole domains, so a difference in
  // wavelength alone drops out. If the move fails, the domains do not match.
  const auto moved = a->with_wavelength(b->wavelength_angstrom());
  return moved && *moved == *b;
}

bool sample_physics_model_identity_matches(const RietveldSamplePhysicsModel& a,
                                           const RietveldSamplePhysicsModel& b) {
  // Also guards the std::get calls below, which would throw on a different alternative.
  if (a.kind.index() != b.kind.index()) return false;
  if (const auto* size = std::get_if<IsotropicSize>(&a.kind)) {
    return same_bits(size->shape_factor, std::get<IsotropicSize>(b.kind).shape_factor);
  }
  if (const auto* march = std::get_if<MarchDollase>(&a.kind)) {
    const auto& other = std::get<MarchDollase>(b.kind).preferred_axis_hkl;
    return same_bits(march->preferred_axis_hkl[0], other[0]) && same_bits(march->preferred_axis_hkl[1], other[1]) &&
           same_bits(march->preferred_axis_hkl[2], other[2]);
  }
  if (const auto* composite = std::get_if<SamplePhysicsComposite>(&a.kind)) {
    const auto& left = composite->components;
    const auto& right = std::get<SamplePhysicsComposite>(b.kind).components;
    // Components are compared in order, so the same models listed in another order do not match.
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (!sample_physics_model_identity_matches(left[i], right[i])) return false;
    }
  }
  // Kinds without a branch above match on the kind alone.
  return true;
}

bool RietveldPhase::restart_compatible_with_wavelength(const RietveldPhase& other, bool wavelength_may_differ) const {
  const auto& a = definition_;
  const auto& b = other.definition_;
  // Neither the cell nor the fractional coordinates are among the tests that follow, so states
  // refined to different values can still match.
  if (phase_id_ != other.phase_id_ || site_ids_ != other.site_ids_) return false;
  if (a.space_group != b.space_group || a.anisotropic_mask != b.anisotropic_mask) return false;
  if (a.u_aniso_cif_angstrom2 != b.u_aniso_cif_angstrom2 || a.scattering_species != b.scattering_species) return false;
  if (a.scattering_real_offset != b.scattering_real_offset || a.scattering_imag_offset != b.scattering_imag_offset) {
    return false;
  }
  if (!same_bits(a.coordinate_tolerance, b.coordinate_tolerance) || a.scattering_model != b.scattering_model) {
    return false;
  }
  if (a.correction_model != b.correction_model &&
      !(wavelength_may_differ && correction_identity_matches(a.correction_model, b.correction_model))) {
    return false;
  }
  if (sample_physics_.has_value() != other.sample_physics_.has_value()) return false;
  if (sample_physics_ && !sample_physics_model_identity_matches(*sample_physics_, *other.sample_physics_)) {
    return false;
  }
  // With domains on both sides the reflection lists are not compared: they follow from domain and
  // cell, and may differ once the cell has moved. Without domains the list is fixed, so
  // identifiers, hkl and multiplicities must all agree.
  if (domain_ && other.domain_) {
    if (*domain_ == *other.domain_) return true;
    return wavelength_may_differ && reflection_domain_identity_matches(domain_, other.domain_);
  }
  if (domain_ || other.domain_) return false;
  return reflection_ids_ == other.reflection_ids_ && a.hkl == b.hkl && a.multiplicity == b.multiplicity;
}

}  // namespace velkarinth::workflows
