// The reference validation "nist-srm660c-lab6-xray": scores NIST's released
// reference fits of the twenty SRM 660c LaB6 certification specimens against
// their measured scans (profile agreement, lattice values inside the
// certified interval). It refines nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "validation/dataset.hpp"
#include "validation/nist_srm660c_archive.hpp"
#include "validation/report.hpp"
#include "validation/support.hpp"

namespace velkarinth::validation {

inline constexpr std::string_view kNistSrm660cDatasetId = "nist-srm660c-lab6-xray";
inline constexpr std::string_view kNistSrm660cArchiveName = "srm_660c_cifs_20201029_081700.zip";

// Running sums of a Pearson correlation between series u and v.
struct Correlation {
  std::uint64_t n = 0;
  double sum_u = 0.0;
  double sum_v = 0.0;
  double sum_uu = 0.0;
  double sum_vv = 0.0;
  double sum_uv = 0.0;

  void add(double u, double v);
  // r = (Σuv − Σv·Σu/n) / √((Σv² − (Σv)²/n)(Σu² − (Σu)²/n)); fails for n of
  // 2^32 or more and for an r that is not finite.
  std::expected<double, NistSrm660cValidationError> finish() const;
};

// Scores an archive's bytes that verification returned; the report's
// elapsed time is read from `clock`, started before the verification.
std::expected<RealDataValidationReport, NistSrm660cValidationError> score_nist_srm660c_archive(std::string_view archive,
                                                                                             RunClock& clock);

// Verifies the registry's dataset in `directory`, then scores the archive's
// verified bytes.
std::expected<RealDataValidationReport, NistSrm660cValidationError> run_nist_srm660c_validation(
    const std::filesystem::path& directory);
// The same with the caller's record of the dataset, which must hold the
// archive's file name.
std::expected<RealDataValidationReport, NistSrm660cValidationError> run_nist_srm660c_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory);

}  // namespace velkarinth::validation
