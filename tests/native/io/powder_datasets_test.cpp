// The powder readers on published measurement files, read in place from the
// shared datasets folder; expected values come from each file's own header
// lines and first and last records.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "io/powder/powder_reader.hpp"
#include "io/powder/tof_powder_reader.hpp"

namespace velkarinth::io {
namespace {

namespace fs = std::filesystem;
// 8 MiB and a million rows, well above the 49,494 rows of the longest pattern read here, so
// neither limit affects the results.
constexpr std::uint64_t kBytes = 8u << 20;
constexpr std::uint64_t kRows = 1000000;

// relative must not start with a slash, since operator/ would then drop the datasets folder and
// use the argument alone.
fs::path dataset(const char* relative) { return fs::path(VELKARINTH_DATASETS_DIR) / relative; }

// Binary mode keeps the bytes and line ends as they are on disk. A file that cannot be opened
// gives an empty string, so callers use SKIP_WITHOUT first.
std::string read_powder_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// This has to be a macro: GTEST_SKIP returns from the function it is written in, and inside a
// helper function the test body would carry on.
#define SKIP_WITHOUT(path)                                                      \
  if (!fs::exists(path)) GTEST_SKIP() << "dataset file absent: " << (path)

TEST(PowderDatasets, PbSO4XrayConstStd) {
  const fs::path path = dataset("gsasii-pbso4-cw/PBSO4.XRA");
  SKIP_WITHOUT(path);
  // BANK 1  6001  601 CONST 1000 2.5 0 0 STD: 10 to 160 degrees in 0.025.
  const auto data = read_powder_file(path, PowderFormat::Auto, 1, kBytes, kRows);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->format, PowderFormat::GsasStd);
  EXPECT_EQ(data->bank, 1u);
  const auto& x = data->pattern.x_deg();
  // The header counts in hundredths of a degree: 1000 is 10 degrees and 2.5 is 0.025. The range
  // then holds (160 - 10) / 0.025 + 1 = 6001 points.
  ASSERT_EQ(x.size(), 6001u);
  EXPECT_EQ(x.front(), 10.0);
  // The last position is computed from start and step, so it gets a small tolerance for rounding,
  // while the first two points are compared exactly.
  EXPECT_NEAR(x.back(), 160.0, 1e-11);
  EXPECT_EQ(x[1], 0.025 + 10.0);
  // 6001 values on 601 lines means ten to a line, so the eleventh value, 167, checks that reading
  // goes on correctly into the second line.
  const std::vector<double> first{179, 147, 165, 172, 150, 165, 150, 158, 134, 146, 167};
  const auto& y = *data->pattern.observed_y();
  const auto& sigma = *data->pattern.uncertainty();
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(y[i], first[i]);
    EXPECT_EQ(sigma[i], std::sqrt(first[i]));  // blank counter field: one counter
  }
  EXPECT_FALSE(data->pattern.mask());
}

TEST(PowderDatasets, PbSO4NeutronStdWithCounterFields) {
  const fs::path path = dataset("gsasii-pbso4-cw/PBSO4.CWN");
  SKIP_WITHOUT(path);
  // BANK 1 2919 292 CONST 1000 5 0 0 (no type word): 10 to 155.9 degrees in 0.05.
  const auto data = read_powder_file(path, PowderFormat::Auto, 1, kBytes, kRows);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->format, PowderFormat::GsasStd);
  const auto& x = data->pattern.x_deg();
  ASSERT_EQ(x.size(), 2919u);
  EXPECT_EQ(x.front(), 10.0);
  // 2919 points in steps of 0.05 end at 10 + 2918 * 0.05 = 155.9.
  EXPECT_NEAR(x.back(), 155.9, 1e-11);
  const std::vector<double> first{220, 214, 219, 224, 198};
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ((*data->pattern.observed_y())[i], first[i]);
    // The divisor 1.0 is the counter number: sigma is the square root of intensity over counters,
    // so 220 gives about 14.83.
    EXPECT_EQ((*data->pattern.uncertainty())[i], std::sqrt(first[i] / 1.0));
  }
}

TEST(PowderDatasets, SucroseFxye) {
  const fs::path path = dataset("aps-sucrose-11bmb/11bmb_8716.fxye");
  SKIP_WITHOUT(path);
  // BANK 1 49494 49494 CONS 50.000000 0.099987 0 0 FXYE; 2θ in centidegrees.
  // (The "# No. steps = 34000" comment above it does not match the data; the
  // bank header and the 49,494 rows agree.)
  const auto data = read_powder_file(path, PowderFormat::Auto, 1, kBytes, kRows);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->format, PowderFormat::GsasFxye);
  const auto& x = data->pattern.x_deg();
  ASSERT_EQ(x.size(), 49494u);
  EXPECT_EQ(x.front(), 50.000000 / 100.0);
  EXPECT_EQ(x[1], 50.099987 / 100.0);
  // Positions come from the rows, not the header. Start plus 49493 steps of 0.099987 would give
  // 4998.656591, while the last row says 4998.643179. The expected values repeat the division by
  // 100 so that they can be compared exactly.
  EXPECT_EQ(x.back(), 4998.643179 / 100.0);
  EXPECT_EQ(data->pattern.observed_y()->front(), 505.417410);
  // The uncertainty is the row's third column. The square root of 505.417410 would be about 22.5.
  EXPECT_EQ(data->pattern.uncertainty()->front(), 32.809444);
  EXPECT_EQ(data->pattern.observed_y()->back(), 265.230908);
  EXPECT_EQ(data->pattern.uncertainty()->back(), 45.182763);
  EXPECT_FALSE(data->pattern.mask());
}

