// The lead sulfate tutorial refined in stages (shared by the solver test and
// benchmark), from the CIF and the files' instrument values
// (pbso4_rietveld.hpp), each pattern on a fixed Smooth Bruckner estimate (20
// points, 50 iterations) plus a refined three-term Chebyshev residual, 1/σ²
// weights:
// - neutron: scale + background; + cell; + zero; + U, V, W, X, Y;
//   + coordinates; + U_iso (Debye-Scherrer geometry, lattice within 5 % and
//   5° of the CIF);
// - X-ray: scale + background; + zero; + W, X, Y; + coordinates; + U_iso;
//   + U, V, W, X, Y, at the CIF cell (a fixed spectrum refines no lattice)
//   and without sample broadening.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pbso4_general.hpp"
#include "profiles/background.hpp"
#include "workflows/rietveld/rietveld_general_solver.hpp"

namespace velkarinth::workflows::pbso4 {

struct Staged {
  RietveldInput input;
  std::vector<RietveldParameterSelection> stages;
  std::vector<std::optional<LatticeBounds>> lattice_bounds;
};

// The pattern's background_y becomes the Bruckner estimate of its counts and
// a zero three-term Chebyshev residual is added.
inline std::expected<void, std::string> bruckner_background(RietveldInput& input) {
  const auto& pattern = input.pattern;
  auto smooth = profiles::background::smooth_bruckner(*pattern.observed_y(), 20, 50);
  if (!smooth) return std::unexpected(smooth.error().message());
  auto record = model::PatternRecord::create(pattern.x_deg(), pattern.observed_y(), pattern.uncertainty(),
                                             pattern.mask(), std::move(*smooth));
  if (!record) return std::unexpected(record.error().message());
  input.pattern = std::move(*record);
  return add_background(input);
}

// Each stage adds to the one before it.
inline std::vector<RietveldParameterSelection> stages_of(
    const std::vector<std::pair<RietveldStructuralSelection, std::vector<RietveldInstrumentParameter>>>& steps) {
  std::vector<RietveldParameterSelection> stages;
  for (const auto& [structural, instrument] : steps) {
    stages.push_back(RietveldParameterSelection::create(structural, instrument, true, false).value());
  }
  return stages;
}

inline std::expected<Staged, std::string> staged_neutron() {
  auto input = displaced_neutron_input();
  if (!input) return std::unexpected(input.error());
  if (auto made = bruckner_background(*input); !made) return std::unexpected(made.error());
  auto bounds = wide_lattice_bounds(*input);
  if (!bounds) return std::unexpected(bounds.error());
  using P = RietveldInstrumentParameter;
  const std::vector<P> profile{P::UDeg2, P::VDeg2, P::WDeg2, P::XDeg, P::YDeg};
  std::vector<P> with_zero{P::ZeroShiftDeg};
  with_zero.insert(with_zero.end(), profile.begin(), profile.end());
  auto stages = stages_of({
      {{.phase_scale = true}, {}},
      {{.phase_scale = true, .lattice = true}, {}},
      {{.phase_scale = true, .lattice = true}, {P::ZeroShiftDeg}},
      {{.phase_scale = true, .lattice = true}, with_zero},
      {{.phase_scale = true, .lattice = true, .coordinates = true}, with_zero},
      {{.phase_scale = true, .lattice = true, .coordinates = true, .u_iso = true}, with_zero},
  });
  return Staged{std::move(*input), std::move(stages), {std::move(*bounds)}};
}

inline std::expected<Staged, std::string> staged_xray() {
  auto input = xray_input();
  if (!input) return std::unexpected(input.error());
  input->phases[0] = input->phases[0].replace_sample_physics(std::nullopt);
  if (auto made = bruckner_background(*input); !made) return std::unexpected(made.error());
  using P = RietveldInstrumentParameter;
  const std::vector<P> wxy{P::ZeroShiftDeg, P::WDeg2, P::XDeg, P::YDeg};
  const std::vector<P> all{P::ZeroShiftDeg, P::WDeg2, P::XDeg, P::YDeg, P::UDeg2, P::VDeg2};
  auto stages = stages_of({
      {{.phase_scale = true}, {}},
      {{.phase_scale = true}, {P::ZeroShiftDeg}},
      {{.phase_scale = true}, wxy},
      {{.phase_scale = true, .coordinates = true}, wxy},
      {{.phase_scale = true, .coordinates = true, .u_iso = true}, wxy},
      {{.phase_scale = true, .coordinates = true, .u_iso = true}, all},
  });
  return Staged{std::move(*input), std::move(stages), {std::nullopt}};
}

// Steps of at most `max_step` in scaled units (the first stage, linear in
// its parameters from a zero background, takes whole Gauss-Newton steps).
inline RietveldRefinementOptions staged_options(std::size_t workers, double max_step) {
  auto policy = execution::ExecutionPolicy::create(workers, 1).value();
  auto calculation = RietveldCalculationOptions::create(true, std::move(policy), 20.0).value();
  auto limits = RefinementLimits::create(std::nullopt, 50, 100'000, 20).value();
  return RietveldRefinementOptions{std::move(calculation), std::move(limits), 1, 1e-7, 1e-6, 1e-3, 10.0, 0.1, 1e-10,
                                   200, max_step, 4};
}

// Every stage from the last one's refined input; covariance in the last
// stage only.
inline std::expected<RietveldGeneralRefinementResult, std::string> run_stages(const Staged& staged,
                                                                             std::size_t workers) {
  RietveldInput input = staged.input;
  std::optional<RietveldGeneralRefinementResult> last;
  for (std::size_t s = 0; s < staged.stages.size(); ++s) {
    const bool final_stage = s + 1 == staged.stages.size();
    const RietveldCovarianceOptions covariance{final_stage, 64, 0.9};
    const auto options = staged_options(workers, s == 0 ? 1e6 : 0.5);
    auto result = refine_general_rietveld({input, staged.stages[s], staged.lattice_bounds, {}, options, covariance},
                                          nullptr, std::nullopt);
    if (!result) return std::unexpected(result.error().message());
    input = result->input;
    last = std::move(*result);
  }
  return std::move(*last);
}

}  // namespace velkarinth::workflows::pbso4
