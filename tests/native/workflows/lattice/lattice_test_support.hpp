// Space groups, parameterisations and bounds shared by the lattice tests.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "crystallography/space_group_lookup.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"

namespace velkarinth::workflows::lattice_test {

using crystallography::SpaceGroup;
using crystallography::UnitCell;

// Turns plain symbols and numbers into the objects the lattice tests start from: a symbol gives a
// space group, the group and a cell give a parameterisation, and that with two vectors gives
// bounds. Each step reports a failure through a non-fatal expectation, so it shows up in the
// calling test with the symbol or the error text. An unknown symbol falls back to space group 1,
// so the caller still gets a group.
inline SpaceGroup group_of(const char* symbol) {
  auto info = crystallography::space_group_by_symbol(symbol);
  EXPECT_TRUE(info) << symbol;
  return info ? std::move(info->space_group) : crystallography::space_group_by_number(1)->space_group;
}

inline LatticeParameterization parameterization_of(const char* symbol, const UnitCell& cell) {
  auto parameterization = LatticeParameterization::create(group_of(symbol), cell);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(parameterization) << symbol << ": " << parameterization.error().message();
  return std::move(*parameterization);
}

inline LatticeBounds bounds_of(const LatticeParameterization& parameterization, std::vector<double> lower,
                               std::vector<double> upper) {
  auto bounds = LatticeBounds::create(parameterization, std::move(lower), std::move(upper));
  EXPECT_TRUE(bounds) << bounds.error().message();
  return std::move(*bounds);
}

// The message of a result's error, or "ok".
template <class Result>
std::string failure(const Result& result) {
  return result ? std::string("ok") : result.error().message();
}

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kLambda = 1.54;  // Å
inline constexpr UnitCell kSilicon{5.43, 5.43, 5.43, 90, 90, 90};

}  // namespace velkarinth::workflows::lattice_test
