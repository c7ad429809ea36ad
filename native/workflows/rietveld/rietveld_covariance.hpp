// Covariance diagnostics of a finished CW Rietveld refinement: the numerical
// rank of the weighted normal matrix of the free parameters, the pairs whose
// weighted derivative columns are nearly parallel, and the covariance of the
// complete parameters when the normal matrix has full rank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/refinement/option_rules.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/refinement_runtime.hpp"
#include "workflows/refinement/row_major_matrix.hpp"
#include "workflows/rietveld/rietveld_general_objective.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_general_refinement_error.hpp"
#include "workflows/rietveld/rietveld_input.hpp"

namespace velkarinth::workflows {

struct RietveldCovarianceOptions {
  bool enabled = false;
  std::uint64_t max_parameters = 0;     // diagnostics run for at most this many free parameters
  double unresolved_correlation = 0.0;  // the magnitude from which a correlation is reported

  // InvalidCovarianceOptions when broken_rule() names one.
  std::expected<void, RietveldGeneralRefinementError> validate() const;
  // In order, under the Python names: max_covariance_parameters at least 1;
  // unresolved_correlation in [0, 1].
  BrokenRule broken_rule() const;

  friend bool operator==(const RietveldCovarianceOptions&, const RietveldCovarianceOptions&) = default;
};

struct RietveldParameterCorrelation {
  ParameterKey first_key;
  ParameterKey second_key;
  double correlation = 0.0;  // within [−1, 1]

  friend bool operator==(const RietveldParameterCorrelation&, const RietveldParameterCorrelation&) = default;
};

struct CovarianceDiagnostics {
  std::optional<std::uint64_t> jacobian_rank;  // absent when the diagnostics did not run
  std::vector<RietveldParameterCorrelation> unresolved_correlations;
  std::optional<RowMajorMatrix> covariance;  // P × P, full rank and finite only
};

// At the final state: nothing when F = 0, the diagnostics are off or F is
// above max_parameters. Otherwise a private objective (its own cache, the
// refinement's basis), its evaluations charged to the runtime (a stop is
// returned as Runtime), the weighted Jacobian Jw over the free parameters
// (0 at masked points, 1/σ weights with uncertainties), N = JwᵀJw, its rank,
// the unresolved correlations, and for full rank C = D·N⁻¹·Dᵀ, scaled by the
// reduced χ² when the weights are not uncertainties.
std::expected<CovarianceDiagnostics, RietveldGeneralRefinementError> covariance_diagnostics(
    double reduced_chi_square, const RietveldInput& input, const RietveldParameterLayout& layout,
    const ConstraintTransform& transform, const RietveldCalculationOptions& options,
    const RietveldCovarianceOptions& covariance_options, RefinementRuntimeBase& runtime,
    const ScaleProfileBasis* basis);

// The singular values above max(rows, columns)·2⁻⁵²·σmax; 0 for an empty
// matrix and for one with a non-finite entry.
std::uint64_t matrix_rank(const RowMajorMatrix& matrix);

// Pairs i < j of non-zero columns of the n × F row-major Jw whose cosine
// reaches the threshold in magnitude, in pair order; a pair whose cosine is
// not a number is left out.
std::vector<RietveldParameterCorrelation> unresolved_correlations(double threshold, std::span<const double> jw,
                                                                  std::size_t n,
                                                                  std::span<const ParameterKey> free_keys,
                                                                  std::size_t free_count);

}  // namespace velkarinth::workflows
