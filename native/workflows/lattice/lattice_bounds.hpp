// LatticeBounds: the box of allowed lattice-variable values around a
// parameterisation's reference cell, every corner of which is a valid cell;
// the search region of refinements that regenerate reflections.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "workflows/lattice/lattice_error.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"

namespace velkarinth::workflows {

class LatticeBounds {
 public:
  // InvalidBounds unless both lists hold p finite bounds with
  // lower[k] < upper[k]; then validate_for.
  static std::expected<LatticeBounds, LatticeError> create(const LatticeParameterization& parameterization,
                                                           std::vector<double> lower, std::vector<double> upper);
  // Edges (names ending in "_angstrom") get [(1 − f)·v, v·(1 + f)], angles
  // [max(v − m, 5e-324), min(v + m, 179.99999999999997)]; InvalidBounds unless
  // 0 < f < 1 and m is finite and positive.
  static std::expected<LatticeBounds, LatticeError> around(const LatticeParameterization& parameterization,
                                                           double relative_fraction, double angle_margin_deg);

  // Checks, in order: the names equal the parameterisation's (InvalidBounds);
  // its reference values (values_from_cell's error) lie in the box
  // (InvalidBounds); every corner is a valid cell (the first corner's
  // to_cell error).
  std::expected<void, LatticeError> validate_for(const LatticeParameterization& parameterization) const;

  // The 2^p corners: variable k of corner m is upper[k] when bit k of m is
  // set, else lower[k].
  std::vector<std::vector<double>> corner_values() const;

  const std::vector<std::string>& names() const { return names_; }
  const std::vector<double>& lower() const { return lower_; }
  const std::vector<double>& upper() const { return upper_; }

  // Whether `values` has one value per bound and lower[k] <= values[k] <=
  // upper[k] for every k (NaN fails).
  bool contains(std::span<const double> values) const;

  friend bool operator==(const LatticeBounds&, const LatticeBounds&) = default;

 private:
  LatticeBounds(std::vector<std::string> names, std::vector<double> lower, std::vector<double> upper)
      : names_(std::move(names)), lower_(std::move(lower)), upper_(std::move(upper)) {}

  std::vector<std::string> names_;
  std::vector<double> lower_;
  std::vector<double> upper_;
};

}  // namespace velkarinth::workflows
