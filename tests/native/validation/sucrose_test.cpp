// The sucrose Le Bail validation: the run on the published 11-BM pattern
// (read in place) and the report's gates on hand-made results.
#include "validation/sucrose.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "validation_test_support.hpp"

namespace velkarinth::validation {
namespace {

using test::datasets_dir;
using test::find_check;
using test::ScratchDirectory;

TEST(SucroseValidation, PassesOnThePublishedPattern) {
  SKIP_WITHOUT_DATASET("aps-sucrose-11bmb");
  const auto report = run_sucrose_lebail_validation(datasets_dir() / "aps-sucrose-11bmb");
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->dataset_id, "aps-sucrose-11bmb");
  EXPECT_EQ(report->status, ValidationStatus::Passed);
  // 1.00093351° to 23.99988092°.
  EXPECT_EQ(report->sample_count, 23'003u);
  // NumPy: hkl with d in [0.99384, 23.65621] A for the P2₁ cell, 0k0 with k
  // odd removed, families of 2/m (Friedel pairs merged).
  EXPECT_EQ(report->reflection_count, 811u);
  // This gate measures the final Rwp divided by the first-cycle Rwp, so a value below 1.0 means
  // that the refinement improved the fit.
  const ValidationCheck& improvement = find_check(*report, "profile_improvement");
  EXPECT_LT(*improvement.measured, 1.0);
  EXPECT_LE(*find_check(*report, "smoke_rwp").measured, 0.22);
  EXPECT_GE(*find_check(*report, "profile_correlation").measured, 0.97);
  EXPECT_EQ(find_check(*report, "integrated_intensities").status, ValidationStatus::Passed);
  ASSERT_EQ(report->notes.size(), 4u);
  // The elapsed time varies between machines and runs, so it is printed for the reader and not
  // asserted.
  std::printf("sucrose: %s %s elapsed %.3f s\n", report->notes[0].c_str(), report->notes[1].c_str(),
              report->elapsed_seconds);
}

TEST(SucroseValidation, NamesItsFailuresBeforeReadingThePattern) {
  ScratchDirectory directory;
  const auto missing = run_sucrose_lebail_validation(directory.path());
  ASSERT_FALSE(missing.has_value());
  // Only the start of the message is compared, because the text after the colon gives the reason
  // for the failed access and can differ between platforms.
  EXPECT_TRUE(missing.error().message().starts_with(
      "could not access " + (directory.path() / "11bmb_8716.fxye").string() + ": "))
      << missing.error().message();

  // A pattern above 24°: the record the test pins.
  const std::string text = "BANK 1 3 3 CONS 2500.0 1.0 0 0 FXYE\n2500.0 10.0 1.0\n2501.0 11.0 1.0\n2502.0 12.0 1.0\n";
  // FXYE positions are in hundredths of a degree, so these three points lie at 25.00°, 25.01° and
  // 25.02°, all beyond the interval's upper end.
  test::write_file(directory.path() / "11bmb_8716.fxye", text);
  test::write_file(directory.path() / "11bmb_8716.prm", "prm\n");
  // The record is built from the same contents as the files just written. Change one and the other
  // must follow, or the run may stop before it reaches the interval.
  const ValidationDataset record =
      test::pinned_record(kSucroseDatasetId, {{"11bmb_8716.fxye", text}, {"11bmb_8716.prm", "prm\n"}});
  const auto above = run_sucrose_lebail_validation(record, directory.path());
  ASSERT_FALSE(above.has_value());
  EXPECT_EQ(above.error().message(), "sucrose validation interval contains no samples");
}

// The number of intensities becomes the report's reflection count, while Rp, the history length
// and the termination reason surface in its notes.
workflows::LeBailResult result_with_intensities(std::size_t count) {
  workflows::LeBailResult result;
  for (std::size_t i = 0; i < count; ++i) {
    result.reflection_intensities.push_back({"sucrose", "hkl:" + std::to_string(i) + ",0,0", 1.0});
  }
  result.statistics.rp = 0.125;
  result.history.resize(3);
  result.termination_reason = workflows::TerminationReason::Converged;
  return result;
}

TEST(SucroseReport, GatesHoldAtTheirThresholds) {
  const workflows::LeBailResult result = result_with_intensities(5);
  struct Case {
    double first_rwp;
    double final_rwp;
    double correlation;
    // The verdict on the intensities is handed in, not worked out from the result: the last case
    // fails although each intensity is 1.0.
    bool intensities;
    ValidationStatus status;
  };
  // These are the doubles right next to the limits, so the cases show that 0.22 and 0.97
  // themselves pass and that there is no tolerance. Each failing case trips a single gate; in the
  // fourth, 0.2 / 0.2 gives exactly 1.0, which is no improvement.
  const double above_gate = std::nextafter(0.22, 1.0);
  const double below_gate = std::nextafter(0.97, 0.0);
  for (const Case c : {Case{0.5, 0.22, 0.97, true, ValidationStatus::Passed},
                       Case{0.5, above_gate, 0.99, true, ValidationStatus::Failed},
                       Case{0.5, 0.2, below_gate, true, ValidationStatus::Failed},
                       Case{0.2, 0.2, 0.99, true, ValidationStatus::Failed},
                       Case{0.5, 0.2, 0.99, false, ValidationStatus::Failed}}) {
    const auto report = sucrose_report(23'003, result, c.intensities, 1.5, c.first_rwp, c.final_rwp, c.correlation);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->status, c.status) << c.first_rwp << " " << c.final_rwp << " " << c.correlation;
    EXPECT_EQ(report->reflection_count, 5u);
    // This gate is a yes-or-no verdict, so it carries no number, and the JSON below shows null.
    EXPECT_FALSE(find_check(*report, "integrated_intensities").measured.has_value());
    EXPECT_EQ(find_check(*report, "profile_correlation").measured, c.correlation);
  }
  const auto report = sucrose_report(23'003, result, true, 1.5, 0.5, 0.2, 0.99);
  ASSERT_TRUE(report.has_value());
  // The Rwp values come from the arguments and Rp from the result's statistics, each printed with
  // eight decimals.
  EXPECT_EQ(report->notes[0], "First-cycle Rwp=0.50000000; final Rwp=0.20000000; final Rp=0.12500000.");
  EXPECT_EQ(report->notes[1], "Termination=converged; iterations=3.");
  auto json = report->to_json();
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("check_id":"integrated_intensities","status":"passed","detail":"Every extracted integrated )"
                       R"(intensity is finite and nonnegative.","measured":null,"criterion":"all finite and >= 0"})"),
            std::string::npos)
      << *json;
}

TEST(SucroseReport, RefusesWhatTheContractRefuses) {
  const workflows::LeBailResult result = result_with_intensities(5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A first Rwp of zero makes the improvement ratio 0.1 / 0.0, which is infinite, and a NaN final
  // Rwp carries through. Both end as a contract error instead of a report with a failed gate.
  for (const auto& [first, final_rwp] : {std::pair{0.0, 0.1}, std::pair{0.5, nan}}) {
    const auto report = sucrose_report(23'003, result, true, 1.0, first, final_rwp, 0.99);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message(), "validation measurement must be finite");
  }
  // Without intensities the count is present and zero, which the contract refuses; only an absent
  // count may stand for no reflections.
  const auto no_reflections = sucrose_report(23'003, result_with_intensities(0), true, 1.0, 0.5, 0.2, 0.99);
  ASSERT_FALSE(no_reflections.has_value());
  EXPECT_EQ(no_reflections.error().message(), "reflection count must be positive");
}

}  // namespace
}  // namespace velkarinth::validation
