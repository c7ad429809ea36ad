/*
 * Summarises fit residuals by region of the axis and over the whole pattern. diagnose_residuals
 * checks its input, lays out equal-width regions, then makes a single pass over the points that
 * gathers region sums, totals and differences of neighbours together. Shares, mean, rms and the
 * Durbin–Watson value are formed after that pass, once the totals are known to be finite and at
 * least one point was included. Failures come back as error values, which message turns into text.
 */
#include "workflows/estimators/fit_diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace velkarinth::workflows {

namespace {

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// The first failing check decides the error. Lengths come first because the later checks read x[0]
// and x[n - 1].
std::expected<void, FitDiagnosticsError> check_inputs(std::span<const double> x, std::span<const double> residual,
                                                      std::span<const double> weighted_residual,
                                                      std::span<const bool> included, std::size_t region_count) {
  const std::size_t n = x.size();
  if (n < 2 || residual.size() != n || weighted_residual.size() != n || included.size() != n) {
    return std::unexpected(FitDiagnosticsError::LengthMismatch);
  }
  if (region_count < 1 || region_count > kMaxDiagnosticRegions) {
    return std::unexpected(FitDiagnosticsError::InvalidRegionCount);
  }
  // Negating a < b rejects equal neighbours as well as falling ones, so 1, 2, 2 fails.
  if (!all_finite(x) || !all_finite(residual) || !all_finite(weighted_residual) ||
      std::adjacent_find(x.begin(), x.end(), [](double a, double b) { return !(a < b); }) != x.end()) {
    return std::unexpected(FitDiagnosticsError::InvalidArrays);
  }
  // Finite ends can still have an infinite difference: -1e308 and 1e308 are 2e308 apart, beyond
  // the range of a double, and the edges could not be computed from that.
  if (!std::isfinite(x[n - 1] - x[0])) return std::unexpected(FitDiagnosticsError::SpanOverflow);
  return {};
}

}  // namespace

std::string_view message(FitDiagnosticsError error) {
  switch (error) {
    case FitDiagnosticsError::LengthMismatch: return "diagnostic arrays must have matching lengths of at least two";
    case FitDiagnosticsError::InvalidRegionCount: return "region count must be between 1 and 4096";
    case FitDiagnosticsError::InvalidArrays:
      return "diagnostic arrays must be finite and coordinates strictly increasing";
    case FitDiagnosticsError::SpanOverflow: return "diagnostic coordinate span overflowed";
    case FitDiagnosticsError::NoIncludedObservation: return "diagnostics require an included observation";
    case FitDiagnosticsError::AccumulationOverflow: return "diagnostic accumulation overflowed";
    case FitDiagnosticsError::AllocationFailed: return "residual diagnostics ran out of memory";
  }
  return "unknown residual diagnostics error";
}

std::expected<ResidualDiagnostics, FitDiagnosticsError> diagnose_residuals(std::span<const double> x,
                                                                           std::span<const double> residual,
                                                                           std::span<const double> weighted_residual,
                                                                           std::span<const bool> included,
                                                                           std::size_t region_count) try {
  if (const auto valid = check_inputs(x, residual, weighted_residual, included, region_count); !valid) {
    return std::unexpected(valid.error());
  }
  const std::size_t n = x.size();
  const std::size_t r = region_count;
  const double origin = x[0];
  const double span = x[n - 1] - origin;

  std::vector<double> edges(r + 1);
  for (std::size_t k = 0; k < r; ++k) {
    edges[k] = origin + (static_cast<double>(k) / static_cast<double>(r)) * span;
  }
  // The last edge is copied from the data, so rounding cannot move it off the last point. For x
  // from 0 to 10 and four regions the edges are 0, 2.5, 5, 7.5, 10.
  edges[r] = x[n - 1];

  ResidualDiagnostics out;
  out.regions.resize(r);
  for (std::size_t k = 0; k < r; ++k) {
    out.regions[k].lower = edges[k];
    out.regions[k].upper = edges[k + 1];
  }

  double residual_sum = 0.0;
  double total = 0.0;
  double durbin_watson_numerator = 0.0;
  for (std::size_t l = 0; l < n; ++l) {
    if (!included[l]) continue;
    const double t = weighted_residual[l];
    residual_sum += residual[l];
    // The number of edges <= x, less one, clamped to the regions: a point on
    // an inner edge belongs to the region on its right.
    const auto at_or_below = std::upper_bound(edges.begin(), edges.end(), x[l]) - edges.begin();
    // With those edges, x = 5 has three edges at or below it and goes to region 2; x = 10 has
    // five, and the clamp brings index 4 back to 3. The subtraction is signed so that a count of
    // zero would give -1 and not wrap.
    const std::size_t index = std::min(r - 1, static_cast<std::size_t>(std::max<std::ptrdiff_t>(at_or_below - 1, 0)));
    ResidualRegion& region = out.regions[index];
    region.count += 1;
    region.sum_of_squares += t * t;
    region.max_abs = std::max(region.max_abs, std::abs(t));
    // A pair needs both neighbours in the array to be included, so an excluded point breaks the
    // chain: yes, yes, no, yes holds one pair.
    if (l > 0 && included[l - 1]) {
      const double difference = t - weighted_residual[l - 1];
      out.adjacent_pairs += 1;
      durbin_watson_numerator += difference * difference;
    }
    out.included += 1;
    total += t * t;
  }

  if (out.included == 0) return std::unexpected(FitDiagnosticsError::NoIncludedObservation);
  // Finite inputs can overflow when squared, as 1e200 does. A region's sum of squares adds a
  // subset of the same non-negative terms, so a finite total means finite region sums too.
  if (!std::isfinite(total) || !std::isfinite(residual_sum) || !std::isfinite(durbin_watson_numerator)) {
    return std::unexpected(FitDiagnosticsError::AccumulationOverflow);
  }
  // With a zero total the shares keep their default 0 and the statistic stays absent, which avoids
  // 0/0. Weighted residuals 1, -1, 1 have differences -2 and 2, so the statistic is 8 / 3, about
  // 2.67.
  if (total > 0.0) {
    for (ResidualRegion& region : out.regions) region.share = region.sum_of_squares / total;
    if (out.adjacent_pairs > 0) out.durbin_watson = durbin_watson_numerator / total;
  }
  const double m = static_cast<double>(out.included);
  out.sum_of_squares = total;
  out.mean_residual = residual_sum / m;
  out.rms = std::sqrt(total / m);
  return out;
} catch (const std::bad_alloc&) {
  // The function try block covers the vectors allocated in the body, so running out of memory is
  // returned as an error value.
  return std::unexpected(FitDiagnosticsError::AllocationFailed);
}

}  // namespace velkarinth::workflows
