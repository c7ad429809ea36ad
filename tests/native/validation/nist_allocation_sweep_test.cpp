// The NIST SRM 660c validation of a synthetic release archive (twenty
// specimens) with its allocations failing in turn, from the verification of
// the pinned file to the report: every run ends in the report of a clean
// run or in an error that reports memory running out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allocation_sweep.hpp"
#include "nist_synthetic_archive.hpp"
#include "validation/nist_srm660c.hpp"
#include "validation_test_support.hpp"

namespace velkarinth::validation {
namespace {

using namespace test;
namespace sweep = workflows::allocation_sweep;

// The report's checks and notes as numbers: each measurement, then each
// character of the JSON text without the elapsed time.
std::vector<double> fingerprint(RealDataValidationReport report) {
  report.elapsed_seconds = 0.0;
  std::vector<double> values;
  for (const ValidationCheck& check : report.checks) values.push_back(check.measured.value_or(-1.0));
  const auto json = report.to_json();
  for (const char c : json ? *json : std::string("no JSON")) values.push_back(static_cast<unsigned char>(c));
  return values;
}

TEST(ValidationAllocationFailure, NistSrm660c) {
  ScratchDirectory scratch;
  const std::string archive = zip_archive(scratch.path() / "written.zip", twenty_specimens());
  write_file(scratch.path() / kNistSrm660cArchiveName, archive);
  const ValidationDataset record =
      pinned_record(kNistSrm660cDatasetId, {{std::string(kNistSrm660cArchiveName), archive}});
  const auto run = [&] {
    auto report = sweep::armed_call([&] { return run_nist_srm660c_validation(record, scratch.path()); });
    if (!report) return sweep::failure_of(report.error());
    return sweep::Outcome{"", fingerprint(std::move(*report))};
  };
  // The dataset folder's check reports its path with the system's text.
  const std::string unreadable_folder = "could not access " + scratch.path().string() + ": Cannot allocate memory (os error 12)";
  const auto swept = sweep::sweep("NIST SRM 660c", run,
                                  {{"Cannot allocate memory (os error 12)", "Malloc failure", unreadable_folder}}, 97);
  EXPECT_GE(swept.points, 6);
}

}  // namespace
}  // namespace velkarinth::validation
