// The JSON forms of the Pawley records: keys, presence, defaults, the
// positional form, value kinds and fixed lengths, and the writer's omissions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pawley_test_support.hpp"
#include "persistence/pawley/pawley_document_writer.hpp"

namespace velkarinth::persistence::pawley {
namespace {

using namespace test;

// Reading a record settles JSON shape: keys, presence, value kinds and fixed array lengths. Rules
// that compare one value with another belong to the later decoding step, which is why several rows
// with odd contents expect "ok".
TEST(PawleyRecords, DocumentRootAndInput) {
  const std::string project = project_text();
  const std::string input(kInputText);
  // Each row pairs a JSON text with the error its reading must give, or "ok". The version has to
  // fit a u32, so 4294967296, which is 2^32, is one too large and is an invalid value, while 2.5
  // is a wrong type. The positional form needs all five elements: four fail although the one left
  // out is the checkpoint, which the keyed form may omit.
  expect_cases<WireProject>({
      {project, "ok"},
      {project + " \n\t\r ", "ok"},
      {project + " {}", "trailing characters"},
      {"", "EOF while parsing a value"},
      {replaced(project, R"("version":2)", R"("version":-1)"), "invalid value: integer `-1`, expected u32"},
      {replaced(project, R"("version":2)", R"("version":2.5)"), "invalid type: floating point `2.5`, expected u32"},
      {replaced(project, R"("version":2)", R"("version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {replaced(project, R"("format")", R"("Format")"),
       "unknown field `Format`, expected one of `format`, `version`, `input`, `options`, `checkpoint`"},
      {R"(["velkarinth-pawley",2,)" + input + "," + std::string(kOptionsText) + "]",
       "invalid length 4, expected struct WireProject with 5 elements"},
      {R"(["velkarinth-pawley",2,)" + input + "," + std::string(kOptionsText) + ",null]", "ok"},
      {R"("text")", "invalid type: string \"text\", expected struct WireProject"},
  });
  // The sample project has no checkpoint key. Absent and null must give equal records, because the
  // project writer puts null where there is no checkpoint and that text has to read back as the
  // same project.
  const WireProject absent = value_of_text<WireProject>(project);
  const WireProject null = value_of_text<WireProject>(project_text(R"(,"checkpoint":null)"));
  EXPECT_FALSE(absent.checkpoint);
  EXPECT_EQ(absent, null);

  // A missing field is reported in declaration order: with x_deg and constraints both gone, x_deg
  // is named. A fixed-length array that is too short reports its length, but one that is too long
  // reports trailing characters, since reading stops after the last expected element and then
  // wants the closing bracket. Optional fields such as observed_y and mask take null; x_deg does
  // not.
  expect_cases<WireInput>({
      {replaced(input, R"(,"signed_intensities":false)", ""), "missing field `signed_intensities`"},
      {replaced(replaced(input, R"("x_deg":[1.0,2.0],)", ""), R"(,"constraints":[])", ""), "missing field `x_deg`"},
      {replaced(input, R"("x_deg")", R"("observed_y":null,"mask":null,"x_deg")"), "ok"},
      {replaced(input, R"([1.0,2.0])", "null"), "invalid type: null, expected a sequence"},
      {replaced(input, R"([1.0,2.0])", "[[1.0],[2.0]]"), "invalid type: sequence, expected f64"},
      {replaced(input, R"(,0.0,0.0])", ",0.0])"), "invalid length 5, expected an array of length 6"},
      {replaced(input, R"(,0.0,0.0])", ",0.0,0.0,0.0])"), "trailing characters"},
      {replaced(input, R"("phases")", R"("fixed_spectrum":[[1.5,1.6],[1.0,0.5]],"phases")"), "ok"},
      {replaced(input, R"("phases")", R"("fixed_spectrum":[[1.5]],"phases")"),
       "invalid length 1, expected an array of length 2"},
      {replaced(input, R"("phases")", R"("axial":[0.1],"phases")"),
       "invalid length 1, expected an array of length 2"},
      {replaced(input, R"("phases")", R"("mask":[true,1],"phases")"), "invalid type: integer `1`, expected a boolean"},
      {replaced(input, R"("phases")", R"("x_deg":[1.0],"phases")"), "duplicate field `x_deg`"},
      {replaced(input, R"("phases")", R"("X_deg":[1.0],"phases")"),
       "unknown field `X_deg`, expected one of `x_deg`, `observed_y`, `uncertainty`, `mask`, `background_y`, "
       "`instrument`, `axial`, `fixed_spectrum`, `phases`, `background`, `signed_intensities`, `parameters`, "
       "`constraints`"},
      {replaced(input, R"("signed_intensities":false)", R"("signed_intensities":"no")"),
       "invalid type: string \"no\", expected a boolean"},
      {replaced(input, R"([0.0,0.0])", "[0.0]"), "ok"},  // lengths are the codec's to check
  });
  // The list has twelve values, one for each field up to parameters, and lacks constraints. The
  // positional form cannot drop a trailing field.
  EXPECT_EQ(error_of<WireInput>(R"([[],null,null,null,[],[1,2,3,4,5,6],null,null,[],null,false,null])"),
            "invalid length 12, expected struct WireInput with 13 elements");
  // Values follow the field order named in the unknown-field message above, so the true in
  // eleventh place is signed_intensities. The integers in x_deg, background_y and instrument are
  // accepted as doubles.
  const WireInput positional =
      value_of_text<WireInput>(R"([[1],null,null,[true,false],[0],[1,2,3,4,5,6],null,null,[],null,true,null,[]])");
  // Mask entries are JSON booleans in the text but are held as 1 and 0. The row above with
  // [true,1] shows that the numeric form is refused on reading.
  EXPECT_EQ(positional.mask, (model::PatternMask{1, 0}));
  EXPECT_EQ(positional.instrument[5], 6.0);
  EXPECT_TRUE(positional.signed_intensities);
}

// Three options and one checkpoint field have defaults, and a default applies when the key is
// absent, not when it is null. The cases below keep those two apart.
TEST(PawleyRecords, OptionsAndCheckpoint) {
  // The sample text leaves out solver, linear_tolerance and max_linear_iterations, so the next
  // three checks see the reader's defaults. The 500 comes from the text itself.
  const WireOptions options = value_of_text<WireOptions>(kOptionsText);
  EXPECT_EQ(options.solver, "dense");
  // The bits are compared because the writer leaves this field out when it equals 1e-11 exactly. A
  // default one step away would change the value on a write and read, and with it the request
  // digest.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(options.linear_tolerance), 0x3DA5FD7FE1796495u);
  EXPECT_EQ(options.max_linear_iterations, 4000u);
  EXPECT_EQ(options.max_active_iterations, 500u);
  const std::string text(kOptionsText);
  // An empty object names support_fwhm, the first field without a default. The positional form
  // reports length 3 for the same reason: the first three places can be defaulted and the fourth
  // cannot, so both [] and a list of two values give 3, whatever number was supplied. Counts must
  // be written as integers, so 4e3 fails although it equals 4000. An unknown solver name passes
  // here and is refused when the options are decoded.
  expect_cases<WireOptions>({
      {"{}", "missing field `support_fwhm`"},
      {"[]", "invalid length 3, expected struct WireOptions with 10 elements"},
      {R"(["dense",1e-11])", "invalid length 3, expected struct WireOptions with 10 elements"},
      {R"(["matrix_free",1e-12,10,12.0,true,5,0.1,0.1,1.0,3])", "ok"},
      {R"(["dense",1e-11,10,12.0,true,5,0.1,0.1,1.0,3,4])", "trailing characters"},
      {replaced(text, "{", R"({"max_linear_iterations":1.5,)"),
       "invalid type: floating point `1.5`, expected usize"},
      {replaced(text, "{", R"({"max_linear_iterations":-1,)"), "invalid value: integer `-1`, expected usize"},
      {replaced(text, "{", R"({"max_linear_iterations":4e3,)"),
       "invalid type: floating point `4000.0`, expected usize"},
      {replaced(text, "{", R"({"solver":null,)"), "invalid type: null, expected a string"},
      {replaced(text, "{", R"({"linear_tolerance":null,)"), "invalid type: null, expected f64"},
      {replaced(text, "{", R"({"solver":"anything",)"), "ok"},
      {replaced(text, "500", "0"), "ok"},
      {replaced(text, R"("max_elements":1000000)", R"("max_elements":0)"), "ok"},
      {replaced(text, "{", R"({"damping":1.0,)"), "duplicate field `damping`"},
      {replaced(text, "{", R"({"Solver":"dense",)"),
       "unknown field `Solver`, expected one of `solver`, `linear_tolerance`, `max_linear_iterations`, "
       "`support_fwhm`, `use_uncertainty`, `max_elements`, `rank_tolerance`, `tolerance`, `damping`, "
       "`max_active_iterations`"},
      {"null", "invalid type: null, expected struct WireOptions"},
  });
  // An integer literal is accepted where a double is expected. The reverse does not hold, as the
  // 4e3 row shows for a count.
  EXPECT_EQ(value_of_text<WireOptions>(replaced(text, "{", R"({"linear_tolerance":1,)")).linear_tolerance, 1.0);

  // The sample text has no support_local key, so the false checked next is the default.
  const WireCheckpoint checkpoint = value_of_text<WireCheckpoint>(kCheckpointText);
  EXPECT_FALSE(checkpoint.support_local);
  // Here the defaulted field comes first, so [] reports length 1: place 0 is filled by its default
  // and request_sha256 is the first value that cannot be. Empty lists pass as a record, though an
  // empty chi-square history is later refused as an invalid checkpoint when the project is
  // decoded.
  expect_cases<WireCheckpoint>({
      {"{}", "missing field `request_sha256`"},
      {"[]", "invalid length 1, expected struct WireCheckpoint with 6 elements"},
      {R"([true,"00",false,[],[]])", "invalid length 5, expected struct WireCheckpoint with 6 elements"},
      {R"([true,"00",false,[],[],1.0])", "ok"},
      {replaced(std::string(kCheckpointText), "{", R"({"support_local":null,)"),
       "invalid type: null, expected a boolean"},
      {replaced(replaced(std::string(kCheckpointText), "[1.0]", "[]"), "[3.0]", "[]"), "ok"},
  });
}

// These three records nest: a phase may hold a domain, and a domain holds symmetry operations.
// Each is tried alone, so that a failure points to one record.
TEST(PawleyRecords, PhasesDomainsAndOperations) {
  const std::string phase(kPhaseText);
  const WirePhase without = value_of_text<WirePhase>(phase);
  // Adding an explicit null lattice must not change the record. The same holds for the positional
  // form, except that there the null has to be written.
  EXPECT_EQ(without, value_of_text<WirePhase>(replaced(phase, "}", R"(,"lattice":null})")));
  EXPECT_FALSE(without.lattice);
  // Lists of different lengths pass, as with two reflection ids beside one intensity, since the
  // lists are not compared with each other here. Miller indices are i32: 2147483648 is 2^31 and
  // one too large, while -2147483648 is the lowest value that fits. 1.0 is refused although it is
  // whole. The last two rows contrast an escaped character with the raw byte FF, which cannot
  // occur in UTF-8.
  expect_cases<WirePhase>({
      {R"(["p",["a"],[30.0],[10.0],[[1,0,0]]])", "invalid length 5, expected struct WirePhase with 6 elements"},
      {R"(["p",["a"],[30.0],[10.0],[[1,0,0]],null])", "ok"},
      {R"({"id":"p","reflection_ids":[],"two_theta_deg":[],"intensities":[],"hkl":[]})", "ok"},
      {R"({"id":"p","reflection_ids":["a","b"],"two_theta_deg":[],"intensities":[1.0],"hkl":[]})", "ok"},
      {R"({"reflection_ids":[],"two_theta_deg":[],"intensities":[]})", "missing field `id`"},
      {replaced(phase, "[[1,0,0]]", "[[1,0]]"), "invalid length 2, expected an array of length 3"},
      {replaced(phase, "[[1,0,0]]", "[[1,0,0,0]]"), "trailing characters"},
      {replaced(phase, "[[1,0,0]]", "[[2147483648,0,0]]"), "invalid value: integer `2147483648`, expected i32"},
      {replaced(phase, "[[1,0,0]]", "[[-2147483648,0,0]]"), "ok"},
      {replaced(phase, "[[1,0,0]]", "[[1.0,0,0]]"), "invalid type: floating point `1.0`, expected i32"},
      {replaced(phase, "}", R"(,"lattice":null,"lattice":null})"), "duplicate field `lattice`"},
      {replaced(phase, "}", R"(,"Lattice":null})"),
       "unknown field `Lattice`, expected one of `id`, `reflection_ids`, `two_theta_deg`, `intensities`, `hkl`, "
       "`lattice`"},
      {replaced(phase, R"(["a"])", "null"), "invalid type: null, expected a sequence"},
      {replaced(phase, "}", R"(,"lattice":"cubic"})"), "invalid type: string \"cubic\", expected struct WireDomain"},
      {replaced(phase, R"(["a"])", R"(["\u00e9"])"), "ok"},
      {replaced(phase, R"(["a"])", "[\"\xff\"]"), "invalid unicode code point"},
  });

  const std::string domain(kDomainText);
  // The unedited sample has to read first. Otherwise a row below could fail because of the sample
  // and not because of its edit.
  EXPECT_EQ(error_of<WireDomain>(domain), "ok");
  // With guard_scale and cell both removed, cell is named because it is declared earlier. The cell
  // has six numbers and the angle range two, but upper takes a list of three where the sample has
  // one, as its length is not fixed by the record.
  expect_cases<WireDomain>({
      {replaced(domain, R"(,"guard_scale":1.0)", ""), "missing field `guard_scale`"},
      {replaced(replaced(domain, R"(,"guard_scale":1.0)", ""), R"("cell":[3.0,3.0,3.0,90.0,90.0,90.0],)", ""),
       "missing field `cell`"},
      {replaced(domain, R"("merge_friedel":true)", R"("merge_friedel":1)"),
       "invalid type: integer `1`, expected a boolean"},
      {replaced(domain, R"("max_candidates":1000)", R"("max_candidates":-1)"),
       "invalid value: integer `-1`, expected usize"},
      {replaced(domain, R"("max_candidates":1000)", R"("max_candidates":0)"), "ok"},
      {replaced(domain, "[20.0,60.0]", "[20.0,60.0,70.0]"), "trailing characters"},
      {replaced(domain, "[3.0,3.0,3.0,90.0,90.0,90.0]", "[3.0,3.0,3.0,90.0,90.0]"),
       "invalid length 5, expected an array of length 6"},
      {replaced(domain, R"("upper":[3.1])", R"("upper":[3.1,4.0,5.0])"), "ok"},
      {R"([[3,3,3,90,90,90],[],[],[],1.5,[20,60],1,true,1])",
       "invalid length 9, expected struct WireDomain with 10 elements"},
  });

  const std::string operation(kOperationText);
  // Each translation component is an i64 pair of numerator and denominator. 9223372036854775808 is
  // 2^63 and does not fit, while its negative does. A zero denominator passes here and is refused
  // when the input is decoded. With just two known fields the unknown-field message says "or" and
  // not "one of".
  expect_cases<WireOperation>({
      {operation, "ok"},
      {R"([[[1,0,0],[0,1,0],[0,0,1]],[[1,2],[0,1],[0,1]]])", "ok"},
      {replaced(operation, "rotation", "rotations"), "unknown field `rotations`, expected `rotation` or `translation`"},
      {replaced(operation, "[[0,1],[0,1],[0,1]]", "[[0,0],[0,1],[0,1]]"), "ok"},
      {replaced(operation, "[[0,1],[0,1],[0,1]]", "[[9223372036854775808,1],[0,1],[0,1]]"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {replaced(operation, "[[0,1],[0,1],[0,1]]", "[[-9223372036854775808,1],[0,1],[0,1]]"), "ok"},
      {replaced(operation, "[[0,1],[0,1],[0,1]]", R"([["1/2"],[0,1],[0,1]])"),
       "invalid type: string \"1/2\", expected i64"},
      {replaced(operation, "[[0,1],[0,1],[0,1]]", "[[0,1],[0,1]]"), "invalid length 2, expected an array of length 3"},
      {replaced(operation, "[0,0,1]]", "[0,0]]"), "invalid length 2, expected an array of length 3"},
      {R"([[[1,0,0],[0,1,0],[0,0,1]]])", "invalid length 1, expected struct WireOperation with 2 elements"},
  });
  // The pair [5,3] must come back as written, neither reduced nor brought into the range from 0 to
  // 1, so that writing the record again gives the same numbers.
  const WireOperation read = value_of_text<WireOperation>(R"([[[1,0,0],[0,1,0],[0,0,-1]],[[1,2],[0,1],[5,3]]])");
  EXPECT_EQ(read.rotation[2][2], -1);
  EXPECT_EQ(read.translation[2], (std::array<std::int64_t, 2>{5, 3}));
}

TEST(PawleyRecords, ParameterSpecs) {
  const std::string spec(kSpecText);
  // Both bounds are absent, which the record keeps as empty optionals and not as infinities. The
  // conversion to infinite bounds happens when the parameters are decoded.
  const WireSpec unbounded = value_of_text<WireSpec>(R"({"key":["m","o","n"],"value":2,"unit":"u","scale":1.0,"refine":true})");
  EXPECT_FALSE(unbounded.lower);
  EXPECT_FALSE(unbounded.upper);
  EXPECT_EQ(unbounded.value, 2.0);
  // The positional order is key, value, unit, lower, upper, scale, refine. An unbounded parameter
  // needs its two nulls there to keep the later values in place.
  EXPECT_EQ(unbounded, value_of_text<WireSpec>(R"([["m","o","n"],2,"u",null,null,1.0,true])"));
  // The same fields in reverse order must give an equal record, so key order carries no meaning on
  // reading.
  EXPECT_EQ(value_of_text<WireSpec>(spec),
            value_of_text<WireSpec>(
                R"({"refine":true,"scale":1.0,"upper":2.0,"lower":0.0,"unit":"u","value":1.0,"key":["m","o","n"]})"));
  // Several rows pass with contents that make no valid parameter: key parts that are all empty, or
  // a lower bound of 2.0 above the value 1.0. A literal such as 1e999 is refused as out of range
  // and does not turn into infinity. A field given twice is a duplicate even when both values are
  // null.
  expect_cases<WireSpec>({
      {R"([["m","o","n"],2,"u",null,null,1.0])", "invalid length 6, expected struct WireSpec with 7 elements"},
      {replaced(spec, R"(["m","o","n"])", R"(["m","o"])"), "invalid length 2, expected an array of length 3"},
      {replaced(spec, R"(["m","o","n"])", R"(["m","o","n","x"])"), "trailing characters"},
      {replaced(spec, R"(["m","o","n"])", R"(["m",1,"n"])"), "invalid type: integer `1`, expected a string"},
      {replaced(spec, R"(["m","o","n"])", R"(["","",""])"), "ok"},
      {replaced(spec, R"("value":1.0)", R"("value":"2")"), "invalid type: string \"2\", expected f64"},
      {replaced(spec, R"("value":1.0)", R"("value":1e999)"), "number out of range"},
      {replaced(spec, R"(,"refine":true)", ""), "missing field `refine`"},
      {replaced(replaced(spec, R"(,"refine":true)", ""), R"(,"unit":"u")", ""), "missing field `unit`"},
      {replaced(replaced(spec, R"(,"scale":1.0)", ""), R"("key":["m","o","n"],)", ""), "missing field `key`"},
      {replaced(spec, R"("refine":true)", R"("refine":0)"), "invalid type: integer `0`, expected a boolean"},
      {replaced(spec, R"("lower":0.0)", R"("lower":null,"lower":null)"), "duplicate field `lower`"},
      {replaced(spec, R"("lower":0.0)", R"("lower":2.0)"), "ok"},  // ordered by the codec
      {replaced(spec, R"("key")", R"("Key")"),
       "unknown field `Key`, expected one of `key`, `value`, `unit`, `lower`, `upper`, `scale`, `refine`"},
  });
}

TEST(PawleyRecords, Constraints) {
  // The tag may stand anywhere in an object, but in the list form it has to come first, followed
  // by the fields of the chosen kind in order.
  const WireConstraint first = value_of_text<WireConstraint>(R"({"type":"fixed","target":["m","o","n"],"value":2})");
  EXPECT_EQ(first, value_of_text<WireConstraint>(R"({"target":["m","o","n"],"value":2,"type":"fixed"})"));
  EXPECT_EQ(first, value_of_text<WireConstraint>(R"(["fixed",["m","o","n"],2])"));
  EXPECT_EQ(std::get<WireConstraint::Fixed>(first.value).value, 2.0);
  // Lengths in these messages leave out the tag: ["fixed", key] has length 1 of 2. Lists that are
  // too long inside a tagged record report an invalid length, unlike the trailing characters of
  // the untagged records above. The tag decides which fields are known, so source is unknown to a
  // fixed constraint and multiplier to a linear one. An object and an empty list without a tag
  // give the same error.
  expect_cases<WireConstraint>({
      {R"(["fixed",["m","o","n"]])", "invalid length 1, expected struct variant WireConstraint::Fixed with 2 elements"},
      {R"(["fixed",["m","o","n"],2,3])", "invalid length 3, expected 2 elements in sequence"},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {"null", "invalid type: null, expected internally tagged enum WireConstraint"},
      {R"({"type":"Fixed"})", "unknown variant `Fixed`, expected one of `fixed`, `affine`, `linear`"},
      {R"({"type":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"type":"fixed","type":"fixed"})", "duplicate field `type`"},
      {R"({"type":"fixed","target":["m","o","n"],"value":2,"source":["m","o","s"]})",
       "unknown field `source`, expected `target` or `value`"},
      {R"({"type":"fixed","target":["m","o","n"]})", "missing field `value`"},
      {R"({"type":"fixed"})", "missing field `target`"},
      {R"({"type":"fixed","target":["m","o","n"],"value":"3"})", "invalid type: string \"3\", expected f64"},
      {R"({"type":"affine","target":["m","o","n"],"source":["a","b","c","d"],"multiplier":1,"offset":0})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"affine","target":["m","o"],"source":["a","b","c"],"multiplier":1,"offset":0})",
       "invalid length 2, expected an array of length 3"},
      {R"({"type":"linear","target":["m","o","n"],"terms":[],"offset":0})", "ok"},
      {R"({"type":"linear","target":["m","o","n"],"terms":[{"key":["a","b","c"],"coefficient":1}],"offset":0})",
       "invalid type: map, expected a tuple of size 2"},
      {R"({"type":"linear","target":["m","o","n"],"terms":[[["a","b","c"]]],"offset":0})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"type":"linear","target":["m","o","n"],"terms":[[["a","b","c"],1,2]],"offset":0})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"linear","target":["m","o","n"],"terms":[[["a","b","c"],1]],"offset":0,"multiplier":1})",
       "unknown field `multiplier`, expected one of `target`, `terms`, `offset`"},
  });
  // Each linear term is a pair of a key and a coefficient, not an object, so terms[1].first[2] is
  // the last part of the second term's key.
  const WireConstraint linear = value_of_text<WireConstraint>(
      R"({"type":"linear","target":["m","o","t"],"terms":[[["m","o","a"],2],[["m","o","b"],-1.5]],"offset":0.5})");
  const auto& terms = std::get<WireConstraint::Linear>(linear.value).terms;
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[1].first[2], "b");
  EXPECT_EQ(terms[1].second, -1.5);
  // Writing puts the tag first and gives whole doubles a decimal part, so the coefficient read as
  // 2 comes out as 2.0.
  EXPECT_EQ(written(linear),
            R"({"type":"linear","target":["m","o","t"],"terms":[[["m","o","a"],2.0],[["m","o","b"],-1.5]],"offset":0.5})");
}

TEST(PawleyRecords, Backgrounds) {
  // The background is optional in the records that hold it. Null gives an empty optional, whereas
  // null inside a composite's components is an error, as a row below shows.
  EXPECT_FALSE(value_of_text<std::optional<WireBackground>>("null"));
  // A numeric tag is refused at the top level but treated as a variant index inside components,
  // where 4 is past the last index, 3, and -1 is no index at all. The falling domain [9,1] passes
  // here; decoding the background is what requires increasing values.
  expect_cases<std::optional<WireBackground>>({
      {R"("flat")", "invalid type: string \"flat\", expected internally tagged enum WireBackground"},
      {R"({"type":"point","id":"b","knot_x":[1],"values":[2]})", "ok"},
      {R"({"type":2,"id":"b","knot_x":[1],"values":[2]})", "invalid type: integer `2`, expected variant identifier"},
      {R"({"type":"chebyshev","id":"b","coefficients":[1],"domain_deg":[1]})",
       "invalid length 1, expected an array of length 2"},
      {R"({"type":"chebyshev","id":"b","coefficients":[1],"domain_deg":[9,1]})", "ok"},
      {R"({"type":"polynomial","id":"b","coefficients":[1],"coefficients":[1]})", "duplicate field `coefficients`"},
      {R"({"type":"composite","id":"c","components":[{"type":4,"id":"b","coefficients":[1]}]})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"type":"composite","id":"c","components":[{"type":-1,"id":"b","coefficients":[1]}]})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"composite","id":"c","components":[null]})",
       "invalid type: null, expected internally tagged enum WireBackground"},
      {R"({"type":"composite","id":"c","components":{}})", "invalid type: map, expected a sequence"},
  });
  // This text mixes the accepted spellings: the outer tag comes last, the polynomial is in list
  // form, and the point background is chosen by index 2. Composites inside composites must handle
  // all of them.
  const auto nested = value_of_text<WireBackground>(
      R"({"id":"outer","components":[{"type":"composite","id":"inner","components":[["polynomial","p",[1,2]]]},)"
      R"({"type":2,"id":"pt","knot_x":[10,20],"values":[3,4]}],"type":"composite"})");
  const auto& outer = std::get<WireBackground::Composite>(nested.value);
  ASSERT_EQ(outer.components.size(), 2u);
  const auto& inner = std::get<WireBackground::Composite>(outer.components[0].value);
  EXPECT_EQ(inner.id, "inner");
  EXPECT_EQ(std::get<WireBackground::Polynomial>(inner.components.at(0).value).coefficients,
            (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(std::get<WireBackground::Point>(outer.components[1].value).values, (std::vector<double>{3.0, 4.0}));
  // The mixed spellings are not kept. Every tag is written first and by name, the list form
  // becomes an object, and the integers become doubles, so equal records give one text.
  EXPECT_EQ(written(nested),
            R"({"type":"composite","id":"outer","components":[{"type":"composite","id":"inner","components":)"
            R"([{"type":"polynomial","id":"p","coefficients":[1.0,2.0]}]},{"type":"point","id":"pt",)"
            R"("knot_x":[10.0,20.0],"values":[3.0,4.0]}]})");

  // Composites nest as far as the reader's 127 levels: each level is an
  // object and its components array.
  std::string deep;
  // Builds a polynomial wrapped in the given number of composites. The shared string is cleared
  // first, so that a second call does not append to the first text.
  const auto nest = [&](int levels) {
    deep.clear();
    for (int i = 0; i < levels; ++i) deep += R"({"type":"composite","id":"c","components":[)";
    deep += R"({"type":"polynomial","id":"p","coefficients":[1]})";
    for (int i = 0; i < levels; ++i) deep += "]}";
    return deep;
  };
  // Each composite adds two levels, and the innermost polynomial adds two more for its object and
  // coefficients array. 62 composites make 2 * 62 + 2 = 126 levels, within the limit of 127; 63
  // make 128, which is past it.
  EXPECT_EQ(error_of<WireBackground>(nest(62)), "ok");
  EXPECT_EQ(error_of<WireBackground>(nest(63)), "recursion limit exceeded");
}

TEST(PawleyRecords, StoredAnalyses) {
  const std::string text(kAnalysisText);
  // The sample leaves out background, parameters and checkpoint. The checks here show that each
  // reads as empty and that explicit nulls give the same record.
  const WirePawleyAnalysis required = value_of_text<WirePawleyAnalysis>(text);
  EXPECT_FALSE(required.background);
  EXPECT_FALSE(required.parameters);
  EXPECT_FALSE(required.checkpoint);
  EXPECT_EQ(required, value_of_text<WirePawleyAnalysis>(
                          replaced(text, "{", R"({"background":null,"parameters":null,"checkpoint":null,)")));
  // The options stay an object inside the positional list, so the two forms can be mixed between a
  // record and the records it holds.
  const std::string positional = std::string(R"(["h",[],null,false,null,[],)") + std::string(kOptionsText) + ",null]";
  EXPECT_EQ(required, value_of_text<WirePawleyAnalysis>(positional));
  // Renaming options to x reports the unknown key and not the missing options, because unknown
  // keys are found while reading and missing ones at the end. Constraints must be a list, possibly
  // empty, while parameters may be null: an absent table and an empty one mean different things to
  // the decoder.
  expect_cases<WirePawleyAnalysis>({
      {"{}", "missing field `histogram_id`"},
      {replaced(text, R"(,"options":)", R"(,"x":)"),
       "unknown field `x`, expected one of `histogram_id`, `phases`, `background`, `signed_intensities`, "
       "`parameters`, `constraints`, `options`, `checkpoint`"},
      {R"({"histogram_id":"h","signed_intensities":false,"options":)" + std::string(kOptionsText) + "}",
       "missing field `phases`"},
      {replaced(text, "{", R"({"background":null,"background":null,)"), "duplicate field `background`"},
      {replaced(text, "{", R"({"selection":null,)"),
       "unknown field `selection`, expected one of `histogram_id`, `phases`, `background`, `signed_intensities`, "
       "`parameters`, `constraints`, `options`, `checkpoint`"},
      {R"(["h",[],null,false,null,[],)" + std::string(kOptionsText) + "]",
       "invalid length 7, expected struct WirePawleyAnalysis with 8 elements"},
      {R"(["h",[],null,false,null,[],)" + std::string(kOptionsText) + ",null,null]", "trailing characters"},
      {replaced(text, R"("signed_intensities":false)", R"("signed_intensities":0)"),
       "invalid type: integer `0`, expected a boolean"},
      {replaced(text, R"("histogram_id":"h")", R"("histogram_id":1)"), "invalid type: integer `1`, expected a string"},
      {replaced(text, R"("constraints":[])", R"("constraints":null)"), "invalid type: null, expected a sequence"},
  });
  // Cuts the text at the options key and closes the object again. This depends on the required
  // fields standing before options in the sample; one placed after it would be cut as well and
  // could be the one reported.
  std::string lacking_options = text.substr(0, text.find(R"(,"options")")) + "}";
  EXPECT_EQ(error_of<WirePawleyAnalysis>(lacking_options), "missing field `options`");
  // The manifest writes every key, null for an absent value, and the
  // options without their defaults.
  EXPECT_EQ(written(required),
            std::string(R"({"histogram_id":"h","phases":[],"background":null,"signed_intensities":false,)"
                        R"("parameters":null,"constraints":[],"options":)") +
                std::string(kOptionsText) + R"(,"checkpoint":null})");
}

// The request digest is taken over the written input and options, so what the writer leaves out
// and how it spells numbers are part of the format. A change in either would make the digests
// stored in existing checkpoints mismatch.
TEST(PawleyRecords, WriterOmissionsAndNumbers) {
  WireOptions options = value_of_text<WireOptions>(kOptionsText);
  EXPECT_EQ(written(options), kOptionsText);
  // The next double above 1e-11 must be written out, which shows that the default is compared
  // exactly and without a tolerance.
  options.linear_tolerance = std::nextafter(1e-11, 1.0);
  EXPECT_EQ(written(options).substr(0, 44), R"({"linear_tolerance":1.0000000000000001e-11,")");
  options.linear_tolerance = 1e-11;
  options.solver = "matrix_free";
  options.max_linear_iterations = 4001;
  // With the tolerance back at its default, it is skipped between two fields that are written.
  // Each default is left out on its own, not as a group.
  EXPECT_EQ(written(options).substr(0, 58), R"({"solver":"matrix_free","max_linear_iterations":4001,"supp)");
  // Reading must fill in the tolerance that was left out, or the records would differ.
  EXPECT_EQ(read<WireOptions>(written(options)).value(), options);

  // A damping written as the integer 1 reads as 1.0 and is written back so.
  const std::string integral = replaced(std::string(kOptionsText), R"("damping":0.001)", R"("damping":1)");
  EXPECT_NE(written(value_of_text<WireOptions>(integral)).find(R"("damping":1.0,)"), std::string::npos);

  WireCheckpoint checkpoint = value_of_text<WireCheckpoint>(kCheckpointText);
  EXPECT_EQ(written(checkpoint), kCheckpointText);
  checkpoint.support_local = true;
  // False is the default and was left out above; true has to be written, since a reader would
  // otherwise take the checkpoint as not support-local.
  EXPECT_EQ(written(checkpoint).substr(0, 21), R"({"support_local":true)");

  // Infinite bounds are written null and read back infinite.
  const auto key = workflows::ParameterKey::create("pawley_intensity", "p", "a").value();
  const auto spec = workflows::ParameterSpec::create(key, "y", 1.0, -std::numeric_limits<double>::infinity(),
                                                     std::numeric_limits<double>::infinity(), 1.0, true)
                        .value();
  const auto set = workflows::ParameterSet::create({spec}).value();
  // The encoder has to turn infinite bounds into empty optionals, because the JSON writer refuses
  // numbers that are not finite.
  const std::vector<WireSpec> specs = encode_parameters(set);
  EXPECT_EQ(written(specs),
            R"([{"key":["pawley_intensity","p","a"],"value":1.0,"unit":"y","lower":null,"upper":null,)"
            R"("scale":1.0,"refine":true}])");

  // "fixed_spectrum" is left out when there is none, and null reads as none.
  WireInput input = value_of_text<WireInput>(kInputText);
  EXPECT_EQ(written(input).find("fixed_spectrum"), std::string::npos);
  // A null spectrum and an absent one must give equal records, so that both lead to the same
  // written text and thus the same digest.
  EXPECT_EQ(input, value_of_text<WireInput>(replaced(std::string(kInputText), "{", R"({"fixed_spectrum":null,)")));
  input.fixed_spectrum = std::array{std::vector<double>{1.5, 1.6}, std::vector<double>{1.0, 0.5}};
  // When present, the spectrum is written directly before phases, its place in the declared field
  // order. The two lists stay separate and are not paired up.
  EXPECT_NE(written(input).find(R"(,"fixed_spectrum":[[1.5,1.6],[1.0,0.5]],"phases")"), std::string::npos);
  EXPECT_EQ(read<WireInput>(written(input)).value(), input);
}

}  // namespace
}  // namespace velkarinth::persistence::pawley
