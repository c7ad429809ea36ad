// The joint TOF geometry problems shared by the tests and the benchmark:
// three noiseless synthetic banks of one tetragonal phase started off the
// true cell and instruments, and the POWGEN LaB6 calibration run
// (PG3_17541.gsa with bank 2 of PGHR_60-2015A.prm, read in place) cut into
// two banks at 30,000 µs.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "checked_value.hpp"
#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "io/powder/tof_powder_reader.hpp"
#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"
#include "profiles/background.hpp"
#include "profiles/tof_accumulation.hpp"
#include "workflows/lattice/lattice_geometry.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry.hpp"

namespace velkarinth::workflows::tof_geometry_problems {

template <typename T, typename E>
T take(std::expected<T, E> result) {
  return test_support::value_or_abort(std::move(result), "joint TOF geometry problem");
}

inline model::RecordId record_id(const std::string& text) { return take(model::RecordId::create(text)); }

// Damping 1, floor 1e-12, minimum calculated value 1e-15; peak windows of
// `support` FWHM and tails of `tail_log` e-folds; threads 0: as many workers
// as the machine offers.
inline TofLeBailOptions lebail_options(std::uint64_t cycles, std::size_t threads, double support = 20.0,
                                       double tail_log = 20.0) {
  auto policy = take(execution::ExecutionPolicy::create(threads > 0 ? std::optional(threads) : std::nullopt, 1));
  return take(TofLeBailOptions::create(cycles, true, std::move(policy), 1.0, 1e-12, 1e-15, support, tail_log));
}

inline TofMultiBankGeometryOptions options(std::uint64_t cycles, std::size_t threads, double damping, double step,
                                           std::uint64_t backtracks, double unresolved_correlation = 0.95,
                                           double support = 20.0, double tail_log = 20.0) {
  return take(TofMultiBankGeometryOptions::create(lebail_options(cycles, threads, support, tail_log), damping, step,
                                                  backtracks, unresolved_correlation));
}

// The bank phase of `families` at the d-spacings of `cell`.
inline TofLeBailPhase shared_phase_at(const TofSharedLatticePhase& shared, const crystallography::UnitCell& cell,
                                      const std::vector<crystallography::GeneratedReflection>& families,
                                      std::vector<double> intensities, const profiles::TofInstrument& instrument,
                                      const std::string& name) {
  std::vector<std::string> ids;
  std::vector<crystallography::Hkl> hkl;
  for (const auto& family : families) {
    ids.push_back(family.id);
    hkl.push_back(family.hkl);
  }
  const auto geometry = take(tof_lattice_geometry(shared.parameterization, cell, hkl, instrument));
  return take(TofLeBailPhase::create(shared.phase_id, name, std::move(ids), std::move(hkl), geometry.d_spacings,
                                     std::move(intensities), 1.0));
}

// Three banks (DIFC 16,000, 10,000 and 6,000 µs/Å, DIFA −2, 1.5 and 0.5,
// ZERO 3, −4 and 8 µs; alpha 0.3, beta0 0.05, beta1 0.01 and
// sigma1 = (0.001·DIFC/2.3548)², a Gaussian FWHM of 0.1 % of t) of a P4/mmm
// cell a = 4.0 Å, c = 5.5 Å with its 40 families of d in 1.0–3.2 Å
// (intensities 500 to 5,000 in generation order), on logarithmic grids with
// Δt/t = 4e-4 over d 0.98–3.26 Å, over Chebyshev backgrounds (10, −2),
// (5, 1) and (8, 0.5); σ = √y, no noise. Peaks span 8 FWHM and tails 10
// e-folds, in the data and in every fit of them.
namespace synthetic {

inline constexpr double kSupportFwhm = 8.0;
inline constexpr double kTailLog = 10.0;

// λ, m and backtracks of a fit of these banks.
inline TofMultiBankGeometryOptions options(std::uint64_t cycles, std::size_t threads, double damping, double step,
                                           std::uint64_t backtracks) {
  return tof_geometry_problems::options(cycles, threads, damping, step, backtracks, 0.95, kSupportFwhm, kTailLog);
}

inline constexpr crystallography::UnitCell kTrueCell{4.0, 4.0, 5.5, 90.0, 90.0, 90.0};
inline constexpr std::array<double, 3> kDifc = {16000.0, 10000.0, 6000.0};
inline constexpr std::array<double, 3> kDifa = {-2.0, 1.5, 0.5};
inline constexpr std::array<double, 3> kZero = {3.0, -4.0, 8.0};
inline constexpr std::array<std::array<double, 2>, 3> kBackground = {{{10.0, -2.0}, {5.0, 1.0}, {8.0, 0.5}}};

inline profiles::TofInstrument instrument(std::size_t bank, double zero, double difa) {
  const double fwhm_per_d = 0.001 * kDifc[bank];
  const double sigma1 = (fwhm_per_d / 2.3548) * (fwhm_per_d / 2.3548);
  return take(profiles::TofInstrument::from_values(
      {zero, kDifc[bank], difa, 0.0, 0.3, 0.05, 0.01, 0.0, 0.0, sigma1, 0.0, 0.0, 0.0, 0.0, 0.0}));
}

inline std::vector<double> logarithmic_grid(const profiles::TofInstrument& truth) {
  const auto& v = truth.values();
  const auto tof = [&](double d) { return v[0] + v[1] * d + v[2] * d * d; };
  std::vector<double> t;
  for (double value = tof(0.98); value <= tof(3.26); value *= 1.0004) t.push_back(value);
  return t;
}

inline const std::vector<crystallography::GeneratedReflection>& families() {
  static const std::vector<crystallography::GeneratedReflection> generated = [] {
    const auto group = take(crystallography::space_group_by_number(123)).space_group;
    const auto generator = take(crystallography::PreparedReflectionGenerator::create(group, true, 1'000'000));
    return take(generator.generate(kTrueCell, crystallography::DSpacingRange{1.0, 3.2}));
  }();
  return generated;
}

inline std::vector<double> true_intensities() {
  const std::size_t n = families().size();
  std::vector<double> intensities(n);
  for (std::size_t k = 0; k < n; ++k) intensities[k] = 500.0 + 4500.0 * static_cast<double>(k) / (n - 1.0);
  return intensities;
}

// The shared phase at `start` within a [3.9, 4.1] and c [5.4, 5.6].
inline TofSharedLatticePhase shared_phase(const crystallography::UnitCell& start) {
  const auto group = take(crystallography::space_group_by_number(123)).space_group;
  auto setting = take(LatticeParameterization::create(group, start));
  auto bounds = take(LatticeBounds::create(setting, {3.9, 5.4}, {4.1, 5.6}));
  return take(TofSharedLatticePhase::create(record_id("tet"), std::move(setting), std::move(bounds), start));
}

struct Start {
  double a_factor = 1.0005;  // a = 4.0 · a_factor
  double c_factor = 0.9995;
  std::array<double, 3> zero_shift = {0.0, 1.0, -1.5};
  std::array<double, 3> difa_shift = {0.0, 0.3, -0.3};
};

// Banks "bank1" to "bank3" at the true intensities and backgrounds, seen
// from the start cell and instruments; ZERO in [−30, 30] µs and DIFA in
// [−5, 5] selected in banks 2 and 3, every DIFC fixed.
inline TofMultiBankGeometryInput problem(const Start& start = {}) {
  const crystallography::UnitCell cell{4.0 * start.a_factor, 4.0 * start.a_factor, 5.5 * start.c_factor,
                                       90.0, 90.0, 90.0};
  TofMultiBankGeometryInput input;
  input.lattice_phases.push_back(shared_phase(cell));
  const TofSharedLatticePhase& shared = input.lattice_phases.front();
  const TofSharedLatticePhase true_shared = shared_phase(kTrueCell);
  for (std::size_t b = 0; b < 3; ++b) {
    const profiles::TofInstrument truth = instrument(b, kZero[b], kDifa[b]);
    const std::vector<double> t = logarithmic_grid(truth);
    const TofLeBailPhase true_phase =
        shared_phase_at(true_shared, kTrueCell, families(), true_intensities(), truth, "tetragonal");
    const auto view = take(profiles::GridView::create(t));
    const auto peaks = take(profiles::accumulate_tof_batch(view, true_phase.d_spacing_angstrom,
                                                           true_phase.integrated_intensity, kSupportFwhm, kTailLog,
                                                           truth));
    auto background = take(TofChebyshevBackground::create(
        "chebyshev", {kBackground[b][0], kBackground[b][1]}, {t.front(), t.back()}));
    const std::vector<double> background_y = take(background.calculate(t));
    std::vector<double> observed(t.size());
    std::vector<double> sigma(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
      observed[i] = peaks.values[i] + background_y[i];
      sigma[i] = std::sqrt(observed[i]);
    }
    auto pattern = take(model::TofPatternRecord::create(t, std::move(observed), std::move(sigma), std::nullopt,
                                                        std::vector<double>(t.size(), 0.0)));
    const profiles::TofInstrument seen =
        instrument(b, kZero[b] + start.zero_shift[b], kDifa[b] + start.difa_shift[b]);
    TofLeBailPhase phase = shared_phase_at(shared, cell, families(), true_intensities(), seen, "tetragonal");
    auto bank_input = take(take(TofLeBailInput::create(std::move(pattern), seen, {std::move(phase)}))
                               .with_refinable_background(std::move(background)));
    input.banks.push_back({record_id("bank" + std::to_string(b + 1)), std::move(bank_input)});
  }
  using P = profiles::TofInstrumentParameter;
  for (const char* bank : {"bank2", "bank3"}) {
    input.instrument_models.push_back(
        take(TofBankInstrumentModel::create(record_id(bank), {{P::Zero, -30.0, 30.0}, {P::Difa, -5.0, 5.0}})));
  }
  return input;
}

}  // namespace synthetic

// The POWGEN run of LaB6 (NIST SRM 660b) cut at 30,000 µs into banks "b1" and
// "b2", both with the bank-2 instrument of the parameter file; each keeps the
// Smooth Bruckner estimate (20 points, 50 passes) of the whole pattern as its
// fixed background and refines 8 Chebyshev terms from 0 over its own range.
// The 330 Pm-3m families with d in 0.25–5 Å on the whole grid from
// a = 4.156826 Å (bounds ±1 %) start at zero intensity; ZERO of b2 is
// selected within ±20 µs of its start. Nothing when the dataset is absent.
namespace powgen {

inline constexpr double kCutUs = 30'000.0;

inline std::optional<TofMultiBankGeometryInput> problem(const std::filesystem::path& datasets) {
  const std::filesystem::path dir = datasets / "powgen-lab6-tof-calibration";
  if (!std::filesystem::exists(dir / "PG3_17541.gsa") || !std::filesystem::exists(dir / "PGHR_60-2015A.prm")) {
    return std::nullopt;
  }
  const auto data = take(io::read_tof_powder_file_as(dir / "PG3_17541.gsa", io::TofPowderFormat::Auto, 2,
                                                     std::uint64_t{64} << 20, 5'000'000));
  const profiles::TofInstrument instrument =
      take(io::read_gsas_tof_instrument_file(dir / "PGHR_60-2015A.prm", 2, std::uint64_t{4} << 20)).instrument;
  const model::TofPatternRecord& whole = data.pattern;
  const std::vector<double>& t = whole.tof_us();
  const std::vector<double> fixed = take(profiles::background::smooth_bruckner(*whole.observed_y(), 20, 50));

  const crystallography::UnitCell cell{4.156826, 4.156826, 4.156826, 90.0, 90.0, 90.0};
  const auto group = take(crystallography::space_group_by_number(221)).space_group;
  const auto generator = take(crystallography::PreparedReflectionGenerator::create(group, true, 1'000'000));
  const auto& v = instrument.values();
  const auto families = take(generator.generate(
      cell, crystallography::TofRange{t.front(), t.back(), 0.25, 5.0, v[0], v[1], v[2], v[3]}));
  auto setting = take(LatticeParameterization::create(group, cell));
  auto bounds = take(LatticeBounds::around(setting, 0.01, 1.0));
  TofMultiBankGeometryInput input;
  input.lattice_phases.push_back(
      take(TofSharedLatticePhase::create(record_id("lab6"), std::move(setting), std::move(bounds), cell)));

  for (const bool upper : {false, true}) {
    std::vector<double> tof, observed, sigma, background;
    model::PatternMask mask;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if ((t[i] >= kCutUs) != upper) continue;
      tof.push_back(t[i]);
      observed.push_back((*whole.observed_y())[i]);
      sigma.push_back((*whole.uncertainty())[i]);
      mask.push_back(whole.mask() ? (*whole.mask())[i] : std::uint8_t{1});
      background.push_back(fixed[i]);
    }
    const std::array<double, 2> domain = {tof.front(), tof.back()};
    auto pattern = take(model::TofPatternRecord::create(std::move(tof), std::move(observed), std::move(sigma),
                                                        std::move(mask), std::move(background)));
    TofLeBailPhase phase = shared_phase_at(input.lattice_phases.front(), cell, families,
                                           std::vector<double>(families.size(), 0.0), instrument,
                                           "NIST SRM 660b LaB6 calibration material");
    auto chebyshev = take(TofChebyshevBackground::create("chebyshev", std::vector<double>(8, 0.0), domain));
    auto bank_input = take(take(TofLeBailInput::create(std::move(pattern), instrument, {std::move(phase)}))
                               .with_refinable_background(std::move(chebyshev)));
    input.banks.push_back({record_id(upper ? "b2" : "b1"), std::move(bank_input)});
  }
  using P = profiles::TofInstrumentParameter;
  input.instrument_models.push_back(
      take(TofBankInstrumentModel::create(record_id("b2"), {{P::Zero, v[0] - 20.0, v[0] + 20.0}})));
  return input;
}

}  // namespace powgen

}  // namespace velkarinth::workflows::tof_geometry_problems
