// The lead sulfate X-ray Pawley problem of the published tutorial
// (shared/datasets/gsasii-pbso4-cw: PBSO4.XRA on 16.0 to 158.4°, 5,697
// points; Cu Kα1/Kα2 at ratio 0.5 and the FCJ axial ratio of INST_XRY.PRM):
// the 383 reflections of Pnma that Kα1 reaches, placed by a lattice domain
// (±1 % edges) around the CIF cell, equal starting intensities, U, V, W, X, Y,
// the three cell edges and a six-term Chebyshev background refined; and the
// options of a run to convergence (tolerance 1e-4, peaks over ±20 FWHM).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "io/cif/structure_import.hpp"
#include "io/powder/powder_reader.hpp"
#include "workflows/background/chebyshev_background.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/pawley/cw_pawley.hpp"
#include "workflows/pawley/pawley_parameters.hpp"

namespace velkarinth::bench::pawley_pbso4 {

using namespace velkarinth::workflows;

constexpr double kAlpha1 = 1.5405;
constexpr double kAlpha2 = 1.5443;
constexpr double kCenti = 0.01;  // GSAS widths are in centidegrees
constexpr double kFirst = 16.0;
constexpr double kLast = 158.4;

[[noreturn]] inline void stop(const std::string& why) { bench::stop(why, "lead sulfate Pawley problem"); }

template <class Result>
auto take(Result result) {
  if (!result) stop(message_of(result.error()));
  return std::move(*result);
}

inline std::filesystem::path dataset(const char* name) {
  return std::filesystem::path(VELKARINTH_DATASETS_DIR) / "gsasii-pbso4-cw" / name;
}

// The problem on the published pattern with every cell edge multiplied by
// `edge_factor`: a larger cell over the same grid, about 383 · factor³
// reflections (factor 1 is the published problem, checked for its 383).
inline PawleyInput pbso4_input(double edge_factor = 1.0) {
  const auto data = take(io::read_powder_file(dataset("PBSO4.XRA"), io::PowderFormat::Auto, 1, 1u << 24, 1u << 20));
  const auto& read = data.pattern;
  std::vector<double> x, y, sigma;
  for (std::size_t i = 0; i < read.sample_count(); ++i) {
    if (read.x_deg()[i] < kFirst - 1e-9 || read.x_deg()[i] > kLast + 1e-9) continue;
    x.push_back(read.x_deg()[i]);
    y.push_back((*read.observed_y())[i]);
    sigma.push_back((*read.uncertainty())[i]);
  }
  auto pattern = take(model::PatternRecord::create(std::move(x), std::move(y), std::move(sigma)));

  const auto cif = take(io::read_cif_file(dataset("PbSO4-Wyckoff.cif"), std::nullopt, false, {1u << 20, 16, 4096, 4096}));
  const auto& c = cif.structure.cell;
  const crystallography::UnitCell cell{edge_factor * c[0], edge_factor * c[1], edge_factor * c[2], c[3], c[4], c[5]};
  auto parameterization = take(LatticeParameterization::create(cif.structure.space_group, cell));
  auto bounds = take(LatticeBounds::around(parameterization, 0.01, 1.0));
  const auto domain = take(LatticeReflectionDomain::create(std::move(parameterization), std::move(bounds), kAlpha1,
                                                           {kFirst, kLast}, 100.0, true, 10'000'000, 1.0));
  auto phase = take(PawleyPhase::from_domain("PbSO4", domain));
  if (edge_factor == 1.0 && phase.reflection_count() != 383) {
    stop("expected 383 reflections, got " + std::to_string(phase.reflection_count()));
  }

  const profiles::ConstantWavelengthInstrument instrument{kAlpha1, 2.0 * kCenti * kCenti, -2.0 * kCenti * kCenti,
                                                          5.0 * kCenti * kCenti, 3.0 * kCenti, 3.0 * kCenti};
  auto background = BackgroundModel(
      take(ChebyshevBackground::create("background", {150.0, 0.0, 0.0, 0.0, 0.0, 0.0}, {kFirst, kLast})));
  std::vector<PawleyPhase> phases = {std::move(phase)};
  auto table = take(pawley_parameters(phases, instrument, background, false));
  std::vector<ParameterSpec> specs;
  for (const ParameterSpec& spec : table.specs()) {
    const bool refine =
        spec.refine() || spec.key().module() == "pawley_lattice" || spec.key().module() == "pawley_profile";
    specs.push_back(take(ParameterSpec::create(spec.key(), spec.unit(), spec.value(), spec.lower(), spec.upper(),
                                               spec.scale(), refine)));
  }
  return PawleyInput{std::move(pattern),
                     instrument,
                     profiles::AxialGeometry{0.0075, 0.0075},
                     take(model::FixedWavelengthSpectrum::create({kAlpha1, kAlpha2}, {1.0, 0.5})),
                     std::move(phases),
                     std::move(background),
                     false,
                     take(ParameterSet::create(std::move(specs))),
                     {}};
}

inline const PawleyInput& problem() {
  static const PawleyInput input = pbso4_input();
  return input;
}

inline PawleyOptions options_for(PawleySolverKind solver) {
  return {.solver = solver, .linear_tolerance = 1e-8, .max_linear_iterations = 5000, .support_fwhm = 20.0,
          .use_uncertainty = true, .max_elements = 200'000'000, .rank_tolerance = 1e-10, .tolerance = 1e-4,
          .damping = 1e-3, .max_active_iterations = 2000};
}

}  // namespace velkarinth::bench::pawley_pbso4
