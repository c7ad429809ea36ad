/*
 * Feeds short literal texts to the CW powder reader and compares the resulting pattern, or the
 * exact error message. Most tests go through read_ok, which unwraps a success, or read_error,
 * which demands a failure; both call parse_powder_text under the same generous default limits. The
 * tests run from the request checks through the column form and format detection to the two GSAS
 * bank forms and the format names. Messages are compared whole, so new wording or a changed order
 * of checks in the reader fails here.
 */
#include "io/powder/powder_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace velkarinth::io {
namespace {

using Values = std::vector<double>;
// Both defaults lie far above what these texts need, so a limit is reached only where a test
// passes a smaller one.
constexpr std::uint64_t kBytes = 1 << 20;
constexpr std::uint64_t kRows = 100000;

// A failed parse becomes an exception carrying the reader's message, so the test log shows the
// reason instead of the test reading an empty result.
PowderData read_ok(std::string_view text, PowderFormat format = PowderFormat::Auto, std::uint32_t bank = 1) {
  auto data = parse_powder_text(text, format, bank, kBytes, kRows);
  if (!data) throw std::runtime_error(data.error().message());
  // The returned expression is not a plain local variable, so without the move the whole
  // PowderData would be copied.
  return std::move(*data);
}

std::string read_error(std::string_view text, PowderFormat format = PowderFormat::Auto, std::uint32_t bank = 1,
                       std::uint64_t max_bytes = kBytes, std::uint64_t max_rows = kRows) {
  const auto data = parse_powder_text(text, format, bank, max_bytes, max_rows);
  EXPECT_FALSE(data);
  // An unexpected success yields an empty string, because error() may not be asked of a result
  // that holds a value; the caller's comparison then fails as well.
  return data ? std::string() : data.error().message();
}

// Five 8-byte records per line: counter field (2 bytes) and value (6 bytes).
constexpr const char* kStdExample =
    "BANK 1 5 1 CONST 1000 2 0 0 STD\n"
    " 0    -5" " 4   400" "       7" "       9" "      11" "      99\n";

TEST(PowderRequest, LimitsThenBankThenSize) {
  // Bank 0 and max_bytes 0 are both wrong here, and the limit is the one reported, which fixes the
  // order of the two checks.
  EXPECT_EQ(read_error("1 2\n", PowderFormat::Columns, 0, 0, 5), "powder read limits must be positive");
  EXPECT_EQ(read_error("1 2\n", PowderFormat::Columns, 1, 5, 0), "powder read limits must be positive");
  EXPECT_EQ(read_error("1 2\n", PowderFormat::Columns, 0), "bank must be a positive integer");
  // The bank number is checked even though this text would be read as columns, which have no
  // banks.
  EXPECT_EQ(read_error("1 2\n", PowderFormat::Auto, 0), "bank must be a positive integer");
}

TEST(PowderRequest, ExactlyMaxBytesAcceptedOneMoreRefused) {
  const std::string text = "10 5\n11 6\n";
  // The text is 10 bytes long, so a limit of 10 passes and the next line's limit of 9 fails.
  EXPECT_TRUE(parse_powder_text(text, PowderFormat::Columns, 1, text.size(), 10));
  EXPECT_EQ(read_error(text, PowderFormat::Columns, 1, text.size() - 1), "powder input exceeds max_bytes: 10 > 9");
  // The byte-order mark counts toward the size but is not data.
  const std::string with_bom = "\xEF\xBB\xBF" + text;
  // Three bytes of mark plus 10 of text make 13, although the text alone would fit.
  EXPECT_EQ(read_error(with_bom, PowderFormat::Columns, 1, text.size()), "powder input exceeds max_bytes: 13 > 10");
  const auto data = parse_powder_text(with_bom, PowderFormat::Columns, 1, with_bom.size(), 10);
  ASSERT_TRUE(data);
  // The first coordinate parses as 10 only if the mark was removed before the number was read.
  EXPECT_EQ(data->pattern.x_deg(), (Values{10, 11}));
}

TEST(PowderColumns, CommentsCommasAndThreeColumns) {
  // Three characters open a comment: #, ; and !. Blank lines and lines left empty once the comment
  // is cut give no row, so eight lines yield three points.
  const auto data = read_ok("# 2theta intensity sigma\n"
                            "; another comment\n"
                            "\n"
                            "10.0, 100, 10 ! trailing\n"
                            "  10.5 121 11 # also trailing\n"
                            "11,5 3\n"  // a decimal comma separates: 11, 5, 3
                            "   !\n",
                            PowderFormat::Columns);
  EXPECT_EQ(data.format, PowderFormat::Columns);
  // The default bank 1 was requested, but column data reports no bank; text parsed from memory
  // likewise has no source path.
  EXPECT_FALSE(data.bank);
  EXPECT_FALSE(data.source_path);
  EXPECT_EQ(data.pattern.x_deg(), (Values{10, 10.5, 11}));
  EXPECT_EQ(*data.pattern.observed_y(), (Values{100, 121, 5}));
  EXPECT_EQ(*data.pattern.uncertainty(), (Values{10, 11, 3}));
}

TEST(PowderColumns, ValuesAndOptionalSigma) {
  const auto two = read_ok("5 1\n6 2\n7 3\n", PowderFormat::Columns);
  EXPECT_EQ(two.pattern.x_deg(), (Values{5, 6, 7}));
  EXPECT_EQ(*two.pattern.observed_y(), (Values{1, 2, 3}));
  // A missing third column leaves the uncertainty absent rather than filled with a default, while
  // the background is present with one zero per point.
  EXPECT_FALSE(two.pattern.uncertainty());
  EXPECT_FALSE(two.pattern.mask());
  EXPECT_EQ(two.pattern.background_y(), (Values{0, 0, 0}));
  // The carriage return must go before the fields are parsed, or the last one would be "0.5\r" and
  // not a number.
  const auto three = read_ok("5 1 0.5\r\n6 2 0.25\r\n", PowderFormat::Columns);
  EXPECT_EQ(*three.pattern.uncertainty(), (Values{0.5, 0.25}));
}

TEST(PowderColumns, Errors) {
  const struct {
    const char* text;
    std::uint64_t max_rows;
    const char* message;
  } cases[] = {
      {"# only\n", kRows, "powder data contains no numeric rows"},
      {"", kRows, "powder data contains no numeric rows"},
      {"#\n5\n", kRows, "line 2: expected two or three columns"},
      {"5 1 2 3\n", kRows, "line 1: expected two or three columns"},
      {"5 1\n6 2 3\n", kRows, "line 2: expected 2 columns, got 3"},
      {"5 1 1\n\n6 2\n", kRows, "line 3: expected 3 columns, got 2"},
      {"5 1\n6 x\n", kRows, "line 2: non-numeric powder value"},
      {"5 1\n6 0x10\n", kRows, "line 2: non-numeric powder value"},
      {"5 1\n6 2\n7 3\n", 2, "powder data exceeds max_rows: 2"},
      {"6 1\n5 2\n", kRows, "pattern coordinates must be strictly increasing"},
      {"5 1\n6 inf\n", kRows, "observed_y must contain finite values"},
      {"5 1 0\n", kRows, "uncertainty must contain positive values"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text, PowderFormat::Columns, 1, kBytes, c.max_rows), c.message) << c.text;
  }
}

