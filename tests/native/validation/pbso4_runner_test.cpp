// The lead sulfate validations end to end on the published files (read in
// place), and their failures before any refinement.
#include "validation/pbso4_runner.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "pbso4_test_support.hpp"
#include "validation_test_support.hpp"

namespace velkarinth::validation {
namespace {

using test::datasets_dir;
using test::find_check;
using test::ScratchDirectory;

// Leaves the measured numbers in the test log, where a drift shows up before a gate fails. Status
// names are copied into a std::string because %s needs a terminated string, and −1 is printed for
// a check without a measurement.
void print_report(const char* label, const RealDataValidationReport& report) {
  std::printf("%s: %s, elapsed %.3f s\n", label, std::string(status_name(report.status)).c_str(),
              report.elapsed_seconds);
  for (const ValidationCheck& check : report.checks) {
    std::printf("  %s %s %.10g\n", check.check_id.c_str(), std::string(status_name(check.status)).c_str(),
                check.measured.value_or(-1.0));
  }
  for (const std::string& note : report.notes) std::printf("  %s\n", note.c_str());
}

TEST(Pbso4Validation, XrayPassesOnThePublishedPattern) {
  SKIP_WITHOUT_DATASET("gsasii-pbso4-cw");
  const auto report = run_pbso4_xray_validation(datasets_dir() / "gsasii-pbso4-cw");
  ASSERT_TRUE(report.has_value()) << report.error().message();
  print_report("PbSO4 X-ray", *report);
  EXPECT_EQ(report->dataset_id, "gsasii-pbso4-cw-x-ray");
  EXPECT_EQ(report->sample_count, 5697u);
  // The same count that fixed_xray_phase gives for this CIF in the building-block tests, so the
  // run adds and loses no reflections.
  EXPECT_EQ(report->reflection_count, 383u);
  EXPECT_EQ(find_check(*report, "observed_grid").status, ValidationStatus::Passed);
  EXPECT_EQ(*find_check(*report, "reference_cell_relative_error").measured, 0.0);
  EXPECT_EQ(report->status, ValidationStatus::Passed);
}

TEST(Pbso4Validation, NeutronPassesOnThePublishedPattern) {
  SKIP_WITHOUT_DATASET("gsasii-pbso4-cw");
  const auto report = run_pbso4_neutron_validation(datasets_dir() / "gsasii-pbso4-cw");
  ASSERT_TRUE(report.has_value()) << report.error().message();
  print_report("PbSO4 neutron", *report);
  EXPECT_EQ(report->dataset_id, "gsasii-pbso4-cw-neutron");
  EXPECT_EQ(report->sample_count, 2681u);
  EXPECT_EQ(find_check(*report, "observed_grid").status, ValidationStatus::Passed);
  // Stops the test before notes[2] is read from a shorter list. The geometry note is third, after
  // the cell and the termination. Only its fixed start is compared, because the refined
  // displacements may vary in their last digits.
  ASSERT_GE(report->notes.size(), 3u);
  EXPECT_TRUE(report->notes[2].starts_with("Debye-Scherrer geometry: fixed radius=650.000 mm; refined X="))
      << report->notes[2];
  EXPECT_EQ(report->status, ValidationStatus::Passed);
}

// A GSAS STD bank of three counts from `start` in steps of `step`
// (centidegrees).
std::string std_pattern(int start, int step) {
  // Each count fills eight characters, so the spaces in the data line matter. A start of 1600 with
  // a step of 10 gives 16.0, 16.1 and 16.2 degrees.
  return "Test pattern\nBANK 1 3 1 CONST " + std::to_string(start) + " " + std::to_string(step) +
         " 0 0 STD\n     100     110     120\n";
}

// Starts with an empty directory, where the error must name the missing pattern by its full path.
// The cases then supply readable files whose samples cannot serve the interval.
TEST(Pbso4Validation, FailsBeforeRefiningOnTheTestsFiles) {
  ScratchDirectory directory;
  const auto missing = run_pbso4_xray_validation(directory.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("could not access " + (directory.path() / "PBSO4.XRA").string()))
      << missing.error().message();

  struct Case {
    int start;
    int step;
    bool xray;
    std::string message;
  };
  const Case cases[] = {
      // 1.0, 1.1 and 1.2 degrees: nothing in either interval.
      {100, 10, true, "PbSO4 interval contains no samples"},
      {100, 10, false, "PbSO4 interval contains no samples"},
      // 16.0 and 166.0 degrees: one X-ray sample has no step.
      {1600, 15000, true, "PbSO4 interval has too few samples"},
  };
  const std::string cif = test::cubic_cif();
  for (const Case& c : cases) {
    const std::string name = c.xray ? "PBSO4.XRA" : "PBSO4.CWN";
    const std::string pattern = std_pattern(c.start, c.step);
    test::write_file(directory.path() / name, pattern);
    test::write_file(directory.path() / "PbSO4-Wyckoff.cif", cif);
    // The record is built from the same strings that were just written, so the files pass
    // verification and the run gets as far as selecting the interval. Changing one without the
    // other would end in a verification error instead.
    const ValidationDataset record =
        test::pinned_record(kPbso4DatasetId, {{name, pattern}, {"PbSO4-Wyckoff.cif", cif}});
    const auto report = c.xray ? run_pbso4_xray_validation(record, directory.path())
                               : run_pbso4_neutron_validation(record, directory.path());
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message(), c.message);
  }
}

TEST(Pbso4Validation, VerifiesTheInstrumentFilesItNeverReads) {
  SKIP_WITHOUT_DATASET("gsasii-pbso4-cw");
  ScratchDirectory directory;
  for (const char* name : {"PBSO4.XRA", "PBSO4.CWN", "PbSO4-Wyckoff.cif", "INST_XRY.PRM"}) {
    // The targets must be absolute: a relative link would be resolved from the scratch directory
    // and not from the working directory.
    std::filesystem::create_symlink(std::filesystem::absolute(datasets_dir() / "gsasii-pbso4-cw" / name),
                                    directory.path() / name);
  }
  // The one file that is not linked. Its 971 blanks cannot match the published content, and
  // everything else is genuine, so the failure can come only from here.
  test::write_file(directory.path() / "inst_d1a.prm", std::string(971, ' '));
  const auto report = run_pbso4_xray_validation(directory.path());
  ASSERT_FALSE(report.has_value());
  // The error must be of the verification type and name the file, which shows that the X-ray run
  // also checks the neutron instrument file.
  EXPECT_NE(report.error().as<DatasetVerificationError>(), nullptr) << report.error().message();
  EXPECT_NE(report.error().message().find("inst_d1a.prm"), std::string::npos) << report.error().message();
}

}  // namespace
}  // namespace velkarinth::validation
