// The CW Le Bail problem of the 11-BM sucrose pattern (11bmb_8716.fxye, read
// in place), shared by its test and its benchmark: 2θ from 1° to 24°, a
// Smooth Bruckner estimate (100 points, 50 iterations) as the fixed
// background plus one refinable constant Chebyshev term from zero, the five
// CW widths refined from their starting values against the fixed reflection
// positions of sucrose's published P2₁ cell at 0.413259 Å.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "checked_value.hpp"
#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "io/powder/powder_reader.hpp"
#include "profiles/background.hpp"
#include "workflows/background/chebyshev_background.hpp"
#include "workflows/lebail/lebail_input.hpp"
#include "workflows/lebail/lebail_options.hpp"
#include "workflows/lebail/lebail_parameters.hpp"

namespace velkarinth::workflows::sucrose {

inline constexpr double kWavelength = 0.413259;

template <typename T, typename E>
T take(std::expected<T, E> result) {
  return test_support::value_or_abort(std::move(result), "sucrose Le Bail setup");
}

inline std::optional<model::PatternRecord> pattern(const std::filesystem::path& datasets) {
  const std::filesystem::path path = datasets / "aps-sucrose-11bmb" / "11bmb_8716.fxye";
  if (!std::filesystem::exists(path)) return std::nullopt;
  const auto data = take(io::read_powder_file(path, io::PowderFormat::GsasFxye, 1, 67'108'864, 5'000'000));
  const model::PatternRecord& read = data.pattern;
  std::vector<double> x;
  std::vector<double> observed;
  std::vector<double> sigma;
  for (std::size_t i = 0; i < read.sample_count(); ++i) {
    if (!(read.x_deg()[i] >= 1.0 && read.x_deg()[i] <= 24.0)) continue;
    x.push_back(read.x_deg()[i]);
    observed.push_back((*read.observed_y())[i]);
    sigma.push_back((*read.uncertainty())[i]);
  }
  auto background = take(profiles::background::smooth_bruckner(observed, 100, 50));
  return take(model::PatternRecord::create(std::move(x), std::move(observed), std::move(sigma), std::nullopt,
                                           std::move(background)));
}

// One reflection per family of P2₁ inside the grid's 2θ window, intensity 0,
// at 2θ = 2·asin(λ/2d).
inline LeBailPhase phase(const std::vector<double>& x) {
  const auto group = take(crystallography::space_group_by_number(4)).space_group;
  const auto generator = take(crystallography::PreparedReflectionGenerator::create(group, true, 50'000'000));
  const crystallography::UnitCell cell{7.715231369389035, 8.663866877499101, 10.809618877725404,
                                       90.0,              102.98249193732556, 90.0};
  const auto families =
      take(generator.generate(cell, crystallography::ConstantWavelengthRange{x.front(), x.back(), kWavelength}));
  std::vector<std::string> ids;
  std::vector<crystallography::Hkl> hkl;
  std::vector<double> d;
  std::vector<double> positions;
  for (const auto& family : families) {
    ids.push_back(family.id);
    hkl.push_back(family.hkl);
    d.push_back(family.d_spacing_angstrom);
    positions.push_back(2.0 * std::asin(0.2066295 / family.d_spacing_angstrom) * 180.0 / M_PI);
  }
  return take(LeBailPhase::create("sucrose", "Sucrose validation cell", std::move(ids), std::move(hkl), std::move(d),
                                  std::move(positions), std::vector<double>(families.size(), 0.0), {}));
}

inline profiles::ConstantWavelengthInstrument instrument() {
  return {kWavelength, 1.163e-4, -1.26e-5, 6.3e-6, 0.00173, 0.0};
}

// The five widths; with `positions`, every reflection position as well.
inline LeBailInput input(const model::PatternRecord& pattern, bool positions = false) {
  const std::vector<double>& x = pattern.x_deg();
  std::vector<LeBailPhase> phases = {phase(x)};
  auto set = take(build_lebail_parameter_set(instrument(), phases, {"u_deg2", "v_deg2", "w_deg2", "x_deg", "y_deg"},
                                             false, positions));
  auto in = take(LeBailInput::create_with_parameters(pattern, instrument(), std::move(phases), std::move(set), {}));
  const auto chebyshev = take(ChebyshevBackground::create("sucrose-background", {0.0}, {x.front(), x.back()}));
  return take(std::move(in).with_refinable_background(BackgroundModel(chebyshev)));
}

// 20 iterations at most, 2 at least; tolerances 1e-7 and 1e-9; 30 FWHM of
// support; 8 backtracks, damping 1e-10, largest scaled step 0.2.
inline LeBailOptions options(std::size_t threads = 1) {
  auto out = take(LeBailOptions::create(20, 2, 1e-7, 1e-9, 1.0, 1e-15, 1e-12, true, 0.9999999999, false, 30.0,
                                        take(execution::ExecutionPolicy::create(threads, 2))));
  return take(std::move(out).with_profile_controls(1e-10, 0.2, 8));
}

}  // namespace velkarinth::workflows::sucrose
