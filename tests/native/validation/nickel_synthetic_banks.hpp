// Synthetic LANL-style nickel files (no test framework; shared with the
// benchmark): a GSAS instrument file of profile function 1 with BNKPAR
// angles and type-4 incident spectra for banks 2 to 4, and a packed CONST STD
// pattern of those banks computed from FCC nickel (a = 3.5234 A, Uiso 0.005
// A^2) with the package's TOF engine and multiplied by each bank's spectrum.
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "profiles/tof_incident_spectrum.hpp"
#include "validation/dataset.hpp"
#include "workflows/tof_structural/tof_structural_objective.hpp"

namespace velkarinth::validation::nickel_synthetic {

// Produces the text of a matching instrument file and pattern file without touching the disk. One
// table of banks feeds both the profile calculation and the printed instrument records, so the two
// files describe the same peaks. The counts are computed once on first use and shared by all
// callers; a Variant changes only what is printed, which lets a file disagree with its counts on
// purpose. files_of joins the two texts into the form that verified files have.
inline constexpr double kStartUs = 620.8;  // bin j has its centre at (j + 0.5)·1.6 + 620.8 µs
inline constexpr double kStepUs = 1.6;
inline constexpr std::size_t kBins = 5120;

// Angle in degrees, difc and zero as the time-of-flight calibration, and the leading spectrum
// coefficients. A change here reaches the counts and the instrument text together.
struct Bank {
  std::uint64_t number;
  double two_theta;
  double difc;
  double zero;
  std::array<double, 3> spectrum;  // c0, c1 (Maxwellian amplitude), c2
};

// Bank 2 as pinned; banks 3 and 4 at other angles and calibrations.
inline constexpr std::array<Bank, 3> kBanks{{{2, 88.05, 4368.97, 5.0, {1.0, 3.0, 1.5}},
                                                   {3, 150.0, 6100.0, -3.0, {1.2, 2.0, 1.2}},
                                                   {4, 40.0, 2150.0, 8.0, {0.8, 4.0, 2.0}}}};

// Sharp peaks with short tails: the Smooth Bruckner window (20 samples)
// then follows the background under every peak.
inline constexpr double kBeta0 = 0.1;
inline constexpr double kBeta1 = 0.01;
inline constexpr double kSigma1 = 10.0;
inline constexpr double kSigma2 = 0.5;

// The defaults print the banks as they stand in kBanks. Each member alters one printed item: the
// profile function or zero of bank 3, the presence of bank 2's angle record, or the start time in
// bank 4's header.
struct Variant {
  std::uint64_t bank3_function = 1;
  bool bank2_angle = true;
  double bank3_zero = kBanks[1].zero;
  double bank4_start_us = kStartUs;
};

inline profiles::TofInstrument instrument(const Bank& bank) {
  // The values go by position. 0.14276 is repeated as a literal in the PRCF11 record, and the two
  // have to stay equal or the file would describe other peaks than the counts contain.
  return *profiles::TofInstrument::from_values(
      {bank.zero, bank.difc, 0.0, 0.0, 0.14276, kBeta0, kBeta1, 0.0, 0.0, kSigma1, kSigma2, 0.0, 0.0, 0.0, 0.0});
}

inline profiles::TofIncidentSpectrum spectrum(const Bank& bank) {
  // Only the first three of the twelve coefficients are set; the ICOFF records print zeros for the
  // other nine.
  std::array<double, 12> c{};
  c[0] = bank.spectrum[0];
  c[1] = bank.spectrum[1];
  c[2] = bank.spectrum[2];
  // The limits are in microseconds; the ITYP record prints the same range in milliseconds, 0.7500
  // to 8.1904.
  return *profiles::TofIncidentSpectrum::create(c, 750.0, 8190.4);
}

inline std::string instrument_text(const Variant& variant) {
  std::string text = "INS   BANK      4\nINS   HTYPE   PNTR\n";
  char line[160];
  for (const Bank& bank : kBanks) {
    const auto n = bank.number;
    // The altered zero reaches the text only; the counts are always computed with the value in
    // kBanks.
    const double zero = n == 3 ? variant.bank3_zero : bank.zero;
    const std::uint64_t function = n == 3 ? variant.bank3_function : 1;
    // The snprintf call is the argument, so it has filled the buffer before this body appends from
    // it.
    const auto add = [&](int length) { text.append(line, static_cast<std::size_t>(length)); };
    // Seventeen significant digits let a double be read back exactly. Two decimals are enough for
    // difc, as no value in the table has more.
    add(std::snprintf(line, sizeof line, "INS %2llu ICONS %.2f 0.0 %.17g 0.0\n", static_cast<unsigned long long>(n),
                      bank.difc, zero));
    // Leaves out the whole angle record for bank 2, not just the angle.
    if (n != 2 || variant.bank2_angle) {
      add(std::snprintf(line, sizeof line, "INS %2lluBNKPAR 1.500 %.2f 0.0 0.0 0.2 1 1\n",
                        static_cast<unsigned long long>(n), bank.two_theta));
    }
    add(std::snprintf(line, sizeof line, "INS %2lluI ITYP    4  0.7500  8.1904\n", static_cast<unsigned long long>(n)));
    add(std::snprintf(line, sizeof line, "INS %2lluICOFF1 %.17g %.17g %.17g 0.0\n", static_cast<unsigned long long>(n),
                      bank.spectrum[0], bank.spectrum[1], bank.spectrum[2]));
    add(std::snprintf(line, sizeof line, "INS %2lluICOFF2 0.0 0.0 0.0 0.0\n", static_cast<unsigned long long>(n)));
    add(std::snprintf(line, sizeof line, "INS %2lluICOFF3 0.0 0.0 0.0 0.0\n", static_cast<unsigned long long>(n)));
    add(std::snprintf(line, sizeof line, "INS %2lluPRCF1 %llu 12 0.002\n", static_cast<unsigned long long>(n),
                      static_cast<unsigned long long>(function)));
    // The shape constants are the ones instrument() uses, so fitting the file starts from the
    // widths that made the peaks.
    add(std::snprintf(line, sizeof line, "INS %2lluPRCF11 0.0 0.14276 %.17g %.17g\n",
                      static_cast<unsigned long long>(n), kBeta0, kBeta1));
    add(std::snprintf(line, sizeof line, "INS %2lluPRCF12 0.0 %.17g %.17g 0.0\n", static_cast<unsigned long long>(n),
                      kSigma1, kSigma2));
  }
  return text;
}

inline std::vector<double> bin_centres(double start) {
  std::vector<double> t(kBins);
  // The half step moves from the bin's edge to its centre: with the default start the first is at
  // 621.6 and the last at 8,812.0.
  for (std::size_t j = 0; j < kBins; ++j) t[j] = (static_cast<double>(j) + 0.5) * kStepUs + start;
  return t;
}

// Counts per bin of every bank: 1.6·spectrum·(k·unit-scale nickel pattern +
// a sloping background), the peak scale k giving the strongest bin about
// 4,000 counts over some 500 of background.
inline const std::vector<std::vector<double>>& bank_counts() {
  // A function-local static is initialised once, even with several threads, and the returned
  // reference stays valid for the rest of the program. If the calculation throws, nothing is
  // stored and the next call tries again.
  static const std::vector<std::vector<double>> counts = [] {
    const auto group = crystallography::space_group_by_number(225)->space_group;
    const auto generator = *crystallography::PreparedReflectionGenerator::create(group, true, 100'000);
    // The upper limit of 3.0 Å lies above the longest spacing of this cell, 3.5234/√3 ≈ 2.03 Å for
    // 111, so no reflection is lost at that end.
    const auto families = *generator.generate({3.5234, 3.5234, 3.5234, 90.0, 90.0, 90.0},
                                              crystallography::DSpacingRange{0.2, 3.0});
    // One atom at the origin suffices, because the space group's symmetry generates the other
    // sites. The reflection lists start empty and are filled below.
    engine::StructuralPhaseDefinition definition{
        .cell = {3.5234, 3.5234, 3.5234, 90.0, 90.0, 90.0},
        .space_group = group,
        .hkl = {},
        .multiplicity = {},
        .fractional_xyz = {{0.0, 0.0, 0.0}},
        .occupancy = {1.0},
        .u_iso_angstrom2 = {0.005},
        .anisotropic_mask = {false},
        .u_aniso_cif_angstrom2 = {{}},
        .scattering_species = {"Ni"},
        .scattering_real_offset = {},
        .scattering_imag_offset = {},
        .scale = 1.0,
        .coordinate_tolerance = 1e-10,
        .scattering_model = engine::ScatteringModel::neutron_nuclear,
        .correction_model = crystallography::IntegratedIntensityCorrectionModel::neutral(),
    };
    // Index and multiplicity are appended in step so that they stay aligned, and this has to
    // happen before the definition is moved into the phase.
    for (const auto& family : families) {
      definition.hkl.push_back(family.hkl);
      definition.multiplicity.push_back(family.multiplicity);
    }
    auto phase = *workflows::RietveldPhase::new_with_site_ids(
        *model::RecordId::create("nickel"), "nickel", {*model::RecordId::create("ni")}, std::move(definition),
        profiles::OwnedCwContributions::neutral(families.size()));
    const std::vector<double> grid = bin_centres(kStartUs);
    std::vector<workflows::StructuralTofBank> banks;
    for (const Bank& bank : kBanks) {
      // The ones are only formal observations, as the counts use nothing but the calculated
      // profile. Scale and background are not refined; this is a single evaluation.
      banks.push_back(workflows::StructuralTofBank{
          .bank_id = *model::RecordId::create("bank-" + std::to_string(bank.number)),
          .pattern = *model::TofPatternRecord::create(grid, std::vector<double>(kBins, 1.0)),
          .instrument = instrument(bank),
          .two_theta_deg = bank.two_theta,
          .correction = crystallography::IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(
              bank.two_theta),
          .scale = 1.0,
          .scale_bounds = {0.0, 1e30},
          .refine_scale = false,
          .background = std::nullopt,
          .refine_background = false,
          .instrument_bounds = {},
      });
    }
    workflows::StructuralTofMultiBankInput input{
        .execution = *execution::ExecutionPolicy::create(std::size_t{1}, 1),
        .phase = std::move(phase),
        .banks = std::move(banks),
        .lattice_bounds = std::nullopt,
        .support_fwhm = 20.0,
        .tail_log = 20.0,
        .structural_selection = {},
        .use_uncertainty = true,
    };
    const auto objective = workflows::PreparedStructuralTofMultiBankObjective::create(input);
    // The counts are useless without the calculation, so a failure is thrown; this header has no
    // test framework to report it with.
    if (!objective) throw std::runtime_error(objective.error().message());
    const auto calculation = objective->calculate();
    if (!calculation) throw std::runtime_error(calculation.error().message());
    std::vector<std::vector<double>> out;
    for (std::size_t k = 0; k < kBanks.size(); ++k) {
      const auto& profile = calculation->banks[k].profile_y;
      const auto incident = spectrum(kBanks[k]);
      double strongest = 0.0;
      for (std::size_t j = 0; j < kBins; ++j) {
        // The maximum is taken after multiplying by the spectrum, which can make another peak the
        // strongest than in the bare profile.
        strongest = std::max(strongest, profile[j] * incident.evaluate(grid[j])->intensity);
      }
      // At the strongest bin the peak part becomes 1.6 · strongest · scale = 4,000, the background
      // coming on top.
      const double scale = 4'000.0 / (kStepUs * strongest);
      std::vector<double> bins(kBins);
      for (std::size_t j = 0; j < kBins; ++j) {
        // Falls in a straight line from about 368 at the first bin to about 204 at the last, so it
        // remains positive over the grid.
        const double background = 300.0 - 0.02 * (grid[j] - 4000.0);
        // The spectrum multiplies the background too, so dividing a bin by its width and spectrum
        // gives back a straight line under the peaks.
        bins[j] = kStepUs * incident.evaluate(grid[j])->intensity * (scale * profile[j] + background);
      }
      out.push_back(std::move(bins));
    }
    return out;
  }();
  return counts;
}

// Prints the shared counts bank by bank, in the order of kBanks that bank_counts() also follows.
inline std::string pattern_text(const Variant& variant) {
  std::string text = "Synthetic FCC nickel, banks 2 to 4\n";
  char field[96];
  for (std::size_t k = 0; k < kBanks.size(); ++k) {
    // Only the header's start changes for bank 4; its counts still belong to the default grid.
    const double start = kBanks[k].number == 4 ? variant.bank4_start_us : kStartUs;
    // The two sizes are the number of bins and the number of ten-value lines, 5120 and 512.
    const int n = std::snprintf(field, sizeof field, "BANK %llu %zu %zu CONST %.2f %.1f 0 0 STD",
                                static_cast<unsigned long long>(kBanks[k].number), kBins, kBins / 10, start, kStepUs);
    text.append(field, static_cast<std::size_t>(n));
    // Pads the header to 80 characters. The header must not be longer than that, because the
    // unsigned subtraction would wrap to a huge count.
    text += std::string(80 - static_cast<std::size_t>(n), ' ') + "\n";
    for (std::size_t j = 0; j < kBins; ++j) {
      // Two spaces and six digits make eight characters, so ten values fill an 80-character line.
      // The counts are rounded to whole numbers here.
      std::snprintf(field, sizeof field, "  %6.0f", bank_counts()[k][j]);
      text += field;
      // As 5120 is a multiple of ten, the last line of a bank is full and ends with a newline, so
      // the next header starts on a line of its own.
      if (j % 10 == 9) text += "\n";
    }
  }
  return text;
}

// The pattern comes first and the instrument file second, in the same form a verified directory
// would give, but with no check of size or digest.
inline std::vector<VerifiedFile> files_of(const Variant& variant) {
  return {VerifiedFile{"nickel.raw", pattern_text(variant)}, VerifiedFile{"inst_tof.prm", instrument_text(variant)}};
}

}  // namespace velkarinth::validation::nickel_synthetic
