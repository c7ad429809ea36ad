// The LANL nickel TOF validation on synthetic files (nickel_synthetic_banks)
// that the test writes and pins with its own dataset record (the published
// files are not pinned in this build).
#include "validation/nickel_tof.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "crystallography/space_group_lookup.hpp"
#include "nickel_synthetic_banks.hpp"
#include "validation/support.hpp"
#include "validation_test_support.hpp"
#include "workflows/tof_structural/tof_structural_objective.hpp"

namespace velkarinth::validation {
namespace {

using namespace test;

using namespace nickel_synthetic;

TEST(NickelTofWindow, KeepsBothEndsAndEmptiesOutsideGrids) {
  const std::vector<double> exact{1101.6, 2000.0, 8189.6};
  const auto window = nickel::fit_window(exact);
  EXPECT_EQ(window.lo, 0u);
  EXPECT_EQ(window.hi, 3u);
  const std::vector<std::vector<double>> empty_cases{{500.0, 1000.0, 1101.5}, {8189.7, 9000.0}, {}};
  for (const auto& grid : empty_cases) EXPECT_TRUE(nickel::fit_window(grid).empty()) << grid.size();
  const auto centres = bin_centres(kStartUs);
  const auto bank = nickel::fit_window(centres);
  // The window spans 8189.6 − 1101.6 = 7088 us. With evenly spaced centres 1.6 us apart that is
  // 4430 steps, hence 4431 centres with both ends kept. The two checks after this compare doubles
  // exactly, so a centre that rounds just past a limit would show up here.
  EXPECT_EQ(bank.size(), 4431u);
  EXPECT_EQ(centres[bank.lo], 1101.6);
  EXPECT_EQ(centres[bank.hi - 1], 8189.6);
}

// Folds the result into one string, "ok" or the error text, so that a call that unexpectedly
// succeeds fails the comparison too. The arrays are observed, background and profile, in that
// order.
std::string correlation_message(std::vector<double> a, std::vector<double> b, std::vector<double> c,
                                std::optional<std::vector<std::uint8_t>> mask = std::nullopt) {
  const auto r = nickel::pearson_correlation(a, b, c, mask);
  return r ? "ok" : r.error().message();
}

TEST(NickelTofCorrelation, FailuresAndExactCases) {
  // The profile has four samples against three and the mask has none, so this must be reported as
  // a length mismatch and not as an empty selection.
  EXPECT_EQ(correlation_message({1, 2, 3}, {0, 0, 0}, {1, 2, 3, 4}, std::vector<std::uint8_t>{}),
            "nickel correlation arrays have different lengths");
  EXPECT_EQ(correlation_message({1, 2, 3}, {0, 0, 0}, {1, 2, 4}, std::vector<std::uint8_t>{0, 0, 0}),
            "nickel correlation selection is empty");
  // A single sample, and below it a constant profile, have zero variance. The correlation would be
  // 0/0, which has to come back as an error and not as a NaN.
  EXPECT_EQ(correlation_message({1}, {0}, {1}), "invalid nickel profile correlation");
  EXPECT_EQ(correlation_message({1, 2, 3}, {0, 0, 0}, {2, 2, 2}), "invalid nickel profile correlation");
  // The shared cases pass the mask as a pointer that may be null, and the lambda turns null into
  // nullopt. It dereferences the result without checking, so it suits only cases that have a
  // correlation.
  test::expect_exact_correlations([](const std::vector<double>& observed, const std::vector<double>& background,
                                     const std::vector<double>& profile, const std::vector<std::uint8_t>* mask) {
    return *nickel::pearson_correlation(observed, background, profile,
                                        mask ? std::optional(*mask) : std::nullopt);
  });
}

TEST(NickelTofConvergence, OneRiseAmongTwentyRecordsBreaksTheFlag) {
  std::vector<workflows::TofLeBailIterationRecord> history(20);
  // Rwp falls evenly from 0.50 at record 0 to 0.31 at record 19.
  for (std::size_t k = 0; k < history.size(); ++k) history[k].rwp = 0.5 - 0.01 * static_cast<double>(k);
  EXPECT_TRUE(nickel::non_increasing_rwp(history));
  // Record 11 moves from 0.39 to one representable step above record 10. The smallest possible
  // rise must clear the flag, so the comparison may not carry a tolerance.
  history[11].rwp = std::nextafter(history[10].rwp, 1.0);
  EXPECT_FALSE(nickel::non_increasing_rwp(history));
  // Comparisons with NaN are false, so a test that only looks for a rise would let this through.
  // The flag has to demand that each step is provably not a rise.
  history[11].rwp = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(nickel::non_increasing_rwp(history));
  // One record has no neighbour to compare with and counts as non-increasing.
  EXPECT_TRUE(nickel::non_increasing_rwp(std::span(history).first(1)));
}

// A three-sample bank with observed values 4, 5, 6 and sigmas 2, 1, 0.5, which give the weights
// 1/4, 1 and 4. A nonzero mask entry keeps its sample. The remaining fields are fillers that make
// the record complete.
workflows::StructuralTofBank masked_bank(std::vector<std::uint8_t> mask) {
  const std::vector<double> grid{1.0, 2.0, 3.0};
  return workflows::StructuralTofBank{
      .bank_id = *model::RecordId::create("bank"),
      .pattern = *model::TofPatternRecord::create(grid, std::vector<double>{4.0, 5.0, 6.0},
                                                  std::vector<double>{2.0, 1.0, 0.5}, std::move(mask)),
      .instrument = instrument(kBanks[0]),
      .two_theta_deg = 90.0,
      .correction = {},
      .scale = 1.0,
      .scale_bounds = {0.0, 1.0},
      .refine_scale = false,
      .background = std::nullopt,
      .refine_background = false,
      .instrument_bounds = {},
  };
}

TEST(NickelTofStructuralRwp, MaskedBankAndExactCalculation) {
  // With every sample masked the denominator of Rwp is an empty sum, so an error is due even
  // though the calculated curve matches. Empty bank and calculation lists end the same way.
  const std::vector<workflows::StructuralTofBank> hidden{masked_bank({0, 0, 0})};
  std::vector<workflows::StructuralTofBankCalculation> calculation{
      {.bank_id = *model::RecordId::create("bank"), .y = {4.0, 5.0, 6.0}, .profile_y = {}, .background_y = {},
       .tof = {}, .residuals = {}}};
  EXPECT_EQ(structural_rwp(hidden, calculation).error().message(), "invalid structural Rwp");
  EXPECT_EQ(structural_rwp({}, {}).error().message(), "invalid structural Rwp");
  const std::vector<workflows::StructuralTofBank> open{masked_bank({1, 0, 1})};
  const auto exact = structural_rwp(open, calculation);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->first, 0.0);
  // The second value counts the samples used: the mask {1, 0, 1} leaves two of three.
  EXPECT_EQ(exact->second, 2u);
  // The first sample is now off by 1. The middle one is off by 5, which would add 25 to the
  // numerator if the mask were ignored.
  calculation[0].y = {5.0, 0.0, 6.0};
  // (1/4·1²) / (1/4·16 + 4·36), the middle sample masked.
  EXPECT_DOUBLE_EQ(structural_rwp(open, calculation)->first, std::sqrt(0.25 / (4.0 + 144.0)));
}

TEST(NickelTofScale, ZeroProfileGetsTheMachineEpsilon) {
  const std::vector<double> y{3.0, 4.0}, b{1.0, 1.0}, zero{0.0, 0.0};
  // A zero profile makes both sums of the estimate zero. The result must be 2^-52, a positive
  // number, and not 0/0.
  EXPECT_EQ(tof_scale_estimate(y, b, zero, std::nullopt, std::nullopt), 2.220446049250313e-16);
  const std::vector<double> p{1.0, 2.0};
  // Σ w·p·(y − b) / Σ w·p² with w = 1/σ²: (1·2/1 + 2·3/4) / (1/1 + 4/4).
  EXPECT_DOUBLE_EQ(tof_scale_estimate(y, b, p, std::vector<double>{1.0, 2.0}, std::nullopt), 3.5 / 2.0);
  // Without sigmas the weights are 1, and the mask leaves only the second sample: 2·3 / 2² = 1.5.
  // Using both samples would give 8/5 = 1.6.
  EXPECT_DOUBLE_EQ(tof_scale_estimate(y, b, p, std::nullopt, std::vector<std::uint8_t>{0, 1}), 1.5);
}

// All-even or all-odd h ≥ k ≥ l ≥ 0 of a = 3.5234 A whose bank-2 TOF lies in
// the window, and the smallest distance of such a TOF from a window end.
std::pair<std::uint64_t, double> reference_families() {
  std::uint64_t count = 0;
  double nearest = 1e9;
  // The bound of 30 is generous. The lower window end corresponds to d = 1096.6 / 4368.97 ≈ 0.251
  // A, so h² + k² + l² cannot exceed about 197 and h stops at 14.
  for (int h = 0; h <= 30; ++h) {
    for (int k = 0; k <= h; ++k) {
      for (int l = 0; l <= k; ++l) {
        const bool even = h % 2 == 0 && k % 2 == 0 && l % 2 == 0;
        const bool odd = h % 2 == 1 && k % 2 == 1 && l % 2 == 1;
        // Index 000 must be skipped before the division below. Mixed parities are absent in a
        // face-centred lattice.
        if (h + k + l == 0 || !(even || odd)) continue;
        const double d = 3.5234 / std::sqrt(static_cast<double>(h * h + k * k + l * l));
        const double t = 5.0 + 4368.97 * d;
        // The window is the limit that decides: it admits d from about 0.251 to 1.873 A, inside
        // the range 0.2 to 3.0. Reflection 111, at d ≈ 2.034 A and t ≈ 8892 us, falls outside, so
        // 200 is the longest one counted.
        if (d < 0.2 || d > 3.0 || t < 1101.6 || t > 8189.6) continue;
        ++count;
        nearest = std::min({nearest, t - 1101.6, 8189.6 - t});
      }
    }
  }
  return {count, nearest};
}

TEST(NickelTofValidation, SyntheticBanksPassEveryCheck) {
  const ScratchDirectory scratch;
  const Variant variant;
  const std::string pattern = pattern_text(variant);
  const std::string prm = instrument_text(variant);
  write_file(scratch.path() / "nickel.raw", pattern);
  write_file(scratch.path() / "inst_tof.prm", prm);
  // The record is built from the same strings that were written to disk, so the run gets past
  // verification and reaches the checks.
  const auto record = pinned_record("lanl-nickel-tof", {{"nickel.raw", pattern}, {"inst_tof.prm", prm}});
  const auto report = run_nickel_tof_validation(record, scratch.path());
  ASSERT_TRUE(report) << report.error().message();
  for (const auto& check : report->checks) {
    EXPECT_EQ(check.status, ValidationStatus::Passed) << check.check_id << " " << check.measured.value_or(NAN);
  }
  EXPECT_EQ(report->status, ValidationStatus::Passed);
  const std::vector<std::string> ids{
      "tof_nickel_bank_geometry",          "tof_non_powgen_format",
      "tof_profile_function_one",          "tof_nickel_incident_spectrum",
      "tof_nickel_fit_window",             "tof_nickel_reflections",
      "tof_nickel_profile_fit",            "tof_nickel_profile_correlation",
      "tof_nickel_convergence",            "tof_nickel_derivatives",
      "tof_nickel_multibank_atomic",       "tof_nickel_multibank_fit",
      "tof_nickel_multibank_lattice",      "tof_nickel_multibank_identifiability",
      "tof_nickel_structural_multibank",   "tof_nickel_structural_fit",
      "tof_nickel_structural_correlation", "tof_nickel_structural_lattice",
      "tof_nickel_structural_u_iso"};
  // The size is asserted first because the loop below indexes both lists. The order of the checks
  // is part of what is tested.
  ASSERT_EQ(report->checks.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(report->checks[i].check_id, ids[i]);
  ASSERT_EQ(report->notes.size(), 4u);
  EXPECT_EQ(report->notes[0], "LANL bank 2 profile function 1; range=1101.6..8189.6 us; DIFC=4368.97000 us/A.");
  EXPECT_EQ(report->sample_count, 4431u);
  const auto [families, nearest] = reference_families();
  EXPECT_EQ(families, 102u);
  // The closest family is h² + k² + l² = 196, for example 14 0 0, at t ≈ 1104.54 us. It lies about
  // 2.94 us inside the lower end, so the count of 102 does not hang on rounding at a limit.
  EXPECT_NEAR(nearest, 2.9, 0.05);
  EXPECT_EQ(report->reflection_count, std::optional<std::uint64_t>(families));
  // 13293 is 3 × 4431, three times the sample count of the single-bank window.
  EXPECT_EQ(find_check(*report, "tof_nickel_multibank_atomic").measured, 13293.0);
  EXPECT_NEAR(*find_check(*report, "tof_nickel_multibank_lattice").measured, 3.5234, 5e-5);
  EXPECT_NEAR(*find_check(*report, "tof_nickel_structural_lattice").measured, 3.5234, 5e-5);
  EXPECT_NEAR(*find_check(*report, "tof_nickel_structural_u_iso").measured, 0.005, 0.0005);
}

// Returns "ok" on success, so a variant that should be refused but is accepted fails the message
// comparison.
std::string geometry_failure(const Variant& variant) {
  const auto summary = run_multibank_geometry(files_of(variant));
  return summary ? "ok" : summary.error().message();
}

TEST(NickelTofStages, BankContractsFailBeforeAnyRefinement) {
  EXPECT_EQ(geometry_failure({.bank3_function = 3}),
            "LANL nickel bank 3 does not use the pinned packed/function-1 contract");
  // Bins starting at 9000 us lie wholly beyond the window's upper end of 8189.6 us.
  EXPECT_EQ(geometry_failure({.bank4_start_us = 9000.0}), "LANL nickel bank 4 common TOF interval is empty");
  // Doubles near 1e18 are 128 apart, so a small offset to either side rounds away and the lower
  // and upper bounds coincide.
  EXPECT_EQ(geometry_failure({.bank3_zero = 1e18}), "TOF instrument bounds must be finite and increasing");
  // The missing angle is checked through the structural run, not through the geometry stage used
  // above.
  const auto structural = run_multibank_structural(files_of({.bank2_angle = false}));
  ASSERT_FALSE(structural);
  EXPECT_EQ(structural.error().message(), "LANL nickel bank 2 has no scattering angle");
}

TEST(NickelTofValidation, RegistryEntryNamesTheFirstFileThenRefusesUnpinnedFiles) {
  const ScratchDirectory scratch;
  const auto missing = run_nickel_tof_validation(scratch.path());
  ASSERT_FALSE(missing);
  // Only the start of the message is compared, since the rest is the system's own text. With both
  // files absent, the first one must be named.
  EXPECT_TRUE(missing.error().message().starts_with("could not access " + (scratch.path() / "nickel.raw").string()))
      << missing.error().message();
  // Both files now exist but hold filler. The refusal has to be about pinning, not a parse error
  // from their contents.
  write_file(scratch.path() / "nickel.raw", std::string(168'346, 'x'));
  write_file(scratch.path() / "inst_tof.prm", std::string(8'610, 'x'));
  const auto unpinned = run_nickel_tof_validation(scratch.path());
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().message(), R"(validation dataset "lanl-nickel-tof" is not pinned in this build)");
}

}  // namespace
}  // namespace velkarinth::validation
