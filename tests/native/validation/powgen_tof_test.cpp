// The POWGEN LaB6 TOF calibration validation: its correlation and count
// helpers, one end-to-end run on the published files read in place, runs on
// altered copies pinned by the test's own dataset record, and cancelled runs.
#include "validation/powgen_tof.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "validation_test_support.hpp"
#include "workflows/refinement/cancellation.hpp"

namespace velkarinth::validation {
namespace {

using test::datasets_dir;
using test::find_check;
using test::pinned_record;
using test::read_file;
using test::ScratchDirectory;
using test::write_file;
using powgen::count_as_f64;
using powgen::pearson_correlation;

// Reduces the outcome to text, so a failure is compared by its message and a success reads "ok".
// The arrays are named parameters, so the views handed to pearson_correlation stay valid for the
// whole call.
std::string correlation_message(std::vector<double> a, std::vector<double> b, std::vector<double> c,
                                std::optional<std::vector<std::uint8_t>> mask = std::nullopt) {
  // An absent mask is passed on as an empty optional, which differs from a mask of zeros that
  // selects nothing.
  std::optional<std::span<const std::uint8_t>> view;
  if (mask) view = *mask;
  const auto r = pearson_correlation(a, b, c, view);
  return r ? "ok" : r.error().message();
}

TEST(PowgenTofCorrelation, FailuresAndExactCases) {
  EXPECT_EQ(correlation_message({1, 2, 3}, {0, 0, 0}, {1, 2, 3, 4}), "TOF correlation arrays have different lengths");
  // A mask of zeros leaves no points, which is reported before any question of spread arises.
  EXPECT_EQ(correlation_message({1, 2, 3}, {0, 0, 0}, {1, 2, 4}, std::vector<std::uint8_t>{0, 0, 0}),
            "TOF validation selection is empty");
  // One point has no spread around its own mean, and neither has the flat profile in the next
  // case, so the Pearson quotient would be 0/0.
  EXPECT_EQ(correlation_message({1}, {0}, {1}), "invalid TOF profile correlation");
  EXPECT_EQ(correlation_message({1, 2, 3}, {0, 0, 0}, {2, 2, 2}), "invalid TOF profile correlation");
  // The adapter turns the helper's nullable mask pointer into the optional view. It dereferences
  // the result unchecked, so the helper's cases have to be ones with a defined correlation.
  test::expect_exact_correlations([](const std::vector<double>& observed, const std::vector<double>& background,
                                     const std::vector<double>& profile, const std::vector<std::uint8_t>* mask) {
    std::optional<std::span<const std::uint8_t>> view;
    if (mask) view = *mask;
    return *pearson_correlation(observed, background, profile, view);
  });
}

TEST(PowgenTofCorrelation, CountAsDouble) {
  // A zero count gives the same message as the all-zero mask above, so an empty selection reads
  // alike from both helpers.
  EXPECT_EQ(count_as_f64(0).error().message(), "TOF validation selection is empty");
  EXPECT_EQ(*count_as_f64(300), 300.0);
}

TEST(PowgenTofHeader, EveryPhraseExactly) {
  const std::string header =
      "PG3_17541 Vanadium Run: 17534 with Y multiplied by the bin widths. Normalised to pCharge\n";
  EXPECT_TRUE(powgen::already_normalized(header));
  // One phrase is altered per pass and the rest of the header stays as it was, so a refusal shows
  // that this phrase alone is required. The changes are small: a lower-case c, z for s, another
  // run number, a missing full stop.
  for (const std::string_view altered : {"Normalised to pcharge", "Normalized to pCharge", "Vanadium Run: 17535",
                                         "with Y multiplied by the bin widths"}) {
    std::string text = header;
    // The prefix picks the phrase to replace. "Norm" covers both the s and the z spelling, and the
    // fallback is the bin width phrase with its full stop, which the altered text lacks.
    const std::string_view original = altered.starts_with("Norm")      ? "Normalised to pCharge"
                                      : altered.starts_with("Vanadium") ? "Vanadium Run: 17534"
                                                                        : "with Y multiplied by the bin widths.";
    text.replace(text.find(original), original.size(), altered);
    EXPECT_FALSE(powgen::already_normalized(text)) << altered;
  }
}

// The structural stage refuses a bank without geometry before anything else,
// even one that also carries an incident spectrum, and a reduced bank that
// carries one.
TEST(PowgenTofStructural, BankGeometryAndSpectrumContract) {
  SKIP_WITHOUT_DATASET("powgen-lab6-tof-calibration");
  const auto folder = datasets_dir() / "powgen-lab6-tof-calibration";
  const auto pattern = io::read_tof_powder_file_as(folder / "PG3_17541.gsa", io::TofPowderFormat::Auto, 2,
                                                   67'108'864, 5'000'000);
  auto instrument = io::read_gsas_tof_instrument_file(folder / "PGHR_60-2015A.prm", 2, 4'194'304);
  ASSERT_TRUE(pattern && instrument);
  const std::size_t n = pattern->pattern.sample_count();
  const auto spectrum = profiles::TofIncidentSpectrum::create({1.0}, 100.0, 200'000.0);
  ASSERT_TRUE(spectrum);
  // Everything but the instrument is held fixed: a zero for each of the n samples and an empty
  // list. A change of message therefore comes from the instrument data.
  const auto message = [&](const io::GsasTofInstrumentData& data) {
    const auto outcome = run_powgen_structural(*pattern, data, std::vector<double>(n, 0.0), {}, true);
    return outcome ? std::string("ok") : outcome.error().message();
  };
  // This bank breaks both rules at once, so the message shows which is tested first.
  io::GsasTofInstrumentData both = *instrument;
  both.two_theta_deg.reset();
  both.incident_spectrum = *spectrum;
  EXPECT_EQ(message(both), "POWGEN structural validation requires bank geometry");
  // The geometry is kept here, which leaves the incident spectrum as the one reason to refuse.
  io::GsasTofInstrumentData spectral = *instrument;
  spectral.incident_spectrum = *spectrum;
  EXPECT_EQ(message(spectral), "POWGEN reduced bank unexpectedly carries an incident spectrum");
}

// Pm-3m families with d in 0.25–5.0 A whose TOF (zero 4.41 us, DIFC
// 22581.63) lies on the grid, counted by h ≥ k ≥ l ≥ 0 (NumPy gives 330).
std::uint64_t reference_family_count(double first, double last) {
  std::uint64_t count = 0;
  const double a = 4.156826;
  // The bound of 20 is generous: d ≥ 0.25 needs h² + k² + l² ≤ (4.156826 / 0.25)² ≈ 276.5, so h
  // cannot pass 16.
  for (int h = 0; h <= 20; ++h) {
    for (int k = 0; k <= h; ++k) {
      for (int l = 0; l <= k; ++l) {
        // 0 0 0 is no reflection and would divide by zero below.
        if (h + k + l == 0) continue;
        // For 1 0 0, d is the cell edge 4.156826 and t is about 93872.3 us. Families of equal d,
        // such as 3 0 0 and 2 2 1, are counted separately.
        const double d = a / std::sqrt(static_cast<double>(h * h + k * k + l * l));
        const double t = 4.41 + 22581.63 * d;
        if (d >= 0.25 && d <= 5.0 && t >= first && t <= last) ++count;
      }
    }
  }
  return count;
}

TEST(PowgenTofValidation, PublishedBankPassesEveryCheck) {
  SKIP_WITHOUT_DATASET("powgen-lab6-tof-calibration");
  const auto report = run_powgen_tof_readiness(datasets_dir() / "powgen-lab6-tof-calibration");
  ASSERT_TRUE(report) << report.error().message();
  for (const auto& check : report->checks) {
    EXPECT_EQ(check.status, ValidationStatus::Passed) << check.check_id << " " << check.measured.value_or(NAN);
  }
  EXPECT_EQ(report->status, ValidationStatus::Passed);
  EXPECT_EQ(report->dataset_id, "powgen-lab6-tof-calibration");
  // The order is checked as well as the names, since the loop below compares position by position.
  const std::vector<std::string> ids{"tof_bank_geometry",
                                     "tof_fxye_grid",
                                     "tof_position_kernel",
                                     "tof_position_derivative",
                                     "tof_calibration_range",
                                     "tof_profile_improvement",
                                     "tof_profile_correlation",
                                     "tof_integrated_intensities",
                                     "tof_reflection_coverage",
                                     "tof_analytical_derivatives",
                                     "tof_chebyshev_background",
                                     "tof_powgen_structural_contract",
                                     "tof_powgen_structural_fit",
                                     "tof_powgen_structural_lattice",
                                     "tof_powgen_structural_boron_x",
                                     "tof_powgen_structural_displacement"};
  ASSERT_EQ(report->checks.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(report->checks[i].check_id, ids[i]);
  ASSERT_EQ(report->notes.size(), 4u);
  EXPECT_EQ(report->sample_count, 6824u);
  EXPECT_EQ(report->reflection_count, std::optional<std::uint64_t>(330));

  EXPECT_EQ(find_check(*report, "tof_bank_geometry").measured, 90.0);
  const double position = *find_check(*report, "tof_position_kernel").measured;
  // This is the position for d = 1 A. The exact comparison needs the same additions in the same
  // order; the next one checks the decimal value 22586.04.
  EXPECT_EQ(position, ((4.41 + 22581.63) + 0.0) + 0.0);
  EXPECT_NEAR(position, 22586.04, 1e-9);
  EXPECT_EQ(find_check(*report, "tof_reflection_coverage").measured, 330.0);
  double first = 0.0;
  double last = 0.0;
  // The grid's ends are read back from the first note, so the count below is made without the
  // validation's own reflection list. Both numbers have to parse, hence the 2.
  ASSERT_EQ(std::sscanf(report->notes[0].c_str(), "Bank 2 range=%lf..%lf us", &first, &last), 2);
  EXPECT_EQ(reference_family_count(first, last), 330u);
  // The refined structure moved away from every start value.
  EXPECT_NE(*find_check(*report, "tof_powgen_structural_lattice").measured, 4.156826);
  EXPECT_NE(*find_check(*report, "tof_powgen_structural_boron_x").measured, 0.2);
  // Finding the label first gives the next search its meaning: without it, a note that lacked
  // Uiso(La) would also pass.
  EXPECT_NE(report->notes[3].find("Uiso(La)="), std::string::npos);
  // The trailing space closes the number, so the search matches the complete printed start value
  // and not a longer number that begins with the same digits.
  EXPECT_EQ(report->notes[3].find("Uiso(La)=0.00480000 "), std::string::npos);
  EXPECT_EQ(report->notes[3].find("Uiso(B)=0.00300000 "), std::string::npos);
  EXPECT_EQ(report->notes[2], "The SLOG FXYE data remain in a TofPatternRecord; no angle-domain conversion is used.");
}

// A cancellation of the thread's scope (an interrupt of the Python run) ends
// the run at the step it lands in, inside a TOF accumulation too: requested
// before the start, at the first pattern's first reflection; requested by
// another thread later, in the extraction's cycles or the structural stages.
TEST(PowgenTofValidation, ACancelledScopeEndsTheRunAtItsStep) {
  SKIP_WITHOUT_DATASET("powgen-lab6-tof-calibration");
  const auto folder = datasets_dir() / "powgen-lab6-tof-calibration";
  // Zero stands for a request made before the run. With 1500 ms the request has to land while the
  // run is still working, since a finished run would return a report.
  for (const auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(1500)}) {
    const workflows::CancellationToken token;
    std::thread requester;
    if (delay.count() == 0) {
      ASSERT_TRUE(token.request("stop"));
    } else {
      // The thread holds the token by reference, so it has to be joined before the token goes out
      // of scope at the end of the pass.
      requester = std::thread([&token, delay] {
        std::this_thread::sleep_for(delay);
        (void)token.request("stop");
      });
    }
    const workflows::CancellationScope scope(token);
    const auto report = run_powgen_tof_readiness(folder);
    // The join comes before the assertion because a failed ASSERT returns at once, and destroying
    // a joinable std::thread terminates the program.
    if (requester.joinable()) requester.join();
    ASSERT_FALSE(report) << delay.count();
    EXPECT_EQ(report.error().message(), "POWGEN validation cancelled");
  }
}

}  // namespace
}  // namespace velkarinth::validation
