// The lead sulfate tutorial as the reference validations refine it (shared by
// the complete-model tests and benchmark): the inputs of pbso4_rietveld.hpp
// with a three-term Chebyshev background over the selected range; X-ray with
// 100 nm crystallites (K 0.9) and microstrain 0.0008, neutron with a
// Debye-Scherrer geometry of radius 650 mm; and their parameter selections:
// X-ray U, V, W, zero shift, background, sample physics, coordinates, U_iso
// and scale; neutron U, V, W, both displacements, background, lattice,
// coordinates, U_iso and scale, the lattice within 5 % and 5° of the CIF.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pbso4_rietveld.hpp"
#include "workflows/background/chebyshev_background.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"

namespace velkarinth::workflows::pbso4 {

struct GeneralCase {
  RietveldInput input;
  RietveldParameterSelection selection;
  std::vector<std::optional<LatticeBounds>> lattice_bounds;
};

inline std::expected<void, std::string> add_background(RietveldInput& input) {
  const auto& x = input.pattern.x_deg();
  auto chebyshev = ChebyshevBackground::create("chebyshev", {0.0, 0.0, 0.0}, {x.front(), x.back()});
  if (!chebyshev) return std::unexpected(chebyshev.error().message());
  input.background = BackgroundModel(std::move(*chebyshev));
  if (auto valid = input.validate(); !valid) return std::unexpected(valid.error().message());
  return {};
}

inline std::expected<GeneralCase, std::string> xray_case() {
  auto input = xray_input();
  if (!input) return std::unexpected(input.error());
  RietveldSamplePhysicsModel broadening{SamplePhysicsComposite{
      {RietveldSamplePhysicsModel{IsotropicSize{100.0, 0.9}}, RietveldSamplePhysicsModel{IsotropicMicrostrain{8e-4}}}}};
  input->phases[0] = input->phases[0].replace_sample_physics(std::move(broadening));
  if (auto added = add_background(*input); !added) return std::unexpected(added.error());
  using P = RietveldInstrumentParameter;
  auto selection = RietveldParameterSelection::create({.phase_scale = true, .coordinates = true, .u_iso = true},
                                                      {P::UDeg2, P::VDeg2, P::WDeg2, P::ZeroShiftDeg}, true, true);
  if (!selection) return std::unexpected(selection.error().message());
  return GeneralCase{std::move(*input), std::move(*selection), {std::nullopt}};
}

// The neutron input with the sample 650 µm off the Debye-Scherrer axis.
inline std::expected<RietveldInput, std::string> displaced_neutron_input() {
  auto input = neutron_input();
  if (input) input->position_correction.debye_scherrer = engine::DebyeScherrerDisplacement{0.0, 0.0, 650.0};
  return input;
}

// Bounds on the lattice of the input's first phase: 5 % on each edge and 5°
// on each angle about its cell.
inline std::expected<LatticeBounds, std::string> wide_lattice_bounds(const RietveldInput& input) {
  const auto& definition = input.phases[0].definition();
  auto parameterization = LatticeParameterization::create(definition.space_group, definition.cell);
  if (!parameterization) return std::unexpected(parameterization.error().message());
  auto bounds = LatticeBounds::around(*parameterization, 0.05, 5.0);
  if (!bounds) return std::unexpected(bounds.error().message());
  return std::move(*bounds);
}

inline std::expected<GeneralCase, std::string> neutron_case() {
  auto input = displaced_neutron_input();
  if (!input) return std::unexpected(input.error());
  if (auto added = add_background(*input); !added) return std::unexpected(added.error());
  auto bounds = wide_lattice_bounds(*input);
  if (!bounds) return std::unexpected(bounds.error());
  using P = RietveldInstrumentParameter;
  auto selection = RietveldParameterSelection::create(
      {.phase_scale = true, .lattice = true, .coordinates = true, .u_iso = true},
      {P::UDeg2, P::VDeg2, P::WDeg2, P::DisplaceXMicrometre, P::DisplaceYMicrometre}, true, false);
  if (!selection) return std::unexpected(selection.error().message());
  return GeneralCase{std::move(*input), std::move(*selection), {std::move(*bounds)}};
}

}  // namespace velkarinth::workflows::pbso4
