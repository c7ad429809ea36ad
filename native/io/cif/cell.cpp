/*
 * Reads the six cell parameters of a CIF block and reconciles them with the metric a space group
 * allows. parse_cell keeps the values with their uncertainties and last-digit units, and
 * adjust_cell_to_symmetry uses those to decide how far a value may move. The adjustment derives
 * ties between parameters from the group's metric basis, replaces tied values by means and fixed
 * angles by exact ones, and accepts the result only if validate_cell_metric passes. Parameters are
 * indexed a, b, c, alpha, beta, gamma throughout, matching the metric order G11, G22, G33, G23,
 * G13, G12.
 */
#include "io/cif/cell.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crystallography/cell.hpp"
#include "crystallography/message_number.hpp"
#include "io/cif/number.hpp"

namespace velkarinth::io {

namespace {

struct CellTags {
  std::string_view dotted;
  std::string_view underscore;
};

constexpr CellTags kCellTags[6] = {
    {"_cell.length_a", "_cell_length_a"},       {"_cell.length_b", "_cell_length_b"},
    {"_cell.length_c", "_cell_length_c"},       {"_cell.angle_alpha", "_cell_angle_alpha"},
    {"_cell.angle_beta", "_cell_angle_beta"},   {"_cell.angle_gamma", "_cell_angle_gamma"},
};

constexpr std::string_view kParameterNames[6] = {"a", "b", "c", "alpha", "beta", "gamma"};

// The lengths of the two edges that angle k (alpha, beta, gamma) lies between.
constexpr std::array<std::array<std::size_t, 2>, 3> kAngleEdges{{{1, 2}, {0, 2}, {0, 1}}};

using crystallography::MetricVector;

// What the metric basis of a group says of the six parameters in the
// patterns its settings give: lengths it keeps equal (G_ii = G_jj in every
// allowed metric), angles it fixes (G_ij = 0, or G_ij = c·G_ii between equal
// lengths: cos = c) and angles it keeps equal (equal G_ij between lengths all
// equal). A group whose metric needs another relation is left to the check.
struct CellTies {
  std::array<std::size_t, 6> representative{0, 1, 2, 3, 4, 5};  // first parameter of each one's class
  std::array<std::optional<double>, 3> fixed_angle;              // degrees
};

bool equal_components(std::span<const MetricVector> basis, std::size_t i, std::size_t j) {
  return std::all_of(basis.begin(), basis.end(), [&](const MetricVector& v) { return v[i] == v[j]; });
}

// The c of G_off = c·G_diag over the basis, when there is one.
std::optional<double> constant_ratio(std::span<const MetricVector> basis, std::size_t off, std::size_t diag) {
  // Any vector with a nonzero diagonal entry can define the ratio, and the loop then tests the
  // whole basis against it. With none there is nothing to divide by, so there is no ratio.
  const auto reference = std::find_if(basis.begin(), basis.end(), [&](const MetricVector& v) { return v[diag] != 0; });
  if (reference == basis.end()) return std::nullopt;
  for (const MetricVector& v : basis) {
    std::int64_t left = 0, right = 0;
    // Cross-multiplied integers compare the ratios exactly, without rounding. An overflow counts
    // as no ratio, which leaves the angle unfixed. A basis vector with diagonal 2 and off-diagonal
    // -1 gives -0.5, hence 120 degrees.
    if (__builtin_mul_overflow(v[off], (*reference)[diag], &left) ||
        __builtin_mul_overflow((*reference)[off], v[diag], &right) || left != right)
      return std::nullopt;
  }
  return static_cast<double>((*reference)[off]) / static_cast<double>((*reference)[diag]);
}

// 90, 120 and 60 degrees exactly for cosines 0, -1/2 and 1/2.
double angle_of_cosine(double cosine) {
  if (cosine == 0.0) return 90.0;
  if (cosine == -0.5) return 120.0;
  if (cosine == 0.5) return 60.0;
  return std::acos(cosine) * (180.0 / std::numbers::pi);
}

// Finds equal lengths first, since both angle steps depend on them. For the basis (1,1,1,0,0,0)
// and (0,0,0,1,1,1) the lengths share class 0, no angle has a constant ratio, and beta and gamma
// join alpha in class 3.
CellTies cell_ties(std::span<const MetricVector> basis) {
  CellTies ties;
  for (std::size_t i = 1; i < 3; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Only a parameter that represents itself can take on others, so a representative is always
      // the first of its class and never needs a second lookup.
      if (ties.representative[j] == j && equal_components(basis, i, j)) {
        ties.representative[i] = j;
        break;
      }
    }
  }
  const auto lengths_equal = [&](std::size_t k) {
    return ties.representative[kAngleEdges[k][0]] == ties.representative[kAngleEdges[k][1]];
  };
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t off = 3 + k;
    const bool zero = std::all_of(basis.begin(), basis.end(), [&](const MetricVector& v) { return v[off] == 0; });
    if (zero) {
      ties.fixed_angle[k] = 90.0;
    } else if (lengths_equal(k)) {
      // The ratio equals the cosine only between equal lengths, where G_ij = |a|²·cos. A magnitude
      // of 1 or more would not describe a real cell angle.
      if (const auto c = constant_ratio(basis, off, kAngleEdges[k][0]); c && std::abs(*c) < 1.0) {
        ties.fixed_angle[k] = angle_of_cosine(*c);
      }
    }
  }
  for (std::size_t k = 1; k < 3; ++k) {
    if (ties.fixed_angle[k] || !lengths_equal(k)) continue;
    for (std::size_t l = 0; l < k; ++l) {
      if (ties.fixed_angle[l] || ties.representative[3 + l] != 3 + l || !lengths_equal(l)) continue;
      // Two different angles share one edge, so equal lengths within each pair and between the
      // pairs make all three lengths equal. Only then do equal off-diagonal components mean equal
      // angles.
      if (ties.representative[kAngleEdges[k][0]] == ties.representative[kAngleEdges[l][0]] &&
          equal_components(basis, 3 + k, 3 + l)) {
        ties.representative[3 + k] = 3 + l;
        break;
      }
    }
  }
  return ties;
}

