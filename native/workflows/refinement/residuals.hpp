// Residual statistics of a calculated pattern against the observed one: the
// residual (calculated − observed) and weighted residual at every point, and
// Rp, Rwp, χ² and reduced χ² over the points the mask includes, summed in
// index order. The factors are plain ratios, not percentages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/domain_error.hpp"
#include "model/pattern_record.hpp"
#include "workflows/refinement/residual_error.hpp"

namespace velkarinth::workflows {

struct ResidualEvaluation {
  std::vector<std::uint8_t> included;  // 1 = the point takes part (the mask, or all 1)
  std::vector<double> residual;
  std::vector<double> weighted_residual;  // residual / σ in weighted mode, else the residual
  double rp = 0.0;
  double rwp = 0.0;
  double chi_square = 0.0;
  double reduced_chi_square = 0.0;

  friend bool operator==(const ResidualEvaluation&, const ResidualEvaluation&) = default;
};

// Validates the record (its error as Domain), then evaluate_residual_arrays
// over its grid length. parameter_count is the number of refined parameters.
std::expected<ResidualEvaluation, ResidualError> evaluate_residuals(const model::PatternRecord& pattern,
                                                                    std::span<const double> calculated_y,
                                                                    std::size_t parameter_count, bool weighted);
std::expected<ResidualEvaluation, ResidualError> evaluate_tof_residuals(const model::TofPatternRecord& pattern,
                                                                        std::span<const double> calculated_y,
                                                                        std::size_t parameter_count, bool weighted);

// The caller guarantees that every array given has pattern_length entries
// and that σ values are positive and finite, as a validated record does.
// Weighted mode needs `weighted` and σ. Vanishing denominators give +inf:
// Rp when Σ|obs| = 0, Rwp when Σ w·obs² = 0, reduced χ² when no more points
// are included than parameters.
std::expected<ResidualEvaluation, ResidualError> evaluate_residual_arrays(
    std::size_t pattern_length, std::optional<std::span<const double>> observed_y,
    std::optional<std::span<const double>> uncertainty, std::optional<std::span<const std::uint8_t>> mask,
    std::span<const double> calculated_y, std::size_t parameter_count, bool weighted);

}  // namespace velkarinth::workflows
