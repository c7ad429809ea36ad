// LatticeParameterization: the independent lattice variables that a space
// group's crystal system leaves free in a cell ("a_angstrom" ... "gamma_deg"),
// with the conversions between variable values and unit cells and the
// constant 6 × p derivative of the cell by the variables.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crystallography/cell.hpp"
#include "crystallography/space_group.hpp"
#include "workflows/lattice/lattice_error.hpp"
#include "workflows/refinement/row_major_matrix.hpp"

namespace velkarinth::workflows {

// Cell parameter r (a, b, c in Å, alpha, beta, gamma in degrees) is named
// LATTICE_VARIABLE_NAMES[r]; a cell is always these six in this order.
inline constexpr std::array<std::string_view, 6> LATTICE_VARIABLE_NAMES = {
    "a_angstrom", "b_angstrom", "c_angstrom", "alpha_deg", "beta_deg", "gamma_deg"};

// How the variables map onto the cell. Indices are cell-parameter indices:
// angles 0..2 are alpha, beta, gamma; edges 0..2 are a, b, c.
struct TriclinicLattice {
  friend bool operator==(const TriclinicLattice&, const TriclinicLattice&) = default;
};
struct MonoclinicLattice {
  std::size_t unique_angle = 0;  // the free angle 3 + unique_angle
  friend bool operator==(const MonoclinicLattice&, const MonoclinicLattice&) = default;
};
struct OrthorhombicLattice {
  friend bool operator==(const OrthorhombicLattice&, const OrthorhombicLattice&) = default;
};
// Two equal edges and a unique one; the variables are named after edges
// min(i, k) and max(i, k), so with c unique "a_angstrom" (a = b) and
// "c_angstrom", with a unique "a_angstrom" and "b_angstrom" (b = c).
struct PlaneUniqueLattice {
  std::size_t unique_axis = 2;                       // k
  std::array<std::size_t, 2> tied_axes = {0, 1};     // (i, j), i < j
  friend bool operator==(const PlaneUniqueLattice&, const PlaneUniqueLattice&) = default;
};
struct RhombohedralLattice {
  friend bool operator==(const RhombohedralLattice&, const RhombohedralLattice&) = default;
};
struct CubicLattice {
  friend bool operator==(const CubicLattice&, const CubicLattice&) = default;
};
using LatticeKind = std::variant<TriclinicLattice, MonoclinicLattice, OrthorhombicLattice, PlaneUniqueLattice,
                                 RhombohedralLattice, CubicLattice>;

class LatticeParameterization {
 public:
  // From the group's crystal system and metric basis, checking in this
  // order: the cell's geometry (Cell); the metric against the group's metric
  // equations with a relative tolerance of 1e-10 (IncompatibleCell); the kind
  // (UnsupportedSetting for a monoclinic basis without exactly one free angle
  // or a plane-unique basis without exactly one tied edge pair); then the
  // reference cell must be rebuilt from its values within 2e-10 per
  // parameter (UnsupportedSetting).
  static std::expected<LatticeParameterization, LatticeError> create(crystallography::SpaceGroup space_group,
                                                                     const crystallography::UnitCell& cell);

  const LatticeKind& kind() const { return kind_; }
  const crystallography::SpaceGroup& space_group() const { return space_group_; }
  // The variable names in variable order; their count p is variable_count().
  const std::vector<std::string>& names() const { return names_; }
  std::size_t variable_count() const { return names_.size(); }
  // Supplies every cell parameter that is not a variable.
  const crystallography::UnitCell& reference_cell() const { return reference_cell_; }

  // InvalidValues unless there are p finite values, then the cell's error.
  std::expected<crystallography::UnitCell, LatticeError> to_cell(std::span<const double> values) const;
  // The p variables of a valid cell that this setting expresses: the cell
  // rebuilt from them must match within 2e-9 per parameter, else
  // IncompatibleCell.
  std::expected<std::vector<double>, LatticeError> values_from_cell(const crystallography::UnitCell& cell) const;
  // 6 × p, row r the cell parameter r, column the variable; 0/1 entries that
  // do not depend on the (validated) values.
  std::expected<RowMajorMatrix, LatticeError> cell_jacobian(std::span<const double> values) const;

  friend bool operator==(const LatticeParameterization&, const LatticeParameterization&);

 private:
  LatticeParameterization(LatticeKind kind, crystallography::SpaceGroup space_group, std::vector<std::string> names,
                          const crystallography::UnitCell& reference_cell)
      : kind_(kind), space_group_(std::move(space_group)), names_(std::move(names)), reference_cell_(reference_cell) {}

  LatticeKind kind_;
  crystallography::SpaceGroup space_group_;
  std::vector<std::string> names_;
  crystallography::UnitCell reference_cell_;
};

// The six parameters a, b, c, alpha, beta, gamma in this order.
std::array<double, 6> cell_parameters(const crystallography::UnitCell& cell);
crystallography::UnitCell cell_from_parameters(const std::array<double, 6>& parameters);

}  // namespace velkarinth::workflows
