/*
 * Turns the covariance of the complete parameters into standard uncertainties of each site's
 * coordinates and U_iso. The layout overload turns the parameter mappings round, collecting for
 * each native value the parameters that move it, and propagated() combines these with the
 * covariance. The input overload first rebuilds the layout, or returns NaN in the right shape when
 * there is no covariance. Both report exhausted memory as an error value.
 */
#include "workflows/rietveld/rietveld_site_uncertainties.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <utility>

namespace velkarinth::workflows {
namespace {

using Error = RietveldGeneralParameterError;

// Distinct from 0.0, which stands for a coordinate fixed by symmetry. NaN compares unequal to
// itself, so test it with std::isnan.
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

// (complete parameter position, ∂value/∂parameter) of one native value.
using Terms = std::vector<std::pair<std::size_t, double>>;

// √(gᵀ·C·g) over the terms; NaN when none of them has a variance, so that
// a value held by constraints does not read as exact.
double propagated(const Terms& terms, const RowMajorMatrix& covariance) {
  // An empty list also ends here as NaN, which is why callers handle that case first.
  if (std::ranges::none_of(terms, [&](const auto& term) { return covariance(term.first, term.first) != 0.0; })) {
    return kUnknown;
  }
  double variance = 0.0;
  // The full double sum counts each covariance from both sides. Coefficients 1 and -1 with
  // variances 4 and 1 and covariance 1 give 4 - 1 - 1 + 1 = 3, so σ is about 1.73.
  for (const auto& [row, left] : terms) {
    for (const auto& [column, right] : terms) variance += left * covariance(row, column) * right;
  }
  // Rounding can leave a vanishing variance just below zero.
  return std::sqrt(std::max(variance, 0.0));
}

// Every value NaN, shaped like the input's phases.
std::vector<PhaseSiteUncertainties> unknown_site_uncertainties(const RietveldInput& input) {
  std::vector<PhaseSiteUncertainties> phases;
  phases.reserve(input.phases.size());
  for (const RietveldPhase& phase : input.phases) {
    const std::size_t n = phase.definition().fractional_xyz.size();
    phases.push_back({std::vector<std::array<double, 3>>(n, {kUnknown, kUnknown, kUnknown}),
                      std::vector<double>(n, kUnknown)});
  }
  return phases;
}

}  // namespace

std::expected<std::vector<PhaseSiteUncertainties>, RietveldGeneralParameterError> site_uncertainties(
    const RietveldParameterLayout& layout, bool coordinates_refined, const RowMajorMatrix& covariance) try {
  const std::size_t p = layout.parameter_count();
  // Checked before any indexing, including the storage size, since the dimensions alone do not
  // show that the values are there.
  if (covariance.rows != p || covariance.columns != p || covariance.values.size() != p * p) {
    return std::unexpected(Error::of(Error::Kind::CompleteLengthMismatch));
  }
  // Leads from a structural parameter to its position among the complete parameters, which is how
  // the covariance is indexed.
  const std::vector<std::size_t>& complete = layout.structural_indices();
  const RietveldStructuralLayout& structural = layout.structural();
  std::vector<PhaseSiteUncertainties> phases;
  phases.reserve(structural.derivatives().size());
  for (std::size_t k = 0; k < structural.derivatives().size(); ++k) {
    const PhaseDerivativeLayout& phase = structural.derivatives()[k];
    // The engine's native order: 6 + 3i + a the coordinate a of site i,
    // 6 + 4n + i its U_iso.
    const std::size_t n = structural.site_models()[k].size();
    // One list per native value. A parameter that moves both x and y of site 0 adds a term to
    // entries 6 and 7.
    std::vector<Terms> terms(phase.native_count);
    for (const ParameterMapping& mapping : phase.mappings) {
      for (const NativeCoefficient& entry : mapping.native) {
        terms[entry.index].emplace_back(complete[mapping.parameter], entry.coefficient);
      }
    }
    PhaseSiteUncertainties& sites = phases.emplace_back();
    sites.fractional_xyz.resize(n);
    sites.u_iso_angstrom2.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t a = 0; a < 3; ++a) {
        const Terms& coordinate = terms[6 + 3 * i + a];
        // The empty case is settled before propagated(), which would give NaN even for a
        // coordinate that symmetry fixes.
        sites.fractional_xyz[i][a] =
            !coordinate.empty() ? propagated(coordinate, covariance) : coordinates_refined ? 0.0 : kUnknown;
      }
      // With n = 2 the coordinates fill 6 to 11 and the U_iso of site 1 is at 6 + 8 + 1 = 15;
      // entries 12 and 13 are not read.
      const Terms& u_iso = terms[6 + 4 * n + i];
      sites.u_iso_angstrom2[i] = u_iso.empty() ? kUnknown : propagated(u_iso, covariance);
    }
  }
  return phases;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::allocation_failure());
}

std::expected<std::vector<PhaseSiteUncertainties>, RietveldGeneralParameterError> site_uncertainties(
    const RietveldInput& input, const RietveldParameterSelection& selection,
    std::span<const std::optional<LatticeBounds>> lattice_bounds,
    const std::optional<RowMajorMatrix>& covariance) try {
  // No layout is built on this path, so a layout error cannot arise here.
  if (!covariance) return unknown_site_uncertainties(input);
  auto layout = RietveldParameterLayout::create(input, selection, lattice_bounds);
  if (!layout) return std::unexpected(std::move(layout.error()));
  return site_uncertainties(*layout, selection.structural.coordinates, *covariance);
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::allocation_failure());
}

}  // namespace velkarinth::workflows
