// The Echidna LaB6 validation on three-column patterns the test writes and
// pins with its own dataset record (the published files are not pinned in
// this build): LaB6 peaks with the run's own profile widths on a smooth
// background, σ = √y.
#include "validation/echidna.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "validation/lebail_runner.hpp"
#include "validation_test_support.hpp"
#include "workflows/lebail/lebail_calculation.hpp"

namespace velkarinth::validation {
namespace {

using namespace test;

// Feeds the Echidna runner with generated patterns and checks its report or its error.
// lab6_pattern computes the peaks with the package's own Le Bail calculation, column_text prints
// them as file text, and run_on writes that text and pins a record to the same bytes, so
// verification passes and the outcome depends on the pattern alone. Start angle, point count and
// the σ column are varied to reach a full pass, a report with failed checks, and errors without a
// report. The last test checks the weighted residual by itself.
constexpr profiles::ConstantWavelengthInstrument kLab6Instrument{2.047, 0.014, -0.253, 0.516, 0.05, 0.0};

// Angles in degrees and intensities, index by index; both vectors have the same length.
struct Columns {
  std::vector<double> x;
  std::vector<double> y;
};

// `count` points from `first` degrees in steps of 0.01°, each reflection of
// the LaB6 phase over that window with area 4000 / (1 + index), on a
// quadratic background. Four reflections (200, 220, 311, 320, within a
// degree of the 8th, 13th, 17th and 20th background anchors) are a hundred
// times weaker: the Smooth Bruckner window of 20 samples (0.2°) is narrower
// than these peaks, so an anchor on a strong peak would lift the fixed
// background there.
Columns lab6_pattern(double first, std::size_t count) {
  Columns out;
  // Each angle is computed from its index rather than by repeated addition, so rounding errors do
  // not build up over 10,551 points.
  for (std::size_t i = 0; i < count; ++i) out.x.push_back(first + 0.01 * static_cast<double>(i));
  std::vector<double> profile(count, 0.0);
  auto phase = lab6_phase(out.x);
  // Without a phase for this window the profile stays zero and the pattern is background only.
  // That is no failure, because some tests need windows without peaks.
  if (phase) {
    std::vector<double> areas;
    for (std::size_t j = 0; j < phase->hkl.size(); ++j) {
      const auto [h, k, l] = phase->hkl[j];
      const int n = h * h + k * k + l * l;
      // The sum of squares identifies the four reflections: 200 gives 4, 220 gives 8, 311 gives 11
      // and 320 gives 13. At index 3, a weak reflection has area 40 / 4 = 10 where a strong one
      // would have 1,000.
      const bool under_anchor = n == 4 || n == 8 || n == 11 || n == 13;
      areas.push_back((under_anchor ? 40.0 : 4000.0) / (1.0 + static_cast<double>(j)));
    }
    auto with_areas = phase->replace_intensities(areas);
    // The record supplies the grid; its value arrays are zero, so the background enters only once,
    // in the loop at the end.
    const auto bare = model::PatternRecord::create(out.x, std::vector<double>(count, 0.0), std::nullopt,
                                                   std::nullopt, std::vector<double>(count, 0.0));
    const auto options = lebail_runner_options(24, 8.0);
    // This helper returns a value, so it cannot use fatal assertions. GoogleTest reports the
    // exception as a failure of the calling test.
    if (!with_areas || !bare || !options) throw std::runtime_error("LaB6 pattern setup failed");
    const auto calculation = workflows::calculate_lebail_pattern_with_background(*bare, kLab6Instrument,
                                                                                 {*with_areas}, nullptr, 8.0, *options);
    if (!calculation) throw std::runtime_error(calculation.error().message());
    profile = calculation->profile_y;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const double t = out.x[i] - 20.0;
    // The background is 400 at 20° and about 491 at 125.5°, where t = 105.5 gives 400 + 158.25 −
    // 66.78. It stays positive over the windows used, which the square root for σ needs.
    out.y.push_back(profile[i] + 400.0 + 1.5 * t - 0.006 * t * t);
  }
  return out;
}

// Prints the pattern as the runner reads it, two decimals being enough for the 0.01° grid. Leaving
// out σ gives a two-column file, which is how the missing-uncertainty error is provoked.
std::string column_text(const Columns& pattern, bool with_sigma) {
  std::string text = "# synthetic LaB6 at 2.047 A\n";
  char line[96];
  for (std::size_t i = 0; i < pattern.x.size(); ++i) {
    // snprintf returns the length of the text, which is the number of characters appended below; a
    // line of these three numbers is far shorter than the buffer.
    const int n = with_sigma ? std::snprintf(line, sizeof line, "%.2f %.6f %.6f\n", pattern.x[i], pattern.y[i],
                                             std::sqrt(pattern.y[i]))
                             : std::snprintf(line, sizeof line, "%.2f %.6f\n", pattern.x[i], pattern.y[i]);
    text.append(line, static_cast<std::size_t>(n));
  }
  return text;
}

// Writes both files and pins exactly those bytes. The CIF text is minimal, but the file has to
// exist because the record lists it.
std::expected<RealDataValidationReport, EchidnaValidationError> run_on(const ScratchDirectory& directory,
                                                                       const std::string& pattern_text) {
  const std::string cif = "data_LaB6\n_cell_length_a 4.156826\n";
  write_file(directory.path() / kEchidnaPatternName, pattern_text);
  write_file(directory.path() / "ECH0034258_LaB6.cif", cif);
  const ValidationDataset record = pinned_record(
      kEchidnaDatasetId, {{std::string(kEchidnaPatternName), pattern_text}, {"ECH0034258_LaB6.cif", cif}});
  return run_echidna_lab6_validation(record, directory.path());
}

TEST(EchidnaValidation, PassesEveryCheckOnASyntheticLab6Pattern) {
  ScratchDirectory directory;
  // 10,551 points in steps of 0.01° reach from 20° to 125.5°.
  const auto report = run_on(directory, column_text(lab6_pattern(20.0, 10'551), true));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->dataset_id, "ansto-echidna-lab6-cw-neutron");
  EXPECT_EQ(report->status, ValidationStatus::Passed);
  EXPECT_EQ(report->sample_count, 10'551u);
  EXPECT_EQ(report->reflection_count, 13u);
  std::vector<std::string> ids;
  for (const ValidationCheck& check : report->checks) {
    ids.push_back(check.check_id);
    // Not every check has a measured value; −1 is printed for one without.
    EXPECT_EQ(check.status, ValidationStatus::Passed) << check.check_id << " " << check.measured.value_or(-1.0);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"observed_grid", "profile_improvement", "profile_correlation",
                                           "integrated_intensities", "uncertainty_weighting",
                                           "reflection_coverage"}));
  EXPECT_EQ(find_check(*report, "observed_grid").measured, 10'551.0);
  EXPECT_EQ(find_check(*report, "reflection_coverage").measured, 13.0);
  EXPECT_FALSE(find_check(*report, "integrated_intensities").measured.has_value());
  // The bound is about nine times the double epsilon, so only rounding is tolerated.
  EXPECT_LE(*find_check(*report, "uncertainty_weighting").measured, 2e-15);
  // Fatal, because the notes are indexed up to 3 below.
  ASSERT_EQ(report->notes.size(), 4u);
  // The prefix also fixes the leading digit, so the first-cycle value has to be below one.
  EXPECT_TRUE(report->notes[0].starts_with("First-cycle Rwp=0.")) << report->notes[0];
  EXPECT_TRUE(report->notes[1].starts_with("Termination=")) << report->notes[1];
  EXPECT_EQ(report->notes[3],
            "The Zenodo metadata labels 2.047 A as approximate; wavelength calibration and instrument-specific "
            "detector-zero refinement are intentionally not claimed.");
  std::printf("echidna synthetic: %s; %s\n", report->notes[0].c_str(), report->notes[1].c_str());
}

TEST(EchidnaValidation, FailsTheGridGateBelowTwoThousandSamples) {
  ScratchDirectory directory;
  // One sample short of 2,000. Missing a gate is a result, not an error: the report is still
  // returned, with status Failed.
  const auto report = run_on(directory, column_text(lab6_pattern(20.0, 1'999), true));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->status, ValidationStatus::Failed);
  const ValidationCheck& grid = find_check(*report, "observed_grid");
  EXPECT_EQ(grid.status, ValidationStatus::Failed);
  EXPECT_EQ(grid.measured, 1'999.0);
  // One reflection (100, at 28.5°) lies below 39.98°, not thirteen.
  EXPECT_EQ(find_check(*report, "reflection_coverage").status, ValidationStatus::Failed);
}

TEST(EchidnaValidation, EndsWithTheRunnersOwnErrors) {
  {
    ScratchDirectory directory;
    // These 999 points end at 19.98°, and none of them falls in the runner's interval.
    const auto below = run_on(directory, column_text(lab6_pattern(10.0, 999), true));
    ASSERT_FALSE(below.has_value());
    EXPECT_EQ(below.error().message(), "Echidna interval has no samples");
    EXPECT_EQ(below.error().own(), EchidnaFailure::EmptyInterval);
  }
  {
    ScratchDirectory directory;
    // 3,000 samples are well above the grid gate, so the absent σ column is the only thing wrong.
    const auto unweighted = run_on(directory, column_text(lab6_pattern(20.0, 3'000), false));
    ASSERT_FALSE(unweighted.has_value());
    EXPECT_EQ(unweighted.error().message(), "Echidna pattern has no uncertainties");
  }
  {
    // Fewer samples than anchors: the anchor selection's message.
    ScratchDirectory directory;
    // The 19 points from 20.00° to 20.18° lie inside the interval, so the empty-interval error
    // does not apply.
    const auto short_interval = run_on(directory, column_text(lab6_pattern(20.0, 19), true));
    ASSERT_FALSE(short_interval.has_value());
    EXPECT_EQ(short_interval.error().message(), "profile least-squares solve failed");
  }
}

TEST(EchidnaValidation, VerifiesEveryPinnedFileFirst) {
  ScratchDirectory directory;
  const std::string text = column_text(lab6_pattern(20.0, 50), true);
  write_file(directory.path() / kEchidnaPatternName, text);
  // The record pins two files but only the pattern has been written. The run must stop at the
  // missing CIF although the pattern itself is valid.
  const ValidationDataset record = pinned_record(
      kEchidnaDatasetId, {{std::string(kEchidnaPatternName), text}, {"ECH0034258_LaB6.cif", "data_LaB6\n"}});
  const auto missing_cif = run_echidna_lab6_validation(record, directory.path());
  ASSERT_FALSE(missing_cif.has_value());
  // Only the start of the message is compared, leaving the system's reason open.
  EXPECT_TRUE(missing_cif.error().message().starts_with(
      "could not access " + (directory.path() / "ECH0034258_LaB6.cif").string() + ": "))
      << missing_cif.error().message();

  // The registry's entry is not pinned in this build.
  write_file(directory.path() / "ECH0034258_LaB6.cif", "data_LaB6\n");
  // This overload takes no record, so the pins made above do not help it.
  const auto registry = run_echidna_lab6_validation(directory.path());
  ASSERT_FALSE(registry.has_value());
  EXPECT_NE(registry.error().failure(), nullptr);
}

TEST(EchidnaWeightedRwp, IsTheDirectWeightedSum) {
  // Residuals (1, −2)/σ = (0.5, −1): √(1.25 / ((4/2)² + (6/2)²)) = √(1.25 / 13).
  const auto rwp = weighted_rwp(std::vector<double>{4.0, 6.0}, std::vector<double>{5.0, 4.0},
                                std::vector<double>{2.0, 2.0});
  ASSERT_TRUE(rwp.has_value());
  EXPECT_DOUBLE_EQ(*rwp, std::sqrt(1.25 / 13.0));
  const std::vector<double> one{1.0};
  // Three undefined cases: no samples, two calculated values for one observation, and an
  // observation of zero, which makes the denominator (0/1)² zero.
  for (const auto& failed : {weighted_rwp({}, {}, {}), weighted_rwp(one, std::vector<double>{1.0, 2.0}, one),
                             weighted_rwp(std::vector<double>{0.0}, one, one)}) {
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Echidna weighted residual is undefined");
  }
}

}  // namespace
}  // namespace velkarinth::validation
