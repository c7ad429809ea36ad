/*
 * Describes the sample-physics models for JSON and copies them between the workflow variant and
 * its wire twin. Both directions visit the variant, pick the matching alternative at compile time
 * and copy its fields, and both call themselves for the components of a composite. Neither checks
 * a value or can report an error, so range checks have to happen elsewhere.
 */
#include "persistence/rietveld_wire/sample_physics_records.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

namespace velkarinth::persistence::rietveld_wire {

// Inside a composite's components (a parsed value) the tag may also be the
// variant's position.
constexpr auto describe(const WireSamplePhysics*) {
  using M = WireSamplePhysics;
  // The tag names and the record descriptions below are two lists in the same order, so
  // march_dollase, fifth among the names, belongs to the fifth record. A new model has to take the
  // same place in both. As a position may stand in for the name inside a composite, reordering
  // would also change the meaning of such stored positions.
  return json::tagged<M>(
      "internally tagged enum WireSamplePhysics",
      {"isotropic_size", "isotropic_microstrain", "isotropic_lorentzian_microstrain", "stephens_orthorhombic",
       "march_dollase", "composite"},
      true,
      json::record<M::IsotropicSize>("struct variant WireSamplePhysics::IsotropicSize",
                                     json::field("crystallite_size_nm", &M::IsotropicSize::crystallite_size_nm),
                                     json::field("shape_factor", &M::IsotropicSize::shape_factor)),
      json::record<M::IsotropicMicrostrain>("struct variant WireSamplePhysics::IsotropicMicrostrain",
                                            json::field("rms_microstrain", &M::IsotropicMicrostrain::rms_microstrain)),
      json::record<M::IsotropicLorentzianMicrostrain>(
          "struct variant WireSamplePhysics::IsotropicLorentzianMicrostrain",
          json::field("microstrain", &M::IsotropicLorentzianMicrostrain::microstrain)),
      json::record<M::StephensOrthorhombic>(
          "struct variant WireSamplePhysics::StephensOrthorhombic",
          json::field("coefficients_angstrom_minus4", &M::StephensOrthorhombic::coefficients_angstrom_minus4),
          json::field("lorentzian_fraction", &M::StephensOrthorhombic::lorentzian_fraction)),
      json::record<M::MarchDollase>("struct variant WireSamplePhysics::MarchDollase",
                                    json::field("ratio", &M::MarchDollase::ratio),
                                    json::field("preferred_axis_hkl", &M::MarchDollase::preferred_axis_hkl)),
      json::record<M::Composite>("struct variant WireSamplePhysics::Composite",
                                 json::field("components", &M::Composite::components)));
}

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireSamplePhysics)

namespace wf = workflows;

// Compares the components in order, so the same two models in swapped places are unequal. A nested
// composite leads back to this operator, which makes the comparison cover the whole tree.
bool operator==(const WireSamplePhysicsComposite& a, const WireSamplePhysicsComposite& b) {
  return a.components == b.components;
}

// A composite of a size model and a March-Dollase model takes three calls: one for the composite
// and one for each component.
WireSamplePhysics encode_sample_physics(const wf::RietveldSamplePhysicsModel& model) {
  return std::visit(
      [](const auto& m) -> WireSamplePhysics {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wf::IsotropicSize>) {
          // Fields are matched by position here and in the branches below, so the order has to
          // agree with the wire struct's declaration.
          return {WireIsotropicSize{m.crystallite_size_nm, m.shape_factor}};
        } else if constexpr (std::is_same_v<T, wf::IsotropicMicrostrain>) {
          return {WireIsotropicMicrostrain{m.rms_microstrain}};
        } else if constexpr (std::is_same_v<T, wf::IsotropicLorentzianMicrostrain>) {
          return {WireIsotropicLorentzianMicrostrain{m.microstrain}};
        } else if constexpr (std::is_same_v<T, wf::StephensOrthorhombic>) {
          return {WireStephensOrthorhombic{m.coefficients_angstrom_minus4, m.lorentzian_fraction}};
        } else if constexpr (std::is_same_v<T, wf::MarchDollase>) {
          return {WireMarchDollase{m.ratio, m.preferred_axis_hkl}};
        } else {
          // This last branch takes whatever the tests above did not match and relies on a
          // components member. A new kind of model without one fails to compile here until it gets
          // its own branch.
          WireSamplePhysicsComposite composite;
          composite.components.reserve(m.components.size());
          for (const auto& component : m.components) composite.components.push_back(encode_sample_physics(component));
          return {std::move(composite)};
        }
      },
      model.kind);
}

// The inverse of encode_sample_physics, branch for branch; a model added to one needs its
// counterpart in the other. The recursion goes as deep as the composites in the record are nested.
wf::RietveldSamplePhysicsModel decode_sample_physics(WireSamplePhysics record) {
  return std::visit(
      [](auto&& r) -> wf::RietveldSamplePhysicsModel {
        using T = std::decay_t<decltype(r)>;
        // The visitor receives the alternative as an rvalue reference, so the comparison works on
        // the decayed type; without the decay no branch would match.
        if constexpr (std::is_same_v<T, WireIsotropicSize>) {
          return {wf::IsotropicSize{r.crystallite_size_nm, r.shape_factor}};
        } else if constexpr (std::is_same_v<T, WireIsotropicMicrostrain>) {
          return {wf::IsotropicMicrostrain{r.rms_microstrain}};
        } else if constexpr (std::is_same_v<T, WireIsotropicLorentzianMicrostrain>) {
          return {wf::IsotropicLorentzianMicrostrain{r.microstrain}};
        } else if constexpr (std::is_same_v<T, WireStephensOrthorhombic>) {
          return {wf::StephensOrthorhombic{r.coefficients_angstrom_minus4, r.lorentzian_fraction}};
        } else if constexpr (std::is_same_v<T, WireMarchDollase>) {
          return {wf::MarchDollase{r.ratio, r.preferred_axis_hkl}};
        } else {
          wf::SamplePhysicsComposite composite;
          composite.components.reserve(r.components.size());
          // Moving each component hands its own nested list on instead of copying the subtree at
          // every level. The order of the components is kept.
          for (auto& component : r.components) composite.components.push_back(decode_sample_physics(std::move(component)));
          return {std::move(composite)};
        }
      },
      std::move(record.value));
}

}  // namespace velkarinth::persistence::rietveld_wire
