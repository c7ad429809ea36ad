/*
 * Checks how a Rietveld parameter selection becomes one flat, ordered vector of parameters, and
 * how a changed vector is written back into the input. A layout is created from an input, a
 * selection and lattice bounds, and the tests read its specs, index lists and mappings. One index
 * addresses the same parameter in the specs, the values, a direction and a complete gradient, so
 * the literal indices used for writing back rest on the key order fixed by the first layout test.
 * Failure cases compare exact messages, and some carry two faults at once to fix which check
 * reports first.
 */
#include "workflows/rietveld/rietveld_general_parameters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "rietveld_general_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace general_test;
using Kind = RietveldGeneralParameterError::Kind;

// Stands for an open bound in the expected specs. In the failure test it is also a value that must
// be refused, even where the bound itself is infinite.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The smallest positive normal double. As a lower bound it shuts out zero and negative values for
// the wavelength and the crystallite size.
constexpr double kSmallestNormal = 2.2250738585072014e-308;

// Reduces the layout to its key texts in vector order, so one comparison catches a missing, extra
// or misplaced parameter.
std::vector<std::string> keys_of(const RietveldParameterLayout& layout) {
  std::vector<std::string> keys;
  for (const auto& spec : layout.parameters().specs()) keys.push_back(spec.key().text());
  return keys;
}

TEST(RietveldInstrumentParameter, NamesInOrder) {
  const std::vector<std::string> names{"u_deg2",         "v_deg2",         "w_deg2",
                                       "x_deg",          "y_deg",          "wavelength_angstrom",
                                       "zero_shift_deg", "sample_displacement_mm", "displace_x_micrometre",
                                       "displace_y_micrometre"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The cast ties array position to enumerator value, so the loop fixes the numbering as well as
    // the spelling: names[5] must belong to the enumerator with value 5. Inserting an enumerator
    // in the middle breaks every later pair.
    const auto member = static_cast<Instrument>(i);
    EXPECT_EQ(name(member), names[i]);
    EXPECT_EQ(find_instrument_parameter(names[i]), member);
  }
  // The lookup needs the full name with its unit suffix; a mere prefix of zero_shift_deg finds
  // nothing.
  EXPECT_EQ(find_instrument_parameter("zero_shift"), std::nullopt);
  EXPECT_LT(Instrument::YDeg, Instrument::WavelengthAngstrom);
}