// The mean of a class of tied parameters: weighted by 1/su² when each has a
// positive su, plain otherwise; a parameter tied to none keeps its value.
double class_mean(const CifCell& cell, const CellTies& ties, std::size_t representative) {
  std::vector<std::size_t> members;
  for (std::size_t p = 0; p < 6; ++p)
    if (ties.representative[p] == representative) members.push_back(p);
  if (members.size() == 1) return cell.values[representative];
  // One missing or zero uncertainty switches the whole class to the plain mean, which also avoids
  // a division by zero. For 10.00 with su 0.01 and 10.03 with su 0.02 the weights are 10000 and
  // 2500, and the mean is 10.006.
  const bool weighted = std::all_of(members.begin(), members.end(), [&](std::size_t p) {
    return cell.standard_uncertainties[p] && *cell.standard_uncertainties[p] > 0.0;
  });
  double sum = 0.0, weights = 0.0;
  for (const std::size_t p : members) {
    const double w = weighted ? 1.0 / (*cell.standard_uncertainties[p] * *cell.standard_uncertainties[p]) : 1.0;
    sum += w * cell.values[p];
    weights += w;
  }
  return sum / weights;
}

// Three standard uncertainties; without one, 5 in the last written digit and
// at most 1e-3 of the value, so that an angle written "95" is never taken for
// 90 degrees.
double allowed_deviation(const CifCell& cell, std::size_t p) {
  if (cell.standard_uncertainties[p]) return 3.0 * *cell.standard_uncertainties[p];
  // For 5.43 with a last-digit unit of 0.01 the limits are 0.05 and 0.00543, so the second
  // applies. For 5.4310 with a unit of 0.0001 the first applies, at 0.0005.
  return std::min(5.0 * cell.last_digit_units[p], 1e-3 * std::abs(cell.values[p]));
}

// Whether parameter p is within its allowance of `value`; the slack keeps a
// deviation of exactly the allowed digits allowed.
bool within_allowance(const CifCell& cell, std::size_t p, double value) {
  return std::abs(cell.values[p] - value) <= allowed_deviation(cell, p) * (1.0 + 1e-9);
}

}  // namespace

std::expected<CifCell, CifIoError> parse_cell(const CifBlock& block, CifDiagnostics& diagnostics, bool strict) {
  CifCell cell;
  for (std::size_t p = 0; p < 6; ++p) {
    std::vector<CifTagValue> present;
    // The spellings are looked up one at a time so that both are found when a file has both. A
    // single lookup with two tags would give no second value to compare.
    for (const std::string_view tag : {kCellTags[p].dotted, kCellTags[p].underscore}) {
      const std::string_view one[] = {tag};
      if (const auto found = block.first_raw(one)) present.push_back(*found);
    }
    if (present.empty()) {
      return std::unexpected(import_error(fmt::format("CIF cell parameter is missing: {}", kCellTags[p].dotted)));
    }
    auto first = parse_number(*present[0].value, present[0].tag, diagnostics, true, std::nullopt);
    if (!first) return std::unexpected(std::move(first.error()));
    cell.values[p] = (*first)->value;
    cell.standard_uncertainties[p] = (*first)->standard_uncertainty;
    cell.last_digit_units[p] = last_digit_unit(present[0].value->text);
    if (present.size() < 2) continue;
    auto second = parse_number(*present[1].value, present[1].tag, diagnostics, true, std::nullopt);
    if (!second) return std::unexpected(std::move(second.error()));
    const double a = (*first)->value, b = (*second)->value;
    // In lenient mode the first value found stays, which is the dotted one when both exist. The
    // second is still read strictly, so an unreadable duplicate refuses the cell.
    if (std::abs(a - b) > std::abs(b) * 1e-10 + 1e-12) {
      std::string message = fmt::format("duplicate cell definitions disagree: {} and {}", present[0].tag, present[1].tag);
      if (strict) return std::unexpected(import_error(std::move(message)));
      diagnostics.push_back(CifDiagnostic::warning("conflicting_cell_definition", std::move(message)).with_tag(present[1].tag));
    }
  }
  const crystallography::UnitCell unit_cell{cell.values[0], cell.values[1], cell.values[2],
                                            cell.values[3], cell.values[4], cell.values[5]};
  // The geometry is built only to refuse parameters that form no valid cell; the result itself is
  // not kept.
  if (const auto geometry = unit_cell.geometry(); !geometry) return std::unexpected(CifIoError::cell(geometry.error()));
  return cell;
}

