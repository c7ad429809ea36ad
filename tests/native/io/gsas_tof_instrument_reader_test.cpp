/*
 * Tests the parser and file reader for GSAS TOF instrument parameters, comparing parsed values and
 * the exact wording of error messages. Text tests go through read_ok, which fails the test when
 * parsing fails, or read_error, which expects a refusal and returns its message. Most texts are
 * built from the shared kFunction3 string by replacing or appending a record, so one difference
 * accounts for the outcome. The file tests write that same string to a temporary directory, and
 * the last test reads a real calibration file when it is present.
 */
#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "gsas_tof_instrument_text.hpp"

namespace velkarinth::io {
namespace {

namespace fs = std::filesystem;
using profiles::TofInstrumentParameter;
// 65536 bytes, far above the few hundred bytes of the inline texts, so the limit matters only in
// tests that pass a smaller one.
constexpr std::uint64_t kBytes = 1 << 16;

// Throws instead of using ASSERT_TRUE, because fatal gtest assertions need a function that returns
// void. gtest reports the uncaught exception as a failure together with the reader's message. data
// is left non-const so that the result can be moved out.
GsasTofInstrumentData read_ok(std::string_view text, std::uint32_t bank = 1) {
  auto data = parse_gsas_tof_instrument_text(text, bank, kBytes);
  if (!data) throw std::runtime_error(data.error().message());
  return std::move(*data);
}

// EXPECT_FALSE does not leave the function, so a text that parses by mistake reaches the return.
// The empty string then makes the caller's comparison fail as well, instead of asking a successful
// result for its error.
std::string read_error(std::string_view text, std::uint32_t bank = 1, std::uint64_t max_bytes = kBytes) {
  const auto data = parse_gsas_tof_instrument_text(text, bank, max_bytes);
  EXPECT_FALSE(data);
  return data ? std::string() : data.error().message();
}

using test::kFunction3;

double coefficient(const GsasTofInstrumentData& data, TofInstrumentParameter p) { return data.instrument[p]; }

TEST(GsasTofInstrument, FunctionThreeMapping) {
  const auto data = read_ok(kFunction3);
  EXPECT_EQ(data.bank, 1u);
  EXPECT_EQ(data.profile_function, 3u);
  EXPECT_EQ(data.two_theta_deg, 90.0);
  EXPECT_FALSE(data.incident_spectrum);
  EXPECT_FALSE(data.source_path);
  // The order differs from the ICONS line, which reads 22581.63, -1.25, 4.41: the third value
  // there comes first here, and the first comes second. The last PRCF12 value, 10.6, appears
  // nowhere in the expected set, so the reader must accept it without storing it.
  const profiles::TofInstrument::Coefficients expected{4.41, 22581.63, -1.25, 0,    0.25, 0.09, 0.017, 0,
                                                       0,    10.0,     203.5, 0,    0,    0,    0};
  EXPECT_EQ(data.instrument.values(), expected);
}

TEST(GsasTofInstrument, FunctionOneSkipsTheFirstValues) {
  // Function 1 has an extra leading value on both coefficient lines, here 9. It must be passed
  // over, so Alpha is 0.25 and Sigma1 is 10.0, while Sigma0 stays 0. There is no BNKPAR line
  // either, which leaves two_theta_deg empty rather than causing an error.
  const std::string text =
      "INS  1 ICONS  1000  2  3  0\n"
      "INS  1PRCF1     1   21   0.00200\n"
      "INS  1PRCF11   9  0.25  0.09  0.017\n"
      "INS  1PRCF12   9  10.0  203.5\n";
  const auto data = read_ok(text);
  EXPECT_EQ(data.profile_function, 1u);
  EXPECT_FALSE(data.two_theta_deg);
  EXPECT_EQ(coefficient(data, TofInstrumentParameter::Alpha), 0.25);
  EXPECT_EQ(coefficient(data, TofInstrumentParameter::Beta0), 0.09);
  EXPECT_EQ(coefficient(data, TofInstrumentParameter::Beta1), 0.017);
  EXPECT_EQ(coefficient(data, TofInstrumentParameter::Sigma0), 0.0);
  EXPECT_EQ(coefficient(data, TofInstrumentParameter::Sigma1), 10.0);
  EXPECT_EQ(coefficient(data, TofInstrumentParameter::Sigma2), 203.5);
  // The same three PRCF11 values are too few for function 1.
  std::string short_text = kFunction3;
  short_text.replace(short_text.find("PRCF1     3"), 11, "PRCF1     1");
  // Leaves 0.25, 0.09 and 0.017 on PRCF11. Function 3 accepts three values, but function 1 skips
  // the first and would have only two left for Alpha, Beta0 and Beta1.
  short_text.replace(short_text.find("0.017  0.0"), 10, "0.017");
  EXPECT_EQ(read_error(short_text), "GSAS TOF bank 1 has an invalid PRCF11 record");
}

TEST(GsasTofInstrument, RequestAndSize) {
  // Both arguments are wrong here, and the max_bytes message wins. The next line has a bad bank
  // and a limit smaller than the text, and the bank message wins, which fixes the order of checks:
  // limit value, bank, then input size.
  EXPECT_EQ(read_error(kFunction3, 0, 0), "GSAS TOF instrument max_bytes must be positive");
  EXPECT_EQ(read_error(kFunction3, 100, 1), "GSAS TOF bank must lie in 1..=99");
  EXPECT_EQ(read_error(kFunction3, 0), "GSAS TOF bank must lie in 1..=99");
  const std::string text(101, ' ');
  EXPECT_EQ(read_error(text, 1, 100), "GSAS TOF instrument input exceeds max_bytes: 101 > 100");
  // The limit is inclusive: a text of exactly max_bytes still parses.
  EXPECT_TRUE(parse_gsas_tof_instrument_text(kFunction3, 1, kFunction3.size()));
}

TEST(GsasTofInstrument, ByteOrderMarkAndCrlf) {
  // The BANK line is cut off so that the byte-order mark sits directly before the ICONS record. If
  // the mark were not removed, that record's key would not match and the bank would have no ICONS
  // record.
  std::string with_bom = "\xEF\xBB\xBF" + kFunction3.substr(kFunction3.find("INS  1 ICONS"));
  EXPECT_EQ(read_ok(with_bom).instrument, read_ok(kFunction3).instrument);
  std::string crlf;
  for (const char c : kFunction3) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(read_ok(crlf).instrument, read_ok(kFunction3).instrument);
}

TEST(GsasTofInstrument, RecordKeysAreBankExactAndFirstWins) {
  // Bank 12 comes first and ends in the digit 2, so a loose match for bank 2 would pick up 5000.
  // Bank 2 has two ICONS lines, and the first must win, giving 7000 and a zero of 1. Bank 12 has
  // ICONS but no profile header, so it fails at the next required record, while bank 3 fails at
  // ICONS.
  const std::string text =
      "INS 12 ICONS  5000  0  0  0\n"
      "INS  1 ICONS  6000  0  0  0\n"
      "INS  2 ICONS  7000  0  1  0\n"
      "INS  2 ICONS  8000  0  2  0\n"
      "INS  2PRCF1     3\n"
      "INS  2PRCF11   0.25  0.09  0.017\n"
      "INS  2PRCF12   10.0  203.5\n";
  const auto data = read_ok(text, 2);
  EXPECT_EQ(coefficient(data, TofInstrumentParameter::Difc), 7000.0);
  EXPECT_EQ(coefficient(data, TofInstrumentParameter::Zero), 1.0);
  EXPECT_EQ(read_error(text, 3), "GSAS TOF bank 3 has no ICONS record");
  EXPECT_EQ(read_error(text, 12), "GSAS TOF bank 12 has no PRCF1 record");
}

TEST(GsasTofInstrument, UnnumberedProfileKeys) {
  std::string text = kFunction3;
  // Each replacement is six characters long, like the key it replaces, so the columns after it do
  // not move. The first entry spells out std::pair because the type cannot be deduced from bare
  // braces.
  for (const auto& [from, to] : {std::pair{"PRCF1 ", "PRCF  "}, {"PRCF11", "PRCF 1"}, {"PRCF12", "PRCF 2"}}) {
    text.replace(text.find(from), 6, to);
  }
  EXPECT_EQ(read_ok(text).instrument, read_ok(kFunction3).instrument);
  // With a numbered header, unnumbered coefficient lines are not looked at.
  std::string mixed = kFunction3;
  mixed.replace(mixed.find("PRCF12"), 6, "PRCF 2");
  EXPECT_EQ(read_error(mixed), "GSAS TOF bank 1 has no PRCF12 record");
}

TEST(GsasTofInstrument, RecordErrors) {
  // Builds kFunction3 with the first occurrence of from replaced. from must occur in the text:
  // otherwise find returns npos and replace throws std::out_of_range.
  const auto with = [](const std::string& from, const std::string& to) {
    std::string text = kFunction3;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each case breaks one record. A missing key gives a "has no" message and a present but unusable
  // one gives "has an invalid". The angle cases 0 and 180 show that both end points are excluded.
  // 1e999 overflows a double and is refused like inf. A zero or negative difC is a readable
  // number, so it passes the record check and is refused later by a message without a bank number.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {with("22581.63  -1.25  4.41  0.0", "22581.63  -1.25  4.41"), "GSAS TOF bank 1 has an invalid ICONS record"},
      {with("0.0\nINS  1BNK", "1.0D-02\nINS  1BNK"), "GSAS TOF bank 1 has an invalid ICONS record"},
      {with("22581.63", "inf"), "GSAS TOF bank 1 has an invalid ICONS record"},
      {with("22581.63", "1e999"), "GSAS TOF bank 1 has an invalid ICONS record"},
      {with(" ICONS", " ICONZ"), "GSAS TOF bank 1 has no ICONS record"},
      {with("3.183    90.000     0.000", "3.183"), "GSAS TOF bank 1 has an invalid BNKPAR record"},
      {with("90.000", "180"), "GSAS TOF bank 1 has an invalid BNKPAR record"},
      {with("90.000", "0"), "GSAS TOF bank 1 has an invalid BNKPAR record"},
      {with("PRCF1     3", "PRCF1     2"),
       "GSAS TOF bank 1 uses unsupported profile function 2; only functions 1 and 3 are supported"},
      {with("PRCF1     3", "PRCF1     1.0"), "GSAS TOF bank 1 has an invalid PRCF1 record"},
      {with("PRCF1     3   21   0.00200", "PRCF1 "), "GSAS TOF bank 1 has an invalid PRCF1 record"},
      {with("PRCF1     3", "PRCF1     -3"), "GSAS TOF bank 1 has an invalid PRCF1 record"},
      {with("PRCF1 ", "PRCFX "), "GSAS TOF bank 1 has no PRCF1 record"},
      {with("0.25  0.09  0.017  0.0", "0.25  0.09"), "GSAS TOF bank 1 has an invalid PRCF11 record"},
      {with("10.0  203.5  0.0  10.6", "10.0"), "GSAS TOF bank 1 has an invalid PRCF12 record"},
      {with("10.0  203.5  0.0  10.6", ""), "GSAS TOF bank 1 has an invalid PRCF12 record"},
      {with("22581.63", "0"), "difC must be positive"},
      {with("22581.63", "-5"), "difC must be positive"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(GsasTofInstrument, IncidentSpectrum) {
  // Three lines of four values make the twelve coefficients, so the 0.3 that ends ICOFF3 lands at
  // index 11.
  const std::string coefficients =
      "INS  1ICOFF1   1.0  2.0  0.5  0.1\n"
      "INS  1ICOFF2   0.0  0.0  0.0  0.0\n"
      "INS  1ICOFF3   0.0  0.0  0.0  0.3\n";
  const auto data = read_ok(kFunction3 + "INS  1I ITYP    4    1.5  20.0   999\n" + coefficients);
  ASSERT_TRUE(data.incident_spectrum);
  // The limits 1.5 and 20.0 on the ITYP line are multiplied by 1000 to give microseconds.
  EXPECT_EQ(data.incident_spectrum->min_tof_us(), 1500.0);
  EXPECT_EQ(data.incident_spectrum->max_tof_us(), 20000.0);
  EXPECT_EQ(data.incident_spectrum->coefficients()[0], 1.0);
  EXPECT_EQ(data.incident_spectrum->coefficients()[11], 0.3);

  // Function 0 is valid but yields no spectrum, and needs no ICOFF lines. Its limits are still
  // parsed: the cases below refuse a missing limit and the text 2x even for function 0.
  EXPECT_FALSE(read_ok(kFunction3 + "INS  1I ITYP    0    1.5  20.0\n").incident_spectrum);
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"INS  1I ITYP    0    1.5\n", "GSAS TOF bank 1 has an invalid I ITYP record"},
      {"INS  1I ITYP    x    1.5  20.0\n", "GSAS TOF bank 1 has an invalid I ITYP record"},
      {"INS  1I ITYP    0    1.5  2x\n", "GSAS TOF bank 1 has an invalid I ITYP record"},
      {"INS  1I ITYP    2    1.5  20.0\n",
       "GSAS TOF bank 1 uses unsupported incident-spectrum function 2; only functions 0 and 4 are supported"},
      {"INS  1I ITYP    4    1.5  20.0\n" + coefficients.substr(0, coefficients.rfind("  0.3")) + "\n",
       "GSAS TOF bank 1 has an invalid ICOFF record"},
      {"INS  1I ITYP    4    1.5  20.0\n" + coefficients.substr(0, coefficients.find("INS  1ICOFF3")),
       "GSAS TOF bank 1 has no ICOFF record"},
      {"INS  1I ITYP    4    0    20.0\n" + coefficients, "GSAS TOF bank 1 has an invalid I ITYP record"},
      {"INS  1I ITYP    4    30   20.0\n" + coefficients, "GSAS TOF bank 1 has an invalid I ITYP record"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(kFunction3 + c.text), c.message) << c.text;
}

TEST(GsasTofInstrumentFile, PathRequestAndSystemErrors) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("velkarinth-ins-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "bank.prm";
  // The temporary stream is closed at the end of this statement, so the text is on disk before it
  // is read. Binary mode keeps the file size equal to kFunction3.size(), which the limit check
  // below relies on.
  std::ofstream(path, std::ios::binary) << kFunction3;
  const auto data = read_gsas_tof_instrument_file(path, 1, kBytes);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->source_path, path);
  // The file does not exist, yet the bank error is returned, so the request is checked before the
  // file is opened.
  EXPECT_EQ(read_gsas_tof_instrument_file(dir / "missing.prm", 0, kBytes).error().message(),
            "GSAS TOF bank must lie in 1..=99");
  const auto missing = read_gsas_tof_instrument_file(dir / "missing.prm", 1, kBytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), GsasTofInstrumentIoError::Kind::Io);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_gsas_tof_instrument_file(path, 1, kFunction3.size() - 1).error().message(),
            fmt::format("GSAS TOF instrument input exceeds max_bytes: {} > {}", kFunction3.size(),
                        kFunction3.size() - 1));
  fs::remove_all(dir);
}

TEST(GsasTofInstrumentDataset, PowgenBankTwo) {
  const fs::path path = fs::path(VELKARINTH_DATASETS_DIR) / "powgen-lab6-tof-calibration/PGHR_60-2015A.prm";
  if (!fs::exists(path)) GTEST_SKIP() << "dataset file absent: " << path;
  // INS  2 ICONS22581.6300 0.0000 4.4100 ...; PRCF1 3; PRCF11 0.257460
  // 0.091563 0.017334 0; PRCF12 10.0 203.581 0 10.651; I ITYP 0; BNKPAR 90.
  const auto data = read_gsas_tof_instrument_file(path, 2, kBytes);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->profile_function, 3u);
  EXPECT_EQ(data->two_theta_deg, 90.0);
  EXPECT_FALSE(data->incident_spectrum);
  // The profile values follow the same layout as in FunctionThreeMapping, and the fourth PRCF12
  // value, 10.651, is again not stored.
  const profiles::TofInstrument::Coefficients expected{4.41, 22581.63, 0.0, 0, 0.257460, 0.091563, 0.017334, 0,
                                                       0,    10.0,     203.581, 0, 0, 0, 0};
  EXPECT_EQ(data->instrument.values(), expected);
}

}  // namespace
}  // namespace velkarinth::io
