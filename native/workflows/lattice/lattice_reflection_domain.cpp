/*
 * Builds the list of reflections that can enter a visible 2θ window while a unit cell moves inside
 * its bounds. Creation checks the settings and the bounds and tries the guarded d-spacing range
 * once at the reference cell. Generation then checks the given cell against the bounds, computes
 * the range for it, asks the generator for the reflections in that range, places them in 2θ and
 * carries intensities over by identifier. The domain does not change between calls: the caller
 * hands the previous intensities back in, and another wavelength yields a new domain.
 */
#include "workflows/lattice/lattice_reflection_domain.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "crystallography/reflection_generation.hpp"
#include "workflows/lattice/lattice_geometry.hpp"

namespace velkarinth::workflows {
namespace {

using crystallography::UnitCell;

// Smallest and largest eigenvalue of a symmetric 3 × 3 matrix: Householder
// tridiagonalisation and implicit QR, which Eigen stops after 90 sweeps; if
// it ever reports no convergence, the closed form (trigonometric) solution.
std::array<double, 2> extreme_eigenvalues(const crystallography::Matrix3& m) {
  Eigen::Matrix3d matrix;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) matrix(i, j) = m[i][j];
  }
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
  // Eigen reads only the lower triangle, so m has to be symmetric for the result to describe the
  // whole matrix.
  solver.compute(matrix, Eigen::EigenvaluesOnly);
  if (solver.info() != Eigen::Success) solver.computeDirect(matrix, Eigen::EigenvaluesOnly);
  const Eigen::Vector3d& values = solver.eigenvalues();
  return {values.minCoeff(), values.maxCoeff()};
}

double cos_deg(double angle_deg) { return std::cos(angle_deg * crystallography::kRadiansPerDegree); }

// Lower bound of 1 − cos²α − cos²β − cos²γ + 2·cosα·cosβ·cosγ over the box
// of angles: the product is least at a corner and each cos² greatest at an
// end of its range.
double volume_factor_lower_bound(const std::array<double, 6>& lo, const std::array<double, 6>& hi) {
  // The three bits of m pick the low or high end of alpha, beta and gamma. With 80° to 100° for
  // all three, the cosines are about ±0.1736, the least product is about −0.00524, the squares add
  // up to about 0.0905 and the result is about 0.899.
  double product = std::numeric_limits<double>::infinity();
  for (int m = 0; m < 8; ++m) {
    const double ca = cos_deg(m & 1 ? hi[3] : lo[3]);
    const double cb = cos_deg(m & 2 ? hi[4] : lo[4]);
    const double cg = cos_deg(m & 4 ? hi[5] : lo[5]);
    product = std::min(product, ca * cb * cg);
  }
  // The squares are bounded apart from the product, so the two extremes may belong to different
  // angles. The result can therefore fall below the true minimum, which only widens the d range.
  double squares = 0.0;
  for (int r = 3; r < 6; ++r) {
    const double c_lo = cos_deg(lo[r]);
    const double c_hi = cos_deg(hi[r]);
    squares += std::max(c_lo * c_lo, c_hi * c_hi);
  }
  return 1.0 + 2.0 * product - squares;
}

bool is_valid_intensity(double value) { return std::isfinite(value) && value >= 0.0; }

}  // namespace

std::expected<LatticeReflectionDomain, LatticeError> LatticeReflectionDomain::create(
    LatticeParameterization parameterization, LatticeBounds bounds, double wavelength_angstrom,
    std::array<double, 2> visible_two_theta_deg, double initial_intensity, bool merge_friedel,
    std::uint64_t max_candidates, double guard_scale) try {
  const auto [t_min, t_max] = visible_two_theta_deg;
  // A window that starts above 0° keeps the sine in guarded_d_range away from zero, and one that
  // ends below 180° keeps θ under 90°, where a larger angle still means a smaller d.
  const bool valid = std::isfinite(wavelength_angstrom) && wavelength_angstrom > 0.0 &&
                     is_valid_intensity(initial_intensity) && std::isfinite(t_min) && std::isfinite(t_max) &&
                     t_min > 0.0 && std::isfinite(guard_scale) && guard_scale >= 1.0 && max_candidates >= 1 &&
                     t_max > t_min && t_max < 180.0;
  if (!valid) return std::unexpected(LatticeError::invalid_domain());
  if (auto checked = bounds.validate_for(parameterization); !checked) return std::unexpected(checked.error());
  // The arguments are moved out here, so the bounds check comes before this and the range check
  // after it reads the domain's own members.
  LatticeReflectionDomain domain(std::move(parameterization), std::move(bounds), wavelength_angstrom,
                                 visible_two_theta_deg, initial_intensity, merge_friedel, max_candidates,
                                 guard_scale);
  // The range itself is discarded; only its existence matters. The corner cells and the volume
  // factor depend on the bounds and not on the cell passed in, so bounds that are too broad are
  // reported here and not at the first generation.
  if (auto range = domain.guarded_d_range(domain.parameterization_.reference_cell()); !range) {
    return std::unexpected(range.error());
  }
  return domain;
} catch (const std::bad_alloc&) {
  return std::unexpected(LatticeError::allocation_failed());
}

