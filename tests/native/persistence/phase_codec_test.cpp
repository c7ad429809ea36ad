/*
 * Checks how a structural phase record is split into a wire record and a map of named arrays, and
 * how the two are joined again. Most tests encode the corundum phase, spoil one thing in the wire
 * record or the map, decode, and compare the resulting text, which is "success" or the exact error
 * message. Decoding takes arrays out of the map, so each attempt starts from a new encoding. Cases
 * with two faults fix the order of the checks: arrays first, then symmetry, then the identifier.
 * Some tests read the JSON text alone, without arrays.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fmt/ranges.h>

#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "wire_test_support.hpp"

namespace velkarinth::persistence::test {
namespace {

using wire::WirePhase;

struct EncodedPhase {
  WirePhase wire;
  ArrayMap arrays;
};

// For records that are expected to encode: the result is dereferenced right after the check.
// ListsOfAnotherLengthCannotBeSaved, which expects refusals, calls wire::encode_phase itself.
EncodedPhase encode(const model::StructuralPhaseRecord& phase) {
  wire::ArrayWriter writer;
  auto wire = wire::encode_phase(phase, writer);
  EXPECT_TRUE(wire) << wire.error().message();
  return {std::move(*wire), std::move(writer).into_arrays()};
}

// Two sites, two reflections and both lists of scattering offsets, which makes nine arrays. The
// tables below count on these twos: an array with one or three entries does not fit this phase.
model::StructuralPhaseRecord corundum() { return {id("corundum"), "Corundum", corundum_like(), {}}; }

// Runs one case: the phase is encoded without fault, change then alters the wire record or the
// arrays, and the outcome of decoding comes back as text. The phase itself stays as it was, so the
// cases of a table cannot influence one another.
std::string decode_changed(const model::StructuralPhaseRecord& phase, const std::function<void(EncodedPhase&)>& change,
                           const ProjectReadLimits& limits = kLimits) {
  EncodedPhase encoded = encode(phase);
  change(encoded);
  return failure(wire::decode_phase(std::move(encoded.wire), encoded.arrays, limits));
}

// Pure translations k/n along a: a closed set of n operations.
std::vector<wire::WireSymmetryOperation> translations(std::int64_t n) {
  // Fractions are written as they come, not in lowest terms: n = 4 and k = 2 gives [2, 4]. The
  // entry k = 0 is the identity, without which the list would be refused as a group.
  std::vector<wire::WireSymmetryOperation> operations(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    auto& operation = operations[static_cast<std::size_t>(k)];
    operation.rotation = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    operation.translation = {{{k, n}, {0, 1}, {0, 1}}};
  }
  return operations;
}

TEST(PhaseCodec, ArraysOfAPhase) {
  const EncodedPhase with_offsets = encode(corundum());
  std::vector<std::string> names;
  for (const auto& [name, data] : with_offsets.arrays) {
    // Name, dtype and shape are joined into one line per array, so the single comparison below
    // also catches a missing or an extra array. The expected lines stand in the order of the
    // names, the order in which the map is walked.
    names.push_back(name + " " + std::string(dtype_name(data.dtype())) + " " + fmt::format("{}", data.shape()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "phase.corundum.anisotropic_mask bool [2]", "phase.corundum.fractional_xyz float64 [2, 3]",
                       "phase.corundum.hkl int32 [2, 3]", "phase.corundum.multiplicity uint64 [2]",
                       "phase.corundum.occupancy float64 [2]", "phase.corundum.scattering_imag_offset float64 [2]",
                       "phase.corundum.scattering_real_offset float64 [2]",
                       "phase.corundum.u_aniso_cif_angstrom2 float64 [2, 6]",
                       "phase.corundum.u_iso_angstrom2 float64 [2]"}));
  EXPECT_EQ(with_offsets.wire.definition.scattering_imag_offset->array, "phase.corundum.scattering_imag_offset");
  EncodedPhase copy = encode(corundum());
  const auto decoded = wire::decode_phase(copy.wire, copy.arrays, kLimits);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, corundum());
  expect_same_definition(decoded->definition, corundum().definition);
  // Each array was referenced by the record and taken out once; one left here would be an array
  // the decoder did not read.
  EXPECT_TRUE(copy.arrays.empty());

  const model::StructuralPhaseRecord si{id("si"), "", silicon(),
                                        {*model::ProviderRequirement::create("strain", "1.2")}};
  const EncodedPhase plain = encode(si);
  EXPECT_EQ(plain.arrays.size(), 7u);
  // The whole text is compared, so a renamed key, another key order, or a number written as 90 in
  // place of 90.0 fails here. An absent list of offsets is written as null, and lists kept outside
  // the record appear as a reference by name.
  EXPECT_EQ(*write_json(plain.wire),
            R"({"phase_id":"si","name":"","definition":{"cell":[5.431020511,5.431020511,5.431020511,90.0,90.0,90.0],)"
            R"("operations":[)" +
                [&] {
                  // The operations are joined from their own JSON, so this part proves only their
                  // place and order in the record; the text of one operation is checked further
                  // down.
                  std::string ops;
                  for (const auto& op : plain.wire.definition.operations) ops += *write_json(op) + ",";
                  ops.pop_back();
                  return ops;
                }() +
                R"(],"hkl":{"array":"phase.si.hkl"},"multiplicity":{"array":"phase.si.multiplicity"},)"
                R"("fractional_xyz":{"array":"phase.si.fractional_xyz"},"occupancy":{"array":"phase.si.occupancy"},)"
                R"("u_iso_angstrom2":{"array":"phase.si.u_iso_angstrom2"},)"
                R"("anisotropic_mask":{"array":"phase.si.anisotropic_mask"},)"
                R"("u_aniso_cif_angstrom2":{"array":"phase.si.u_aniso_cif_angstrom2"},"scattering_species":["Si"],)"
                R"("scattering_real_offset":null,"scattering_imag_offset":null,"scale":1.0,)"
                R"("coordinate_tolerance":0.0001,"scattering_model":"xray_non_resonant","correction_model":)"
                R"({"type":"bragg_brentano_polarized_lp","wavelength_angstrom":1.5405929,"polarization":0.7}},)"
                R"("required_providers":[{"provider_id":"strain","provider_version":"1.2"}]})");
  // The operations in the group's order, each translation reduced.
  ASSERT_EQ(plain.wire.definition.operations.size(), 192u);
  // The first operation is the inversion, not the identity, so a reader must not expect the
  // identity at the front. OperationBound decodes this same group successfully.
  EXPECT_EQ(*write_json(plain.wire.definition.operations[0]),
            R"({"rotation":[[-1,0,0],[0,-1,0],[0,0,-1]],"translation":[[0,1],[0,1],[0,1]]})");
  for (const auto& operation : plain.wire.definition.operations) {
    for (const auto& [numerator, denominator] : operation.translation) {
      EXPECT_TRUE(denominator > 0 && numerator >= 0 && numerator < denominator);
      // std::gcd(0, d) is d, so a zero translation passes only as [0, 1]; [0, 2] would give 2 and
      // fail, just as [2, 4] does.
      EXPECT_EQ(std::gcd(numerator, denominator), 1);
    }
  }

  // Offsets: both keys absent read as none; one list alone writes one array.
  auto text = *write_json(plain.wire);
  for (const char* key : {R"("scattering_real_offset":null,)", R"("scattering_imag_offset":null,)"}) {
    // If the key were not in the text, erase would be given npos and throw std::out_of_range, so
    // the test cannot pass on unaltered text.
    text.erase(text.find(key), std::string_view(key).size());
  }
  const auto read = read_json<WirePhase>(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, plain.wire);
  model::StructuralPhaseRecord real_only = corundum();
  real_only.definition.scattering_imag_offset.clear();
  const EncodedPhase eight = encode(real_only);
  EXPECT_EQ(eight.arrays.size(), 8u);
  EXPECT_FALSE(eight.wire.definition.scattering_imag_offset);
}

TEST(PhaseCodec, PhaseWithoutReflections) {
  model::StructuralPhaseRecord phase = corundum();
  phase.definition.hkl.clear();
  phase.definition.multiplicity.clear();
  EncodedPhase encoded = encode(phase);
  // Zero rows of three: the second dimension is kept although there are no reflections, while
  // multiplicity has the single dimension 0.
  EXPECT_EQ(encoded.arrays.at("phase.corundum.hkl").shape(), (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(encoded.arrays.at("phase.corundum.multiplicity").shape(), (std::vector<std::uint64_t>{0}));
  const auto decoded = wire::decode_phase(std::move(encoded.wire), encoded.arrays, kLimits);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, phase);
}

// Each case makes one list an entry longer or shorter than the two reflections or two sites it
// belongs to. The fault is in the model record, so the encoder must refuse it. An offset list of
// three is refused, although an empty one is allowed and means no offsets.
TEST(PhaseCodec, ListsOfAnotherLengthCannotBeSaved) {
  const struct {
    const char* what;
    std::function<void(engine::StructuralPhaseDefinition&)> change;
  } cases[] = {
      {"multiplicity", [](auto& d) { d.multiplicity.push_back(2); }},
      {"occupancy", [](auto& d) { d.occupancy.pop_back(); }},
      {"anisotropic flags", [](auto& d) { d.anisotropic_mask.push_back(true); }},
      {"anisotropic U", [](auto& d) { d.u_aniso_cif_angstrom2.pop_back(); }},
      {"offsets", [](auto& d) { d.scattering_imag_offset.push_back(0.0); }},
  };
  for (const auto& c : cases) {
    model::StructuralPhaseRecord phase = corundum();
    c.change(phase.definition);
    wire::ArrayWriter writer;
    EXPECT_EQ(failure(wire::encode_phase(phase, writer)), "array shape does not match its element count") << c.what;
  }
}

// Replaces an array that the encoder wrote; emplace would keep the old entry. The shape must fit
// the number of values, since data is dereferenced without a check.
void put(ArrayMap& arrays, const std::string& name, std::expected<ArrayData, PersistenceError> data) {
  arrays.insert_or_assign(name, std::move(*data));
}

TEST(PhaseCodec, ArraysAreTakenByTheirCounts) {
  // hkl gives the number of reflections and scattering_species the number of sites. hkl is judged
  // by its number of values: six make two triples in the shapes {6}, {3, 2} and {2, 3}, while four
  // are refused. With the shape {1, 3} hkl itself is accepted, but now promises one reflection, so
  // the error names multiplicity, which still has two. Removing a species likewise puts the blame
  // on fractional_xyz. In "one array twice" occupancy is taken out first, and the second reference
  // finds nothing.
  const struct {
    const char* what;
    std::function<void(EncodedPhase&)> change;
    const char* message;
  } cases[] = {
      {"hkl flat",
       [](EncodedPhase& e) { put(e.arrays, "phase.corundum.hkl", ArrayData::i32({0, 1, 2, 1, 0, 4}, {6})); },
       "success"},
      {"hkl (3, 2)",
       [](EncodedPhase& e) { put(e.arrays, "phase.corundum.hkl", ArrayData::i32({0, 1, 2, 1, 0, 4}, {3, 2})); },
       "success"},
      {"hkl of four", [](EncodedPhase& e) { put(e.arrays, "phase.corundum.hkl", ArrayData::i32({0, 1, 2, 1}, {4})); },
       "hkl array shape is invalid"},
      {"hkl as float64",
       [](EncodedPhase& e) { put(e.arrays, "phase.corundum.hkl", ArrayData::f64({0, 1, 2, 1, 0, 4}, {2, 3})); },
       "array dtype is not int32"},
      {"one reflection",
       [](EncodedPhase& e) { put(e.arrays, "phase.corundum.hkl", ArrayData::i32({0, 1, 2}, {1, 3})); },
       "array \"phase.corundum.multiplicity\" has an unexpected shape"},
      {"multiplicity as int32",
       [](EncodedPhase& e) { put(e.arrays, "phase.corundum.multiplicity", ArrayData::i32({6, 6}, {2})); },
       "array dtype is not uint64"},
      {"one species less", [](EncodedPhase& e) { e.wire.definition.scattering_species.pop_back(); },
       "array \"phase.corundum.fractional_xyz\" has an unexpected shape"},
      {"mask as uint64",
       [](EncodedPhase& e) { put(e.arrays, "phase.corundum.anisotropic_mask", ArrayData::u64({0, 1}, {2})); },
       "array dtype is not bool"},
      {"anisotropic U flat",
       [](EncodedPhase& e) {
         // Twelve values are the right number for two sites of six, yet the flat shape is refused;
         // the leniency shown to hkl does not extend here.
         put(e.arrays, "phase.corundum.u_aniso_cif_angstrom2", ArrayData::f64(std::vector<double>(12), {12}));
       },
       "array \"phase.corundum.u_aniso_cif_angstrom2\" has an unexpected shape"},
      {"offsets of one site",
       [](EncodedPhase& e) { put(e.arrays, "phase.corundum.scattering_real_offset", ArrayData::f64({1.0}, {1})); },
       "array \"phase.corundum.scattering_real_offset\" has an unexpected shape"},
      {"one array twice",
       [](EncodedPhase& e) { e.wire.definition.u_iso_angstrom2 = e.wire.definition.occupancy; },
       "referenced array \"phase.corundum.occupancy\" is missing"},
      {"offsets not referenced",
       [](EncodedPhase& e) {
         // With both references gone the phase decodes as one without offsets. Their arrays stay
         // in the map, and the phase decoder does not object to them.
         e.wire.definition.scattering_real_offset.reset();
         e.wire.definition.scattering_imag_offset.reset();
       },
       "success"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_changed(corundum(), c.change), c.message) << c.what;
}

TEST(PhaseCodec, ExactSymmetryIsRebuilt) {
  const auto with_operations = [](std::vector<wire::WireSymmetryOperation> operations) {
    // operations is captured by copy, because the returned function is called after the parameter
    // is gone.
    return [operations](EncodedPhase& e) { e.wire.definition.operations = operations; };
  };
  const wire::WireSymmetryOperation identity{{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {{{0, 1}, {0, 1}, {0, 1}}}};
  const auto shifted = [&](std::array<std::int64_t, 2> a) {
    wire::WireSymmetryOperation operation = identity;
    operation.translation[0] = a;
    return operation;
  };
  // [1, 2], [-1, 2] and [3, -2] are all one half.
  for (const auto half : {std::array<std::int64_t, 2>{1, 2}, {-1, 2}, {3, -2}}) {
    EncodedPhase encoded = encode(corundum());
    encoded.wire.definition.operations = {identity, shifted(half)};
    const auto decoded = wire::decode_phase(std::move(encoded.wire), encoded.arrays, kLimits);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // The shifted operation is the last of the two. -1/2 plus one cell and -3/2 plus two cells
    // both become 1/2.
    const auto& t = decoded->definition.space_group.operations().back().translation()[0];
    EXPECT_EQ(t.numerator(), 1);
    EXPECT_EQ(t.denominator(), 2);
  }
  wire::WireSymmetryOperation flat = identity;
  flat.rotation[2] = {0, 0, 0};
  // Operations are converted before the group is built, and the two prefixes show which stage
  // failed: the overflow case has no identity either, but its operation is reported. Its
  // denominator is -2^63, and making it positive needs 2^63, one more than an int64 can hold. In
  // the repeated case -1/2 is 1/2 again. In the last case 1/3 followed by 1/3 gives 2/3, which is
  // not in the list.
  const struct {
    const char* what;
    std::vector<wire::WireSymmetryOperation> operations;
    const char* message;
  } cases[] = {
      {"zero denominator", {identity, shifted({0, 0})},
       "invalid symmetry operation: symmetry rational denominator must be non-zero"},
      {"overflow", {shifted({1, std::numeric_limits<std::int64_t>::min()})},
       "invalid symmetry operation: symmetry integer arithmetic overflow"},
      {"determinant 0", {identity, flat},
       "invalid symmetry operation: symmetry rotation determinant must be exactly +1 or -1"},
      {"empty", {}, "invalid space group: space group must contain at least one operation"},
      {"no identity", {shifted({1, 2})}, "invalid space group: space-group operations must include the exact identity"},
      {"repeated", {identity, shifted({1, 2}), shifted({-1, 2})},
       "invalid space group: space-group operations must be unique modulo translations"},
      {"not closed", {identity, shifted({1, 3})},
       "invalid space group: space-group operation set is not closed under composition"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_changed(corundum(), with_operations(c.operations)), c.message) << c.what;
  }
  // Symmetry is examined after every array.
  EXPECT_EQ(decode_changed(corundum(),
                           [&](EncodedPhase& e) {
                             // An empty list of operations is an error of its own; the missing
                             // array is reported instead because arrays are read first.
                             e.wire.definition.operations.clear();
                             e.arrays.erase("phase.corundum.scattering_imag_offset");
                           }),
            "referenced array \"phase.corundum.scattering_imag_offset\" is missing");
}

TEST(PhaseCodec, IdentifierAndProvidersAfterTheSymmetry) {
  // 129 characters are too many. The message repeats the whole identifier and is built at run
  // time, so the table keeps messages as std::string, not as const char*.
  const std::string long_id(129, 'q');
  const struct {
    const char* what;
    std::function<void(EncodedPhase&)> change;
    std::string message;
  } cases[] = {
      {"space", [](EncodedPhase& e) { e.wire.phase_id = "al2o3 alpha"; }, "invalid stable record ID \"al2o3 alpha\""},
      {"empty", [](EncodedPhase& e) { e.wire.phase_id = ""; }, "invalid stable record ID \"\""},
      {"too long", [&](EncodedPhase& e) { e.wire.phase_id = long_id; }, "invalid stable record ID \"" + long_id + "\""},
      {"after the group",
       [](EncodedPhase& e) {
         e.wire.phase_id = "";
         e.wire.definition.operations.clear();
       },
       "invalid space group: space group must contain at least one operation"},
      {"blank version", [](EncodedPhase& e) { e.wire.required_providers = {{"size", "1"}, {"strain", "   "}}; },
       "provider ID and version must not be empty"},
      {"no providers, no name",
       [](EncodedPhase& e) {
         e.wire.required_providers.clear();
         e.wire.name.clear();
       },
       "success"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_changed(corundum(), c.change), c.message) << c.what;
}

// Stops after the JSON stage: no array is looked up and no symmetry is built, so "read" says only
// that the record has the right form.
std::string read_phase_text(std::string_view text) {
  const auto read = read_json<WirePhase>(text);
  return read ? std::string("read") : read.error();
}

// The messages contain columns, so they depend on the exact length of the corundum text: another
// number of digits or operations before the altered place moves them.
TEST(PhaseCodec, RecordsInJson) {
  const std::string text = *write_json(encode(corundum()).wire);
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  const auto neutron = read_json<WirePhase>(replace(R"("neutron_nuclear")", R"({"neutron_nuclear": null})"));
  ASSERT_TRUE(neutron) << neutron.error();
  EXPECT_EQ(neutron->definition.scattering_model, wire::WireScatteringModel::neutron_nuclear);
  // The scattering model starts at column 3451, where the error for 1 is reported; the six
  // characters of "xray" end at 3456. 2147483648 is 2^31, one more than an int32 holds. A third
  // number in a translation pair or a seventh in the cell counts as trailing characters, as these
  // have fixed lengths. The last three texts write records as lists of fields in order; a list
  // that ends early is refused with the number of elements found.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {replace(R"("neutron_nuclear")", R"("xray")"),
       "unknown variant `xray`, expected `xray_non_resonant` or `neutron_nuclear` at line 1 column 3456"},
      {replace(R"("neutron_nuclear")", R"({"neutron_nuclear": {}})"),
       "invalid type: map, expected unit variant at line 1 column 3470"},
      {replace(R"("neutron_nuclear")", R"(1)"),
       "invalid type: integer `1`, expected enum WireScatteringModel at line 1 column 3451"},
      {replace("[[-1,0,0]", "[[2147483648,0,0]"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 139"},
      {replace("[[0,1],[0,1],[0,1]]", "[[0,1,2],[0,1],[0,1]]"), "trailing characters at line 1 column 405"},
      {replace(R"("required_providers":[])", R"("required_providers":[["a"]])"),
       "invalid length 1, expected struct WireProviderRequirement with 2 elements at line 1 column 3578"},
      {replace(R"("cell":[)", R"("cell":[1,)"), "trailing characters at line 1 column 97"},
      {R"(["p", "n", [[1, 2, 3, 4, 5, 6], [[[[1, 0, 0], [0, 1, 0], [0, 0, 1]]]]], []])",
       "invalid length 1, expected struct WireSymmetryOperation with 2 elements at line 1 column 68"},
      {R"(["p", "n", [[1, 2, 3, 4, 5, 6], []]])",
       "invalid length 2, expected struct WireStructuralDefinition with 16 elements at line 1 column 35"},
      {R"(["p", "n"])", "invalid length 2, expected struct WirePhase with 4 elements at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_phase_text(c.text), c.message) << c.text;
}

std::string read_correction(std::string_view text) {
  const auto read = read_json<wire::WireCorrectionModel>(text);
  return read ? *write_json(*read) : read.error();
}

TEST(PhaseCodec, CorrectionModelRecord) {
  using Model = crystallography::IntegratedIntensityCorrectionModel;
  EXPECT_EQ(*write_json(wire::WireCorrectionModel{Model::neutral()}), R"({"type":"neutral"})");
  // Keys may come in any order, and a list with the type first is read too; writing puts type
  // first and turns 90 into 90.0. Only the form is checked, so wavelengths of 0 and -1.5 pass. A
  // neutral record ignores a stray wavelength, while the time-of-flight record refuses one. A bare
  // "neutral" is refused, unlike a scattering model, which is written as a plain name.
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"type": "neutral", "wavelength_angstrom": 1.54})", R"({"type":"neutral"})"},
      {R"({"polarization": 0.5, "wavelength_angstrom": 1.54, "type": "bragg_brentano_polarized_lp"})",
       R"({"type":"bragg_brentano_polarized_lp","wavelength_angstrom":1.54,"polarization":0.5})"},
      {R"({"type": "time_of_flight_neutron_lorentz", "two_theta_deg": 90})",
       R"({"type":"time_of_flight_neutron_lorentz","two_theta_deg":90.0})"},
      {R"(["constant_wavelength_neutron_lorentz", -1.5])",
       R"({"type":"constant_wavelength_neutron_lorentz","wavelength_angstrom":-1.5})"},
      {R"({"type": "bragg_brentano_unpolarized_lp", "wavelength_angstrom": 0})",
       R"({"type":"bragg_brentano_unpolarized_lp","wavelength_angstrom":0.0})"},
      {R"({"type": "time_of_flight_neutron_lorentz", "two_theta_deg": 90, "wavelength_angstrom": 1})",
       "unknown field `wavelength_angstrom`, expected `two_theta_deg` at line 1 column 89"},
      {R"({"type": "Neutral"})",
       "unknown variant `Neutral`, expected one of `neutral`, `bragg_brentano_unpolarized_lp`, "
       "`bragg_brentano_polarized_lp`, `constant_wavelength_neutron_lorentz`, `time_of_flight_neutron_lorentz` "
       "at line 1 column 18"},
      {R"({"two_theta_deg": 90})", "missing field `type` at line 1 column 21"},
      {R"({"type": "bragg_brentano_polarized_lp", "wavelength_angstrom": 1.54})",
       "missing field `polarization` at line 1 column 68"},
      {R"({"type": "bragg_brentano_polarized_lp", "wavelength_angstrom": "1.54", "polarization": 0.5})",
       "invalid type: string \"1.54\", expected f64 at line 1 column 69"},
      {R"(["bragg_brentano_polarized_lp", 1.54])",
       "invalid length 1, expected struct variant WireCorrectionModel::BraggBrentanoPolarizedLp with 2 elements "
       "at line 1 column 37"},
      {R"(["time_of_flight_neutron_lorentz"])",
       "invalid length 0, expected struct variant WireCorrectionModel::TimeOfFlightNeutronLorentz with 1 element "
       "at line 1 column 34"},
      {R"("neutral")",
       "invalid type: string \"neutral\", expected internally tagged enum WireCorrectionModel at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_correction(c.text), c.result) << c.text;
}

// The closure test of n operations takes n² products, bounded by
// max_array_elements; a list past the bound is refused before any product.
// (With the bindings' 50,000,000, 7,071 translations k/7,071 are accepted in
// about 7 s, and 7,072 refused at once; bench_project_records times both.)
TEST(PhaseCodec, OperationBound) {
  ProjectReadLimits limits = kLimits;
  // 1001² is 1,002,001 and exceeds this limit; 1000² equals it and is accepted further down, so
  // the bound itself is allowed.
  limits.max_array_elements = 1'000'000;
  // The clock covers the two refusals and stops before the accepted list, whose products take real
  // time. The second refusal gives the check its force: by the figures above, forming its products
  // would take seconds, far past 500 ms.
  const auto started = std::chrono::steady_clock::now();
  const auto refused = wire::decode_space_group(translations(1001), limits);
  EXPECT_EQ(failure(refused), "space group exceeds max_array_elements operation products");
  EXPECT_EQ(refused.error().kind(), PersistenceError::Kind::LimitExceeded);
  limits.max_array_elements = 50'000'000;
  EXPECT_EQ(failure(wire::decode_space_group(translations(7072), limits)),
            "space group exceeds max_array_elements operation products");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  limits.max_array_elements = 1'000'000;
  const auto accepted = wire::decode_space_group(translations(1000), limits);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->operations().size(), 1000u);
  // The bound holds for the group of a stored phase: Fd-3m has 192 operations.
  limits.max_array_elements = 192 * 192 - 1;
  // The change does nothing here; what matters is that the limits reach the symmetry through
  // decode_phase. 192² is 36,864, so a limit of 36,863 refuses the phase and 36,864 accepts it.
  EXPECT_EQ(decode_changed({id("si"), "Si", silicon(), {}}, [](EncodedPhase&) {}, limits),
            "space group exceeds max_array_elements operation products");
  limits.max_array_elements = 192 * 192;
  EXPECT_EQ(decode_changed({id("si"), "Si", silicon(), {}}, [](EncodedPhase&) {}, limits), "success");
}

}  // namespace
}  // namespace velkarinth::persistence::test
