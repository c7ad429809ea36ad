#include "engine/prepared_structural_phase.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "engine_test_definitions.hpp"
#include "engine_test_phases.hpp"

namespace velkarinth::engine {
namespace {

using crystallography::IntegratedIntensityCorrectionModel;
using testing::definition_of;
using testing::TestPhase;

std::string create_failure(const StructuralPhaseDefinition& definition) {
  const auto prepared = PreparedStructuralPhase::create(definition, {});
  return prepared ? std::string("accepted") : prepared.error().message();
}

TEST(PreparedStructuralPhase, DefinitionValidation) {
  const auto base = definition_of(testing::lead_sulfate(40.0));
  EXPECT_EQ(create_failure(base), "accepted");
  const auto check = [&](auto change, const char* message) {
    auto definition = base;
    change(definition);
    EXPECT_EQ(create_failure(definition), message);
  };
  check([](StructuralPhaseDefinition& d) { d.cell.a_angstrom = -1.0; }, "unit-cell lengths must be positive");
  check([](StructuralPhaseDefinition& d) { d.multiplicity.pop_back(); },
        "hkl and multiplicity must have the same reflection count");
  check([](StructuralPhaseDefinition& d) { d.scattering_species.pop_back(); },
        "all structural site arrays must have the same site count");
  check([](StructuralPhaseDefinition& d) { d.scattering_real_offset.assign(5, 0.1); },
        "all structural site arrays must have the same site count");
  check(
      [](StructuralPhaseDefinition& d) {
        d.scattering_real_offset.assign(5, 0.1);
        d.scattering_imag_offset.assign(5, std::numeric_limits<double>::infinity());
      },
      "scattering offsets must be finite");
  check([](StructuralPhaseDefinition& d) { d.scattering_species[2] = "Oxygen"; },
        "unknown X-ray scattering species \"Oxygen\"");
}

TEST(PreparedStructuralPhase, RulesLeftToTheCalculation) {
  const auto phase = testing::lead_sulfate(40.0);
  auto neutron = definition_of(phase);
  neutron.scattering_model = ScatteringModel::neutron_nuclear;
  neutron.correction_model = IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(1.5);
  neutron.scattering_real_offset.assign(5, 0.0);
  neutron.scattering_imag_offset.assign(5, 0.0);
  neutron.scattering_imag_offset[3] = 0.2;
  auto prepared = PreparedStructuralPhase::create(neutron, {});
  ASSERT_TRUE(prepared);
  const auto input = testing::phase_input_of(phase);
  EXPECT_EQ(prepared->calculate(input).error().message(),
            "fixed scattering offsets are supported only for X-ray scattering");
  const std::vector<double> weights(phase.grid.size(), 1.0);
  EXPECT_EQ(prepared->vjp(input, weights).error().message(),
            "fixed scattering offsets are supported only for X-ray scattering");

  auto tof = definition_of(phase);
  tof.correction_model = IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(90.0);
  prepared = PreparedStructuralPhase::create(tof, {});
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->linearize(input).error().message(),
            "TOF neutron Lorentz correction is not valid for a constant-wavelength pattern");
  const std::vector<double> tangent(32, 0.0);
  EXPECT_EQ(prepared->jvp(input, tangent).error().message(),
            "TOF neutron Lorentz correction is not valid for a constant-wavelength pattern");
}

TEST(PreparedStructuralPhase, CallsUseTheCallWavelengthForTheCorrection) {
  const auto phase = testing::lead_sulfate(40.0);
  auto first = definition_of(phase);
  auto second = first;
  second.correction_model = IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(0.7093, 0.5);
  EXPECT_FALSE(first == second);
  EXPECT_TRUE(first == definition_of(phase));
  const auto a = PreparedStructuralPhase::create(first, {});
  const auto b = PreparedStructuralPhase::create(second, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->structural_parameter_count(), 32u);
  EXPECT_EQ(a->reflection_count(), phase.hkl.size());
  auto input = testing::phase_input_of(phase);
  input.conditions.instrument.wavelength_angstrom = 1.52;
  const auto pa = a->calculate(input);
  const auto pb = b->calculate(input);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->accumulation.values, pb->accumulation.values);
  EXPECT_EQ(pa->accumulation.global_jacobian->values, pb->accumulation.global_jacobian->values);

  const auto full = a->linearize(input);
  const auto selected = a->linearize_selected(input, std::nullopt, nullptr);
  ASSERT_TRUE(full && selected);
  EXPECT_EQ(full->jacobian, selected->jacobian);
  EXPECT_EQ(full->pattern.accumulation.values, pa->accumulation.values);
}

}  // namespace
}  // namespace velkarinth::engine