// The parameterization and bounds are copied into create's by-value parameters before its own try
// block is entered, so this method needs a handler of its own for a failed allocation.
std::expected<LatticeReflectionDomain, LatticeError> LatticeReflectionDomain::with_wavelength(
    double wavelength_angstrom) const try {
  return create(parameterization_, bounds_, wavelength_angstrom, visible_two_theta_deg_, initial_intensity_,
                merge_friedel_, max_candidates_, guard_scale_);
} catch (const std::bad_alloc&) {
  return std::unexpected(LatticeError::allocation_failed());
}

std::expected<std::vector<double>, LatticeError> LatticeReflectionDomain::validate_cell(const UnitCell& cell) const {
  auto values = parameterization_.values_from_cell(cell);
  if (!values) return std::unexpected(values.error());
  // The bounds apply to the p free variables, so the cell is reduced to those first; a cell that
  // the setting cannot express fails before this test.
  if (!bounds_.contains(*values)) return std::unexpected(LatticeError::cell_outside_bounds());
  return values;
}

std::expected<GuardedDRange, LatticeError> LatticeReflectionDomain::guarded_d_range(const UnitCell& cell) const {
  std::array<double, 6> lo;
  std::array<double, 6> hi;
  // Starting from reversed infinities lets the first corner set both ends.
  lo.fill(std::numeric_limits<double>::infinity());
  hi.fill(-std::numeric_limits<double>::infinity());
  // A cell parameter is either one variable or a fixed reference value, so its extremes over the
  // box occur at corners. For a cubic cell with a from 4 to 4.2 Å, lo is 4 and hi is 4.2 for all
  // three edges, while the angles have lo equal to hi.
  for (const auto& corner : bounds_.corner_values()) {
    const auto corner_cell = parameterization_.to_cell(corner);
    if (!corner_cell) return std::unexpected(corner_cell.error());
    const auto parameters = cell_parameters(*corner_cell);
    for (std::size_t r = 0; r < 6; ++r) {
      lo[r] = std::min(lo[r], parameters[r]);
      hi[r] = std::max(hi[r], parameters[r]);
    }
  }
  const double volume_factor = volume_factor_lower_bound(lo, hi);
  // The factor ends up in the divisor of d_max, so it has to be strictly positive. The negated
  // comparison turns away NaN as well.
  if (!(volume_factor > 0.0)) return std::unexpected(LatticeError::angle_bounds_too_broad());

  const auto geometry = cell.geometry();
  if (!geometry) return std::unexpected(LatticeError::cell(geometry.error()));
  // For indices h, 1/d² at this cell lies between mu_min·|h|² and mu_max·|h|². These two values
  // link the d of a reflection here to its d at any other cell of the box.
  const auto [mu_min, mu_max] = extreme_eigenvalues(geometry->reciprocal_metric());

  const double trace_bound = hi[0] * hi[0] + hi[1] * hi[1] + hi[2] * hi[2];
  const double edge_product = lo[0] * lo[1] * lo[2];
  const double edge_square = edge_product * edge_product;
  const double lambda = wavelength_angstrom_;
  const double g = guard_scale_;
  const auto [t_min, t_max] = visible_two_theta_deg_;
  // Bragg's law λ = 2d·sin θ swaps the ends: the largest angle gives the smallest d. With λ = 1.5
  // Å and t_max = 60°, sin 30° = 0.5 and d_visible_min is 1.5 Å.
  const double d_visible_min = lambda / (2.0 * std::sin(t_max / 2.0 * crystallography::kRadiansPerDegree));
  const double d_visible_max = lambda / (2.0 * std::sin(t_min / 2.0 * crystallography::kRadiansPerDegree));
  // The largest eigenvalue of a direct metric is at most its trace a² + b² + c², so a reflection
  // with spacing d' at some cell of the box has |h|² ≤ trace_bound / d'². Multiplying by mu_max
  // bounds 1/d² here from above. For a cubic cell fixed at 4 Å, mu_max is 1/16 and trace_bound 48,
  // so d_min is d_visible_min / (√3·g).
  const double d_min = d_visible_min / (std::sqrt(mu_max * trace_bound) * g);
  // The smallest eigenvalue of a direct metric is its determinant over the product of the other
  // two, and that product is at most (trace/2)². This gives the lower bound
  // 4·volume_factor·edge_square / trace_bound². For the same 4 Å cube it is 4·4096/2304 ≈ 7.11;
  // times mu_min = 1/16 this is about 0.444, whose root is 0.667, so d_max is 1.5·g·d_visible_max.
  const double d_max =
      d_visible_max * g / std::sqrt(mu_min * 4.0 * volume_factor * edge_square / (trace_bound * trace_bound));
  return GuardedDRange{d_min, d_max};
}

