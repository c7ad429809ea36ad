/*
 * Runs the TOF powder reader on literal texts and compares patterns and exact messages. Column
 * data is taken as given, while the two GSAS forms turn counts per bin into counts per microsecond
 * at bin centres: SLOG FXYE rows are bin boundaries, and constant-step STD records are channels on
 * a grid. Several tests fix points where this reader differs from the CW one, such as masking and
 * header case.
 */
#include "io/powder/tof_powder_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace velkarinth::io {
namespace {

using Values = std::vector<double>;
constexpr std::uint64_t kBytes = 1 << 20;
constexpr std::uint64_t kRows = 100000;

// Throws the reader's message on failure, so that a broken case explains itself.
TofPowderData read_ok(std::string_view text, TofPowderFormat format = TofPowderFormat::Auto, std::uint32_t bank = 1) {
  auto data = parse_tof_powder_text_as(text, format, bank, kBytes, kRows);
  if (!data) throw std::runtime_error(data.error().message());
  return std::move(*data);
}

// Takes no byte limit, so tests of that limit call the parser directly.
std::string read_error(std::string_view text, TofPowderFormat format = TofPowderFormat::Auto, std::uint32_t bank = 1,
                       std::uint64_t max_rows = kRows) {
  const auto data = parse_tof_powder_text_as(text, format, bank, kBytes, max_rows);
  EXPECT_FALSE(data);
  return data ? std::string() : data.error().message();
}

// Three boundary rows describe two bins; the last row only closes the second one.
constexpr const char* kSlogExample =
    "BANK 1 3 3 SLOG 1000 1030 0.01 0 FXYE\n"
    "1000 50 5\n"
    "1010 80 8\n"
    "1030 0 0\n";

TEST(TofPowderRequest, SameChecksAsTheCwReader) {
  // The zero byte limit is reported although bank 0 is wrong too.
  EXPECT_EQ(parse_tof_powder_text_as("1 2\n", TofPowderFormat::Columns, 0, 0, 1).error().message(),
            "powder read limits must be positive");
  EXPECT_EQ(read_error("1 2\n", TofPowderFormat::Columns, 0), "bank must be a positive integer");
  EXPECT_EQ(parse_tof_powder_text_as("1 2\n", TofPowderFormat::Columns, 1, 3, 1).error().message(),
            "powder input exceeds max_bytes: 4 > 3");
}

TEST(TofPowderSlog, BinBoundariesToCentres) {
  // The centres are (1000 + 1010) / 2 = 1005 and (1010 + 1030) / 2 = 1020. Counts and sigmas are
  // divided by the bin width: 50 / 10 = 5 and 5 / 10 = 0.5, then 80 / 20 = 4 and 8 / 20 = 0.4.
  const auto data = read_ok(kSlogExample);
  EXPECT_EQ(data.format, TofPowderFormat::GsasSlogFxye);
  EXPECT_TRUE(data.from_bin_boundaries);
  EXPECT_EQ(data.bank, 1u);
  EXPECT_EQ(data.pattern.tof_us(), (Values{1005, 1020}));
  EXPECT_EQ(*data.pattern.observed_y(), (Values{5, 4}));
  EXPECT_EQ(*data.pattern.uncertainty(), (Values{0.5, 0.4}));
  // The closing row has sigma 0 but belongs to no bin, so it causes no mask.
  EXPECT_FALSE(data.pattern.mask());
}

TEST(TofPowderSlog, ZeroSigmaOrZeroCountsAreMaskedOut) {
  // The words a, b and c show that the header's range is not parsed; the rows alone define the
  // bins. The first bin has sigma 0, which becomes 1, and the second has no counts but keeps 2 /
  // 10 = 0.2. Both are masked, each for its own reason.
  const auto data = read_ok("BANK 1 4 4 SLOG a b c 0 FXYE\n1000 50 0\n1010 0 2\n1020 30 3\n1030 0 0\n");
  EXPECT_EQ(*data.pattern.uncertainty(), (Values{1.0, 0.2, 0.3}));
  EXPECT_EQ(*data.pattern.mask(), (model::PatternMask{0, 0, 1}));
}

TEST(TofPowderSlog, Errors) {
  // The header counts boundary rows, not bins.
  EXPECT_EQ(read_error("BANK 1 4 4 SLOG 1 2 3 0 FXYE\n1000 50 5\n1010 80 8\n1030 0 0\n"),
            "GSAS TOF bank contains 3 rows; expected 4");
  EXPECT_EQ(read_error("BANK 1 2 2 SLOG 1 2 3 0 FXYE\n1000 50 5\n1000 80 8\n"),
            "GSAS TOF bin boundaries must be finite and strictly increasing");
  EXPECT_EQ(read_error("BANK 1 2 2 SLOG 1 2 3 0 FXYE\n1000 50 5\ninf 80 8\n"),
            "GSAS TOF bin boundaries must be finite and strictly increasing");
  // Zero is allowed and leads to a mask; only a negative sigma is an error.
  EXPECT_EQ(read_error("BANK 1 2 2 SLOG 1 2 3 0 FXYE\n1000 50 -5\n1010 80 8\n"),
            "GSAS TOF uncertainty must be nonnegative");
  EXPECT_EQ(read_error("BANK 1 1 1 SLOG 1 2 3 0 FXYE\n1000 50 5\n"),
            "GSAS TOF SLOG FXYE requires at least two bin-boundary rows");
  EXPECT_EQ(read_error("BANK 1 x 1 SLOG 1 2 3 0 FXYE\n1000 50 5\n"), "invalid GSAS TOF bank dimensions");
  EXPECT_EQ(read_error("BANK 1 2 2 CONS 1 2 3 0 FXYE\n1000 50 5\n1010 1 1\n"),
            "TOF input requires a GSAS SLOG FXYE bank");
  EXPECT_EQ(read_error("BANK 1 2 2 SLOG 1 2 3 0 ESD\n", TofPowderFormat::GsasSlogFxye),
            "TOF input requires a GSAS SLOG FXYE bank");
  // The bank type is judged before the dimensions, so the missing point count is not what gets
  // reported.
  EXPECT_EQ(read_error("BANK 1 FXYE\n", TofPowderFormat::GsasSlogFxye), "TOF input requires a GSAS SLOG FXYE bank");
  // The row limit applies to boundaries: these three rows would give only two points, yet a limit
  // of 2 refuses them.
  EXPECT_EQ(read_error("BANK 1 3 3 SLOG 1 2 3 0 FXYE\n1000 50 5\n1010 80 8\n1030 0 0\n", TofPowderFormat::Auto, 1, 2),
            "powder data exceeds max_rows: 2");
}

TEST(TofPowderStd, ConstStdCentresAndCountsPerMicrosecond) {
  // Start and step are used as microseconds, without the CW division by 100. Each point is a
  // channel centre, 1000 + (i + 0.5) × 10, and 40 counts over 10 microseconds give 4.
  const auto data = read_ok("BANK 1 3 1 CONST 1000 10 0 0 STD\n      40       0      90\n");
  EXPECT_EQ(data.format, TofPowderFormat::GsasConstStd);
  EXPECT_FALSE(data.from_bin_boundaries);
  EXPECT_EQ(data.pattern.tof_us(), (Values{1005, 1015, 1025}));
  EXPECT_EQ(*data.pattern.observed_y(), (Values{4, 0, 9}));
  const Values& sigma = *data.pattern.uncertainty();
  EXPECT_DOUBLE_EQ(sigma[0], std::sqrt(40.0) / 10.0);
  // A channel without counts would have sigma 0, so it gets 1 and is masked below.
  EXPECT_EQ(sigma[1], 1.0);
  EXPECT_DOUBLE_EQ(sigma[2], std::sqrt(90.0) / 10.0);
  EXPECT_NEAR(sigma[0], 0.632, 5e-4);
  EXPECT_NEAR(sigma[2], 0.949, 5e-4);
  EXPECT_EQ(*data.pattern.mask(), (model::PatternMask{1, 0, 1}));
  const auto all = read_ok("BANK 1 2 1 CONST 1000 10\n      40      10\n");
  EXPECT_FALSE(all.pattern.mask());
}

TEST(TofPowderStd, Errors) {
  // A start that is not a number and a bad channel count get differently worded messages, STD and
  // TOF. The channel count is held against max_rows from the header alone, as no records follow it
  // in that case.
  const struct {
    const char* text;
    std::uint64_t max_rows;
    const char* message;
  } cases[] = {
      {"BANK 1 3 1 CONST x 10\n", kRows, "invalid packed GSAS STD bank dimensions"},
      {"BANK 1 x 1 CONST 1000 10\n", kRows, "invalid packed GSAS TOF bank dimensions"},
      {"BANK 1 3 1 CONST 1000 nan\n", kRows, "packed GSAS TOF bank dimensions exceed limits or are non-finite"},
      {"BANK 1 3 1 CONST 1000 10\n", 2, "packed GSAS TOF bank dimensions exceed limits or are non-finite"},
      {"BANK 1 3 1 CONST 1000 0\n", kRows, "packed GSAS TOF step must be positive"},
      {"BANK 1 3 1 SLOG 1000 10\n", kRows, "TOF input requires a packed constant-step GSAS STD bank"},
      {"BANK 1 3 1 CONST 1000 10 0 0 ESD\n", kRows, "TOF input requires a packed constant-step GSAS STD bank"},
      {"BANK 1 3 1 CONST 1000 10\n      40\n", kRows, "packed GSAS STD bank contains 1 records; expected 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text, TofPowderFormat::GsasConstStd, 1, c.max_rows), c.message) << c.text;
  }
}

TEST(TofPowderColumns, UncertaintyMustBePositive) {
  EXPECT_EQ(read_error("1000 5 1\n1010 6 0\n"), "TOF column uncertainty must be finite and positive");
  EXPECT_EQ(read_error("1000 5 1\n1010 6 nan\n"), "TOF column uncertainty must be finite and positive");
  // Infinity is positive, so it is refused with a different message than 0 and nan.
  EXPECT_EQ(read_error("1000 5 1\n1010 6 inf\n"), "uncertainty must contain finite values");
  const auto data = read_ok("1000 5\n1010 6\n");
  EXPECT_EQ(data.format, TofPowderFormat::Columns);
  EXPECT_FALSE(data.bank);
  EXPECT_FALSE(data.from_bin_boundaries);
  // Column coordinates are not shifted to bin centres.
  EXPECT_EQ(data.pattern.tof_us(), (Values{1000, 1010}));
}

TEST(TofPowderDetection, CapitalBankAndTheRequestedBankDecide) {
  // Lower-case headers do not count: the text is read as columns.
  EXPECT_EQ(read_error("title\nbank 1 3 3 SLOG 1 2 3 0 FXYE\n1000 50 5\n"), "line 1: expected two or three columns");
  // The requested bank's header decides even when another bank is STD.
  const std::string two_banks = "BANK 2 2 1 CONST 1000 10\n      40      10\n" + std::string(kSlogExample);
  EXPECT_EQ(read_ok(two_banks, TofPowderFormat::Auto, 1).format, TofPowderFormat::GsasSlogFxye);
  EXPECT_EQ(read_ok(two_banks, TofPowderFormat::Auto, 2).format, TofPowderFormat::GsasConstStd);
  // An absent bank gives the same message under Auto and under both explicit GSAS formats, so the
  // choice of format does not hide the list of banks.
  EXPECT_EQ(read_error(two_banks, TofPowderFormat::Auto, 5), "GSAS bank 5 not found; available banks: 1, 2");
  EXPECT_EQ(read_error(two_banks, TofPowderFormat::GsasSlogFxye, 5), "GSAS bank 5 not found; available banks: 1, 2");
  EXPECT_EQ(read_error(two_banks, TofPowderFormat::GsasConstStd, 5), "GSAS bank 5 not found; available banks: 1, 2");
  // "BANK" without a blank routes to the GSAS forms but opens no bank.
  EXPECT_EQ(read_error("BANKS\n1 2\n"), "GSAS bank 1 not found; available banks: none");
}

TEST(TofPowderFormatNames, RoundTrip) {
  for (const TofPowderFormat f : {TofPowderFormat::Auto, TofPowderFormat::Columns, TofPowderFormat::GsasSlogFxye,
                                  TofPowderFormat::GsasConstStd}) {
    // Auto has a name of its own and must survive the round trip like the concrete formats.
    EXPECT_EQ(tof_powder_format_from_name(format_name(f)), f);
  }
  EXPECT_EQ(format_name(TofPowderFormat::GsasConstStd), "gsas_const_std");
}

}  // namespace
}  // namespace velkarinth::io