TEST(PowderDetection, AutoChoosesByBankHeaders) {
  EXPECT_EQ(read_ok("BANK 1 2 2 CONS 1000 1 0 0 FXYE\n1000 5 1\n1001 6 1\n").format, PowderFormat::GsasFxye);
  EXPECT_EQ(read_ok(kStdExample).format, PowderFormat::GsasStd);
  EXPECT_EQ(read_ok("5 1\n6 2\n").format, PowderFormat::Columns);
  // A lower-case header still counts for the CW detection.
  EXPECT_EQ(read_ok("  bank 1 2 2 CONS 1000 1 0 0 fxye\n1000 5 1\n1001 6 1\n").format, PowderFormat::GsasFxye);
  // The text has no bank header, so the extension alone decides, whatever its case.
  EXPECT_EQ(detect_format("5 1\n", std::filesystem::path("data/scan.FXYE")), PowderFormat::GsasFxye);
  EXPECT_EQ(detect_format("5 1\n", std::filesystem::path("data/scan.xye")), PowderFormat::Columns);
  // std::filesystem takes a name that only starts with a dot as having no extension, so ".fxye"
  // gives no hint.
  EXPECT_EQ(detect_format("5 1\n", std::filesystem::path(".fxye")), PowderFormat::Columns);
}