// Every family of the Bragg-Brentano input: instrument, background, sample
// physics, structure, in that order, with their keys, units, bounds and
// scales; the structural indices start after the rest.
TEST(RietveldParameterLayout, CompleteOrderKeysAndSpecs) {
  const auto input = general_input(Geometry::BraggBrentanoAxial);
  const auto layout = layout_for(input, everything(Geometry::BraggBrentanoAxial));
  // The 28 entries are 8 instrument, 3 background, 11 sample-physics and 6 structural parameters.
  // The two micrometre displacements are absent because they belong to the other geometry, and the
  // cell contributes a single edge.
  const std::vector<std::string> expected{
      "instrument[cw].u_deg2",
      "instrument[cw].v_deg2",
      "instrument[cw].w_deg2",
      "instrument[cw].x_deg",
      "instrument[cw].y_deg",
      "instrument[cw].wavelength_angstrom",
      "instrument[cw].zero_shift_deg",
      "instrument[cw].sample_displacement_mm",
      "background[chebyshev].coefficient_0",
      "background[chebyshev].coefficient_1",
      "background[chebyshev].coefficient_2",
      "sample[salt].isotropic_size.crystallite_size_nm",
      "sample[salt].isotropic_microstrain.rms",
      "sample[salt].isotropic_lorentzian_microstrain.fraction",
      "sample[salt].stephens.S400",
      "sample[salt].stephens.S040",
      "sample[salt].stephens.S004",
      "sample[salt].stephens.S220",
      "sample[salt].stephens.S202",
      "sample[salt].stephens.S022",
      "sample[salt].stephens.lorentzian_fraction",
      "sample[salt].march_dollase.ratio",
      "lattice[salt].a_angstrom",
      "site[salt/Na1].occupancy",
      "site[salt/Na1].u_iso_angstrom2",
      "site[salt/Cl1].occupancy",
      "site[salt/Cl1].u_iso_angstrom2",
      "phase[salt].scale",
  };
  EXPECT_EQ(keys_of(layout), expected);

  const auto& specs = layout.parameters().specs();
  struct Spec {
    std::size_t index;
    const char* unit;
    double value, lower, upper, scale;
  };
  // A scale is the magnitude of the starting value unless a floor is larger. So -0.002 is scaled
  // by 0.002 and the background term -2.0 by 2.0, while the zero shift of 0.01 gets 0.05. The
  // comparisons are exact, since bounds and scales are copied or chosen, not fitted.
  for (const Spec& e : std::vector<Spec>{
           {0, "degree^2", 0.004, -kInf, kInf, 0.004},
           {1, "degree^2", -0.002, -kInf, kInf, 0.002},
           {3, "degree", 0.01, -kInf, kInf, 0.01},
           {4, "degree", 0.005, -kInf, kInf, 0.005},
           {5, "angstrom", kLambda, kSmallestNormal, kInf, kLambda},
           {6, "degree", 0.01, -kInf, kInf, 0.05},
           {7, "millimetre", 0.05, -kInf, kInf, 0.05},
           {8, "intensity", 10.0, -kInf, kInf, 10.0},
           {9, "intensity", -2.0, -kInf, kInf, 2.0},
           {10, "intensity", 1.0, -kInf, kInf, 1.0},
           {11, "nanometre", kCrystalliteNm, kSmallestNormal, kInf, kCrystalliteNm},
       }) {
    const auto& spec = specs[e.index];
    EXPECT_EQ(spec.unit(), e.unit) << e.index;
    EXPECT_EQ(spec.value(), e.value) << e.index;
    EXPECT_EQ(spec.lower(), e.lower) << e.index;
    EXPECT_EQ(spec.upper(), e.upper) << e.index;
    EXPECT_EQ(spec.scale(), e.scale) << e.index;
    EXPECT_TRUE(spec.refine());
  }
  // These lists hold positions in the complete vector, not positions within the family: the
  // structural part starts at 8 + 3 + 11 = 22.
  EXPECT_EQ(layout.structural_indices(), (std::vector<std::size_t>{22, 23, 24, 25, 26, 27}));
  EXPECT_EQ(layout.background_indices(), (std::vector<std::size_t>{8, 9, 10}));
  EXPECT_EQ(layout.background_id(), "chebyshev");
  ASSERT_EQ(layout.instrument().size(), 8u);
  EXPECT_EQ(layout.instrument()[7], (std::pair{Instrument::SampleDisplacementMm, std::size_t{7}}));
  ASSERT_EQ(layout.sample_physics().size(), 11u);
  // A mapping joins the parameter's name inside the phase's model, the position of the phase and
  // the position in the complete vector. The eleventh sample-physics entry sits at 11 + 10 = 21.
  EXPECT_EQ(layout.sample_physics()[10], (SamplePhysicsMapping{"march_dollase.ratio", 0, 21}));
  EXPECT_EQ(layout.structural().parameter_count(), 6u);
}

TEST(RietveldParameterLayout, InstrumentScalesFollowTheirFloors) {
  auto input = general_input(Geometry::DebyeScherrer);
  // With a starting value of zero the magnitude rule would give a scale of zero, so this case has
  // to fall back on the floor of 1e-4 expected below.
  input.instrument.u_deg2 = 0.0;
  // W is requested before U although U comes first in the enumeration. The layout must keep the
  // requested order, which puts U at index 1 and the displacement at index 2.
  const auto selection =
      RietveldParameterSelection::create({}, {Instrument::WDeg2, Instrument::UDeg2, Instrument::DisplaceXMicrometre},
                                         false, false)
          .value();
  const auto layout = layout_for(input, selection);
  EXPECT_EQ(keys_of(layout), (std::vector<std::string>{"instrument[cw].w_deg2", "instrument[cw].u_deg2",
                                                       "instrument[cw].displace_x_micrometre"}));
  EXPECT_EQ(layout.parameters().specs()[1].scale(), 1e-4);
  EXPECT_EQ(layout.parameters().specs()[2].scale(), 1000.0);
  EXPECT_EQ(layout.parameters().specs()[2].unit(), "micrometre");
  EXPECT_TRUE(layout.structural_indices().empty());

  // Selecting nothing is valid and gives a layout of length zero, with the background id unset,
  // not an error.
  const auto empty = layout_for(input, RietveldParameterSelection{});
  EXPECT_EQ(empty.parameter_count(), 0u);
  EXPECT_TRUE(empty.instrument().empty() && empty.sample_physics().empty() && empty.background_indices().empty());
  EXPECT_EQ(empty.background_id(), std::nullopt);
}