TEST(PowderDatasets, SucroseFxyeCutInHalfIsRefused) {
  const fs::path path = dataset("aps-sucrose-11bmb/11bmb_8716.fxye");
  SKIP_WITHOUT(path);
  const auto text = read_powder_text(path);
  // The first half of the file, cut after a whole line.
  const std::string half = text.substr(0, text.find('\n', text.size() / 2) + 1);
  const auto data = parse_powder_text(half, PowderFormat::Auto, 1, kBytes, kRows);
  ASSERT_FALSE(data);
  const std::string message = data.error().message();
  EXPECT_TRUE(message.starts_with("GSAS bank contains ")) << message;
  EXPECT_TRUE(message.ends_with(" rows; expected 49494")) << message;
  // stoul stops at the first character that is not a digit, so the rest of the message is ignored.
  // Half of 49494 is 24747, and the bounds below leave room for rows of unequal length.
  const auto rows = std::stoul(message.substr(std::string("GSAS bank contains ").size()));
  EXPECT_GT(rows, 20000u);
  EXPECT_LT(rows, 30000u);
  // The whole text still reads.
  EXPECT_TRUE(parse_powder_text(text, PowderFormat::Auto, 1, kBytes, kRows));
}

TEST(PowderDatasets, Powgen60HzBank2SlogFxye) {
  const fs::path path = dataset("powgen-lab6-tof-calibration/PG3_17541.gsa");
  SKIP_WITHOUT(path);
  // BANK 2 6825 6825 SLOG 6776 103816 0.0004000 0 FXYE: 6825 boundaries, 6824 bins.
  const auto data = read_tof_powder_file_as(path, TofPowderFormat::Auto, 2, kBytes, kRows);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->format, TofPowderFormat::GsasSlogFxye);
  EXPECT_TRUE(data->from_bin_boundaries);
  const auto& t = data->pattern.tof_us();
  ASSERT_EQ(t.size(), 6824u);
  // Width of the first bin, 2.710832617, from the first two boundaries in the rows rather than
  // from the header's 6776. Each point sits midway between its boundaries, and counts and
  // uncertainty are both divided by the width: 75.745356906 becomes about 27.94.
  const double w0 = 6779.792374519 - 6777.081541902;
  EXPECT_EQ(t.front(), (6777.081541902 + 6779.792374519) * 0.5);
  EXPECT_EQ(data->pattern.observed_y()->front(), 75.745356906 / w0);
  EXPECT_EQ(data->pattern.uncertainty()->front(), 5.975719008 / w0);
  const double wl = 103815.513456395 - 103772.485542432;
  EXPECT_EQ(t.back(), (103772.485542432 + 103815.513456395) * 0.5);
  EXPECT_EQ(data->pattern.observed_y()->back(), 1160.231612339 / wl);
  // SLOG: the bin width grows by the factor 1.0004 of the header.
  EXPECT_NEAR((t[101] - t[100]) / (t[100] - t[99]), 1.0004, 1e-5);
  // Only bank 2 is in this file, so asking for bank 1 must fail with the banks that could have
  // been asked for.
  const auto missing = read_tof_powder_file_as(path, TofPowderFormat::Auto, 1, kBytes, kRows);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "GSAS bank 1 not found; available banks: 2");
}

TEST(PowderDatasets, RoundRobinColumnsWithCrlf) {
  const fs::path path = dataset("iucr-qarr-1g/cpd-1g.prn");
  SKIP_WITHOUT(path);
  const auto data = read_powder_file(path, PowderFormat::Columns, 1, kBytes, kRows);
  ASSERT_TRUE(data) << data.error().message();
  const auto& x = data->pattern.x_deg();
  ASSERT_EQ(x.size(), 7251u);  // 5 to 150 degrees in 0.02
  EXPECT_EQ(x.front(), 5.0);
  // Exact, unlike the end of the constant-step GSAS patterns, because this position is read from
  // the row and not computed.
  EXPECT_EQ(x.back(), 150.0);
  EXPECT_EQ(data->pattern.observed_y()->front(), 174.0);
  EXPECT_EQ(data->pattern.observed_y()->back(), 79.0);
  // For plain columns no uncertainty is derived from the counts, unlike the GSAS STD readings
  // above.
  EXPECT_FALSE(data->pattern.uncertainty());
}

}  // namespace
}  // namespace velkarinth::io
