// The bank and request rules, and the parameter layout with its write-back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tof_structural_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_structural_test;
using Kind = StructuralTofMultiBankError::Kind;

// The start request without observations worth fitting: cheap to build.
StructuralTofMultiBankInput plain_input() { return make_input(Lab6Structure{}, two_banks(kNorthStart, kSouthStart)); }

// Turns the outcome of validate() into one string, the literal "valid" on success and the error
// text otherwise, so a case table can hold accepted and refused requests in the same column.
std::string message_of(const StructuralTofMultiBankInput& input) {
  const auto valid = input.validate();
  return valid ? std::string("valid") : valid.error().message();
}

// Each case changes the second bank of a fresh valid request and compares the exact message. The
// boundary values come in pairs, such as 2θ = 180 refused and 179.999 accepted, to pin that the
// limits themselves are excluded.
TEST(StructuralTofInput, BankRules) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::string angle = "TOF bank two_theta_deg must be finite and strictly within (0, 180)";
  const std::string scale = "bank scale must be finite, non-negative, and inside its bounds";
  const std::string correction = "bank correction must be neutral or match the bank angle exactly";
  const std::string bounds = "instrument selections require unique finite bounds containing the current value";
  struct Case {
    const char* name;
    // A plain function pointer accepts lambdas without captures only, so a new case must carry its
    // values as constants in its own body.
    void (*change)(StructuralTofBank&);
    std::string expected;
  };
  const Case cases[] = {
      {"valid", [](StructuralTofBank&) {}, "valid"},
      {"2θ 180", [](StructuralTofBank& b) { b.two_theta_deg = 180.0; }, angle},
      {"2θ 0", [](StructuralTofBank& b) { b.two_theta_deg = 0.0; }, angle},
      {"2θ −30", [](StructuralTofBank& b) { b.two_theta_deg = -30.0; }, angle},
      {"2θ NaN", [](StructuralTofBank& b) { b.two_theta_deg = kNaN; }, angle},
      {"2θ 179.999", [](StructuralTofBank& b) { b.two_theta_deg = 179.999; }, "valid"},
      {"correction one ulp off",
       [](StructuralTofBank& b) {
         // The next double above 60 is 60 + 2⁻⁴⁷, about 7e-15 away. It must already be refused, so
         // the angles are compared exactly and not within a tolerance.
         b.correction = IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(std::nextafter(60.0, 61.0));
       },
       correction},
      {"correction at the angle",
       [](StructuralTofBank& b) { b.correction = IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(60.0); },
       "valid"},
      {"CW correction",
       [](StructuralTofBank& b) {
         b.correction = IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(1.5);
       },
       correction},
      {"scale −0 in [−1, 1]",
       [](StructuralTofBank& b) {
         // Negative zero compares equal to zero and therefore counts as non-negative. The bounds
         // are widened to [−1, 1] so that they cannot decide the case.
         b.scale = -0.0;
         b.scale_bounds = {-1.0, 1.0};
       },
       "valid"},
      {"scale −1e-300",
       [](StructuralTofBank& b) {
         // The widened bounds contain this value, so the refusal can come from the sign alone,
         // however small the magnitude.
         b.scale = -1e-300;
         b.scale_bounds = {-1.0, 1.0};
       },
       scale},
      {"scale above its bounds", [](StructuralTofBank& b) { b.scale = 2e6; }, scale},
      {"NaN scale bound", [](StructuralTofBank& b) { b.scale_bounds[0] = kNaN; }, scale},
      {"same coefficient twice",
       [](StructuralTofBank& b) { b.instrument_bounds.push_back({TofInstrumentParameter::Sigma1, 1.0, 50.0}); }, bounds},
      {"lower == upper", [](StructuralTofBank& b) { b.instrument_bounds[0] = {TofInstrumentParameter::Sigma1, 10.0, 10.0}; },
       bounds},
      {"value outside", [](StructuralTofBank& b) { b.instrument_bounds[0] = {TofInstrumentParameter::Sigma1, 11.0, 20.0}; },
       bounds},
      {"refine_background without one", [](StructuralTofBank& b) { b.refine_background = true; },
       "refine_background requires a background model"},
      {"no observations",
       [](StructuralTofBank& b) {
         // Rebuilt from the time axis alone, the pattern keeps its grid but has no observed values
         // to fit.
         b.pattern = value_of(model::TofPatternRecord::create(b.pattern.tof_us()));
       },
       "every structural TOF bank requires observations"},
  };
  for (const Case& c : cases) {
    // A new request per case keeps one change from leaking into the next.
    auto input = plain_input();
    c.change(input.banks[1]);
    EXPECT_EQ(message_of(input), c.expected) << c.name;
  }
}