// A model on the second of two phases maps to phase position 1.
TEST(RietveldParameterLayout, SamplePhysicsOfTheSecondPhase) {
  auto input = general_input(Geometry::DebyeScherrer);
  // Only the second phase keeps a model, so its parameter is the first in the vector while its
  // phase position is 1. Counting models instead of phases would give 0 and write the value to the
  // wrong phase.
  input.phases = {salt_phase().replace_sample_physics(std::nullopt),
                  salt_phase(kLambda, "other").replace_sample_physics(
                      RietveldSamplePhysicsModel{IsotropicMicrostrain{2e-3}})};
  const auto layout =
      layout_for(input, RietveldParameterSelection::create({}, {}, false, true).value());
  ASSERT_EQ(layout.sample_physics().size(), 1u);
  EXPECT_EQ(layout.sample_physics()[0], (SamplePhysicsMapping{"isotropic_microstrain.rms", 1, 0}));
  EXPECT_EQ(layout.parameters().specs()[0].key().text(), "sample[other].isotropic_microstrain.rms");
}

TEST(RietveldParameterLayout, ConstructionFailuresInOrder) {
  // Supplies bounds made from the same input, so that a selected lattice does not fail for lack of
  // bounds before the check under test is reached.
  const auto create = [](const RietveldInput& input, RietveldParameterSelection selection) {
    return failure(RietveldParameterLayout::create(input, selection, bounds_around(input)));
  };
  EXPECT_EQ(failure(RietveldParameterSelection::create({}, {Instrument::ZeroShiftDeg, Instrument::ZeroShiftDeg},
                                                       false, false)),
            "Rietveld instrument selections must be unique");

  const auto bragg = general_input(Geometry::BraggBrentanoAxial);
  const auto debye = general_input(Geometry::DebyeScherrer);
  const auto doublet = general_input(Geometry::Doublet);
  // The input first, whatever the selection.
  auto broken = bragg;
  broken.instrument.wavelength_angstrom = -1.0;
  // Brace initialisation goes round the uniqueness check in RietveldParameterSelection::create, so
  // the layout has to detect the repeated entry itself. The broken input hides that error in the
  // first call, and the sound input reveals it in the second.
  RietveldParameterSelection repeated{{}, {Instrument::UDeg2, Instrument::UDeg2}, false, false};
  EXPECT_EQ(create(broken, repeated), "Rietveld instrument is invalid");
  EXPECT_EQ(create(bragg, repeated), "Rietveld instrument selections must be unique");

  const std::string geometry = "selected Rietveld position parameter does not match the geometry";
  // Sample displacement belongs to the Bragg-Brentano geometry, the X and Y displacements to
  // Debye-Scherrer. Each is tried against the other geometry and gives the same message.
  EXPECT_EQ(create(debye, {{}, {Instrument::SampleDisplacementMm}, false, false}), geometry);
  EXPECT_EQ(create(bragg, {{}, {Instrument::DisplaceXMicrometre}, false, false}), geometry);
  EXPECT_EQ(create(bragg, {{}, {Instrument::DisplaceYMicrometre}, false, false}), geometry);

  // A fixed spectrum: the lattice before the wavelength, both before the
  // structure.
  RietveldParameterSelection lattice_and_wavelength{{.lattice = true}, {Instrument::WavelengthAngstrom}, false, false};
  EXPECT_EQ(create(doublet, lattice_and_wavelength), "fixed-spectrum Rietveld lattice refinement is not supported");
  EXPECT_EQ(create(doublet, {{}, {Instrument::WavelengthAngstrom}, false, false}),
            "fixed-spectrum component wavelengths cannot be refined");
  // The vector has an entry for the phase, but that entry is empty. A selected lattice needs an
  // actual value there, not just a vector of the right length.
  EXPECT_EQ(failure(RietveldParameterLayout::create(bragg, {{.lattice = true}, {}, false, false},
                                                    std::vector<std::optional<LatticeBounds>>(1))),
            "selected Rietveld lattices require finite bounds");

  auto bare = bragg;
  bare.background.reset();
  EXPECT_EQ(create(bare, {{}, {}, true, false}), "background refinement requires an analytical background");
  auto invalid_model = bragg;
  invalid_model.phases[0] =
      invalid_model.phases[0].replace_sample_physics(RietveldSamplePhysicsModel{SamplePhysicsComposite{}});
  // The expected text comes from asking the same empty composite for its parameters. This fixes
  // that the layout passes the model's error on unchanged, without fixing the wording here.
  EXPECT_EQ(create(invalid_model, {{}, {}, false, true}),
            failure(parameters(RietveldSamplePhysicsModel{SamplePhysicsComposite{}})));
}

