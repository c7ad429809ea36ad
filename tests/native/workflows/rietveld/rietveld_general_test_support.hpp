// What the complete-model tests share: rock salt over 15 to 95° 2θ with every
// sample-physics kind (20 nm crystallites, both microstrains, Stephens strain,
// March-Dollase), a Chebyshev background, and three geometries around it
// (monochromatic Bragg-Brentano with axial asymmetry, monochromatic
// Debye-Scherrer, a Kα1/Kα2 spectrum); the complete layout of a selection
// and its construction values.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "crystallography/reflection_generation.hpp"
#include "rietveld_test_support.hpp"
#include "workflows/background/chebyshev_background.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"

namespace velkarinth::workflows::general_test {

using namespace rietveld_test;

// The size every_broadening() hands to IsotropicSize. A test that derives an expected width from
// it should use this constant, so that both change together.
inline constexpr double kCrystalliteNm = 20.0;

// Size 20 nm (K 0.9), Gaussian and Lorentzian microstrain, Stephens strain
// with ζ 0.4 and March-Dollase 0.8 about c*.
inline RietveldSamplePhysicsModel every_broadening() {
  // The composite holds complete models, which is why each kind is wrapped in a
  // RietveldSamplePhysicsModel of its own before it goes into the list.
  return RietveldSamplePhysicsModel{SamplePhysicsComposite{{
      RietveldSamplePhysicsModel{IsotropicSize{kCrystalliteNm, 0.9}},
      RietveldSamplePhysicsModel{IsotropicMicrostrain{1e-3}},
      RietveldSamplePhysicsModel{IsotropicLorentzianMicrostrain{5e-4}},
      RietveldSamplePhysicsModel{StephensOrthorhombic{{4e-8, 3e-8, 2.5e-8, 1.5e-8, 1e-8, 8e-9}, 0.4}},
      RietveldSamplePhysicsModel{MarchDollase{0.8, {0.0, 0.0, 1.0}}},
  }}};
}

// Rock salt with U_iso 0.004 and 0.006 Å², its reflections from 15 to 95°
// 2θ at λ as a fixed list.
inline RietveldPhase salt_phase(double wavelength = kLambda, const char* phase_id = "salt") {
  // Cell, sites and space group come from the shared fixture. The wavelength goes to the fixture
  // as well as to the generator below, so the definition and its reflections describe the same
  // radiation.
  auto definition = nacl_definition(1.0, wavelength);
  definition.u_iso_angstrom2 = {0.004, 0.006};
  // hkl and multiplicity are parallel lists: entry i of one belongs to entry i of the other. Both
  // are emptied here and refilled in the same loop, because clearing only one would pair old
  // multiplicities with new reflections.
  definition.hkl.clear();
  definition.multiplicity.clear();
  const auto generator =
      crystallography::PreparedReflectionGenerator::create(definition.space_group, true, 1'000'000).value();
  // The angle window selects d-spacings through d = λ / (2 sin θ). At λ = 1 Å, 95° 2θ gives d =
  // 0.678 Å and 15° gives 3.83 Å, so another wavelength yields another list. The limits match the
  // grid in general_input() and the default domain of chebyshev().
  const auto reflections =
      generator.generate(definition.cell, crystallography::ConstantWavelengthRange{15.0, 95.0, wavelength}).value();
  for (const auto& r : reflections) {
    definition.hkl.push_back(r.hkl);
    definition.multiplicity.push_back(r.multiplicity);
  }
  // Read before the call that moves the definition: the order in which arguments are evaluated is
  // unspecified, so a size taken inside the call could come from an emptied list. The neutral
  // contributions need one entry per reflection.
  const std::size_t n = definition.hkl.size();
  auto phase = RietveldPhase::new_with_site_ids(id(phase_id), "rock salt", nacl_site_ids(), std::move(definition),
                                                profiles::OwnedCwContributions::neutral(n));
  EXPECT_TRUE(phase) << failure(phase);
  return std::move(*phase).with_sample_physics(every_broadening());
}

// The domain has to cover the whole pattern, since validation refuses a grid that reaches outside
// it. The default fits 15 to 95°; a test with a wider grid must pass its own.
inline BackgroundModel chebyshev(std::array<double, 2> domain = {15.0, 95.0}) {
  return BackgroundModel(ChebyshevBackground::create("chebyshev", {10.0, -2.0, 1.0}, domain).value());
}

// Selects the corrections in general_input() and the matching instrument parameters in
// everything(). A new enumerator needs a case in both switches; neither has a default to fall back
// on.
enum class Geometry { BraggBrentanoAxial, DebyeScherrer, Doublet };

// Counts of 1 on 15..95° in steps of 0.02° (or `step`), σ = 1 + x/100 so
// that the weights differ from point to point.
inline RietveldInput general_input(Geometry geometry, double step = 0.02) {
  auto x = grid(15.0, 95.0, step);
  std::vector<double> sigma;
  // σ runs from 1.15 at 15° to 1.95 at 95°, so 1/σ² weights fall from about 0.756 to 0.263. A
  // calculation that dropped or misaligned the weights would not give the same sums.
  for (const double t : x) sigma.push_back(1.0 + t / 100.0);
  // Taken before x is moved into the pattern, for the same reason as the reflection count above.
  const std::size_t n = x.size();
  auto pattern = model::PatternRecord::create(std::move(x), std::vector<double>(n, 1.0), std::move(sigma)).value();
  engine::PositionCorrection correction;
  correction.zero_shift_deg = 0.01;
  std::optional<profiles::AxialGeometry> axial;
  std::optional<model::FixedWavelengthSpectrum> spectrum;
  switch (geometry) {
    case Geometry::BraggBrentanoAxial:
      // Only one of the two displacement kinds may be set, as validation refuses both together.
      // The second number is the goniometer radius and must not be 0.
      correction.bragg_brentano = engine::BraggBrentanoDisplacement{0.05, 200.0};
      axial = profiles::AxialGeometry{0.01, 0.012};
      break;
    case Geometry::DebyeScherrer:
      correction.debye_scherrer = engine::DebyeScherrerDisplacement{20.0, -10.0, 650.0};
      break;
    case Geometry::Doublet:
      // The first wavelength is exactly kLambda because validation compares it with the
      // instrument's bit for bit. The second is 0.25 % longer at half the weight: at 2θ = 90° its
      // peak lies 2 tan 45° · 0.0025 rad, about 0.29°, higher.
      spectrum = model::FixedWavelengthSpectrum::create({kLambda, kLambda * 1.0025}, {1.0, 0.5}).value();
      break;
  }
  RietveldInput input{std::move(pattern), instrument(),        axial,      correction, {salt_phase()},
                      chebyshev(),        std::move(spectrum)};
  // The aggregate above does not run the checks of RietveldInput::create, so they are run here.
  EXPECT_TRUE(input.validate()) << failure(input.validate());
  return input;
}

// ±1 % on the edges, ±1° on the angles, around each phase's cell.
inline std::vector<std::optional<LatticeBounds>> bounds_around(const RietveldInput& input, double fraction = 0.01,
                                                               double angle_deg = 1.0) {
  // Entry i belongs to input.phases[i]. Bounds are made even where the selection leaves the
  // lattice fixed, as everything() does for the doublet.
  std::vector<std::optional<LatticeBounds>> bounds;
  for (const auto& phase : input.phases) {
    const auto parameterization =
        LatticeParameterization::create(phase.definition().space_group, phase.definition().cell).value();
    // The fraction is relative and the angle absolute: with the defaults an edge of 5 Å may move
    // between 4.95 and 5.05 Å, and an angle of 90° between 89 and 91°.
    bounds.push_back(LatticeBounds::around(parameterization, fraction, angle_deg).value());
  }
  return bounds;
}

inline RietveldParameterLayout layout_for(const RietveldInput& input, const RietveldParameterSelection& selection) {
  auto layout = RietveldParameterLayout::create(input, selection, bounds_around(input));
  EXPECT_TRUE(layout) << failure(layout);
  return std::move(*layout);
}

inline bool same_instrument(const profiles::ConstantWavelengthInstrument& a,
                            const profiles::ConstantWavelengthInstrument& b) {
  // Exact comparison without a tolerance, for checks that an instrument came through unchanged. A
  // NaN in any field makes the result false, even against itself.
  return a.wavelength_angstrom == b.wavelength_angstrom && a.u_deg2 == b.u_deg2 && a.v_deg2 == b.v_deg2 &&
         a.w_deg2 == b.w_deg2 && a.x_width_deg == b.x_width_deg && a.y_width_deg == b.y_width_deg;
}

// The construction values, in layout order.
inline std::vector<double> values_of(const RietveldParameterLayout& layout) {
  std::vector<double> values;
  // Entry p belongs to parameter p, so a test can move one parameter by changing one entry.
  for (const auto& spec : layout.parameters().specs()) values.push_back(spec.value());
  return values;
}

using Instrument = RietveldInstrumentParameter;

// Every family the geometry allows.
inline RietveldParameterSelection everything(Geometry geometry) {
  std::vector<Instrument> instrument{Instrument::UDeg2, Instrument::VDeg2, Instrument::WDeg2, Instrument::XDeg,
                                     Instrument::YDeg};
  switch (geometry) {
    case Geometry::BraggBrentanoAxial:
      instrument.insert(instrument.end(),
                        {Instrument::WavelengthAngstrom, Instrument::ZeroShiftDeg, Instrument::SampleDisplacementMm});
      break;
    case Geometry::DebyeScherrer:
      instrument.insert(instrument.end(), {Instrument::WavelengthAngstrom, Instrument::ZeroShiftDeg,
                                           Instrument::DisplaceXMicrometre, Instrument::DisplaceYMicrometre});
      break;
    // The wavelength stays out: the spectrum's reference must equal the instrument's wavelength
    // bit for bit, so moving the instrument's alone would make the input invalid.
    case Geometry::Doublet: instrument.push_back(Instrument::ZeroShiftDeg); break;
  }
  // The monochromatic geometries select wavelength and lattice together. Scaling λ and all cell
  // edges by the same factor leaves every Bragg angle unchanged, so these columns are strongly
  // correlated; that does not hinder derivative checks but matters to a fit.
  const RietveldStructuralSelection structural{.phase_scale = true,
                                               .lattice = geometry != Geometry::Doublet,
                                               .coordinates = true,
                                               .occupancy = true,
                                               .u_iso = true};
  return RietveldParameterSelection::create(structural, std::move(instrument), true, true).value();
}

}  // namespace velkarinth::workflows::general_test
