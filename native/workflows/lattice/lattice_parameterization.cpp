/*
 * Maps between the six cell parameters and the smaller set of independent variables that a space
 * group leaves free. Creation checks the cell against the group's metric equations, derives a
 * lattice kind from the group, and confirms that the reference cell survives a round trip. The
 * kind then drives everything else: one table gives the variable names, another assigns cell
 * parameters to variables, and to_cell, values_from_cell and cell_jacobian all walk the second
 * table. The two tables must therefore agree on the number and order of variables.
 */
#include "workflows/lattice/lattice_parameterization.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <new>
#include <optional>

namespace velkarinth::workflows {
namespace {

using crystallography::CrystalSystem;
using crystallography::MetricVector;
using crystallography::UnitCell;

// Absolute limits in Å or degrees. The reference cell must match its rebuilt form ten times more
// closely than cells passed later to values_from_cell.
constexpr double kReferenceTolerance = 2e-10;
constexpr double kRebuildTolerance = 2e-9;
constexpr double kMetricTolerance = 1e-10;

// The metric as g11, g22, g33, g23, g13, g12.
std::array<double, 6> metric_components(const crystallography::CellGeometry& geometry) {
  // The order has to match the entries of MetricVector, since equations are multiplied with it
  // term by term. Entries 3, 4 and 5 belong to alpha, beta and gamma.
  const auto& g = geometry.direct_metric();
  return {g[0][0], g[1][1], g[2][2], g[1][2], g[0][2], g[0][1]};
}

bool satisfies_metric_equations(const crystallography::CellGeometry& geometry,
                                const std::vector<MetricVector>& equations) {
  const auto g = metric_components(geometry);
  // Starting at 1 keeps the tolerance from shrinking below 1e-10 for a metric with small
  // components.
  double largest = 1.0;
  for (double component : g) largest = std::max(largest, std::abs(component));
  const double scale = kMetricTolerance * largest;
  for (const MetricVector& row : equations) {
    double residual = 0.0;
    double weight = 0.0;
    for (std::size_t k = 0; k < 6; ++k) {
      residual += static_cast<double>(row[k]) * g[k];
      weight += std::abs(static_cast<double>(row[k]));
    }
    // The limit grows with the metric and with the row's coefficients. For a cubic cell of edge 5
    // the largest component is 25, so the row g11 − g22 = 0 has weight 2 and may be off by
    // 2·2.5e-9 = 5e-9.
    if (std::abs(residual) > std::max(1.0, weight) * scale) return false;
  }
  return true;
}

// Looks for the one pair of edges that is equal in every basis vector. With the diagonal parts (1,
// 1, 0) and (0, 0, 1) only pair {0, 1} is tied.
std::optional<LatticeKind> plane_unique_kind(const std::vector<MetricVector>& basis) {
  constexpr std::array<std::array<std::size_t, 2>, 3> kPairs = {{{0, 1}, {0, 2}, {1, 2}}};
  std::optional<LatticeKind> selected;
  int count = 0;
  for (const auto& pair : kPairs) {
    const bool tied = std::ranges::all_of(basis, [&](const MetricVector& b) { return b[pair[0]] == b[pair[1]]; });
    if (!tied) continue;
    ++count;
    // The axis indices sum to 3, so subtracting the pair leaves the third axis: 3 − 0 − 1 = 2.
    selected = PlaneUniqueLattice{3 - pair[0] - pair[1], pair};
  }
  // If all three edges are tied, or the basis is empty, the count is 3 and no axis stands out;
  // create then reports an unsupported setting.
  if (count != 1) return std::nullopt;
  return selected;
}

std::optional<LatticeKind> kind_of(const crystallography::SpaceGroup& space_group) {
  const auto& basis = space_group.metric_constraints().basis();
  switch (space_group.crystal_system()) {
    case CrystalSystem::Triclinic: return TriclinicLattice{};
    case CrystalSystem::Monoclinic: {
      std::optional<std::size_t> angle;
      int count = 0;
      for (std::size_t u = 0; u < 3; ++u) {
        // An angle is free when some basis vector has a non-zero off-diagonal entry for it. For u
        // = 1 that is entry 4, g13, which belongs to beta.
        if (std::ranges::any_of(basis, [&](const MetricVector& b) { return b[3 + u] != 0; })) {
          angle = u;
          ++count;
        }
      }
      // No free angle, or more than one, does not fit the four-variable monoclinic form.
      if (count != 1) return std::nullopt;
      return MonoclinicLattice{*angle};
    }
    case CrystalSystem::Orthorhombic: return OrthorhombicLattice{};
    case CrystalSystem::Tetragonal:
    case CrystalSystem::Hexagonal: return plane_unique_kind(basis);
    case CrystalSystem::Trigonal: {
      // Trigonal groups come on two kinds of axes. Equal edges with equal angles in every basis
      // vector mean rhombohedral axes; the additional test for a non-zero off-diagonal entry makes
      // sure the common angle is really free. Otherwise the plane-unique form is tried.
      const bool rhombohedral =
          std::ranges::all_of(basis,
                              [](const MetricVector& b) {
                                return b[0] == b[1] && b[1] == b[2] && b[3] == b[4] && b[4] == b[5];
                              }) &&
          std::ranges::any_of(basis, [](const MetricVector& b) { return b[3] != 0; });
      if (rhombohedral) return RhombohedralLattice{};
      return plane_unique_kind(basis);
    }
    case CrystalSystem::Cubic: return CubicLattice{};
  }
  return std::nullopt;
}

std::vector<std::string> names_for_kind(const LatticeKind& kind) {
  const auto named = [](std::initializer_list<std::size_t> indices) {
    std::vector<std::string> names;
    for (std::size_t index : indices) names.emplace_back(LATTICE_VARIABLE_NAMES[index]);
    return names;
  };
  return std::visit(
      [&](const auto& k) -> std::vector<std::string> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, TriclinicLattice>) return named({0, 1, 2, 3, 4, 5});
        if constexpr (std::is_same_v<K, MonoclinicLattice>) return named({0, 1, 2, 3 + k.unique_angle});
        if constexpr (std::is_same_v<K, OrthorhombicLattice>) return named({0, 1, 2});
        if constexpr (std::is_same_v<K, PlaneUniqueLattice>) {
          const std::size_t i = k.tied_axes[0];
          // The tied pair is named after its first axis, and the smaller index comes first. Pair
          // {1, 2} with unique axis 0 gives the names of 0 and 1.
          return named({std::min(i, k.unique_axis), std::max(i, k.unique_axis)});
        }
        if constexpr (std::is_same_v<K, RhombohedralLattice>) return named({0, 3});
        if constexpr (std::is_same_v<K, CubicLattice>) return named({0});
      },
      kind);
}

