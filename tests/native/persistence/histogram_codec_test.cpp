/*
 * Turns a CW and a TOF histogram into wire records plus a map of named arrays, then decodes them
 * again and compares the result, or the exact error text, with what is expected. The records carry
 * only array names; the numbers travel in the map that an ArrayWriter builds. Decoding takes
 * arrays out of that map, so a failing case starts from a freshly encoded sample, spoils one thing
 * and decodes once. The last test needs no arrays, since it checks how the records are read from
 * JSON text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wire_test_support.hpp"

namespace velkarinth::persistence::test {
namespace {

// A CW and a TOF histogram encoded into one map, changed by a case, decoded.
struct Encoded {
  // Both records refer into the one map below by array name, so a case can spoil a record, an
  // array, or the link between them.
  wire::WireHistogram cw;
  wire::WireTofHistogram tof;
  ArrayMap arrays;
};

// Both encoders share one writer, which works because their array names start differently:
// "histogram.cu1." for the first and "tof_histogram.bank2." for the second.
Encoded encode_sample() {
  const model::ProjectRecord project = sample_project();
  wire::ArrayWriter writer;
  // A braced list is evaluated from left to right, so the CW arrays are added before the TOF ones.
  // The map starts empty because the writer is still in use here.
  Encoded encoded{*wire::encode_histogram(project.histograms[0], writer),
                  *wire::encode_tof_histogram(project.tof_histograms[0], writer), {}};
  // This has to follow both encodes: it moves the arrays out of the writer, which is not used
  // again.
  encoded.arrays = std::move(writer).into_arrays();
  return encoded;
}

// The sample is taken by value because decoding moves the record and removes arrays from the map.
// The result is "success" or the error's message, so one string comparison covers both outcomes.
std::string decode_cw(Encoded encoded) {
  const auto decoded = wire::decode_histogram(std::move(encoded.cw), encoded.arrays);
  return failure(decoded);
}

std::string decode_tof(Encoded encoded) {
  const auto decoded = wire::decode_tof_histogram(std::move(encoded.tof), encoded.arrays);
  return failure(decoded);
}

// Fixes the JSON text key by key, then checks that decoding restores the records the arrays came
// from.
TEST(HistogramCodec, RecordsAndArraysOfBothKinds) {
  const model::ProjectRecord project = sample_project();
  const Encoded encoded = encode_sample();
  // The pattern's text holds references only, so a change to the naming scheme shows here even if
  // a round trip would still work.
  EXPECT_EQ(*write_json(encoded.cw.pattern),
            R"({"x_deg":{"array":"histogram.cu1.x_deg"},"observed_y":{"array":"histogram.cu1.observed_y"},)"
            R"("uncertainty":{"array":"histogram.cu1.uncertainty"},"mask":{"array":"histogram.cu1.mask"},)"
            R"("background_y":{"array":"histogram.cu1.background_y"}})");
  // An optional array that is absent is written as null and its key stays. Whole coefficients keep
  // a decimal part, as in 22585.0.
  EXPECT_EQ(*write_json(encoded.tof),
            R"({"histogram_id":"bank2","name":"Bank 2","pattern":{"tof_us":{"array":"tof_histogram.bank2.tof_us"},)"
            R"("observed_y":{"array":"tof_histogram.bank2.observed_y"},)"
            R"("uncertainty":{"array":"tof_histogram.bank2.uncertainty"},"mask":null,)"
            R"("background_y":{"array":"tof_histogram.bank2.background_y"}},"experiment":{"instrument":{)"
            R"("zero_us":-1.5,"difc_us_per_angstrom":22585.0,"difa_us_per_angstrom2":-0.9,"difb_us_angstrom":0.0,)"
            R"("alpha_coefficient":1.0,"beta0_per_us":0.04,"beta1_angstrom4_per_us":0.01,)"
            R"("betaq_angstrom2_per_us":0.0,"sigma0_us2":10.0,"sigma1_us2_per_angstrom2":80.0,)"
            R"("sigma2_us2_per_angstrom4":0.0,"sigmaq_us2_per_angstrom":0.0,"x_us_per_angstrom":0.0,)"
            R"("y_us_per_angstrom2":0.0,"z_us":0.0}},"phase_ids":["corundum"]})");
  // The JSON does not give the element type or shape, so both are checked on the arrays
  // themselves.
  EXPECT_EQ(encoded.arrays.at("histogram.cu1.mask").dtype(), ArrayDtype::Bool);
  EXPECT_EQ(encoded.arrays.at("tof_histogram.bank2.tof_us").shape(), std::vector<std::uint64_t>{3});
  // A second sample is encoded because decoding empties its map, while the first one is still
  // needed for the JSON checks below.
  Encoded copy = encode_sample();
  const auto cw = wire::decode_histogram(copy.cw, copy.arrays);
  const auto tof = wire::decode_tof_histogram(copy.tof, copy.arrays);
  ASSERT_TRUE(cw && tof);
  EXPECT_EQ(*cw, project.histograms[0]);
  EXPECT_EQ(*tof, project.tof_histograms[0]);
  // An empty map shows that the two records between them referred to all the arrays that were
  // written, with none left over.
  EXPECT_TRUE(copy.arrays.empty());
  // Read from the JSON text, the same records.
  EXPECT_EQ(*read_json<wire::WireHistogram>(*write_json(encoded.cw, json::Layout::Indented)), encoded.cw);
  EXPECT_EQ(*read_json<wire::WireTofHistogram>(*write_json(encoded.tof)), encoded.tof);
}

// Covers absent arrays, which become null, and arrays that are present but hold no elements, which
// do not.
TEST(HistogramCodec, PatternsWithoutOptionalArrays) {
  const model::ProjectRecord project = sample_project();
  wire::ArrayWriter writer;
  const auto bare = wire::encode_histogram(project.histograms[1], writer);
  ASSERT_TRUE(bare);
  // Only the grid and the background are stored: the three absent arrays add nothing to the
  // writer.
  EXPECT_EQ(writer.arrays().size(), 2u);
  EXPECT_EQ(*write_json(bare->pattern),
            R"({"x_deg":{"array":"histogram.cu2.x_deg"},"observed_y":null,"uncertainty":null,"mask":null,)"
            R"("background_y":{"array":"histogram.cu2.background_y"}})");
  // Absent optional keys read as null.
  const auto read = read_json<wire::WirePattern>(
      R"({"background_y": {"array": "histogram.cu2.background_y"}, "x_deg": {"array": "histogram.cu2.x_deg"}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, bare->pattern);
  ArrayMap arrays = std::move(writer).into_arrays();
  // The pattern that was read from JSON replaces the encoded one, so this decode starts from keys
  // that were left out of the text.
  wire::WireHistogram wire = *bare;
  wire.pattern = *read;
  const auto decoded = wire::decode_histogram(std::move(wire), arrays);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, project.histograms[1]);
  EXPECT_FALSE(decoded->pattern.observed_y() || decoded->pattern.uncertainty() || decoded->pattern.mask());

  // A pattern of no points: arrays of shape (0).
  model::TofHistogramRecord empty = project.tof_histograms[0];
  empty.pattern = *model::TofPatternRecord::create({}, std::vector<double>{});
  wire::ArrayWriter none;
  const auto encoded = wire::encode_tof_histogram(empty, none);
  ASSERT_TRUE(encoded);
  // The empty observed values are still written as an array of shape (0). Writing null instead
  // would turn "no points" into "not given", and the decoded record would differ.
  EXPECT_EQ(none.arrays().at("tof_histogram.bank2.observed_y").shape(), std::vector<std::uint64_t>{0});
  ArrayMap empty_arrays = std::move(none).into_arrays();
  EXPECT_EQ(*wire::decode_tof_histogram(*encoded, empty_arrays), empty);
}

// The number of points is the grid's element count, whatever its shape. The other arrays must be
// one-dimensional with exactly that length.
TEST(HistogramCodec, GridsOfAnyShapeAndArraysOfItsLength) {
  // Encodes a new sample for each call, so one case's change cannot leak into the next.
  const auto with = [](std::function<void(Encoded&)> change) {
    Encoded encoded = encode_sample();
    change(encoded);
    return encoded;
  };
  // Moves the values out and stores them again under the same name with another shape. The new
  // shape must hold the same number of elements, as (3, 1) does for three values.
  const auto reshape = [](ArrayMap& arrays, const std::string& name, std::vector<std::uint64_t> shape) {
    auto values = std::move(arrays.at(name)).into_f64();
    arrays.insert_or_assign(name, *ArrayData::f64(std::move(*values), std::move(shape)));
  };
  // A grid stored as (3, 1) gives three points; the other arrays keep (3).
  EXPECT_EQ(decode_cw(with([&](Encoded& e) { reshape(e.arrays, "histogram.cu1.x_deg", {3, 1}); })), "success");
  EXPECT_EQ(decode_tof(with([&](Encoded& e) { reshape(e.arrays, "tof_histogram.bank2.tof_us", {1, 3}); })),
            "success");
  // Three values are not enough here: (3, 1) is compared with (3) as a shape, and only the grid is
  // let off.
  EXPECT_EQ(decode_cw(with([&](Encoded& e) { reshape(e.arrays, "histogram.cu1.observed_y", {3, 1}); })),
            "array \"histogram.cu1.observed_y\" has an unexpected shape");
  EXPECT_EQ(decode_tof(with([&](Encoded& e) { reshape(e.arrays, "tof_histogram.bank2.background_y", {3, 1}); })),
            "array \"tof_histogram.bank2.background_y\" has an unexpected shape");
  // The shape is right and the values are only 1 and 0, yet floats are not converted to a mask.
  EXPECT_EQ(decode_cw(with([](Encoded& e) {
              e.arrays.insert_or_assign("histogram.cu1.mask", *ArrayData::f64({1.0, 0.0, 1.0}, {3}));
            })),
            "array dtype is not bool");
  // Whole numbers are not widened either: a grid must be stored as float64.
  EXPECT_EQ(decode_tof(with([](Encoded& e) {
              e.arrays.insert_or_assign("tof_histogram.bank2.tof_us", *ArrayData::i32({1, 2, 3}, {3}));
            })),
            "array dtype is not float64");
  // Six points stored as (2, 3): the other arrays must have shape (6).
  model::HistogramRecord six = sample_project().histograms[1];
  six.pattern = *model::PatternRecord::create({1, 2, 3, 4, 5, 6}, std::vector<double>(6, 1.0));
  wire::ArrayWriter writer;
  const auto wire_six = *wire::encode_histogram(six, writer);
  ArrayMap arrays = std::move(writer).into_arrays();
  // The stored grid now has shape (2, 3) while its companion array keeps shape (6).
  reshape(arrays, "histogram.cu2.x_deg", {2, 3});
  const auto decoded = wire::decode_histogram(wire_six, arrays);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The count is 2 * 3 = 6. Taking the first dimension alone would give 2 and refuse the companion
  // array.
  EXPECT_EQ(decoded->pattern.sample_count(), 6u);
  // Two references to one array: the second finds it gone.
  EXPECT_EQ(decode_cw(with([](Encoded& e) { e.cw.pattern.background_y = e.cw.pattern.coordinates; })),
            "referenced array \"histogram.cu1.x_deg\" is missing");
  // Patterns are checked by their own rules.
  EXPECT_EQ(decode_cw(with([](Encoded& e) {
              e.arrays.insert_or_assign("histogram.cu1.uncertainty", *ArrayData::f64({0.5, 0.0, 0.6}, {3}));
            })),
            "uncertainty must contain positive values");
  // The type and shape pass, so the fault comes from the pattern's check on the values: 3, 2, 1
  // falls where a grid must rise.
  EXPECT_EQ(decode_tof(with([](Encoded& e) {
              e.arrays.insert_or_assign("tof_histogram.bank2.tof_us", *ArrayData::f64({3.0, 2.0, 1.0}, {3}));
            })),
            "pattern coordinates must be strictly increasing");
}

// Several rules can be broken at once, and the message depends on which is checked first. These
// cases pin that order as well as the texts.
TEST(HistogramCodec, IdentifiersAreCheckedAfterTheArrays) {
  const auto with = [](std::function<void(Encoded&)> change) {
    Encoded encoded = encode_sample();
    change(encoded);
    return encoded;
  };
  // The message repeats the refused ID in full, however long it is.
  EXPECT_EQ(decode_cw(with([](Encoded& e) { e.cw.histogram_id = std::string(129, 'h'); })),
            "invalid stable record ID \"" + std::string(129, 'h') + "\"");
  // Two faults are planted: an empty ID and a missing array. The array is the one reported, so
  // arrays are resolved before the ID is looked at.
  EXPECT_EQ(decode_tof(with([](Encoded& e) {
              e.tof.histogram_id = "";
              e.arrays.erase("tof_histogram.bank2.background_y");
            })),
            "referenced array \"tof_histogram.bank2.background_y\" is missing");
  EXPECT_EQ(decode_tof(with([](Encoded& e) { e.tof.histogram_id = "bank 2"; })),
            "invalid stable record ID \"bank 2\"");
  // The first bad phase ID is named, after the good one before it.
  EXPECT_EQ(decode_cw(with([](Encoded& e) { e.cw.phase_ids = {"si", "cor undum", ""}; })),
            "invalid stable record ID \"cor undum\"");
  EXPECT_EQ(decode_tof(with([](Encoded& e) { e.tof.phase_ids = {""}; })), "invalid stable record ID \"\"");
  // An empty list of phases is valid, although an empty ID inside the list, as in the case above,
  // is not.
  EXPECT_EQ(decode_tof(with([](Encoded& e) { e.tof.phase_ids.clear(); })), "success");
  // The instrument's own rules, after the pattern's.
  EXPECT_EQ(decode_tof(with([](Encoded& e) { e.tof.experiment.instrument.coefficients[1] = 0.0; })),
            "difC must be positive");
  // Only the radiation's wavelength is changed; the instrument keeps its own, so the two disagree.
  // The std::get throws unless the sample's radiation is monochromatic.
  EXPECT_EQ(decode_cw(with([](Encoded& e) {
              std::get<wire::WireRadiation::Monochromatic>(e.cw.experiment.radiation.value).wavelength_angstrom = 1.54;
            })),
            "instrument wavelength must match the radiation reference wavelength");
}

// A name already in the writer makes the encode fail instead of replacing the stored array.
TEST(HistogramCodec, EncodingRefusesArraysThatNoRecordHolds) {
  const model::ProjectRecord project = sample_project();
  model::HistogramRecord histogram = project.histograms[0];
  wire::ArrayWriter writer;
  // Takes the mask's name in advance, so the encoder meets it when it comes to add its own mask.
  ASSERT_TRUE(writer.add("histogram.cu1.mask", *ArrayData::boolean({1}, {1})));
  EXPECT_EQ(failure(wire::encode_histogram(histogram, writer)), "duplicate wire array name \"histogram.cu1.mask\"");
}

// Gives "read" on success and otherwise the error with its position. Only the JSON is read, so
// array names such as "t" need not exist.
std::string read_tof(std::string_view text) {
  const auto read = read_json<wire::WireTofHistogram>(text);
  return read ? std::string("read") : read.error();
}

// Faults in the text are reported with the exact column, so these cases depend on the compact
// one-line layout and on the sample's values.
TEST(HistogramCodec, RecordsInJson) {
  const Encoded encoded = encode_sample();
  std::string instrument = *write_json(encoded.tof.experiment.instrument);
  const std::string tof_text = *write_json(encoded.tof);
  // Changes the first match only. The searched text must be present: otherwise find returns npos
  // and replace throws std::out_of_range.
  const auto replace = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // An integer coefficient reads as a double.
  const auto zero = read_json<wire::WireTofInstrument>(replace(instrument, "-1.5", "0"));
  ASSERT_TRUE(zero);
  // Comparing bits tells 0.0 from -0.0, which == would not.
  EXPECT_EQ(bits(zero->coefficients[0]), bits(0.0));
  // Cases made from the sample use the object form; the ones starting with a bracket use the
  // positional form, where fields come in order without keys. A short list is reported at its
  // closing bracket: ["b", "n"] is ten characters long, hence column 10.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {replace(tof_text, R"("background_y":{"array":"tof_histogram.bank2.background_y"})", R"("mask":null)"),
       "duplicate field `mask` at line 1 column 231"},
      {replace(tof_text, R"(,"background_y":{"array":"tof_histogram.bank2.background_y"})", ""),
       "missing field `background_y` at line 1 column 225"},
      {replace(tof_text, "difb_us_angstrom", "difb_us_per_angstrom"),
       "unknown field `difb_us_per_angstrom`, expected one of `zero_us`, `difc_us_per_angstrom`, "
       "`difa_us_per_angstrom2`, `difb_us_angstrom`, `alpha_coefficient`, `beta0_per_us`, "
       "`beta1_angstrom4_per_us`, `betaq_angstrom2_per_us`, `sigma0_us2`, `sigma1_us2_per_angstrom2`, "
       "`sigma2_us2_per_angstrom4`, `sigmaq_us2_per_angstrom`, `x_us_per_angstrom`, `y_us_per_angstrom2`, `z_us` "
       "at line 1 column 411"},
      {replace(tof_text, R"(,"z_us":0.0)", ""), "missing field `z_us` at line 1 column 675"},
      {replace(tof_text, R"("z_us":0.0)", R"("z_us":"0")"),
       "invalid type: string \"0\", expected f64 at line 1 column 685"},
      // The experiment's positional form holds the instrument itself.
      {replace(tof_text, R"("experiment":{"instrument":{)", R"("experiment":[{"instrument":{)"),
       "unknown field `instrument`, expected one of `zero_us`, `difc_us_per_angstrom`, `difa_us_per_angstrom2`, "
       "`difb_us_angstrom`, `alpha_coefficient`, `beta0_per_us`, `beta1_angstrom4_per_us`, "
       "`betaq_angstrom2_per_us`, `sigma0_us2`, `sigma1_us2_per_angstrom2`, `sigma2_us2_per_angstrom4`, "
       "`sigmaq_us2_per_angstrom`, `x_us_per_angstrom`, `y_us_per_angstrom2`, `z_us` at line 1 column 313"},
      {R"(["b", "n", [{"array": "t"}, null, null, null, {"array": "b"}], [[1,1,1,1,1,1,1,1]], []])",
       "invalid length 8, expected struct WireTofInstrument with 15 elements at line 1 column 81"},
      {R"(["b", "n", [{"array": "t"}, null, null, {"array": "b"}], {}, []])",
       "invalid length 4, expected struct WireTofPattern with 5 elements at line 1 column 55"},
      {R"(["b", "n", [{"array": "t"}, null, null, null, {"array": "b"}], [], []])",
       "invalid length 0, expected struct WireTofExperiment with 1 element at line 1 column 65"},
      {R"(["b", "n"])", "invalid length 2, expected struct WireTofHistogram with 5 elements at line 1 column 10"},
      {"null", "invalid type: null, expected struct WireTofHistogram at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_tof(c.text), c.message) << c.text;
  // The inner list closes at column 27 and is refused there, before the empty experiment after it
  // is read.
  const auto cw_read = read_json<wire::WireHistogram>(R"(["h", "n", [{"array": "x"}], {}, []])");
  EXPECT_EQ(cw_read.error(), "invalid length 1, expected struct WirePattern with 5 elements at line 1 column 27");
  EXPECT_EQ(read_json<wire::WireHistogram>("[]").error(),
            "invalid length 0, expected struct WireHistogram with 5 elements at line 1 column 2");
  EXPECT_EQ(read_json<wire::WirePattern>("5").error(),
            "invalid type: integer `5`, expected struct WirePattern at line 1 column 1");
}

}  // namespace
}  // namespace velkarinth::persistence::test