std::expected<void, CifIoError> validate_cell_metric(const std::array<double, 6>& cell,
                                                     const crystallography::SpaceGroup& space_group) {
  const crystallography::UnitCell unit_cell{cell[0], cell[1], cell[2], cell[3], cell[4], cell[5]};
  const auto geometry = unit_cell.geometry();
  if (!geometry) return std::unexpected(CifIoError::cell(geometry.error()));
  const auto& g = geometry->direct_metric();
  const std::array<double, 6> metric{g[0][0], g[1][1], g[2][2], g[1][2], g[0][2], g[0][1]};
  // Starting at 1 keeps the tolerance from shrinking below 1e-10 for very small cells.
  double largest = 1.0;
  for (const double component : metric) largest = std::max(largest, std::abs(component));
  const double scale = 1e-10 * largest;
  for (const auto& row : space_group.metric_constraints().equations()) {
    double residual = 0.0;
    double weight = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
      if (row[i] < INT32_MIN || row[i] > INT32_MAX) {
        return std::unexpected(import_error("space-group metric coefficient is out of range"));
      }
      residual += static_cast<double>(row[i]) * metric[i];
      weight += std::abs(static_cast<double>(row[i]));
    }
    // The limit grows with the size of the coefficients. For G11 - G22 = 0 with a largest
    // component of 100 it is 2 × 1e-8, so a = 10.001 against b = 10 leaves about 0.02 and is
    // refused. The negated <= also refuses NaN.
    if (!(std::abs(residual) <= std::max(1.0, weight) * scale)) {
      return std::unexpected(import_error("unit-cell metric is incompatible with the structure space group"));
    }
  }
  return {};
}

std::expected<CifCell, CifIoError> adjust_cell_to_symmetry(const CifCell& cell,
                                                           const crystallography::SpaceGroup& space_group,
                                                           CifDiagnostics& diagnostics) {
  auto checked = validate_cell_metric(cell.values, space_group);
  // A cell that already fits is returned unchanged and without a warning.
  if (checked) return cell;
  const CellTies ties = cell_ties(space_group.metric_constraints().basis());
  // The copy keeps the uncertainties and last-digit units as read; only the values are replaced
  // below.
  CifCell adjusted = cell;
  for (std::size_t p = 0; p < 6; ++p) {
    if (p >= 3 && ties.fixed_angle[p - 3]) {
      adjusted.values[p] = *ties.fixed_angle[p - 3];
    } else {
      adjusted.values[p] = class_mean(cell, ties, ties.representative[p]);
    }
    // Deviations are measured against the cell as read, not the adjusted copy. One parameter
    // outside its allowance rejects the whole adjustment with the error of the first check.
    if (!within_allowance(cell, p, adjusted.values[p])) return std::unexpected(std::move(checked.error()));
  }
  // The ties cover only some kinds of metric relation. This second check catches a group that
  // needs another one.
  if (!validate_cell_metric(adjusted.values, space_group)) return std::unexpected(std::move(checked.error()));
  std::string changes;
  for (std::size_t p = 0; p < 6; ++p) {
    if (adjusted.values[p] == cell.values[p]) continue;
    if (!changes.empty()) changes += ", ";
    changes += fmt::format("{} {} to {}", kParameterNames[p], crystallography::display_number(cell.values[p]),
                           crystallography::display_number(adjusted.values[p]));
  }
  diagnostics.push_back(CifDiagnostic::warning(
      "cell_adjusted_to_symmetry",
      fmt::format("unit cell adjusted to the metric of the structure space group within its rounding: {}", changes)));
  return adjusted;
}

// Tells a rhombohedral cell from a hexagonal or cubic one by its numbers: equal lengths and equal
// angles within their allowances, but not all angles 90 degrees. Lengths of 5 with angles of 60
// give true; with angles of 90 the result is false.
bool is_rhombohedral_cell(const CifCell& cell) {
  const double length = (cell.values[0] + cell.values[1] + cell.values[2]) / 3.0;
  const double angle = (cell.values[3] + cell.values[4] + cell.values[5]) / 3.0;
  bool equal = true;
  bool right_angles = true;
  for (std::size_t p = 0; p < 3; ++p) {
    equal = equal && within_allowance(cell, p, length) && within_allowance(cell, p + 3, angle);
    right_angles = right_angles && within_allowance(cell, p + 3, 90.0);
  }
  return equal && !right_angles;
}

}  // namespace velkarinth::io
