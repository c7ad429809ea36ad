/*
 * Pins how an experiment record is stored as JSON and which stored values are refused. Reading has
 * two stages: JSON text becomes a wire struct, where only form is checked (fields, types,
 * lengths), and decoding turns that struct into a model record, where the values must make
 * physical sense. The first test changes wire structs directly to reach the decoding rules, the
 * second runs both stages in each direction, and the last two stay at the JSON stage. Errors are
 * compared as exact text, with line and column for the JSON stage, so the order of the checks is
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "wire_test_support.hpp"

namespace velkarinth::persistence::test {
namespace {

using wire::WireExperiment;

// The stored experiment of lab_experiment(), changed by a case and decoded.
std::string decode_changed(const std::function<void(WireExperiment&)>& change) {
  // Encoded afresh on each call, so the change made by one case cannot leak into the next.
  WireExperiment wire = wire::encode_experiment(lab_experiment());
  change(wire);
  // Gives "success" when decoding works, which lets accepted and refused cases share one table.
  return failure(wire::decode_experiment(std::move(wire)));
}

// std::get throws if the radiation holds the other alternative, so this works only while the lab
// experiment is monochromatic and must not follow use_spectrum on the same struct.
wire::WireRadiation::Monochromatic& mono(WireExperiment& w) {
  return std::get<wire::WireRadiation::Monochromatic>(w.radiation.value);
}

// Leaves the instrument wavelength as it was. A case that should decode must also set it to the
// first wavelength of the list.
void use_spectrum(WireExperiment& w, std::vector<double> wavelengths, std::vector<double> intensities) {
  w.radiation.value = wire::WireRadiation::FixedSpectrum{wire::WireProbe::neutron, std::move(wavelengths),
                                                         std::move(intensities)};
}

// Several cases break more than one rule on purpose, and the message shows which rule is tested
// first. The instrument wavelength is compared with the reference wavelength before a
// monochromatic wavelength is checked for being positive, but after the components of a spectrum
// have been checked.
TEST(ExperimentCodec, RulesOfDecodingInOrder) {
  // Has to equal the wavelength of lab_experiment(). With another value the "last bit" case would
  // still pass, but would no longer show that a difference of one bit is refused.
  const double lambda = 1.5405929;
  const struct {
    const char* what;
    std::function<void(WireExperiment&)> change;
    const char* message;
  } cases[] = {
      {"as encoded", [](WireExperiment&) {}, "success"},
      {"last bit", [&](WireExperiment& w) { mono(w).wavelength_angstrom = std::nextafter(lambda, 2.0); },
       "instrument wavelength must match the radiation reference wavelength"},
      {"signed zero",
       [](WireExperiment& w) {
         // 0.0 and -0.0 compare equal as numbers, yet the pair is refused as a mismatch, so the
         // match is on the exact representation and not on the value.
         w.instrument.wavelength_angstrom = 0.0;
         mono(w).wavelength_angstrom = -0.0;
       },
       "instrument wavelength must match the radiation reference wavelength"},
      {"zero wavelength",
       [](WireExperiment& w) {
         // With identical zeros the match holds, and the later rule against a wavelength that is
         // not positive gets to report.
         w.instrument.wavelength_angstrom = 0.0;
         mono(w).wavelength_angstrom = 0.0;
       },
       "radiation wavelength must be positive and finite"},
      {"spectrum",
       [](WireExperiment& w) {
         // The first component is the reference line, so 1.54 is the wavelength to match and 1.55
         // plays no part.
         w.instrument.wavelength_angstrom = 1.54;
         use_spectrum(w, {1.54, 1.55}, {1.0, 0.5});
       },
       "success"},
      {"spectrum reference off", [](WireExperiment& w) { use_spectrum(w, {1.54, 1.55}, {1.0, 0.5}); },
       "instrument wavelength must match the radiation reference wavelength"},
      // The components are checked before the reference line is compared.
      {"reference intensity", [](WireExperiment& w) { use_spectrum(w, {1.54, 1.55}, {0.0, 0.5}); },
       "reference component relative intensity must be positive"},
      {"no components", [](WireExperiment& w) { use_spectrum(w, {}, {}); },
       "at least one wavelength component is required"},
      {"unequal lists", [](WireExperiment& w) { use_spectrum(w, {1.54}, {1.0, 0.5}); },
       "wavelength and relative-intensity arrays must have equal length"},
      {"negative component", [](WireExperiment& w) { use_spectrum(w, {1.54, -1.55}, {1.0, 0.5}); },
       "wavelength component 1 must be positive and finite"},
      {"instrument", [](WireExperiment& w) { w.instrument.y_deg = INFINITY; },
       "constant-wavelength instrument parameters are invalid"},
      {"axial -0", [](WireExperiment& w) { w.axial_geometry = wire::WireAxialGeometry{-0.0, 0.0}; }, "success"},
      {"axial negative", [](WireExperiment& w) { w.axial_geometry = wire::WireAxialGeometry{0.0, -0.001}; },
       "axial geometry must be finite and non-negative"},
      {"radius zero", [](WireExperiment& w) { w.position_correction.bragg_brentano_mm = std::array{0.1, 0.0}; },
       "position-correction geometry is invalid"},
      {"both geometries",
       [](WireExperiment& w) {
         // Both entries have a positive radius (240.0) in last place; it is having the two
         // geometries at once that is refused.
         w.position_correction.bragg_brentano_mm = std::array{0.1, 240.0};
         w.position_correction.debye_scherrer_micrometre = std::array{1.0, 2.0, 240.0};
       },
       "position-correction geometry is invalid"},
      {"Debye-Scherrer",
       [](WireExperiment& w) { w.position_correction.debye_scherrer_micrometre = std::array{-1.0, 2.0, 240.0}; },
       "success"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_changed(c.change), c.message) << c.what;
}

TEST(ExperimentCodec, EncodeThenDecodeGivesTheRecord) {
  // Dereferenced without a check, since these fixed inputs are valid. The same holds for the
  // record created below.
  auto spectrum = *model::FixedWavelengthSpectrum::create({1.54, 1.55}, {1.0, 0.5});
  engine::PositionCorrection position;
  position.zero_shift_deg = -0.012;
  // The displacement may be negative; the radius after it may not be zero, as the "radius zero"
  // case above shows.
  position.bragg_brentano = engine::BraggBrentanoDisplacement{-0.05, 240.0};
  // Between them the two records cover both kinds of radiation. The second also leaves out the
  // axial geometry, and its instrument wavelength of 1.54 has to equal the first line of the
  // spectrum.
  const model::ExperimentRecord records[] = {
      lab_experiment(),
      *model::ExperimentRecord::create({1.54, 0.0, 0.0, 1e-4, 0.0, 0.0},
                                       model::Radiation::fixed_spectrum(model::RadiationProbe::neutron, spectrum),
                                       std::nullopt, position),
  };
  for (const auto& record : records) {
    const WireExperiment wire = wire::encode_experiment(record);
    const auto text = write_json(wire, json::Layout::Indented);
    ASSERT_TRUE(text);
    const auto read = read_json<WireExperiment>(*text);
    ASSERT_TRUE(read) << read.error();
    // Comparing the wire structs before decoding separates a fault in the JSON stage from one in
    // the decoding stage.
    EXPECT_EQ(*read, wire);
    const auto decoded = wire::decode_experiment(*read);
    ASSERT_TRUE(decoded) << decoded.error().message();
    expect_same_experiment(*decoded, record);
  }
  // The stored text itself is pinned here, since a round trip would not notice a field renamed on
  // both sides. Absent parts are written as null and not dropped, whole numbers keep ".0", and
  // 1e-4 comes out as 0.0001.
  EXPECT_EQ(*write_json(wire::encode_experiment(records[1])),
            R"({"instrument":{"wavelength_angstrom":1.54,"u_deg2":0.0,"v_deg2":0.0,"w_deg2":0.0001,"x_deg":0.0,)"
            R"("y_deg":0.0},"radiation":{"type":"fixed_spectrum","probe":"neutron","wavelengths_angstrom":[1.54,1.55],)"
            R"("relative_intensities":[1.0,0.5]},"axial_geometry":null,"position_correction":{"zero_shift_deg":-0.012,)"
            R"("bragg_brentano_mm":[-0.05,240.0],"debye_scherrer_micrometre":null}})");
}

// Returns either the error or the compact text written back, so one table can hold both outcomes
// and accepted input shows its normal form.
std::string read_radiation(std::string_view text) {
  const auto read = read_json<wire::WireRadiation>(text);
  if (!read) return read.error();
  return *write_json(*read);
}

// Accepted input may put the type after the other keys, or give the fields as a list with the type
// first; writing restores one fixed order. The probe may be an index (0 for xray, 1 for neutron),
// but the type must be a string. In the list form the type is not counted: ["monochromatic",
// "xray"] is reported as length 1 where 2 are expected.
TEST(ExperimentCodec, RadiationForms) {
  // Columns tell when a fault is noticed. A bad probe is reported at its own value, such as column
  // 36 for the index 2, and a repeated type at the closing quote of the second key. A field that
  // belongs to the other variant is reported only at the closing brace, column 71, although its
  // key ends at column 65.
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"wavelength_angstrom": 1.5, "probe": "xray", "type": "monochromatic"})",
       R"({"type":"monochromatic","probe":"xray","wavelength_angstrom":1.5})"},
      {R"(["fixed_spectrum", "neutron", [1.5], [1]])",
       R"({"type":"fixed_spectrum","probe":"neutron","wavelengths_angstrom":[1.5],"relative_intensities":[1.0]})"},
      // The probe by index or in its one-key form.
      {R"({"type": "monochromatic", "probe": 1, "wavelength_angstrom": 2})",
       R"({"type":"monochromatic","probe":"neutron","wavelength_angstrom":2.0})"},
      {R"({"type": "monochromatic", "probe": {"neutron": null}, "wavelength_angstrom": 2})",
       R"({"type":"monochromatic","probe":"neutron","wavelength_angstrom":2.0})"},
      {R"(["monochromatic", {"xray": {}}, 2])", R"({"type":"monochromatic","probe":"xray","wavelength_angstrom":2.0})"},
      {R"({"type": "monochromatic", "probe": 2, "wavelength_angstrom": 2})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 36"},
      {R"({"type": "monochromatic", "probe": "Xray", "wavelength_angstrom": 2})",
       "unknown variant `Xray`, expected `xray` or `neutron` at line 1 column 41"},
      {R"({"type": "monochromatic", "probe": {"xray": 1}, "wavelength_angstrom": 2})",
       "invalid type: integer `1`, expected unit variant at line 1 column 45"},
      {R"({"type": "monochromatic", "probe": "xray"})", "missing field `wavelength_angstrom` at line 1 column 42"},
      {R"({"type": "monochromatic", "probe": "xray", "wavelengths_angstrom": [1]})",
       "unknown field `wavelengths_angstrom`, expected `probe` or `wavelength_angstrom` at line 1 column 71"},
      {R"({"probe": "xray"})", "missing field `type` at line 1 column 17"},
      {R"({"type": "polychromatic"})",
       "unknown variant `polychromatic`, expected `monochromatic` or `fixed_spectrum` at line 1 column 24"},
      {R"({"type": 0})", "invalid type: integer `0`, expected variant identifier at line 1 column 10"},
      {R"({"type": "monochromatic", "type": "monochromatic"})", "duplicate field `type` at line 1 column 32"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"(["monochromatic", "xray"])",
       "invalid length 1, expected struct variant WireRadiation::Monochromatic with 2 elements at line 1 column 25"},
      {R"(["fixed_spectrum", "xray", [1.5]])",
       "invalid length 2, expected struct variant WireRadiation::FixedSpectrum with 3 elements at line 1 column 33"},
      {R"("monochromatic")",
       "invalid type: string \"monochromatic\", expected internally tagged enum WireRadiation at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_radiation(c.text), c.result) << c.text;
}

// Stops at the wire struct, so the rules of decode_experiment are not applied here.
std::string read_experiment(std::string_view text) {
  const auto read = read_json<WireExperiment>(text);
  return read ? *write_json(*read) : read.error();
}

TEST(ExperimentCodec, ExperimentRecordForms) {
  constexpr std::string_view kInstrument =
      R"({"wavelength_angstrom": 1.5, "u_deg2": 0, "v_deg2": 0, "w_deg2": 0.01, "x_deg": 0, "y_deg": 0})";
  constexpr std::string_view kRadiation = R"({"type": "monochromatic", "probe": "xray", "wavelength_angstrom": 1.5})";
  // The object is left open, so each use has to add the closing brace. The text is 194 characters
  // long, which is why adding just "}" gives an error at column 195. A change to either constant
  // shifts the columns expected below.
  const std::string head =
      "{\"instrument\": " + std::string(kInstrument) + ", \"radiation\": " + std::string(kRadiation);
  // An absent axial geometry reads as none.
  EXPECT_EQ(read_experiment(head + R"(, "position_correction": [0, null, null]})"),
            R"({"instrument":{"wavelength_angstrom":1.5,"u_deg2":0.0,"v_deg2":0.0,"w_deg2":0.01,"x_deg":0.0,)"
            R"("y_deg":0.0},"radiation":{"type":"monochromatic","probe":"xray","wavelength_angstrom":1.5},)"
            R"("axial_geometry":null,"position_correction":{"zero_shift_deg":0.0,"bragg_brentano_mm":null,)"
            R"("debye_scherrer_micrometre":null}})");
  // A fixed-length list that is too short is reported at its closing bracket with the length
  // found. One that is too long fails at the first extra element: the 4 of [1, 2, 3, 4], at column
  // 281, counts as trailing characters. The axial geometry may be absent from the object, but the
  // position correction may not, and the list form of an experiment needs all four elements.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {head + R"(, "position_correction": {"zero_shift_deg": 0, "bragg_brentano_mm": [0.1]}})",
       "invalid length 1, expected an array of length 2 at line 1 column 267"},
      {head + R"(, "position_correction": {"zero_shift_deg": 0, "debye_scherrer_micrometre": [1, 2, 3, 4]}})",
       "trailing characters at line 1 column 281"},
      {head + R"(, "position_correction": {"zero_shift_deg": 0}, "axial_geometry": [0.1]})",
       "invalid length 1, expected struct WireAxialGeometry with 2 elements at line 1 column 265"},
      {head + R"(, "axial_geometry": {"sample_over_radius": 0.1, "detector_over_radius": 0.1, "x": 1}})",
       "unknown field `x`, expected `sample_over_radius` or `detector_over_radius` at line 1 column 274"},
      {head + "}", "missing field `position_correction` at line 1 column 195"},
      {R"({"instrument": [1.5, 0, 0, 0, 0]})",
       "invalid length 5, expected struct WireInstrument with 6 elements at line 1 column 32"},
      {R"([null])", "invalid type: null, expected struct WireInstrument at line 1 column 5"},
      {R"([)" + std::string(kInstrument) + R"(, )" + std::string(kRadiation) + R"(, null])",
       "invalid length 3, expected struct WireExperiment with 4 elements at line 1 column 174"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_experiment(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace velkarinth::persistence::test