TEST(PowderFxye, CentidegreesSigmaZeroAndMask) {
  // Coordinates are in hundredths of a degree, so 1001 becomes 10.01. The row with sigma 0 stays
  // in the pattern but is masked out, and its sigma becomes 1 because a pattern accepts only
  // positive uncertainties.
  const auto data = read_ok("title line\nBANK 1 3 3 CONS 1000 1 0 0 FXYE\n1000 5 2\n1001 6 0\n1002 7 3\n");
  EXPECT_EQ(data.bank, 1u);
  EXPECT_EQ(data.pattern.x_deg(), (Values{10.0, 10.01, 10.02}));
  EXPECT_EQ(*data.pattern.observed_y(), (Values{5, 6, 7}));
  EXPECT_EQ(*data.pattern.uncertainty(), (Values{2, 1, 3}));
  EXPECT_EQ(*data.pattern.mask(), (model::PatternMask{1, 0, 1}));
  const auto all_used = read_ok("BANK 1 2 2 CONS 1000 1 0 0 FXYE\n1000 5 2\n1001 6 1\n");
  // With nothing to exclude the mask is absent, not a vector of ones; callers must handle both
  // forms.
  EXPECT_FALSE(all_used.pattern.mask());
}

TEST(PowderFxye, BankRules) {
  // Bank 1 is requested and well formed, yet the STD header of bank 2 makes the whole text
  // unacceptable as FXYE.
  EXPECT_EQ(read_error("BANK 1 2 2 CONS 1000 1 0 0 FXYE\n1000 5 2\n1001 6 1\nBANK 2 1 1 CONST 1000 1 0 0 STD\n 1  1\n",
                       PowderFormat::GsasFxye),
            "only unpacked GSAS FXYE banks are supported");
  // The available banks are listed in ascending order, though bank 2 comes first in the text.
  EXPECT_EQ(read_error("BANK 2 1 1 CONS 1 1 FXYE\n100 1 1\nBANK 1 1 1 CONS 1 1 FXYE\n200 1 1\n", PowderFormat::Auto, 3),
            "GSAS bank 3 not found; available banks: 1, 2");
  EXPECT_EQ(read_error("5 1\n", PowderFormat::GsasFxye), "GSAS bank 1 not found; available banks: none");
  // The repeated header is reported at its own line, the third, counted from the start of the
  // text.
  EXPECT_EQ(read_error("BANK 1 1 1 FXYE\n1 1 1\nBANK 1 1 1 FXYE\n", PowderFormat::GsasFxye),
            "line 3: duplicate GSAS bank 1");
  EXPECT_EQ(read_error("x\nBANK x FXYE\n", PowderFormat::GsasFxye), "line 2: invalid GSAS bank header");
  EXPECT_EQ(read_error("BANK -1 FXYE\n", PowderFormat::GsasFxye), "line 1: invalid GSAS bank header");
  // Line numbers of row errors count from the first line after the header.
  EXPECT_EQ(read_error("t\nt\nBANK 1 2 2 FXYE\n1000 5 1\n1001 6\n", PowderFormat::GsasFxye),
            "line 2: expected 3 columns, got 2");
  // Bank 0 is stored but can never be selected.
  EXPECT_TRUE(read_ok("BANK 0 1 1 FXYE\n1 1 1\nBANK 1 1 1 FXYE\n2 1 1\n", PowderFormat::GsasFxye).bank == 1u);
}