// (parameter, variable) pairs: cell parameter r is variable j. Fixed
// storage, so that to_cell allocates nothing.
struct Assignment {
  std::array<std::array<std::size_t, 2>, 6> pairs{};
  std::size_t count = 0;

  // There is no bounds check: a list may hold at most six pairs, one for each cell parameter.
  Assignment(std::initializer_list<std::array<std::size_t, 2>> list) {
    for (const auto& pair : list) pairs[count++] = pair;
  }
  auto begin() const { return pairs.begin(); }
  auto end() const { return pairs.begin() + static_cast<std::ptrdiff_t>(count); }
};

Assignment assignment_of(const LatticeKind& kind) {
  return std::visit(
      [](const auto& k) -> Assignment {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, TriclinicLattice>) return {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
        if constexpr (std::is_same_v<K, MonoclinicLattice>) return {{0, 0}, {1, 1}, {2, 2}, {3 + k.unique_angle, 3}};
        if constexpr (std::is_same_v<K, OrthorhombicLattice>) return {{0, 0}, {1, 1}, {2, 2}};
        if constexpr (std::is_same_v<K, PlaneUniqueLattice>) {
          const auto [i, j] = k.tied_axes;
          // Repeats the ordering of names_for_kind. For pair {1, 2} and unique axis 0, pi is 1 and
          // pk is 0, so both tied edges read variable 1 and the unique edge reads variable 0.
          const std::size_t pi = i > k.unique_axis ? 1 : 0;
          const std::size_t pk = k.unique_axis > i ? 1 : 0;
          return {{i, pi}, {j, pi}, {k.unique_axis, pk}};
        }
        // The three edges share variable 0 and the three angles share variable 1.
        if constexpr (std::is_same_v<K, RhombohedralLattice>) return {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}};
        if constexpr (std::is_same_v<K, CubicLattice>) return {{0, 0}, {1, 0}, {2, 0}};
      },
      kind);
}

// Whether every parameter of `rebuilt` lies within `tolerance` of `cell` (a
// NaN difference fails).
bool matches(const UnitCell& rebuilt, const UnitCell& cell, double tolerance) {
  const auto x = cell_parameters(rebuilt);
  const auto y = cell_parameters(cell);
  for (std::size_t r = 0; r < 6; ++r) {
    if (!(std::abs(x[r] - y[r]) <= tolerance)) return false;
  }
  return true;
}

}  // namespace

std::array<double, 6> cell_parameters(const UnitCell& cell) {
  return {cell.a_angstrom, cell.b_angstrom, cell.c_angstrom, cell.alpha_deg, cell.beta_deg, cell.gamma_deg};
}

UnitCell cell_from_parameters(const std::array<double, 6>& p) { return {p[0], p[1], p[2], p[3], p[4], p[5]}; }

