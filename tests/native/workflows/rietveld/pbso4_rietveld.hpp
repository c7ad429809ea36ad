// The lead sulfate tutorial as Rietveld inputs, read in place from the
// published files in shared/datasets/gsasii-pbso4-cw through the package's
// readers (shared by the Rietveld tests and the pattern benchmark):
// - X-ray: PBSO4.XRA on 16.0 to 158.4° (5,697 points), Cu Kα1/Kα2 as a fixed
//   spectrum, FCJ axial asymmetry, a fixed phase with size and microstrain
//   broadening;
// - neutron: PBSO4.CWN on 19.0 to 153.0° (2,681 points), a dynamic phase whose
//   reflections a lattice domain (±1 % edges) generates.
// The instrument values are those of INST_XRY.PRM and inst_d1a.prm, written
// out below.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "crystallography/reflection_generation.hpp"
#include "engine/bare_phase_definition.hpp"
#include "io/cif/structure_import.hpp"
#include "io/powder/powder_reader.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/lattice/lattice_reflection_domain.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"

#ifndef VELKARINTH_DATASETS_DIR
// The fallback is a relative path, so it is resolved against the working directory of the running
// process. A build that starts the tests from elsewhere has to define the macro itself.
#define VELKARINTH_DATASETS_DIR "../shared/datasets"
#endif