std::expected<GeneratedLatticeDomain, LatticeError> LatticeReflectionDomain::generate(
    const UnitCell& cell, const ReflectionIntensities* earlier) const try {
  if (auto values = validate_cell(cell); !values) return std::unexpected(values.error());
  // The whole map is checked before any generation, including entries whose reflections will turn
  // out to be dropped.
  if (earlier != nullptr) {
    for (const auto& [id, intensity] : *earlier) {
      if (!is_valid_intensity(intensity)) return std::unexpected(LatticeError::invalid_transferred_intensities());
    }
  }
  const auto range = guarded_d_range(cell);
  if (!range) return std::unexpected(range.error());

  const auto generator = crystallography::PreparedReflectionGenerator::create(parameterization_.space_group(),
                                                                              merge_friedel_, max_candidates_);
  if (!generator) return std::unexpected(LatticeError::reflection_generation(generator.error()));
  // Only reflections with λ < 2d: the guarded range reaches far beyond 2θ =
  // 180° at short wavelengths, and those are never classified.
  const double lambda = wavelength_angstrom_;
  auto reflections = generator->generate_reachable(
      cell, crystallography::DSpacingRange{range->d_min_angstrom, range->d_max_angstrom}, lambda);
  if (!reflections) return std::unexpected(LatticeError::reflection_generation(reflections.error()));
  if (reflections->empty()) return std::unexpected(LatticeError::no_physical_reflections());

  GeneratedLatticeDomain out;
  out.guarded_d_range = *range;
  const std::size_t n = reflections->size();
  out.hkl.reserve(n);
  for (const auto& reflection : *reflections) out.hkl.push_back(reflection.hkl);
  // Positions are computed from out.hkl in list order, so index i means the same reflection in all
  // the per-reflection vectors.
  auto positions = cw_lattice_geometry(parameterization_, cell, out.hkl, lambda);
  if (!positions) return std::unexpected(positions.error());
  out.d_spacings = std::move(positions->d_spacings);
  out.two_theta_deg = std::move(positions->two_theta_deg);

  const auto [t_min, t_max] = visible_two_theta_deg_;
  out.reflection_ids.reserve(n);
  out.multiplicities.reserve(n);
  out.intensities.reserve(n);
  out.visible.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& reflection = (*reflections)[i];
    // Without an earlier map the iterator is a mere placeholder; the test of earlier on the next
    // line comes first, so it is never compared.
    const auto found = earlier != nullptr ? earlier->find(reflection.id) : ReflectionIntensities::const_iterator{};
    const bool preserved = earlier != nullptr && found != earlier->end();
    out.intensities.push_back(preserved ? found->second : initial_intensity_);
    if (preserved) {
      ++out.preserved_reflection_count;
    } else {
      // With no earlier map, every reflection of the list is reported as added. With earlier
      // identifiers A and B and a new list B and C, B is preserved, C is added and A is removed.
      out.added_reflection_ids.push_back(reflection.id);
    }
    const double two_theta = out.two_theta_deg[i];
    // Reflections outside the window stay in the list with 0, since the guarded range holds them
    // for other cells of the box.
    out.visible.push_back(t_min <= two_theta && two_theta <= t_max ? 1 : 0);
    out.multiplicities.push_back(reflection.multiplicity);
    // Moving the identifier empties the source, so the lookup and the added list have to use it
    // before this point.
    out.reflection_ids.push_back(std::move(reflection.id));
  }
  if (earlier != nullptr) {
    // The views point into out.reflection_ids, which must not change while they are in use. The
    // list is in the generator's order, hence the sorted copy for the binary search.
    std::vector<std::string_view> listed(out.reflection_ids.begin(), out.reflection_ids.end());
    std::ranges::sort(listed);
    for (const auto& [id, intensity] : *earlier) {
      if (!std::ranges::binary_search(listed, std::string_view(id))) out.removed_reflection_ids.push_back(id);
    }
  }
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected(LatticeError::allocation_failed());
}

}  // namespace velkarinth::workflows
