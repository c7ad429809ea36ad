// Requests of the TOF Pawley persistence tests: two small banks sharing a
// cubic cell, one with a Chebyshev background, with a checkpoint; the
// project whose TOF histograms hold those banks' data; the POWGEN LaB6 bank
// cut at mid-range into two banks sharing one LaB6 cell; and the comparison
// of a request read back.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "persistence/tof_pawley/tof_pawley_document_writer.hpp"
#include "tof_lebail_test_support.hpp"
#include "tof_pawley_test_support.hpp"
#include "project_fixtures.hpp"
#include "workflows/tof_pawley/tof_pawley_project_state.hpp"

namespace velkarinth::persistence::tof_pawley::test {

using namespace workflows::tof_pawley_test;
using workflows::PawleyOptions;
using workflows::PawleySolverKind;
using workflows::TofPawleyCheckpoint;
using workflows::TofPawleyInput;

inline model::RecordId record_id(const std::string& text) { return value_of(model::RecordId::create(text)); }

// The input, the options and, when `a` has one, what every reader restores
// of its checkpoint: the free values, the chi-square history, the damping and
// whether the linear start was made.
inline void expect_same_run(const TofPawleyInput& input_a, const PawleyOptions& options_a,
                            const std::optional<TofPawleyCheckpoint>& a, const TofPawleyInput& input_b,
                            const PawleyOptions& options_b, const std::optional<TofPawleyCheckpoint>& b) {
  EXPECT_TRUE(input_a == input_b);
  EXPECT_EQ(options_a, options_b);
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->free, b->free);
  EXPECT_EQ(a->chi_square_history, b->chi_square_history);
  EXPECT_EQ(a->damping, b->damping);
  EXPECT_EQ(a->linear_initialized, b->linear_initialized);
}

inline model::TofPatternRecord small_pattern(double level) {
  std::vector<double> t = tof_grid(1000.0, 500);
  std::vector<double> y(t.size());
  std::vector<double> sigma(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    y[i] = level + 0.25 * static_cast<double>(i % 7);
    sigma[i] = 1.0 + 0.125 * static_cast<double>(i % 3);
  }
  model::PatternMask mask(t.size(), 1);
  mask[3] = 0;
  return tof_pattern(std::move(t), std::move(y), std::move(sigma), std::move(mask));
}

// Banks "b1" (phases c and f, a background) and "b2" (phase c) under the
// shared cubic cell "c" (a = 4 Å), with the canonical table.
inline TofPawleyInput small_input() {
  const std::vector<crystallography::Hkl> hkl = {{2, 0, 0}, {2, 1, 0}};
  const model::TofPatternRecord first = small_pattern(3.0);
  return input_of({bank_of("b1", first, {cubic_phase("c", 4.0, hkl, {1.0, 1.0}), phase_of("f", {1.3}, {1.0})},
                           chebyshev({0.5, 0.25}, first.tof_us())),
                   bank_of("b2", small_pattern(5.0), {cubic_phase("c", 4.0, hkl, {1.0, 2.0})})},
                  {cubic_cell("c", 4.0)});
}

inline TofPawleyCheckpoint checkpoint_of(const TofPawleyInput& input, const PawleyOptions& options,
                                         std::vector<double> history = {9.0, 4.0}) {
  return TofPawleyCheckpoint{input, packed(input), std::move(history), options, 1e-3, true, false};
}

inline TofPawleyProject small_project() {
  TofPawleyInput input = small_input();
  const PawleyOptions options = tof_options(PawleySolverKind::Dense);
  auto checkpoint = checkpoint_of(input, options);
  return TofPawleyProject{std::move(input), options, std::move(checkpoint)};
}

// The TOF histograms of `input`'s banks, without phases.
inline model::ProjectRecord project_of(const TofPawleyInput& input) {
  auto project = project_fixtures::empty_project(record_id("tof-pawley-store"), "TOF Pawley store");
  for (const workflows::TofPawleyBank& bank : input.banks) {
    project.tof_histograms.push_back({record_id(bank.id), "Bank " + bank.id,
                                      value_of(model::TofExperimentRecord::create(bank.instrument)), bank.pattern,
                                      {}});
  }
  return project;
}

// The POWGEN LaB6 bank cut at its middle sample into "low" and "high", each
// with the Pm-3m families within its range, under one LaB6 cell (a = 4.157 Å,
// bounds ±1 %); none when the dataset is absent.
inline std::optional<TofPawleyInput> powgen_input() {
  const auto bank = workflows::tof_lebail_test::read_powgen_bank();
  if (!bank) return std::nullopt;
  const model::TofPatternRecord& measured = bank->pattern;
  const std::size_t n = measured.tof_us().size();
  const std::size_t middle = n / 2;
  const auto part = [&](const std::vector<double>& values, std::size_t from, std::size_t to) {
    return std::vector<double>(values.begin() + static_cast<std::ptrdiff_t>(from),
                               values.begin() + static_cast<std::ptrdiff_t>(to));
  };
  std::vector<workflows::TofPawleyBank> banks;
  for (const auto& [name, from, to] : {std::tuple{"low", std::size_t{0}, middle}, std::tuple{"high", middle, n}}) {
    const std::vector<double> t = part(measured.tof_us(), from, to);
    auto pattern = value_of(model::TofPatternRecord::create(t, part(*measured.observed_y(), from, to),
                                                            part(*measured.uncertainty(), from, to)));
    const auto& v = bank->instrument.values();
    const auto families = workflows::tof_lebail_test::lab6_families(
        crystallography::TofRange{t.front(), t.back(), 0.25, 5.0, v[0], v[1], v[2], v[3]});
    workflows::TofPawleyPhase phase{"lab6", {}, {}, {}, std::vector<double>(families.size(), 1.0)};
    for (const auto& family : families) {
      phase.reflection_ids.push_back(family.id);
      phase.hkl.push_back(family.hkl);
      phase.d_spacing_angstrom.push_back(family.d_spacing_angstrom);
    }
    banks.push_back(bank_of(name, std::move(pattern), {std::move(phase)}, chebyshev({0.0, 0.0, 0.0}, t),
                            bank->instrument));
  }
  return input_of(std::move(banks), {cubic_cell("lab6", 4.157)});
}

}  // namespace velkarinth::persistence::tof_pawley::test
