// Shared fixtures of the structural TOF tests and benchmark (no test
// framework): LaB6 (Pm-3m, La at the origin, B at (x, ½, ½)) as the shared
// neutron phase, two synthetic banks observed from a displaced state of every
// refinable value, and bank 2 of the POWGEN LaB6 calibration run read in
// place with its structural request.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checked_value.hpp"
#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "io/powder/tof_powder_reader.hpp"
#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"
#include "model/project_record.hpp"
#include "profiles/background.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/tof_structural/tof_structural_refinement.hpp"

namespace velkarinth::workflows::tof_structural_test {

using crystallography::IntegratedIntensityCorrectionModel;
using profiles::TofInstrumentParameter;

// The value, or the error's message on stderr and an abort.
template <typename T, typename E>
T value_of(std::expected<T, E> result) {
  return test_support::value_or_abort(std::move(result), "unexpected error");
}

// Aborts through value_of when the model refuses the text, so it suits literals known to be valid
// ids.
inline model::RecordId id(const char* text) { return value_of(model::RecordId::create(text)); }

// threads 0: as many workers as the machine offers.
inline execution::ExecutionPolicy policy(std::size_t threads) {
  // Zero becomes an empty optional and not a count of zero. The fixtures default to 1, and the
  // policy is part of the request: a checkpoint taken on one worker does not resume on four.
  return value_of(execution::ExecutionPolicy::create(threads > 0 ? std::optional(threads) : std::nullopt, 1));
}

// The Pm-3m families of LaB6 (a = 4.156826 Å) in a range.
inline std::vector<crystallography::GeneratedReflection> lab6_families(const crystallography::ReflectionRange& range) {
  // The cell is fixed here and does not follow the cell of the structure being calculated, so
  // states with different a, such as 4.1569 and 4.1575, can share one family list.
  const auto group = value_of(crystallography::space_group_by_number(221)).space_group;
  const auto generator = value_of(crystallography::PreparedReflectionGenerator::create(group, true, 1'000'000));
  return value_of(generator.generate({4.156826, 4.156826, 4.156826, 90.0, 90.0, 90.0}, range));
}

// The defaults are the starting structure of the synthetic request, and kTruth is the displaced
// one. kTruth fills the fields by position, so reordering them would silently swap its values.
struct Lab6Structure {
  double a = 4.1569;
  double x_boron = 0.1996;
  double occupancy_la = 1.0;
  double occupancy_b = 1.0;
  double u_la = 0.0045;
  double u_b = 0.0040;
};

// Builds the phase at unit scale, since the intensity scale belongs to each bank. An empty family
// list gives a definition without reflections.
inline engine::StructuralPhaseDefinition lab6_definition(const std::vector<crystallography::GeneratedReflection>& families,
                                                         const Lab6Structure& s = {}) {
  // The site lists run in parallel: entry 0 is La and entry 1 is B in coordinates, occupancy,
  // U_iso, mask and species alike. A site added to one must be added to all, and to the ids in
  // lab6_phase.
  engine::StructuralPhaseDefinition d{
      .cell = {s.a, s.a, s.a, 90.0, 90.0, 90.0},
      .space_group = value_of(crystallography::space_group_by_number(221)).space_group,
      .hkl = {},
      .multiplicity = {},
      .fractional_xyz = {{0.0, 0.0, 0.0}, {s.x_boron, 0.5, 0.5}},
      .occupancy = {s.occupancy_la, s.occupancy_b},
      .u_iso_angstrom2 = {s.u_la, s.u_b},
      .anisotropic_mask = {false, false},
      .u_aniso_cif_angstrom2 = {{}, {}},
      .scattering_species = {"La", "B-11"},
      .scattering_real_offset = {},
      .scattering_imag_offset = {},
      .scale = 1.0,
      .coordinate_tolerance = 1e-4,
      .scattering_model = engine::ScatteringModel::neutron_nuclear,
      .correction_model = IntegratedIntensityCorrectionModel::neutral(),
  };
  // Entry i of hkl and entry i of multiplicity describe the same family, so both are appended
  // together.
  for (const auto& f : families) {
    d.hkl.push_back(f.hkl);
    d.multiplicity.push_back(f.multiplicity);
  }
  return d;
}

inline RietveldPhase lab6_phase(engine::StructuralPhaseDefinition definition) {
  // Read before the definition is moved from: the arguments of the call below have no fixed order
  // of evaluation, so asking for the size there could meet an emptied list.
  const std::size_t n = definition.hkl.size();
  // The site ids follow the atom order of lab6_definition, La and then B.
  return value_of(RietveldPhase::new_with_site_ids(id("lab6"), "LaB6", {id("La"), id("B")}, std::move(definition),
                                                   profiles::OwnedCwContributions::neutral(n)));
}

// The bounds are centred on the phase's own cell, so they move with it: a fraction of 0.01 around
// a = 4.1569 allows about 0.0416 Å either way, which leaves the true 4.1575 well inside.
inline LatticeBounds bounds_around(const RietveldPhase& phase, double fraction) {
  const auto& d = phase.definition();
  const auto parameterization = value_of(LatticeParameterization::create(d.space_group, d.cell));
  return value_of(LatticeBounds::around(parameterization, fraction, 1.0));
}

// The step must be positive, or the loop does not end. A start beyond the end gives an empty grid.
inline std::vector<double> uniform_grid(double from, double to, double step) {
  std::vector<double> t;
  // Each point is computed from its index and not by adding to the previous one, so rounding does
  // not build up along the grid. The end is included when a step lands on it: 4000 to 13000 by 5
  // gives 1801 points.
  for (std::size_t i = 0; from + step * static_cast<double>(i) <= to; ++i) t.push_back(from + step * static_cast<double>(i));
  return t;
}

// A pattern on `grid` with the given observations (ones when absent), σ = √y.
inline model::TofPatternRecord observed_pattern(const std::vector<double>& grid, std::optional<std::vector<double>> y,
                                                double fixed_background,
                                                std::optional<model::PatternMask> mask = std::nullopt) {
  // Given observations must have one value per grid point, because the loop below indexes them by
  // the grid's size.
  std::vector<double> observed = y ? *y : std::vector<double>(grid.size(), 1.0);
  std::vector<double> sigma(grid.size());
  // The floor of 1 keeps σ real and above zero, so the weights stay finite: y = 400 gives 20,
  // while y = 0.25 or a negative y gives 1. The refused-trials test relies on this, since its
  // observations can fall below zero.
  for (std::size_t i = 0; i < grid.size(); ++i) sigma[i] = std::sqrt(std::max(observed[i], 1.0));
  return value_of(model::TofPatternRecord::create(grid, std::move(observed), std::move(sigma), std::move(mask),
                                                  std::vector<double>(grid.size(), fixed_background)));
}

// The values are positional: zero comes first, difc second and sigma1 tenth. The other twelve are
// the same for both synthetic banks, in the truth and at the start.
inline profiles::TofInstrument instrument(double zero, double difc, double sigma1) {
  return value_of(profiles::TofInstrument::from_values(
      {zero, difc, 0.0, 0.0, 0.25, 0.09, 0.017, 0.0, 0.0, sigma1, 20.0, 0.0, 0.0, 0.0, 0.0}));
}

// The displaced state the synthetic observations come from, and the start.
struct BankState {
  double scale;
  double zero;
  double difc;
  double sigma1;
  // Must be set for the north bank, where two_banks dereferences it. The south bank's is not read.
  std::optional<std::vector<double>> background;
};

// "north": 2θ 90° with the TOF Lorentz factor, a refined three-term
// Chebyshev background, zero and difc refined; "south": 2θ 60°, neutral,
// no Chebyshev background, sigma1 refined. Both scales refined.
inline std::vector<StructuralTofBank> two_banks(const BankState& north, const BankState& south,
                                                std::optional<std::vector<double>> north_y = std::nullopt,
                                                std::optional<std::vector<double>> south_y = std::nullopt) {
  // With difc near 5000 here and 3500 for the south grid, both grids span about 0.8 to 2.6 Å in d
  // (4000 / 5000 = 2800 / 3500 = 0.8), so the two banks see the same reflections.
  const auto north_grid = uniform_grid(4000.0, 13000.0, 5.0);
  const auto south_grid = uniform_grid(2800.0, 9100.0, 5.0);
  // North must stay first, and its bounds must keep Zero before Difc: the tests address the banks
  // by index, and small_input drops the last bound to leave only the zero refined.
  StructuralTofBank a{
      .bank_id = id("north"),
      .pattern = observed_pattern(north_grid, std::move(north_y), 5.0),
      .instrument = instrument(north.zero, north.difc, north.sigma1),
      .two_theta_deg = 90.0,
      .correction = IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(90.0),
      .scale = north.scale,
      .scale_bounds = {0.0, 1e6},
      .refine_scale = true,
      .background = value_of(TofChebyshevBackground::create(
          "north-background", *north.background, {north_grid.front(), north_grid.back()})),
      .refine_background = true,
      .instrument_bounds = {{TofInstrumentParameter::Zero, -20.0, 20.0},
                            {TofInstrumentParameter::Difc, 4900.0, 5100.0}},
  };
  // The zero and difc have no bounds here and so are not refined, which is why the south truth and
  // start must agree in both.
  StructuralTofBank b{
      .bank_id = id("south"),
      .pattern = observed_pattern(south_grid, std::move(south_y), 8.0),
      .instrument = instrument(south.zero, south.difc, south.sigma1),
      .two_theta_deg = 60.0,
      .correction = IntegratedIntensityCorrectionModel::neutral(),
      .scale = south.scale,
      .scale_bounds = {0.0, 1e6},
      .refine_scale = true,
      .background = std::nullopt,
      .refine_background = false,
      .instrument_bounds = {{TofInstrumentParameter::Sigma1, 0.0, 100.0}},
  };
  return {std::move(a), std::move(b)};
}

// Generated once and shared by the truth and the start, so both calculate the same reflections.
// The d range reaches a little past both grids, so peaks centred just outside can still contribute
// their tails at the ends.
inline const std::vector<crystallography::GeneratedReflection>& synthetic_families() {
  static const auto families = lab6_families(crystallography::DSpacingRange{0.75, 2.7});
  return families;
}

inline StructuralTofMultiBankInput make_input(const Lab6Structure& structure, std::vector<StructuralTofBank> banks,
                                              std::size_t threads = 1) {
  auto phase = lab6_phase(lab6_definition(synthetic_families(), structure));
  // Taken before the phase is moved into the request below.
  auto bounds = bounds_around(phase, 0.01);
  return StructuralTofMultiBankInput{
      .execution = policy(threads),
      .phase = std::move(phase),
      .banks = std::move(banks),
      .lattice_bounds = std::move(bounds),
      .support_fwhm = 8.0,
      .tail_log = 14.0,
      .structural_selection = {.phase_scale = false, .lattice = true, .coordinates = true, .occupancy = true,
                               .u_iso = true},
      .use_uncertainty = true,
  };
}

// Within what the synthetic request refines, a, x of B, the B occupancy and both U_iso differ from
// the starting structure. The La occupancy is 1 in both.
inline constexpr Lab6Structure kTruth{4.1575, 0.1990, 1.0, 0.95, 0.0050, 0.0035};
// Values that are not refined, such as the north sigma1, must equal those of the start, or no set
// of parameters could reproduce the observations. The constants holding a vector are filled during
// program start-up, so build requests from main onward and not from another global's initializer.
inline const BankState kNorthTruth{0.55, 2.4, 5001.0, 10.0, std::vector<double>{3.5, 0.8, -0.4}};
inline const BankState kSouthTruth{0.45, -1.0, 3500.0, 12.0, std::nullopt};
inline const BankState kNorthStart{0.5, 2.0, 5000.0, 10.0, std::vector<double>{3.0, 1.0, -0.5}};
inline const BankState kSouthStart{0.5, -1.0, 3500.0, 10.0, std::nullopt};

// The request at the start values, observing the patterns of the truth
// (noiseless, σ = √y).
inline StructuralTofMultiBankInput synthetic_input(std::size_t threads = 1) {
  // The truth request observes ones on both banks; only its calculated patterns are used.
  const auto truth = make_input(kTruth, two_banks(kNorthTruth, kSouthTruth), threads);
  const auto objective = value_of(PreparedStructuralTofMultiBankObjective::create(truth));
  const auto calculation = value_of(objective.calculate());
  // Bank order carries over: pattern 0 becomes the north observations and pattern 1 the south
  // ones. σ is then derived from these values and not from the ones above.
  return make_input(Lab6Structure{}, two_banks(kNorthStart, kSouthStart, calculation.banks[0].y, calculation.banks[1].y),
                    threads);
}

// The project histograms of `input`'s banks ("bank north", "bank south",
// each seeing phase lab6) and a copy of the last one named "spare".
inline std::vector<model::TofHistogramRecord> bank_histograms(const StructuralTofMultiBankInput& input) {
  // Two banks give three histograms: north, south and spare.
  std::vector<model::TofHistogramRecord> histograms;
  for (const auto& bank : input.banks) {
    histograms.push_back({bank.bank_id, "bank " + bank.bank_id.text(),
                          value_of(model::TofExperimentRecord::create(bank.instrument)), bank.pattern, {id("lab6")}});
  }
  // Needs at least one bank, since there must be a last histogram to copy. The spare differs from
  // it in its id alone and keeps its label, "bank south" for the synthetic request.
  histograms.push_back(histograms.back());
  histograms.back().histogram_id = id("spare");
  return histograms;
}

// Prepares a new objective on every call, so nothing carries over between two inputs being
// compared.
inline double objective_at(const StructuralTofMultiBankInput& input) {
  const auto objective = value_of(PreparedStructuralTofMultiBankObjective::create(input));
  return value_of(objective.calculate()).objective;
}

inline StructuralTofMultiBankRefinementOptions solver_options(std::uint64_t max_iterations, std::uint64_t max_evaluations,
                                                             std::uint64_t max_rejections = 10) {
  // The fixed 1 is the minimum iteration count, which may not exceed the maximum: a max_iterations
  // of 0 ends in an abort.
  return value_of(StructuralTofMultiBankRefinementOptions::create(
      value_of(RefinementLimits::create(std::nullopt, max_iterations, max_evaluations, max_rejections)), 1, 8, 1e-10,
      1e-8, 1e-3, 10.0, 0.3, 0.5));
}

// Bank 2 of PG3_17541.gsa with its instrument from PGHR_60-2015A.prm: the
// Bruckner background (20 points, 50 passes) fixed, 16 refined Chebyshev
// terms from 0, 2θ 90° with the TOF Lorentz factor, zero within ±20 µs;
// LaB6 over its 330 families on the grid (La Uiso 0.0048, B (0.2, ½, ½) Uiso
// 0.003 Å²), the cell within ±1 %; cell, coordinates and U_iso refined; the
// scale the weighted least-squares estimate of the unit-scale pattern,
// bounded by 0.01 and 100 times it. Nothing when the files are absent.
inline std::optional<StructuralTofMultiBankInput> powgen_input(const std::filesystem::path& datasets,
                                                               std::size_t threads) {
  const std::filesystem::path dir = datasets / "powgen-lab6-tof-calibration";
  // Only absent files give an empty result. Files that exist but cannot be read abort in value_of.
  if (!std::filesystem::exists(dir / "PG3_17541.gsa") || !std::filesystem::exists(dir / "PGHR_60-2015A.prm")) {
    return std::nullopt;
  }
  // Bank 2 is chosen here and again for the instrument below; the two must match, or the data
  // would be calculated with another bank's calibration.
  const auto data = value_of(io::read_tof_powder_file_as(dir / "PG3_17541.gsa", io::TofPowderFormat::Auto, 2,
                                                         std::uint64_t{64} << 20, 5'000'000));
  const auto instrument =
      value_of(io::read_gsas_tof_instrument_file(dir / "PGHR_60-2015A.prm", 2, std::uint64_t{4} << 20)).instrument;
  const model::TofPatternRecord& measured = data.pattern;
  const auto& grid = measured.tof_us();
  const auto background = value_of(profiles::background::smooth_bruckner(*measured.observed_y(), 20, 50));
  const auto& v = instrument.values();
  // The range is given in time of flight with the instrument's first four values, so the family
  // list depends on the file's grid and calibration.
  const auto families =
      lab6_families(crystallography::TofRange{grid.front(), grid.back(), 0.25, 5.0, v[0], v[1], v[2], v[3]});
  auto definition = lab6_definition(families, {.a = 4.156826, .x_boron = 0.2, .occupancy_la = 1.0,
                                               .occupancy_b = 1.0, .u_la = 0.0048, .u_b = 0.003});
  // Replaces the B-11 of the synthetic phase. The order still follows the sites, La first.
  definition.scattering_species = {"La", "B"};
  definition.coordinate_tolerance = 1e-10;
  auto phase = lab6_phase(std::move(definition));
  auto lattice_bounds = bounds_around(phase, 0.01);
  // The scale and its bounds are provisional. At scale 1 and with the Chebyshev terms at 0, the
  // calculation below yields the unit-scale pattern the estimate needs.
  StructuralTofMultiBankInput input{
      .execution = policy(threads),
      .phase = std::move(phase),
      .banks = {StructuralTofBank{
          .bank_id = id("powgen-bank-2"),
          .pattern = value_of(model::TofPatternRecord::create(grid, measured.observed_y(), measured.uncertainty(),
                                                              measured.mask(), background)),
          .instrument = instrument,
          .two_theta_deg = 90.0,
          .correction = IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(90.0),
          .scale = 1.0,
          .scale_bounds = {0.01, 100.0},
          .refine_scale = true,
          .background = value_of(TofChebyshevBackground::create(
              "powgen-structural-background", std::vector<double>(16, 0.0), {grid.front(), grid.back()})),
          .refine_background = true,
          .instrument_bounds = {{TofInstrumentParameter::Zero, v[0] - 20.0, v[0] + 20.0}},
      }},
      .lattice_bounds = std::move(lattice_bounds),
      .support_fwhm = 20.0,
      .tail_log = 20.0,
      .structural_selection = {.phase_scale = false, .lattice = true, .coordinates = true, .occupancy = false,
                               .u_iso = true},
      .use_uncertainty = true,
  };
  const auto unit = value_of(value_of(PreparedStructuralTofMultiBankObjective::create(input)).calculate());
  const auto& p = unit.banks[0].profile_y;
  const auto& y = *measured.observed_y();
  const auto& sigma = *measured.uncertainty();
  // Minimising Σ w (y − b − s p)² over s gives s = Σ w p (y − b) / Σ w p². With unit weights, p =
  // (2, 1) and y − b = (6, 3), the sums are 15 and 5, so s = 3.
  double numerator = 0.0, denominator = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    // Points masked out with 0 are skipped; without a mask every point counts.
    if (measured.mask() && (*measured.mask())[i] == 0) continue;
    const double w = 1.0 / (sigma[i] * sigma[i]);
    // Only the fixed background is subtracted, which is complete because the refined terms start
    // at 0.
    numerator += w * p[i] * (y[i] - background[i]);
    denominator += w * p[i] * p[i];
  }
  // Needs an included point where the unit pattern is not zero, or the division is 0 / 0.
  const double s = numerator / denominator;
  input.banks[0].scale = s;
  // Replaced together with the scale, as the provisional bounds belong to scale 1. An estimate of
  // 50 gives 0.5 to 5000; the lower bound stays below the upper only for a positive s.
  input.banks[0].scale_bounds = {0.01 * s, 100.0 * s};
  return input;
}

// The options of the POWGEN refinement: 50 iterations, 2,000 evaluations,
// 10 rejections, tolerances 1e-10 and 1e-8, damping 1e-3 × 10 / × 0.3,
// maximum step 0.5, 8 backtracks.
inline StructuralTofMultiBankRefinementOptions powgen_options() {
  // Equal to solver_options(50, 2000). With 22 parameters (scale, 16 background terms, zero, a, x
  // of B, two U_iso), an iteration accepted at its first trial costs 1 + 22 + 1 = 24 evaluations,
  // so fifty of them and the finish take 1,201 of the 2,000.
  return value_of(StructuralTofMultiBankRefinementOptions::create(
      value_of(RefinementLimits::create(std::nullopt, 50, 2000, 10)), 1, 8, 1e-10, 1e-8, 1e-3, 10.0, 0.3, 0.5));
}

}  // namespace velkarinth::workflows::tof_structural_test