// A bank cut short (or run on) must not read as a shorter (or longer)
// pattern: its rows are counted against the header's point count, after the
// row checks of the selected bank only.
TEST(PowderFxye, RowCountMustMatchTheHeader) {
  // A bank with no rows at all gets the general "no numeric rows" message, not a count mismatch.
  // The point count must be a plain nonnegative integer: a missing word, -2 and 2.0 all fail as
  // dimensions.
  const struct {
    const char* text;
    std::uint64_t max_rows;
    const char* message;
  } cases[] = {
      {"BANK 1 3 3 CONS 1000 1 0 0 FXYE\n1000 5 2\n1001 6 1\n", kRows, "GSAS bank contains 2 rows; expected 3"},
      {"BANK 1 1 1 CONS 1000 1 0 0 FXYE\n1000 5 2\n1001 6 1\n", kRows, "GSAS bank contains 2 rows; expected 1"},
      {"BANK 1 3 3 CONS 1000 1 0 0 FXYE\n", kRows, "powder data contains no numeric rows"},
      // Comments and blank lines are not rows.
      {"BANK 1 2 2 CONS 1000 1 0 0 FXYE\n1000 5 2\n\n# 1001 6 1\n", kRows, "GSAS bank contains 1 rows; expected 2"},
      {"BANK 1 FXYE\n1000 5 2\n", kRows, "invalid GSAS bank dimensions"},
      {"BANK 1 -2 2 CONS 1000 1 0 0 FXYE\n1000 5 2\n", kRows, "invalid GSAS bank dimensions"},
      {"BANK 1 2.0 2 CONS 1000 1 0 0 FXYE\n1000 5 2\n1001 6 1\n", kRows, "invalid GSAS bank dimensions"},
      // The row limit holds before the count is compared.
      {"BANK 1 3 3 CONS 1000 1 0 0 FXYE\n1000 5 2\n1001 6 1\n1002 7 1\n", 2, "powder data exceeds max_rows: 2"},
      // Another bank's rows do not count, and it may itself be short.
      {"BANK 2 5 5 CONS 1 1 0 0 FXYE\n1 1 1\nBANK 1 2 2 CONS 1 1 0 0 FXYE\n1000 5 2\n", kRows,
       "GSAS bank contains 1 rows; expected 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text, PowderFormat::Auto, 1, kBytes, c.max_rows), c.message) << c.text;
  }
  // Bank 2 promises five rows and holds one, which does not matter while bank 1 is the one
  // selected.
  const auto two_banks = read_ok("BANK 2 5 5 CONS 1 1 0 0 FXYE\n1 1 1\nBANK 1 2 2 CONS 1 1 0 0 FXYE\n1000 5 2\n1001 6 1\n");
  EXPECT_EQ(two_banks.pattern.sample_count(), 2u);
}

TEST(PowderStd, FiveChannelExample) {
  // The header's start 1000 and step 2 are hundredths of a degree: 10.00, 10.02 and so on. Sigma
  // is the root of value over counters, so " 4   400" gives sqrt(400 / 4) = 10. The first record,
  // counter 0 and value -5, reads as intensity 0 with sigma 1. The sixth record, 99, lies beyond
  // the five channels and is ignored.
  const auto data = read_ok(kStdExample);
  EXPECT_EQ(data.bank, 1u);
  ASSERT_EQ(data.pattern.sample_count(), 5u);
  const Values expected_x{10.00, 10.02, 10.04, 10.06, 10.08};
  // The decimal literals are rounded separately from the computed grid, so this comparison
  // tolerates a few units in the last place.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(data.pattern.x_deg()[i], expected_x[i]);
  EXPECT_EQ(data.pattern.x_deg()[1], 1.0 * (2.0 / 100.0) + 10.0);  // i × step + start, in that order
  EXPECT_EQ(*data.pattern.observed_y(), (Values{0, 400, 7, 9, 11}));
  const Values expected_sigma{1.0, 10.0, std::sqrt(7.0), 3.0, std::sqrt(11.0)};
  EXPECT_EQ(*data.pattern.uncertainty(), expected_sigma);
  // The zero-intensity channel stays in use here, whereas the TOF reader masks such a channel.
  EXPECT_FALSE(data.pattern.mask());
}

TEST(PowderStd, HeaderForms) {
  // Seven words (no type word) and nine words are STD; ten or more need STD last.
  EXPECT_TRUE(parse_powder_text("BANK 1 2 1 CONST 1000 2\n     1     2\n", PowderFormat::GsasStd, 1, kBytes, kRows));
  EXPECT_TRUE(parse_powder_text("bank 1 2 1 const 1000 2 0 0 std\n     1     2\n", PowderFormat::GsasStd, 1, kBytes, kRows));
  // Each header breaks one condition: the tenth word is not STD, the binning is not constant, or
  // the step is missing. Auto still sends them all to the STD reader, whose message is expected.
  const char* unsupported = "only packed constant-step GSAS STD banks are supported";
  EXPECT_EQ(read_error("BANK 1 2 1 CONST 1000 2 0 0 ESD\n     1     2\n"), unsupported);
  EXPECT_EQ(read_error("BANK 1 2 1 SLOG 1000 2 0 0\n     1     2\n"), unsupported);
  EXPECT_EQ(read_error("BANK 1 2 1 CONST 1000\n     1     2\n"), unsupported);
}

TEST(PowderStd, DimensionAndRecordErrors) {
  // The header cases have no records after them, so the header must be judged first. An inf is a
  // valid number and therefore fails the finite check, not the parsing of "2.x". In the last case
  // the two-byte character starts at byte 8 of the line, so the record boundary cuts it in half.
  const struct {
    const char* text;
    std::uint64_t max_rows;
    const char* message;
  } cases[] = {
      {"BANK 1 x 1 CONST 1000 2\n", kRows, "invalid packed GSAS STD bank dimensions"},
      {"BANK 1 2 1 CONST 1000 2.x\n", kRows, "invalid packed GSAS STD bank dimensions"},
      {"BANK 1 2 1 CONST inf 2\n", kRows, "packed GSAS STD bank dimensions exceed limits or are non-finite"},
      {"BANK 1 0 1 CONST 1000 2\n", kRows, "packed GSAS STD bank dimensions exceed limits or are non-finite"},
      {"BANK 1 3 1 CONST 1000 2\n", 2, "packed GSAS STD bank dimensions exceed limits or are non-finite"},
      {"BANK 1 2 1 CONST 1000 0\n", kRows, "packed GSAS STD step must be positive"},
      {"BANK 1 2 1 CONST 1000 -1\n", kRows, "packed GSAS STD step must be positive"},
      {"BANK 1 5 1 CONST 1000 2\n     1     2\n     3     4\n", kRows,
       "packed GSAS STD bank contains 4 records; expected 5"},
      {"BANK 1 2 1 CONST 1000 2\n\n     1 x   2\n", kRows, "line 2: invalid fixed-width record"},
      {"BANK 1 2 1 CONST 1000 2\n     1    nan\n", kRows, "line 1: invalid fixed-width record"},
      {"BANK 1 2 1 CONST 1000 2\n     1-1   2\n", kRows, "line 1: invalid fixed-width record"},
      {"BANK 1 2 1 CONST 1000 2\n     1 5\n", kRows, "line 1: invalid fixed-width record"},
      {"BANK 1 2 1 CONST 1000 2\n      1\xC3\xA9     5\n", kRows, "line 1: invalid UTF-8 fixed-width record"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text, PowderFormat::GsasStd, 1, kBytes, c.max_rows), c.message) << c.text;
  }
  // Records beyond the channel count, even malformed ones, are not read.
  const auto data = read_ok("BANK 1 2 1 CONST 1000 2\n       1       2     bad\ngarbage\n", PowderFormat::GsasStd);
  EXPECT_EQ(*data.pattern.observed_y(), (Values{1, 2}));
  // Blank fields are skipped; a blank counter means one counter.
  const auto blanks = read_ok("BANK 1 2 1 CONST 1000 2\n             16\n        \n     9\n", PowderFormat::GsasStd);
  // The first line is one blank record and then "     16"; the last record of a line may be
  // shorter than 8 bytes, as "     9" also shows.
  EXPECT_EQ(*blanks.pattern.observed_y(), (Values{16, 9}));
}

TEST(PowderStd, CoordinateGridLimits) {
  const auto grid = coordinate_grid(3, 10.0, 0.5);
  ASSERT_TRUE(grid);
  EXPECT_EQ(*grid, (Values{10.0, 10.5, 11.0}));
  // The sum is made in 64 bits because in 32 it would wrap to 1. With 4294967297 points the last
  // index would be 4294967296, one more than 32 bits can hold.
  const auto too_many = coordinate_grid(std::uint64_t{UINT32_MAX} + 2, 0.0, 1.0);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "packed GSAS STD bank dimensions exceed limits or are non-finite");
}

TEST(PowderFormatNames, RoundTrip) {
  for (const PowderFormat f : {PowderFormat::Auto, PowderFormat::Columns, PowderFormat::GsasFxye, PowderFormat::GsasStd}) {
    EXPECT_EQ(powder_format_from_name(format_name(f)), f);
  }
  EXPECT_EQ(format_name(PowderFormat::GsasFxye), "gsas_fxye");
  // Format names are matched by exact case, unlike bank headers and file extensions in this
  // reader.
  EXPECT_FALSE(powder_format_from_name("AUTO"));
}

}  // namespace
}  // namespace velkarinth::io
