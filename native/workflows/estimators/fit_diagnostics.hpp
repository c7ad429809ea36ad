// Residual diagnostics of a finished fit over any increasing coordinate (2θ,
// time of flight, ...): the weighted misfit of equal-width regions of the axis
// and the Durbin–Watson statistic of neighbouring weighted residuals
// (Durbin & Watson, Biometrika 37 (1950) 409-428).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velkarinth::workflows {

inline constexpr std::size_t kMaxDiagnosticRegions = 4096;

enum class FitDiagnosticsError : std::uint8_t {
  LengthMismatch,
  InvalidRegionCount,
  InvalidArrays,
  SpanOverflow,
  NoIncludedObservation,
  AccumulationOverflow,
  AllocationFailed,
};
std::string_view message(FitDiagnosticsError error);
// Whether the error reports memory running out.
constexpr bool is_resource_failure(FitDiagnosticsError error) { return error == FitDiagnosticsError::AllocationFailed; }

// Sums over included points only; t is the weighted residual.
struct ResidualRegion {
  double lower = 0.0;
  double upper = 0.0;
  std::uint64_t count = 0;
  double sum_of_squares = 0.0;  // Σ t²
  double share = 0.0;           // of the total Σ t², 0 when the total is 0
  double max_abs = 0.0;         // max |t|, 0 for an empty region
};

struct ResidualDiagnostics {
  // Σ (t_l − t_{l−1})² over adjacent included pairs / Σ t²; absent without
  // a pair or with a zero total.
  std::optional<double> durbin_watson;
  std::vector<ResidualRegion> regions;
  std::uint64_t included = 0;
  std::uint64_t adjacent_pairs = 0;
  double sum_of_squares = 0.0;
  double mean_residual = 0.0;
  double rms = 0.0;  // sqrt(Σ t² / included)
};

// Region k spans [x₀ + (k/R)·(x_{n−1} − x₀), next edge); the last region also
// holds x_{n−1}. Excluded points must be finite too and take part in the
// strictly increasing coordinate check.
std::expected<ResidualDiagnostics, FitDiagnosticsError> diagnose_residuals(std::span<const double> x,
                                                                           std::span<const double> residual,
                                                                           std::span<const double> weighted_residual,
                                                                           std::span<const bool> included,
                                                                           std::size_t region_count);

}  // namespace velkarinth::workflows