// Apart from the first block, each one breaks a single rule of an otherwise valid request, so the
// message identifies the rule that fired.
TEST(StructuralTofInput, RequestRulesInOrder) {
  // Two banks of one ID fail before the second (invalid) bank is looked at.
  auto duplicate = plain_input();
  duplicate.banks[1].bank_id = id("north");
  duplicate.banks[1].two_theta_deg = 180.0;
  EXPECT_EQ(message_of(duplicate), "structural TOF bank IDs must be unique");

  auto shared_scale = plain_input();
  shared_scale.structural_selection.phase_scale = true;
  EXPECT_EQ(message_of(shared_scale), "structural TOF phase scale is bank-local and cannot be shared");

  auto no_banks = plain_input();
  no_banks.banks.clear();
  EXPECT_EQ(message_of(no_banks), "structural TOF requires at least one bank");

  auto support = plain_input();
  support.tail_log = std::numeric_limits<double>::infinity();
  EXPECT_EQ(message_of(support), "structural TOF support controls must be finite and positive");

  // auto copies the definition out of the temporary request. The phase is rebuilt from the edited
  // copy, and the expected message comes from validating the whole request, not from building the
  // phase.
  auto definition = plain_input().phase.definition();
  definition.scattering_model = engine::ScatteringModel::xray_non_resonant;
  definition.scattering_species = {"La", "B"};
  auto xray = plain_input();
  xray.phase = lab6_phase(definition);
  EXPECT_EQ(message_of(xray), "structural TOF requires built-in neutron scattering without X-ray offsets");

  // Starting again from the plain definition drops the X-ray edits, which would otherwise still be
  // present when the scale rule is tested.
  definition = plain_input().phase.definition();
  definition.scale = 0.5;
  auto scaled = plain_input();
  scaled.phase = lab6_phase(definition);
  EXPECT_EQ(message_of(scaled), "the shared phase must use neutral correction and unit placeholder scale");

  auto unbounded = plain_input();
  unbounded.lattice_bounds.reset();
  EXPECT_EQ(unbounded.validate().error().kind(), Kind::RietveldParameter);
}

// Strips the request down to a single free parameter, the scale of one bank, to show that a layout
// needs no structural parameter and that the bank block then starts at index 0.
TEST(StructuralTofLayout, OneBankScaleAlone) {
  auto input = plain_input();
  input.structural_selection = {};
  input.banks.pop_back();
  auto& bank = input.banks[0];
  bank.refine_background = false;
  bank.instrument_bounds.clear();
  // A start value of 0 gives no magnitude to scale by, and the expected spec scale is 1.0 instead
  // of 0.
  bank.scale = 0.0;
  const auto layout = value_of(StructuralTofMultiBankLayout::create(input));
  ASSERT_EQ(layout.parameter_count(), 1u);
  const auto& spec = layout.parameters().specs()[0];
  EXPECT_EQ(spec.key().text(), "tof_scale[north].scale");
  EXPECT_EQ(spec.unit(), "relative");
  EXPECT_EQ(spec.scale(), 1.0);
  EXPECT_EQ(layout.structural_parameter_count(), 0u);

  // An instrument coefficient of 0 with bounds ±1e-9 gets the floor 2⁻²⁶.
  bank.instrument_bounds = {{TofInstrumentParameter::Difa, -1e-9, 1e-9}};
  // Half the bound width is 1e-9 here, below the floor 2⁻²⁶ ≈ 1.5e-8, so the floor wins. bank
  // refers into input, so the bound set through it is seen by this second layout, where the
  // coefficient follows the scale at index 1.
  const auto floored = value_of(StructuralTofMultiBankLayout::create(input));
  EXPECT_EQ(floored.parameters().specs()[1].scale(), std::ldexp(1.0, -26));
  EXPECT_EQ(floored.parameters().specs()[1].unit(), "microsecond/angstrom^2");
}

TEST(StructuralTofLayout, UnitsAndScales) {
  const auto input = plain_input();
  const auto layout = value_of(StructuralTofMultiBankLayout::create(input));
  const auto& specs = layout.parameters().specs();
  // Looks a spec up by its key, so these checks do not depend on parameter order. EXPECT is used
  // because a gtest ASSERT cannot stand in a lambda that returns a value.
  const auto spec = [&](const char* module, const char* owner, const char* name) {
    const auto index = layout.parameters().index_of(value_of(ParameterKey::create(module, owner, name)));
    EXPECT_TRUE(index) << module << owner << name;
    return specs[*index];
  };
  EXPECT_EQ(spec("tof_instrument", "north", "zero").unit(), "microsecond");
  EXPECT_EQ(spec("tof_instrument", "north", "zero").scale(), 20.0);  // half the bound width
  EXPECT_EQ(spec("tof_instrument", "north", "difc").scale(), 5000.0);
  EXPECT_EQ(spec("tof_instrument", "south", "sigma1").unit(), "microsecond^2/angstrom^2");
  EXPECT_EQ(spec("tof_instrument", "south", "sigma1").scale(), 50.0);
  // The start value of this coefficient is 3.0, so its scale equals its starting magnitude.
  EXPECT_EQ(spec("tof_background", "north", "coefficient_0").scale(), 3.0);
  EXPECT_EQ(spec("tof_background", "north", "coefficient_2").scale(), 1.0);
  EXPECT_EQ(spec("tof_background", "north", "coefficient_2").unit(), "intensity");
  // These two ask the unit function directly. The rise is alpha/d per µs, so alpha carries an
  // extra ångström, while beta0 is a plain rate.
  EXPECT_EQ(instrument_parameter_unit(TofInstrumentParameter::Alpha), "microsecond^-1*angstrom");
  EXPECT_EQ(instrument_parameter_unit(TofInstrumentParameter::Beta0), "microsecond^-1");
}

