// Effective-profile estimation on the lead sulfate X-ray pattern of the
// published tutorial (PBSO4.XRA, read in place from
// shared/datasets/gsasii-pbso4-cw), set up as a new user would: the measured
// points of 16.0 to 158.4°, a Smooth Bruckner background (100 points, 50
// iterations) kept fixed, one fixed Le Bail phase with the Pnma families of
// the CIF cell at Cu Kα1 and zero starting intensities, mode "automatic".
// Kα2 is not modelled, so the estimate absorbs it. Shared by the test and
// the benchmark.
#pragma once

#include <cmath>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crystallography/reflection_generation.hpp"
#include "io/cif/structure_import.hpp"
#include "pbso4_rietveld.hpp"
#include "profiles/background.hpp"
#include "workflows/estimators/profile_estimation.hpp"

namespace velkarinth::workflows::pbso4_profile {

inline constexpr double kAlpha1 = 1.5405;
inline constexpr double kFirst = 16.0;
inline constexpr double kLast = 158.4;

template <class Result>
std::expected<typename Result::value_type, std::string> checked(Result result) {
  if (!result) return std::unexpected(std::string(result.error().message()));
  return std::move(*result);
}

// U and V of INST_XRY.PRM (2 and −2 centidegrees squared); W = 20
// centidegrees squared and X = Y = 1 centidegree, wider than the file's
// 5, 0.1 and 0, since the measured peaks carry sample broadening and the
// unresolved Kα2. (From the file's own W, X and Y the uvw rung drives the
// Gaussian variance below zero at the last grid point, 158.4°, and the
// estimation stops there.)
inline profiles::ConstantWavelengthInstrument instrument() {
  using pbso4::kCenti;
  return {kAlpha1, 2.0 * kCenti * kCenti, -2.0 * kCenti * kCenti, 20.0 * kCenti * kCenti, kCenti, kCenti};
}

inline std::expected<ProfileEstimationInput, std::string> input() {
  auto measured = pbso4::pattern("PBSO4.XRA", kFirst, kLast);
  if (!measured) return std::unexpected(measured.error());
  model::PatternArrays arrays = std::move(*measured).release();
  auto background = checked(profiles::background::smooth_bruckner(*arrays.observed_y, 100, 50));
  if (!background) return std::unexpected(background.error());
  auto pattern = checked(model::PatternRecord::create(std::move(arrays.coordinates), std::move(arrays.observed_y),
                                                      std::move(arrays.uncertainty), std::nullopt,
                                                      std::move(*background)));
  if (!pattern) return std::unexpected(pattern.error());

  auto cif = checked(
      io::read_cif_file(pbso4::dataset("PbSO4-Wyckoff.cif"), std::nullopt, false, {1u << 20, 16, 4096, 4096}));
  if (!cif) return std::unexpected(cif.error());
  const auto& c = cif->structure.cell;
  const crystallography::UnitCell cell{c[0], c[1], c[2], c[3], c[4], c[5]};
  auto generator = checked(crystallography::PreparedReflectionGenerator::create(cif->structure.space_group, true,
                                                                                 10'000'000));
  if (!generator) return std::unexpected(generator.error());
  auto families = checked(generator->generate(cell, crystallography::ConstantWavelengthRange{kFirst, kLast, kAlpha1}));
  if (!families) return std::unexpected(families.error());
  std::vector<std::string> ids;
  std::vector<crystallography::Hkl> hkl;
  std::vector<double> d;
  std::vector<double> positions;
  for (const auto& family : *families) {
    ids.push_back(family.id);
    hkl.push_back(family.hkl);
    d.push_back(family.d_spacing_angstrom);
    positions.push_back(2.0 * std::asin(kAlpha1 / (2.0 * family.d_spacing_angstrom)) * 180.0 / M_PI);
  }
  const std::size_t count = ids.size();
  auto phase = checked(LeBailPhase::create("PbSO4", "lead sulfate", std::move(ids), std::move(hkl), std::move(d),
                                           std::move(positions), std::vector<double>(count, 0.0), {}));
  if (!phase) return std::unexpected(phase.error());
  return checked(ProfileEstimationInput::create(std::move(*pattern), instrument(), std::move(*phase)));
}

// Le Bail: 20 iterations at most, 2 at least, tolerances 1e-6 and 1e-8,
// 20 FWHM of support. The ladder: relative improvement 1 %, no absolute
// threshold, correlations up to 0.99.
inline std::expected<ProfileEstimationOptions, std::string> options(std::optional<std::size_t> workers) {
  auto policy = checked(execution::ExecutionPolicy::create(workers, 2));
  if (!policy) return std::unexpected(policy.error());
  auto lebail = checked(
      LeBailOptions::create(20, 2, 1e-6, 1e-8, 1.0, 1e-15, 1e-12, true, 0.9999999999, false, 20.0, *policy));
  if (!lebail) return std::unexpected(lebail.error());
  return checked(ProfileEstimationOptions::create(ProfileEstimationMode::Automatic, false, std::move(*lebail), 0.01,
                                                  0.0, 0.99));
}

}  // namespace velkarinth::workflows::pbso4_profile