TEST(RietveldParameterLayout, GatherAndScatterOfTheStructuralPart) {
  const auto input = general_input(Geometry::BraggBrentanoAxial);
  const auto layout = layout_for(input, everything(Geometry::BraggBrentanoAxial));
  std::vector<double> direction(layout.parameter_count());
  // Each entry holds its own index, so the gathered vector directly names the positions it was
  // taken from.
  for (std::size_t i = 0; i < direction.size(); ++i) direction[i] = static_cast<double>(i);
  EXPECT_EQ(layout.structural_direction(direction).value(), (std::vector<double>{22, 23, 24, 25, 26, 27}));
  direction.push_back(0.0);
  EXPECT_EQ(failure(layout.structural_direction(direction)), "complete Rietveld value/direction length is wrong");

  const auto complete = layout.expand_structural_gradient(std::vector<double>{1, 2, 3, 4, 5, 6}).value();
  ASSERT_EQ(complete.size(), layout.parameter_count());
  // Scattering is the reverse of gathering: entry 22 receives 1, entry 27 receives 6, and the
  // entries of the other families are zero, not left unset.
  for (std::size_t i = 0; i < complete.size(); ++i) EXPECT_EQ(complete[i], i >= 22 ? double(i - 21) : 0.0) << i;
  EXPECT_EQ(failure(layout.expand_structural_gradient(std::vector<double>{1, 2, 3, 4, 5})),
            "structural Rietveld gradient length is wrong");
}

// Values written back: a zero shift alone changes nothing else; the
// construction values give the input back; a refined wavelength moves every
// phase with it, even unchanged.
TEST(RietveldParameterValues, WritesEveryFamilyBack) {
  const auto input = general_input(Geometry::BraggBrentanoAxial);
  const auto layout = layout_for(input, everything(Geometry::BraggBrentanoAxial));
  const auto values = values_of(layout);

  // The wavelength is among the values written, so the phases are re-expressed at the wavelength
  // they already have. Exact equality demands that this returns identical phases.
  const auto same = layout.apply_values(input, values);
  ASSERT_TRUE(same) << failure(same);
  EXPECT_EQ(same->phases, input.phases);
  EXPECT_TRUE(same_instrument(same->instrument, input.instrument));
  EXPECT_EQ(same->position_correction, input.position_correction);
  EXPECT_EQ(same->background, input.background);

  auto wanted = values;
  wanted[6] = 0.03;  // zero shift
  const auto shifted = layout.apply_value_change(input, values, wanted);
  ASSERT_TRUE(shifted) << failure(shifted);
  EXPECT_EQ(shifted->position_correction.zero_shift_deg, 0.03);
  EXPECT_EQ(shifted->phases, input.phases);

  // Starts again from the construction values so that the zero shift of 0.03 does not carry over.
  // The entries then changed cover the instrument, position, background, sample physics and
  // structure in one call.
  wanted = values;
  wanted[2] = 0.005;   // W
  wanted[7] = -0.02;   // sample displacement
  wanted[9] = -1.5;    // background coefficient 1
  wanted[11] = 35.0;   // crystallite size
  wanted[21] = 0.9;    // March-Dollase ratio
  wanted[22] = 5.65;   // a
  wanted[27] = 2.0;    // scale
  const auto changed = layout.apply_value_change(input, values, wanted);
  ASSERT_TRUE(changed) << failure(changed);
  EXPECT_EQ(changed->instrument.w_deg2, 0.005);
  EXPECT_EQ(changed->position_correction.bragg_brentano->sample_displacement_mm, -0.02);
  // Only the middle coefficient was changed; its neighbours must survive the rebuilding of the
  // background.
  EXPECT_EQ(changed->background->coefficients(), (std::vector<double>{10.0, -1.5, 1.0}));
  const auto& model = std::get<SamplePhysicsComposite>(changed->phases[0].sample_physics()->kind);
  EXPECT_EQ(std::get<IsotropicSize>(model.components[0].kind).crystallite_size_nm, 35.0);
  // The shape factor is no layout parameter, so it has to be carried over from the old model when
  // the size is replaced.
  EXPECT_EQ(std::get<IsotropicSize>(model.components[0].kind).shape_factor, 0.9);
  EXPECT_EQ(std::get<MarchDollase>(model.components[4].kind).ratio, 0.9);
  // Only a is in the vector, yet c must follow it, because the cell's symmetry ties the edges
  // together.
  EXPECT_EQ(changed->phases[0].definition().cell.c_angstrom, 5.65);
  EXPECT_EQ(changed->phases[0].definition().scale, 2.0);

  // λ re-expresses the phases' corrections, also at the same value.
  auto other = input;
  // The instrument and the phase are moved to 1.6 together, so the starting input agrees with
  // itself before the wavelength is changed to 1.55.
  other.instrument.wavelength_angstrom = 1.6;
  other.phases = {salt_phase().with_wavelength(1.6).value()};
  const auto relayout = layout_for(other, everything(Geometry::BraggBrentanoAxial));
  auto moved = values_of(relayout);
  moved[5] = 1.55;
  const auto at_new = relayout.apply_value_change(other, values_of(relayout), moved);
  ASSERT_TRUE(at_new) << failure(at_new);
  EXPECT_EQ(at_new->phases[0], other.phases[0].with_wavelength(1.55).value());
  // Guards the equality above: the correction model must really have changed, so a phase left
  // untouched cannot pass.
  EXPECT_NE(at_new->phases[0].definition().correction_model, other.phases[0].definition().correction_model);
}

