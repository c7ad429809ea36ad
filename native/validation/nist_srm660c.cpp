/*
 * Scores an archive of pdCIF specimens by comparing each measured profile with the calculated
 * profile stored beside it. The archive reader calls back once per specimen, and each call adds to
 * one set of running sums; when reading ends, those sums become pass/fail checks and a report.
 * Malformed input, a wrong specimen count or a non-finite statistic ends the run with an error,
 * whereas a missed threshold only marks its check as failed. The public entry points differ in
 * where the archive comes from and share the same scoring and out-of-memory handling.
 */
#include "validation/nist_srm660c.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>

#include "validation/support.hpp"

namespace velkarinth::validation {
namespace {

using Error = NistSrm660cValidationError;

// The check texts in build_checks spell out 20, 106640 and the thresholds as literals, and the
// mean lattice divides by a literal 20.0, so a change to these constants must be carried there
// too.
constexpr std::uint64_t kSpecimens = 20;
constexpr std::size_t kProfilePoints = 5332;
constexpr std::uint64_t kTotalPoints = kSpecimens * kProfilePoints;  // 106,640
// SRM 660c certified lattice parameter and its 95 % interval half-width, Å.
constexpr double kCertifiedA = 4.156826;
// Accepts lattice values from 4.156746 to 4.156906. A fit of 4.156900 deviates by 0.000074 and
// passes; 4.156910 deviates by 0.000084 and fails.
constexpr double kCertifiedTolerance = 0.000080;
// This gate and the next are each applied twice, to the pooled data and to the worst single
// specimen.
constexpr double kCorrelationGate = 0.999;
constexpr double kRwpGate = 0.065;
// LaB6 reflections within the certification scans' range.
constexpr std::uint64_t kReflectionCount = 24;

// The run's accumulators over every specimen read so far.
struct RunSums {
  // Minimum and maximum fields start at the ideal value, 1.0 for correlation and 0.0 for deviation
  // and residual, so a specimen can only move them towards failure.
  std::uint64_t specimens = 0;
  std::uint64_t points = 0;
  double sum_a = 0.0;
  double max_deviation = 0.0;
  double min_correlation = 1.0;
  double max_rwp = 0.0;
  bool grids_identical = true;
  Correlation correlation;
  double sum_wyy = 0.0;  // Σ w y²
  double sum_wdd = 0.0;  // Σ w (y − c)²
};

// Goes over the points twice. The first pass fills local sums and may reject the specimen; only
// then does the second add its points to the pooled sums, so a rejected profile never reaches
// them.
std::expected<void, Error> add_specimen(RunSums& run, std::string_view name, std::string_view text) {
  auto parsed = parse_pdcif(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const std::vector<ProfilePoint>& measured = parsed->measured;
  const std::vector<ProfilePoint>& calculated = parsed->calculated;
  // Both lengths are fixed here, which lets the loops below index the two profiles with one
  // counter.
  if (measured.size() != kProfilePoints || calculated.size() != kProfilePoints) {
    return std::unexpected(
        Error::owned(fmt::format("{} does not contain two {}-point profiles", display_text(name), kProfilePoints)));
  }
  ++run.specimens;
  run.max_deviation = std::max(run.max_deviation, std::abs(parsed->cell_a - kCertifiedA));

  Correlation specimen;
  double sum_wyy = 0.0;
  double sum_wdd = 0.0;
  for (std::size_t i = 0; i < kProfilePoints; ++i) {
    const double y = measured[i].intensity;
    const double c = calculated[i].intensity;
    const double w = measured[i].weight;
    specimen.add(y, c);
    sum_wyy += w * (y * y);
    sum_wdd += w * ((y - c) * (y - c));
  }
  const double rwp = std::sqrt(sum_wdd / sum_wyy);
  // A zero weighted intensity sum makes the quotient NaN or infinite and is stopped here, before
  // it can enter the run's maximum.
  if (!std::isfinite(rwp)) return std::unexpected(Error::fixed("profile residual is not finite"));
  const auto r = specimen.finish();
  if (!r) return std::unexpected(r.error());

  run.points += kProfilePoints;
  run.sum_a += parsed->cell_a;
  for (std::size_t i = 0; i < kProfilePoints; ++i) {
    const double y = measured[i].intensity;
    const double c = calculated[i].intensity;
    const double w = measured[i].weight;
    // Positions are compared bit for bit, with no tolerance, so even 0.0 and -0.0 count as
    // different. A mismatch does not stop the run; it clears the flag that the pdcif_profiles
    // check reads.
    if (std::bit_cast<std::uint64_t>(measured[i].position) != std::bit_cast<std::uint64_t>(calculated[i].position)) {
      run.grids_identical = false;
    }
    run.correlation.add(y, c);
    run.sum_wyy += w * (y * y);
    run.sum_wdd += w * ((y - c) * (y - c));
  }
  run.min_correlation = std::min(run.min_correlation, *r);
  run.max_rwp = std::max(run.max_rwp, rwp);
  return {};
}

// Turns the totals into checks in a fixed order and returns the first construction error, if there
// is one. The first check passes a literal true because score_archive has already refused any
// other specimen count.
std::expected<std::vector<ValidationCheck>, Error> build_checks(const RunSums& run, double correlation, double rwp) {
  if (run.points > std::uint64_t{UINT32_MAX}) return std::unexpected(Error::fixed("sample count exceeds u32"));
  const auto checks = {
      check("archive_specimens", true,
            "The official archive contains the complete set of certification specimens.",
            static_cast<double>(run.specimens), "20 pdCIF specimens"),
      check("pdcif_profiles", run.points == kTotalPoints && run.grids_identical,
            "Every specimen supplies aligned measured and NIST-calculated profile arrays.",
            static_cast<double>(run.points), "106640 measured points and identical calculated grids"),
      check("certified_lattice_interval", run.max_deviation <= kCertifiedTolerance,
            "Every lattice value in the released reference fits lies inside the NIST 95% certified interval.",
            run.max_deviation, "max |a - 4.156826 A| <= 0.000080 A"),
      check("nist_reference_profile", correlation >= kCorrelationGate && rwp <= kRwpGate,
            "Released NIST reference fits reproduce the raw certification scans; this is an external-oracle "
            "integrity gate, not a Velkarinth equivalence gate.",
            rwp, "correlation >= 0.999 and weighted Rwp <= 0.065"),
      check("nist_specimen_correlation", run.min_correlation >= kCorrelationGate,
            "The correlation gate is satisfied independently by every certification specimen.", run.min_correlation,
            "minimum per-specimen correlation >= 0.999"),
      check("nist_specimen_rwp", run.max_rwp <= kRwpGate,
            "The weighted residual gate is satisfied independently by every certification specimen.", run.max_rwp,
            "maximum per-specimen weighted Rwp <= 0.065"),
  };
  std::vector<ValidationCheck> out;
  out.reserve(checks.size());
  // The braced list holds const elements, so each check is copied out and cannot be moved.
  for (const auto& built : checks) {
    if (!built) return std::unexpected(built.error());
    out.push_back(*built);
  }
  return out;
}

std::expected<RealDataValidationReport, Error> score_archive(std::string_view archive, RunClock& clock) {
  RunSums run;
  const auto read = read_pdcif_archive(archive, [&](std::string_view name, std::string_view text) {
    return add_specimen(run, name, text);
  });
  if (!read) return std::unexpected(read.error());
  // Must precede the mean and the checks, which both rely on there being exactly 20 specimens.
  if (run.specimens != kSpecimens) {
    return std::unexpected(
        Error::owned(fmt::format("expected {} certification specimens, found {}", kSpecimens, run.specimens)));
  }

  const double mean_a = run.sum_a / 20.0;
  const auto correlation = run.correlation.finish();
  if (!correlation) return std::unexpected(correlation.error());
  // Pooled from the run's sums, not averaged over specimens. Two specimens with sums 1/100 and
  // 9/100 have residuals 0.1 and 0.3, but together give sqrt(10/200), about 0.224.
  const double rwp = std::sqrt(run.sum_wdd / run.sum_wyy);
  auto checks = build_checks(run, *correlation, rwp);
  if (!checks) return std::unexpected(checks.error());
  const double elapsed = clock.now_seconds();
  std::vector<std::string> notes = {
      fmt::format("Released-reference correlation={}; weighted Rwp={}.", fixed_decimal(*correlation, 9),
                  fixed_decimal(rwp, 9)),
      fmt::format("Mean released-fit lattice={} A; maximum certified-value deviation={} A.", fixed_decimal(mean_a, 9),
                  fixed_decimal(run.max_deviation, 9)),
      "NIST states that the bundled calculated curves were recomputed for data release; the original measured scans "
      "are the certification data.",
      "A matched Velkarinth line-shape gate remains separate because the NIST fit uses a Cu emission spectrum and "
      "fundamental-parameters optics model.",
  };
  auto report = RealDataValidationReport::create(std::string(kNistSrm660cDatasetId), run.points, kReflectionCount,
                                                 elapsed, std::move(*checks), std::move(notes));
  if (!report) return std::unexpected(report.error());
  return std::move(*report);
}

std::expected<RealDataValidationReport, Error> run_validation(const ValidationDataset& dataset,
                                                              const std::filesystem::path& directory, RunClock& clock) {
  // The verified files must stay alive until scoring returns, because the archive bytes are passed
  // on as a view.
  const auto files = verify_validation_dataset(dataset, directory);
  if (!files) return std::unexpected(files.error());
  const auto archive = verified_file(*files, kNistSrm660cArchiveName);
  if (!archive) return std::unexpected(archive.error());
  return score_archive((*archive)->bytes, clock);
}

// Running out of memory is the I/O error ENOMEM.
template <class Work>
std::expected<RealDataValidationReport, Error> guarded(Work work) {
  return run_guarded(work,
                     [] { return Error::out_of_memory(Error::Kind::Io, io::OsError::from_errno(ENOMEM).message()); });
}

}  // namespace

// Keeps only six running totals, so memory use does not grow with the number of points and no
// second pass is needed for the means.
void Correlation::add(double u, double v) {
  ++n;
  sum_u += u;
  sum_v += v;
  sum_uu += u * u;
  sum_vv += v * v;
  sum_uv += u * v;
}

// Pearson's r from the totals. The pairs (1,2), (2,4), (3,6) give a numerator of 28 - 72/3 = 4 and
// a denominator of sqrt(8 * 2) = 4, so r = 1. No samples, or a series that never varies, divides
// by zero and returns the error below.
std::expected<double, NistSrm660cValidationError> Correlation::finish() const {
  if (n > std::uint64_t{UINT32_MAX}) return std::unexpected(Error::fixed("sample count exceeds u32"));
  const double count = static_cast<double>(n);
  const double r = (sum_uv - (sum_v * sum_u) / count) /
                   std::sqrt((sum_vv - (sum_v * sum_v) / count) * (sum_uu - (sum_u * sum_u) / count));
  if (!std::isfinite(r)) return std::unexpected(Error::fixed("profile correlation is not finite"));
  return r;
}

std::expected<RealDataValidationReport, NistSrm660cValidationError> score_nist_srm660c_archive(std::string_view archive,
                                                                                             RunClock& clock) {
  return guarded([&] { return score_archive(archive, clock); });
}

std::expected<RealDataValidationReport, NistSrm660cValidationError> run_nist_srm660c_validation(
    const ValidationDataset& dataset, const std::filesystem::path& directory) {
  // Created outside the guarded call so that it exists before verification begins; score_archive
  // reads it once, after the checks are built.
  RunClock clock;
  return guarded([&] { return run_validation(dataset, directory, clock); });
}

std::expected<RealDataValidationReport, NistSrm660cValidationError> run_nist_srm660c_validation(
    const std::filesystem::path& directory) {
  RunClock clock;
  // The return type is written out because the two return statements have different types and
  // could not be deduced. The dataset lookup sits inside the guard, so running out of memory there
  // is reported like any other such failure.
  return guarded([&]() -> std::expected<RealDataValidationReport, Error> {
    auto dataset = validation_dataset(kNistSrm660cDatasetId);
    if (!dataset) return std::unexpected(dataset.error());
    return run_validation(*dataset, directory, clock);
  });
}

}  // namespace velkarinth::validation
