// Builders shared by the TOF Pawley tests: grids, banks and phases on a
// simple instrument (t = 1000·d µs), cubic shared cells, inputs with their
// canonical table, runtimes and the packed free vector.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crystallography/space_group_lookup.hpp"
#include "cw_pawley_test_support.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/tof_pawley/tof_pawley.hpp"
#include "workflows/tof_pawley/tof_pawley_parameters.hpp"

namespace velkarinth::workflows::tof_pawley_test {

using pawley_test::failure;
using pawley_test::key_of;
using pawley_test::kInf;
using pawley_test::kNaN;
using pawley_test::noisy;
using pawley_test::options_of;
using pawley_test::value_of;
using pawley_test::with_refined;
using pawley_test::with_values;

// zero, difc, difa, difb, alpha, beta0, beta1, betaq, sigma0 … sigmaq, x, y, z:
// rise 1/d per µs, decay 0.5 per µs, Gaussian σ = 2 µs.
inline profiles::TofInstrument instrument_of(double difc = 1000.0, double difa = 0.0, double difb = 0.0,
                                             double zero = 0.0) {
  return value_of(profiles::TofInstrument::from_values(
      {zero, difc, difa, difb, 1.0, 0.5, 0.0, 0.0, 4.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
}

// `count` samples from `first` µs in steps of `step`.
inline std::vector<double> tof_grid(double first, std::size_t count, double step = 2.0) {
  std::vector<double> t(count);
  for (std::size_t i = 0; i < count; ++i) t[i] = first + step * static_cast<double>(i);
  return t;
}

inline model::TofPatternRecord tof_pattern(std::vector<double> t, std::optional<std::vector<double>> observed,
                                           std::optional<std::vector<double>> sigma = std::nullopt,
                                           std::optional<model::PatternMask> mask = std::nullopt,
                                           std::optional<std::vector<double>> background = std::nullopt) {
  return value_of(model::TofPatternRecord::create(std::move(t), std::move(observed), std::move(sigma),
                                                  std::move(mask), std::move(background)));
}

// A pattern of zeros on `t`.
inline model::TofPatternRecord zero_pattern(std::vector<double> t) {
  const std::size_t n = t.size();
  return tof_pattern(std::move(t), std::vector<double>(n, 0.0));
}

// Families "r0", "r1", … at fixed d-spacings, or following a cell by `hkl`.
inline TofPawleyPhase phase_of(std::string id, std::vector<double> d, std::vector<double> intensities,
                               std::vector<crystallography::Hkl> hkl = {}) {
  TofPawleyPhase phase{std::move(id), {}, std::move(hkl), std::move(d), std::move(intensities)};
  for (std::size_t r = 0; r < phase.d_spacing_angstrom.size(); ++r) phase.reflection_ids.push_back(fmt::format("r{}", r));
  return phase;
}

inline TofPawleyBank bank_of(std::string id, model::TofPatternRecord pattern, std::vector<TofPawleyPhase> phases,
                             std::optional<TofChebyshevBackground> background = std::nullopt,
                             profiles::TofInstrument instrument = instrument_of()) {
  return TofPawleyBank{std::move(id), std::move(pattern), instrument, std::move(phases), std::move(background),
                       "vanadium-normalised"};
}

inline TofChebyshevBackground chebyshev(std::vector<double> coefficients, const std::vector<double>& t) {
  return value_of(TofChebyshevBackground::create("bg", std::move(coefficients), {t.front(), t.back()}));
}

inline TofPawleyInput input_of(std::vector<TofPawleyBank> banks, std::vector<TofSharedLatticePhase> shared = {},
                               bool signed_intensities = false, double tail_log = 20.0) {
  auto parameters = value_of(tof_pawley_parameters(banks, shared, signed_intensities));
  return TofPawleyInput{std::move(banks), std::move(shared), signed_intensities, tail_log, std::move(parameters), {}};
}

// A cubic (Pm-3m) cell of edge `a` with bounds ±`fraction`·a.
inline TofSharedLatticePhase cubic_cell(const char* id, double a, double fraction = 0.01) {
  const crystallography::UnitCell cell{a, a, a, 90.0, 90.0, 90.0};
  auto group = value_of(crystallography::space_group_by_number(221)).space_group;
  auto parameterization = value_of(LatticeParameterization::create(std::move(group), cell));
  auto bounds = value_of(LatticeBounds::around(parameterization, fraction, 1.0));
  return value_of(TofSharedLatticePhase::create(value_of(model::RecordId::create(id)), std::move(parameterization),
                                                std::move(bounds), cell));
}

// A phase of `id` following a cubic cell of edge `a` through `hkl` (its
// d-spacings a/√(h² + k² + l²) carried as well).
inline TofPawleyPhase cubic_phase(std::string id, double a, std::vector<crystallography::Hkl> hkl,
                                  std::vector<double> intensities) {
  std::vector<double> d;
  for (const auto& h : hkl) d.push_back(a / std::sqrt(double(h[0] * h[0] + h[1] * h[1] + h[2] * h[2])));
  return phase_of(std::move(id), std::move(d), std::move(intensities), std::move(hkl));
}

inline TofPawleyRuntime runtime_of(std::uint64_t max_iterations = 200, std::uint64_t max_evaluations = 100'000,
                                   std::uint64_t max_rejections = 20) {
  return value_of(TofPawleyRuntime::create(
      value_of(RefinementLimits::create(std::nullopt, max_iterations, max_evaluations, max_rejections)), std::nullopt));
}

inline std::vector<double> packed(const TofPawleyInput& input) {
  auto transform = value_of(ConstraintTransform::create(input.parameters, input.constraints));
  return value_of(transform.pack());
}

// The controls of most TOF tests: peaks over ±20 FWHM.
inline PawleyOptions tof_options(PawleySolverKind solver, bool use_uncertainty = true) {
  PawleyOptions options = options_of(solver, use_uncertainty);
  options.support_fwhm = 20.0;
  return options;
}

}  // namespace velkarinth::workflows::tof_pawley_test