std::expected<LatticeParameterization, LatticeError> LatticeParameterization::create(
    crystallography::SpaceGroup space_group, const UnitCell& cell) try {
  const auto geometry = cell.geometry();
  if (!geometry) return std::unexpected(LatticeError::cell(geometry.error()));
  // Tested before the kind is chosen, so a cell that breaks the group's symmetry is reported as
  // incompatible even if the setting is unsupported as well.
  if (!satisfies_metric_equations(*geometry, space_group.metric_constraints().equations())) {
    return std::unexpected(LatticeError::incompatible_cell());
  }
  const auto kind = kind_of(space_group);
  if (!kind) return std::unexpected(LatticeError::unsupported_setting());
  // The kind was worked out beforehand because the space group is moved away here.
  LatticeParameterization parameterization(*kind, std::move(space_group), names_for_kind(*kind), cell);
  const auto values = parameterization.values_from_cell(cell);
  if (!values) return std::unexpected(values.error());
  const auto rebuilt = parameterization.to_cell(*values);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  // values_from_cell has already applied the looser limit; this stricter one keeps the stored
  // reference and its rebuilt form practically identical.
  if (!matches(*rebuilt, cell, kReferenceTolerance)) return std::unexpected(LatticeError::unsupported_setting());
  return parameterization;
} catch (const std::bad_alloc&) {
  return std::unexpected(LatticeError::allocation_failed());
}

std::expected<UnitCell, LatticeError> LatticeParameterization::to_cell(std::span<const double> values) const {
  if (values.size() != names_.size() || !std::ranges::all_of(values, [](double v) { return std::isfinite(v); })) {
    return std::unexpected(LatticeError::invalid_values());
  }
  // Parameters without a variable keep the reference value, such as the three angles of an
  // orthorhombic cell.
  auto parameters = cell_parameters(reference_cell_);
  for (const auto [r, j] : assignment_of(kind_)) parameters[r] = values[j];
  const UnitCell cell = cell_from_parameters(parameters);
  // The geometry is computed only to find out whether the values form a valid cell; its result is
  // discarded.
  if (const auto geometry = cell.geometry(); !geometry) return std::unexpected(LatticeError::cell(geometry.error()));
  return cell;
}

std::expected<std::vector<double>, LatticeError> LatticeParameterization::values_from_cell(const UnitCell& cell) const
    try {
  if (const auto geometry = cell.geometry(); !geometry) return std::unexpected(LatticeError::cell(geometry.error()));
  const auto parameters = cell_parameters(cell);
  // Each variable is read from the first parameter assigned to it.
  std::vector<double> values(names_.size(), 0.0);
  std::array<bool, 6> read{};
  for (const auto [r, j] : assignment_of(kind_)) {
    // Later parameters tied to the same variable are skipped here and checked by the rebuild
    // below.
    if (read[j]) continue;
    values[j] = parameters[r];
    read[j] = true;
  }
  const auto rebuilt = to_cell(values);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  // Catches what reading the variables ignores. In a tetragonal lattice with a and b tied, b is
  // rebuilt from a, so a b that differs by more than 2e-9 fails; so does an angle that departs
  // from its fixed reference value.
  if (!matches(*rebuilt, cell, kRebuildTolerance)) return std::unexpected(LatticeError::incompatible_cell());
  return values;
} catch (const std::bad_alloc&) {
  return std::unexpected(LatticeError::allocation_failed());
}

std::expected<RowMajorMatrix, LatticeError> LatticeParameterization::cell_jacobian(
    std::span<const double> values) const try {
  // The matrix does not depend on the values; this call only rejects values that do not give a
  // valid cell.
  if (const auto cell = to_cell(values); !cell) return std::unexpected(cell.error());
  const std::size_t p = names_.size();
  RowMajorMatrix jacobian{std::vector<double>(6 * p, 0.0), 6, p};
  // Each parameter copies one variable, so its derivative is 1 there and 0 elsewhere. With a and b
  // tied and c unique, rows 0 and 1 have their one in column 0, row 2 in column 1, and the angle
  // rows stay zero.
  for (const auto [r, j] : assignment_of(kind_)) jacobian.values[r * p + j] = 1.0;
  return jacobian;
} catch (const std::bad_alloc&) {
  return std::unexpected(LatticeError::allocation_failed());
}

// The reference cells are compared exactly, without the tolerances used when a cell is matched.
bool operator==(const LatticeParameterization& x, const LatticeParameterization& y) {
  return x.kind_ == y.kind_ && x.space_group_ == y.space_group_ && x.names_ == y.names_ &&
         cell_parameters(x.reference_cell_) == cell_parameters(y.reference_cell_);
}

}  // namespace velkarinth::workflows