namespace velkarinth::workflows::pbso4 {

inline std::filesystem::path dataset(const char* name) {
  return std::filesystem::path(VELKARINTH_DATASETS_DIR) / "gsasii-pbso4-cw" / name;
}

// A present file is not opened or parsed here. The one-argument exists returns false for a missing
// file but throws filesystem_error when the query itself fails.
inline bool datasets_present() {
  for (const char* name : {"PBSO4.XRA", "PBSO4.CWN", "PbSO4-Wyckoff.cif"}) {
    if (!std::filesystem::exists(dataset(name))) return false;
  }
  return true;
}

// The measured points with first <= 2θ <= last (counts and σ as read).
inline std::expected<model::PatternRecord, std::string> pattern(const char* file, double first_deg, double last_deg) {
  auto data = io::read_powder_file(dataset(file), io::PowderFormat::Auto, 1, 1u << 24, 1u << 20);
  if (!data) return std::unexpected(data.error().message());
  const auto& p = data->pattern;
  std::vector<double> x, y, sigma;
  for (std::size_t i = 0; i < p.sample_count(); ++i) {
    // The slack of 1e-9° keeps an end point that rounding has put just outside the limit. With
    // first_deg 16.0 a point at 15.9999999999 stays, while one at 15.99 is dropped.
    if (p.x_deg()[i] < first_deg - 1e-9 || p.x_deg()[i] > last_deg + 1e-9) continue;
    x.push_back(p.x_deg()[i]);
    // Counts and uncertainties are optional in the record and are dereferenced here without a
    // check, so the file must supply both. The same index i keeps the three vectors parallel.
    y.push_back((*p.observed_y())[i]);
    sigma.push_back((*p.uncertainty())[i]);
  }
  auto record = model::PatternRecord::create(std::move(x), std::move(y), std::move(sigma));
  if (!record) return std::unexpected(record.error().message());
  return std::move(*record);
}

// PbSO4-Wyckoff.cif (Pnma, five sites, U_iso 0.01 Å²) without reflections.
inline std::expected<std::pair<engine::StructuralPhaseDefinition, std::vector<model::RecordId>>, std::string>
definition(engine::ScatteringModel scattering, crystallography::IntegratedIntensityCorrectionModel correction) {
  const auto cif = io::read_cif_file(dataset("PbSO4-Wyckoff.cif"), std::nullopt, false, {1u << 20, 16, 4096, 4096});
  if (!cif) return std::unexpected(cif.error().message());
  const auto& structure = cif->structure;
  const auto& c = structure.cell;
  // The correction is moved into the definition, so it must not be read afterwards. The loop below
  // then appends one entry per site to each site array and to site_ids, and that shared order is
  // what ties an id to its atom.
  auto d = engine::testing::bare_definition({c[0], c[1], c[2], c[3], c[4], c[5]}, structure.space_group, 1e-3,
                                            scattering, std::move(correction));
  std::vector<model::RecordId> site_ids;
  for (const auto& site : structure.sites) {
    d.fractional_xyz.push_back(site.fractional_xyz);
    d.occupancy.push_back(site.occupancy);
    // A site without an isotropic value in the CIF gets 0.01 Å².
    d.u_iso_angstrom2.push_back(site.u_iso_angstrom2.value_or(0.01));
    // The sites are isotropic: the mask is false and an empty tensor holds the place, which keeps
    // these arrays growing in step with the site list.
    d.anisotropic_mask.push_back(false);
    d.u_aniso_cif_angstrom2.push_back({});
    d.scattering_species.push_back(site.element_symbol);
    auto site_id = model::RecordId::create(site.site_id);
    if (!site_id) return std::unexpected(site_id.error().message());
    site_ids.push_back(std::move(*site_id));
  }
  return std::pair{std::move(d), std::move(site_ids)};
}

// GSAS widths are in centidegrees (U, V, W in centidegrees squared).
inline constexpr double kCenti = 0.01;

// INST_XRY.PRM: ICONS 1.5405, 1.5443, zero 0, polarisation 0.7, Kα2/Kα1 0.5;
// PRCF11 U, V, W, X = 2, −2, 5, 0.1; PRCF12 Y = 0 and the axial ratio 0.015,
// split evenly between sample and detector.
inline std::expected<RietveldInput, std::string> xray_input() {
  // Kα1 is the reference wavelength for the intensity correction, the reflection range and the
  // instrument. Kα2 enters through the spectrum alone.
  constexpr double kAlpha1 = 1.5405;
  constexpr double kAlpha2 = 1.5443;
  auto observed = pattern("PBSO4.XRA", 16.0, 158.4);
  if (!observed) return std::unexpected(observed.error());
  using Correction = crystallography::IntegratedIntensityCorrectionModel;
  auto structure =
      definition(engine::ScatteringModel::xray_non_resonant, Correction::bragg_brentano_polarized_lp(kAlpha1, 0.7));
  if (!structure) return std::unexpected(structure.error());
  // The names refer to the pair inside structure, not to copies, so the moves into the phase below
  // empty that pair.
  auto& [d, site_ids] = *structure;
  const auto generator = crystallography::PreparedReflectionGenerator::create(d.space_group, true, 10'000'000);
  if (!generator) return std::unexpected(std::string(generator.error().message()));
  // The range comes from the first and last points kept by pattern, so changing the limits above
  // changes the reflection list too. This must run before observed is moved into the input.
  const auto reflections = generator->generate(
      d.cell, crystallography::ConstantWavelengthRange{observed->x_deg().front(), observed->x_deg().back(), kAlpha1});
  if (!reflections) return std::unexpected(std::string(reflections.error().message()));
  for (const auto& r : *reflections) {
    // A reflection and its multiplicity are appended together, because the two arrays are matched
    // by index.
    d.hkl.push_back(r.hkl);
    d.multiplicity.push_back(r.multiplicity);
  }
  // The count is taken before the call below, which moves d. Function arguments have no fixed
  // evaluation order, so reading d.hkl.size() inside that call would be unreliable.
  const std::size_t n = d.hkl.size();
  auto phase = RietveldPhase::new_with_site_ids(model::RecordId::create("PbSO4").value(), "PbSO4", std::move(site_ids),
                                                std::move(d), profiles::OwnedCwContributions::neutral(n));
  if (!phase) return std::unexpected(phase.error().message());
  // Crystallite size is 250 nm with K 0.9, and microstrain is 0.0005. Callers wanting other
  // broadening replace the model on the finished phase, as xray_case and staged_xray do.
  RietveldSamplePhysicsModel broadening{SamplePhysicsComposite{
      {RietveldSamplePhysicsModel{IsotropicSize{250.0, 0.9}}, RietveldSamplePhysicsModel{IsotropicMicrostrain{5e-4}}}}};
  // The weights pair with the wavelengths by position: Kα1 has 1.0 and Kα2 half of that.
  auto spectrum = model::FixedWavelengthSpectrum::create({kAlpha1, kAlpha2}, {1.0, 0.5});
  if (!spectrum) return std::unexpected(spectrum.error().message());
  // U, V and W are squared widths and take the factor twice, so U is 2 × 0.01 × 0.01 = 0.0002
  // deg². X is a plain width and takes it once: 0.1 × 0.01 = 0.001°.
  const profiles::ConstantWavelengthInstrument instrument{kAlpha1,       2.0 * kCenti * kCenti, -2.0 * kCenti * kCenti,
                                                          5.0 * kCenti * kCenti, 0.1 * kCenti,          0.0};
  // The axial ratio 0.015 is passed as two halves of 0.0075. No background model is set, so a
  // caller that refines one adds it afterwards.
  auto input = RietveldInput::create(std::move(*observed), instrument, profiles::AxialGeometry{0.0075, 0.0075}, {},
                                     {std::move(*phase).with_sample_physics(std::move(broadening))},
                                     {.background = std::nullopt, .fixed_spectrum = std::move(*spectrum)});
  if (!input) return std::unexpected(input.error().message());
  return std::move(*input);
}

// inst_d1a.prm: ICONS λ 1.909, zero −0.1; PRCF11 U, V, W = 354.031, −760.404,
// 651.592 (Gaussian only, no asymmetry).
inline std::expected<RietveldInput, std::string> neutron_input() {
  constexpr double kLambda = 1.909;
  auto observed = pattern("PBSO4.CWN", 19.0, 153.0);
  if (!observed) return std::unexpected(observed.error());
  auto structure =
      definition(engine::ScatteringModel::neutron_nuclear,
                 crystallography::IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(kLambda));
  if (!structure) return std::unexpected(structure.error());
  auto& [d, site_ids] = *structure;
  // Space group and cell are read here, while d still owns them; d is moved into the phase further
  // down.
  auto parameterization = LatticeParameterization::create(d.space_group, d.cell);
  if (!parameterization) return std::unexpected(parameterization.error().message());
  // These bounds limit the cells for which the domain supplies reflections: 1 % on an edge and 1°
  // on an angle. An edge of 10 Å may thus run from 9.9 to 10.1 Å.
  auto bounds = LatticeBounds::around(*parameterization, 0.01, 1.0);
  if (!bounds) return std::unexpected(bounds.error().message());
  // The bounds were derived from the parameterization, so both can be given up to the domain only
  // now.
  auto domain = LatticeReflectionDomain::create(std::move(*parameterization), std::move(*bounds), kLambda,
                                                {observed->x_deg().front(), observed->x_deg().back()}, 1.0, true,
                                                10'000'000, 1.0);
  if (!domain) return std::unexpected(domain.error().message());
  // Unlike the X-ray phase, this one gets no reflection list in d.hkl; the domain passed along
  // provides the reflections.
  auto phase = RietveldPhase::from_lattice_domain(model::RecordId::create("PbSO4").value(), "PbSO4",
                                                  std::move(site_ids), std::move(d), std::move(*domain));
  if (!phase) return std::unexpected(phase.error().message());
  // The squared conversion gives U = 354.031 × 0.0001 = 0.0354031 deg². The last two zeros are X
  // and Y, which leaves the profile without a Lorentzian part.
  const profiles::ConstantWavelengthInstrument instrument{
      kLambda, 354.031 * kCenti * kCenti, -760.404 * kCenti * kCenti, 651.592 * kCenti * kCenti, 0.0, 0.0};
  engine::PositionCorrection correction;
  // The shift is an angle, not a squared width, so it is converted once: −0.1 centidegrees is
  // −0.001°. The remaining corrections keep their defaults until displaced_neutron_input sets the
  // displacement.
  correction.zero_shift_deg = -0.1 * kCenti;
  auto input = RietveldInput::create(std::move(*observed), instrument, std::nullopt, correction, {std::move(*phase)});
  if (!input) return std::unexpected(input.error().message());
  return std::move(*input);
}

}  // namespace velkarinth::workflows::pbso4