TEST(StructuralTofLayout, WriteBackAndContract) {
  const auto input = plain_input();
  const auto layout = value_of(StructuralTofMultiBankLayout::create(input));
  // apply_value_change takes the current vector and then the wanted one. Passing x twice must give
  // back equal banks and an equal phase, so a round trip through the vector loses nothing.
  const auto x = layout.values();
  EXPECT_TRUE(value_of(layout.apply_value_change(input, x, x)).banks == input.banks);
  EXPECT_TRUE(value_of(layout.apply_value_change(input, x, x)).phase == input.phase);

  // New values land in their banks.
  auto moved = x;
  // The mapping holds positions in the parameter vector, not values: an optional one for the
  // scale, coefficient and position pairs for the instrument, and one per Chebyshev term in order.
  const auto& north = layout.bank_mappings()[0];
  moved[*north.scale_parameter] = 0.02;
  moved[north.instrument_parameters[0].second] = 3.0;
  moved[north.background_parameters[2]] = 0.25;
  const auto written = value_of(layout.apply_value_change(input, x, moved));
  EXPECT_EQ(written.banks[0].scale, 0.02);
  EXPECT_EQ(written.banks[0].instrument[TofInstrumentParameter::Zero], 3.0);
  EXPECT_EQ(written.banks[0].background->coefficients, (std::vector<double>{3.0, 1.0, 0.25}));
  // The south bank must compare equal as a whole, since no position of its own was moved.
  EXPECT_TRUE(written.banks[1] == input.banks[1]);

  // A bound value passes, one ulp outside names the key.
  auto edge = x;
  edge[north.instrument_parameters[0].second] = 20.0;
  EXPECT_TRUE(layout.apply_value_change(input, x, edge));
  // The bounds are inclusive. The next double is 20 + 2⁻⁴⁸, about 3.6e-15 higher, and the message
  // prints enough digits to tell it from 20.
  edge[north.instrument_parameters[0].second] = std::nextafter(20.0, 21.0);
  const auto outside = layout.apply_value_change(input, x, edge);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            "parameter tof_instrument[north].zero value 20.000000000000004 lies outside its bounds");

  // A changed fixed background breaks the contract; a changed scale does not.
  auto changed = input;
  // The record is copied before release() takes it apart, so the arrays can be edited and a new
  // pattern built while input stays as it was.
  auto arrays = model::TofPatternRecord(changed.banks[1].pattern).release();
  arrays.background_y[0] += 1.0;
  changed.banks[1].pattern = value_of(model::TofPatternRecord::create(
      arrays.coordinates, arrays.observed_y, arrays.uncertainty, arrays.mask, arrays.background_y));
  EXPECT_EQ(layout.apply_value_change(changed, x, x).error().kind(), Kind::ContractChanged);
  // The scale is itself a parameter, so a different stored value does not change the problem that
  // the layout describes.
  auto rescaled = input;
  rescaled.banks[1].scale = 0.5;
  EXPECT_TRUE(layout.apply_value_change(rescaled, x, x));

  // Three values are fewer than the layout has parameters, and the length is refused with its own
  // error kind.
  const auto short_values = layout.apply_value_change(input, x, std::span(x).first(3));
  EXPECT_EQ(short_values.error().kind(), Kind::VectorLength);
}

// South has no polynomial, so it needs no basis and returns its fixed background unchanged. North
// adds its polynomial to the fixed one.
TEST(StructuralTofInput, BackgroundValues) {
  const auto input = plain_input();
  const auto& south = input.banks[1];
  EXPECT_EQ(value_of(background_values(south, nullptr)), south.pattern.background_y());
  const auto& north = input.banks[0];
  const auto basis = value_of(north.background->basis(north.pattern.tof_us()));
  const auto values = value_of(background_values(north, &basis));
  const auto chebyshev = value_of(north.background->calculate(north.pattern.tof_us()));
  // The fixed part of north is 5 at each point. Equality is exact, so the polynomial has to be
  // summed in full before the 5 is added; accumulating the terms onto 5 could round differently.
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], chebyshev[i] + 5.0);
}

}  // namespace
}  // namespace velkarinth::workflows
