/*
 * Checks which combinations of instrument, radiation, axial geometry and position correction
 * ExperimentRecord::create accepts, and which message comes back when something is wrong. The
 * cases for its rules run through one helper that folds the result into a string, so each is a
 * single comparison with "valid" or an expected message. Inputs that break two rules at once pin
 * the order of the checks. The remaining tests cover equality of records, the time-of-flight
 * record, provider requirements and the blank-text predicate.
 */
#include "model/experiment_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "model/blank_text.hpp"
#include "model/provider_requirement.hpp"

namespace velkarinth::model {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Instrument and radiation are both given this same double, because the wavelengths must agree
// exactly and not just within a tolerance.
constexpr double kLambda = 1.5405929;

const char* kMismatch = "instrument wavelength must match the radiation reference wavelength";
const char* kBadRadiation = "radiation wavelength must be positive and finite";
const char* kBadInstrument = "constant-wavelength instrument parameters are invalid";
const char* kBadAxial = "axial geometry must be finite and non-negative";
const char* kBadPosition = "position-correction geometry is invalid";

// The other five values are acceptable as they stand, so in the radiation cases the wavelength is
// the only possible cause of a refusal.
profiles::ConstantWavelengthInstrument instrument_at(double wavelength) {
  return {wavelength, 0.004, -0.002, 0.0012, 0.018, 0.011};
}

std::string outcome(profiles::ConstantWavelengthInstrument instrument, Radiation radiation,
                    std::optional<profiles::AxialGeometry> axial = std::nullopt,
                    engine::PositionCorrection position = {}) {
  // The radiation is a by-value parameter, so moving from it leaves the caller's object intact;
  // the tests below pass one radiation object many times.
  const auto record = ExperimentRecord::create(instrument, std::move(radiation), axial, position);
  return record ? std::string("valid") : record.error().message();
}

TEST(ExperimentRecord, RadiationRules) {
  const auto xray = [](double wavelength) { return Radiation::monochromatic(RadiationProbe::xray, wavelength); };
  EXPECT_EQ(outcome(instrument_at(kLambda), xray(kLambda)), "valid");
  // The next double above kLambda, about 2.2e-16 larger, is already a mismatch.
  EXPECT_EQ(outcome(instrument_at(std::nextafter(kLambda, 2.0)), xray(kLambda)), kMismatch);
  // 0.0 and -0.0 are equal under == but differ in the sign bit, so this mismatch shows that bits
  // are compared. It also shows that the match is tested before the radiation's range, which a
  // zero wavelength would fail.
  EXPECT_EQ(outcome(instrument_at(0.0), xray(-0.0)), kMismatch);
  // Equal bits first, then the radiation's own value.
  EXPECT_EQ(outcome(instrument_at(-1.0), xray(-1.0)), kBadRadiation);
  // A NaN is unequal to itself under ==; with identical bits it passes the match and is caught by
  // the range check instead.
  EXPECT_EQ(outcome(instrument_at(kNan), xray(kNan)), kBadRadiation);
  EXPECT_EQ(outcome(instrument_at(kInf), Radiation::monochromatic(RadiationProbe::neutron, kInf)), kBadRadiation);

  const auto doublet = FixedWavelengthSpectrum::create({kLambda, 1.544414}, {1.0, 0.5});
  ASSERT_TRUE(doublet);
  EXPECT_EQ(outcome(instrument_at(kLambda), Radiation::fixed_spectrum(RadiationProbe::xray, *doublet)), "valid");
  // The reference wavelength is kLambda, the first component of the doublet. An instrument at
  // 1.544414 is refused although the spectrum contains that wavelength too.
  EXPECT_EQ(outcome(instrument_at(1.544414), Radiation::fixed_spectrum(RadiationProbe::xray, *doublet)), kMismatch);

  // This spectrum fails at its own creation, so no experiment record is involved. The domain error
  // wraps a more specific one and passes its message through.
  const auto bad = FixedWavelengthSpectrum::create({kLambda, 1.544414}, {0.0, 1.0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DomainError::Kind::WavelengthComponents);
  EXPECT_EQ(bad.error().message(), bad.error().wavelength_components_error()->message());
  EXPECT_FALSE(FixedWavelengthSpectrum::create({}, {}));
}

TEST(ExperimentRecord, InstrumentAxialAndPositionRules) {
  const auto radiation = Radiation::monochromatic(RadiationProbe::xray, kLambda);
  auto instrument = instrument_at(kLambda);
  instrument.v_deg2 = kNan;
  EXPECT_EQ(outcome(instrument, radiation), kBadInstrument);
  // Starting again from good values leaves the infinite width as the only fault; with v_deg2 still
  // NaN the next check would pass whatever happened to y_width_deg.
  instrument = instrument_at(kLambda);
  instrument.y_width_deg = -kInf;
  EXPECT_EQ(outcome(instrument, radiation), kBadInstrument);

  // Builds a fresh instrument on each call, since the local one holds an infinite width by now and
  // would hide the axial result.
  const auto with_axial = [&](double s, double d) {
    return outcome(instrument_at(kLambda), radiation, profiles::AxialGeometry{s, d});
  };
  EXPECT_EQ(with_axial(0.01, 0.02), "valid");
  // -0.0 is not less than zero, so it counts as non-negative here, unlike in the bitwise
  // wavelength match.
  EXPECT_EQ(with_axial(-0.0, 0.0), "valid");
  EXPECT_EQ(with_axial(-1e-9, 0.02), kBadAxial);
  EXPECT_EQ(with_axial(0.01, kInf), kBadAxial);
  // The instrument is checked before the axial geometry.
  instrument.u_deg2 = kNan;
  EXPECT_EQ(outcome(instrument, radiation, profiles::AxialGeometry{-1.0, 0.0}), kBadInstrument);

  const auto with_position = [&](engine::PositionCorrection position) {
    return outcome(instrument_at(kLambda), radiation, std::nullopt, position);
  };
  const engine::BraggBrentanoDisplacement bb{-0.05, 240.0};
  const engine::DebyeScherrerDisplacement ds{10.0, -5.0, 200.0};
  EXPECT_EQ(with_position({0.02, std::nullopt, std::nullopt}), "valid");
  EXPECT_EQ(with_position({0.02, bb, std::nullopt}), "valid");
  EXPECT_EQ(with_position({0.02, std::nullopt, ds}), "valid");
  // Each displacement is accepted on its own in the two cases above; a record may carry one of
  // them but not both.
  EXPECT_EQ(with_position({0.02, bb, ds}), kBadPosition);
  EXPECT_EQ(with_position({kInf, std::nullopt, std::nullopt}), kBadPosition);
  // The second member must not be zero, while the first may take either sign: -0.05 passes above
  // with 240.0.
  EXPECT_EQ(with_position({0.0, engine::BraggBrentanoDisplacement{0.1, 0.0}, std::nullopt}), kBadPosition);
  EXPECT_EQ(with_position({0.0, engine::BraggBrentanoDisplacement{kNan, 240.0}, std::nullopt}), kBadPosition);
  EXPECT_EQ(with_position({0.0, std::nullopt, engine::DebyeScherrerDisplacement{1.0, kNan, 200.0}}), kBadPosition);
  EXPECT_EQ(with_position({0.0, std::nullopt, engine::DebyeScherrerDisplacement{1.0, 1.0, kInf}}), kBadPosition);
}

TEST(ExperimentRecord, EqualityByValue) {
  const auto radiation = Radiation::monochromatic(RadiationProbe::xray, kLambda);
  const auto a = ExperimentRecord::create(instrument_at(kLambda), radiation, std::nullopt, {0.0, std::nullopt, std::nullopt});
  const auto b = ExperimentRecord::create(instrument_at(kLambda), radiation, std::nullopt, {-0.0, std::nullopt, std::nullopt});
  const auto c = ExperimentRecord::create(instrument_at(kLambda), radiation, profiles::AxialGeometry{0.0, 0.0}, {});
  const auto neutron = ExperimentRecord::create(instrument_at(kLambda), Radiation::monochromatic(RadiationProbe::neutron, kLambda),
                                                std::nullopt, {});
  // The comparisons below dereference all four results, so the test has to stop here if one is
  // missing.
  ASSERT_TRUE(a && b && c && neutron);
  EXPECT_EQ(*a, *b);  // −0 equals +0
  // An axial geometry of two zeros is not the same as no axial geometry: presence counts as well
  // as the numbers.
  EXPECT_FALSE(*a == *c);
  EXPECT_FALSE(*a == *neutron);
}

TEST(TofExperimentRecord, InstrumentRules) {
  // The coefficients start at zero and only slot 1 is set, which from_values accepts.
  profiles::TofInstrument::Coefficients values{};
  values[1] = 22585.0;  // difc
  const auto instrument = profiles::TofInstrument::from_values(values);
  ASSERT_TRUE(instrument);
  const auto record = TofExperimentRecord::create(*instrument);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->validate());
  const auto wrapped = DomainError::tof(profiles::TofError::non_positive_difc());
  EXPECT_EQ(wrapped.message(), profiles::TofError::non_positive_difc().message());
}

TEST(ProviderRequirement, BlankTextsAndOrder) {
  EXPECT_TRUE(ProviderRequirement::create("strain", "1.0"));
  // One part is blank at a time: an empty ID, a version made of a space and a tab, an ID made of
  // an ideographic space. The message is the same for all three and does not tell which part was
  // at fault.
  for (const auto& [id, version] : {std::pair{"", "1"}, std::pair{"p", " \t"}, std::pair{"\u3000", "1"}}) {
    const auto refused = ProviderRequirement::create(id, version);
    ASSERT_FALSE(refused) << id << "/" << version;
    EXPECT_EQ(refused.error().message(), "provider ID and version must not be empty");
  }
  const auto req = [](const char* id, const char* version) { return *ProviderRequirement::create(id, version); };
  // The ID decides first, so "a" sorts before "b" despite its higher version; the version only
  // breaks ties. Case is not folded: 'P' (0x50) comes before 'p' (0x70).
  EXPECT_LT(req("a", "2"), req("b", "1"));
  EXPECT_LT(req("p", "1"), req("p", "2"));
  EXPECT_LT(req("P", "9"), req("p", "1"));
}

TEST(BlankText, UnicodeWhiteSpaceOnly) {
  for (const char* blank : {"", " ", " \t\r\n\v\f", "\u00a0", "\u0085", "\u2003\u3000", "\u2028\u2029\u202f\u205f"}) {
    EXPECT_TRUE(is_blank(blank)) << blank;
  }
  // A zero-width space is not white space; bytes that are not UTF-8 are content.
  for (const char* content : {"a", " a ", "\u200b", "\xa0", "\xc2", "\xe3\x80", "\xc0\xa0"}) {
    // The byte cases look close to white space but are malformed: "\xe3\x80" is U+3000 cut off
    // after two of its three bytes, and "\xc0\xa0" is an overlong form of the plain space.
    // Treating them as blank would need a decoder that is too lenient.
    EXPECT_FALSE(is_blank(content)) << content;
  }
}

}  // namespace
}  // namespace velkarinth::model
