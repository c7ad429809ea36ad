/*
 * Tests the text rules for RecordId and the wording of DomainError. An ID is accepted or refused
 * by length and by alphabet, accepted IDs sort by their bytes, and a refused text is kept in the
 * error and quoted with escapes in its message. The last two tests fix the messages of the domain
 * errors, including those that wrap an error from another layer, and the numbers of some error
 * kinds.
 */
#include "model/record_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkarinth::model {
namespace {

TEST(RecordId, LengthLimits) {
  // The upper limit is inclusive: 128 characters pass and 129 do not.
  EXPECT_TRUE(RecordId::create(std::string(128, 'a')));
  const auto too_long = RecordId::create(std::string(129, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), DomainError::Kind::InvalidRecordId);
  // The error carries the refused text in full, without cutting it to the limit.
  EXPECT_EQ(too_long.error().subject(), std::string(129, 'a'));
  EXPECT_FALSE(RecordId::create(""));
}

TEST(RecordId, AllowedAlphabet) {
  // Position does not matter: an ID may start with a digit, consist of one punctuation mark or
  // hold two dots in a row.
  for (const char* text : {"-", ".", "_", "0abc", "a..b", "PbSO4_bank-1.v2", "ZZ09az"}) {
    const auto id = RecordId::create(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->text(), text);
  }
}

// Every byte outside A-Z, a-z, 0-9, '-', '.', '_' is refused, wherever it stands.
TEST(RecordId, EveryForbiddenByteIsRefused) {
  // The counter is an int because a byte-sized one would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 128 up become negative; where it is unsigned, they lie
    // above 'z'. Either way they fall outside the ranges below and count as forbidden.
    const char c = static_cast<char>(b);
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_';
    // Tries the byte alone, at the end and at the start. The counted string constructor keeps a
    // zero byte, which a C string would drop. With 65 allowed bytes, 195 of the 768 texts must
    // pass.
    for (const std::string& text : {std::string(1, c), "ab" + std::string(1, c), std::string(1, c) + "ab"}) {
      EXPECT_EQ(RecordId::create(text).has_value(), allowed) << "byte " << b;
    }
  }
  EXPECT_FALSE(RecordId::create("phase 1"));
  EXPECT_FALSE(RecordId::create("a/b"));
  // Well-formed UTF-8 does not help: the two bytes of the accented letter are outside the
  // alphabet.
  EXPECT_FALSE(RecordId::create("caf\xc3\xa9"));
}

TEST(RecordId, BytewiseOrderingWithPrefixFirst) {
  const auto id = [](const char* t) { return *RecordId::create(t); };
  // The order follows byte values and no locale: 'A' is 0x41 and 'a' 0x61, '-' is 0x2d and '.'
  // 0x2e, 'Z' is 0x5a and '_' 0x5f.
  EXPECT_LT(id("A"), id("a"));
  EXPECT_LT(id("ab"), id("abc"));
  EXPECT_LT(id("-"), id("."));
  EXPECT_LT(id("Z"), id("_"));
  EXPECT_EQ(id("x1"), id("x1"));
}

TEST(RecordId, RejectedTextIsQuotedWithEscapes) {
  const struct {
    // Held as std::string with an explicit length where needed, so that the zero byte in the
    // fourth case is part of the text.
    std::string text;
    const char* message;
  } cases[] = {
      {"a\"b", R"(invalid stable record ID "a\"b")"},
      {"a\\b", R"(invalid stable record ID "a\\b")"},
      {"t\tr\rn\n", R"(invalid stable record ID "t\tr\rn\n")"},
      {std::string("nul\0", 4), R"(invalid stable record ID "nul\0")"},
      {"esc\x1b", R"(invalid stable record ID "esc\u{1b}")"},
      {"caf\xc3\xa9", "invalid stable record ID \"caf\xc3\xa9\""},
      {"bad\xff", R"(invalid stable record ID "bad\x{ff}")"},
      {"", R"(invalid stable record ID "")"},
  };
  for (const auto& c : cases) {
    const auto id = RecordId::create(c.text);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.message);
  }
}

TEST(DomainError, MessageTable) {
  const struct {
    DomainError error;
    const char* message;
  } cases[] = {
      {DomainError::empty_label("TOF histogram"), "TOF histogram label must not be empty"},
      {DomainError::length_mismatch("mask"), "mask must match the pattern sample count"},
      {DomainError::non_finite("tof_us"), "tof_us must contain finite values"},
      {DomainError::non_positive("uncertainty"), "uncertainty must contain positive values"},
      {DomainError::coordinates_not_increasing(), "pattern coordinates must be strictly increasing"},
      {DomainError::invalid_radiation_wavelength(), "radiation wavelength must be positive and finite"},
      {DomainError::instrument_wavelength_mismatch(),
       "instrument wavelength must match the radiation reference wavelength"},
      {DomainError::invalid_instrument(), "constant-wavelength instrument parameters are invalid"},
      {DomainError::invalid_axial_geometry(), "axial geometry must be finite and non-negative"},
      {DomainError::invalid_position_correction(), "position-correction geometry is invalid"},
      {DomainError::empty_provider_requirement(), "provider ID and version must not be empty"},
      {DomainError::duplicate_phase_id("p1"), "duplicate phase ID p1"},
      {DomainError::duplicate_histogram_id("h1"), "duplicate histogram ID h1"},
      {DomainError::unknown_phase_reference("h1", "p9"), "histogram h1 references unknown phase p9"},
      {DomainError::repeated_phase_reference("h1", "p1"), "histogram h1 repeats phase p1"},
      {DomainError::repeated_provider("p1", "prov"), "phase p1 repeats provider prov"},
      {DomainError::empty_metadata_key(), "metadata keys must not be empty"},
  };
  // For errors with two subjects the order of the arguments matters: the owner comes first and the
  // item it refers to second, as in "h1" and then "p9". Both are plain text, so swapped arguments
  // would still compile.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// Wrapped errors show their own message unchanged.
TEST(DomainError, WrappedErrorsKeepTheirMessages) {
  const auto tof = DomainError::tof(profiles::TofError::non_positive_difc());
  EXPECT_EQ(tof.kind(), DomainError::Kind::Tof);
  EXPECT_EQ(tof.message(), "difC must be positive");
  ASSERT_NE(tof.tof_error(), nullptr);
  const auto components = DomainError::wavelength_components(profiles::WavelengthComponentsError::no_components());
  EXPECT_EQ(components.message(), profiles::WavelengthComponentsError::no_components().message());
  // Two layers deep: the cell error sits inside a structural-pattern error, which the domain error
  // then wraps; message and kind must both survive the outer layer.
  const auto cell = engine::StructuralPatternError::cell(crystallography::CellError::NonPositiveLength);
  EXPECT_EQ(DomainError::structural_pattern(cell).message(), cell.message());
  EXPECT_EQ(DomainError::structural_pattern(cell).structural_pattern_error()->kind(), cell.kind());
  // The variants stand in the order of the record rules.
  EXPECT_EQ(static_cast<int>(DomainError::Kind::WavelengthComponents), 6);
  // With kinds numbered by position, one inserted between Tof and StructuralPattern would shift
  // the last two numbers to 14 and 21 and leave the first two unchanged, which narrows down where
  // the order was altered.
  EXPECT_EQ(static_cast<int>(DomainError::Kind::Tof), 10);
  EXPECT_EQ(static_cast<int>(DomainError::Kind::StructuralPattern), 13);
  EXPECT_EQ(static_cast<int>(DomainError::Kind::EmptyMetadataKey), 20);
}

}  // namespace
}  // namespace velkarinth::model