TEST(RietveldParameterValues, Failures) {
  const auto input = general_input(Geometry::BraggBrentanoAxial);
  const auto layout = layout_for(input, everything(Geometry::BraggBrentanoAxial));
  const auto values = values_of(layout);
  // The layout stays the one built from the unmodified input, while the input passed in may
  // differ. That lets the later cases show which changes under a layout are noticed.
  const auto apply = [&](const RietveldInput& in, std::vector<double> current, std::vector<double> wanted) {
    return failure(layout.apply_value_change(in, current, wanted));
  };
  const std::string length = "complete Rietveld value/direction length is wrong";
  auto shorter = values;
  shorter.pop_back();
  EXPECT_EQ(apply(input, values, shorter), length);
  EXPECT_EQ(apply(input, shorter, values), length);
  // Two vectors of equal length are still refused when both are short, because each is held
  // against the layout's parameter count.
  EXPECT_EQ(apply(input, shorter, shorter), length);

  auto not_a_number = values;
  // Entries 3 and 4 are both bad; the message must name the earlier one in layout order.
  not_a_number[3] = std::numeric_limits<double>::quiet_NaN();
  not_a_number[4] = kInf;
  EXPECT_EQ(apply(input, values, not_a_number), "parameter instrument[cw].x_deg value NaN lies outside its bounds");
  auto infinite = values;
  infinite[4] = kInf;
  EXPECT_EQ(apply(input, values, infinite), "parameter instrument[cw].y_deg value inf lies outside its bounds");
  auto negative = values;
  negative[25] = -0.01;
  EXPECT_EQ(apply(input, values, negative), "parameter site[salt/Cl1].occupancy value -0.01 lies outside its bounds");

  auto renamed = input;
  // Coefficients and range are kept plausible and only the id differs, so the identity is what the
  // layout has to compare, not just the number of coefficients.
  renamed.background = BackgroundModel(ChebyshevBackground::create("other", {10.0, -2.0, 1.0}, {15.0, 95.0}).value());
  EXPECT_EQ(apply(renamed, values, values), "Rietveld background identity changed under the layout");
  auto bare = input;
  bare.background.reset();
  EXPECT_EQ(apply(bare, values, values), "background refinement requires an analytical background");
  auto plain = input;
  plain.phases[0] = plain.phases[0].replace_sample_physics(std::nullopt);
  EXPECT_EQ(apply(plain, values, values),
            "sample-physics model for phase \"salt\" changed under the parameter layout");
  auto other_phase = input;
  other_phase.phases = {salt_phase(kLambda, "other")};
  EXPECT_EQ(apply(other_phase, values, values), "Rietveld parameter layout phase identities differ");
  auto debye = input;
  debye.position_correction.bragg_brentano.reset();
  // Swapping the displacement models changes the geometry, while the layout still holds a sample
  // displacement that now has nowhere to go.
  debye.position_correction.debye_scherrer = engine::DebyeScherrerDisplacement{0.0, 0.0, 650.0};
  EXPECT_EQ(apply(debye, values, values), "selected Rietveld position parameter does not match the geometry");
}

}  // namespace
}  // namespace velkarinth::workflows
