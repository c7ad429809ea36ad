/*
 * Computes the residuals of a calculated pattern and the agreement factors drawn from them, and
 * builds the errors reported when that is refused. Both record entry points share one template,
 * which validates the record and passes its arrays as optional spans to evaluate_residual_arrays,
 * where all the arithmetic happens. The inputs are checked before any result is built, so a caller
 * gets either a complete evaluation or the first error found.
 */
#include "workflows/refinement/residuals.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

namespace velkarinth::workflows {

ResidualError ResidualError::domain(model::DomainError error) {
  ResidualError out(Kind::Domain);
  out.domain_ = std::move(error);
  return out;
}
ResidualError ResidualError::missing_observed() { return ResidualError(Kind::MissingObserved); }
ResidualError ResidualError::length_mismatch(std::size_t calculated_length, std::size_t pattern_length) {
  return ResidualError(Kind::LengthMismatch, calculated_length, pattern_length);
}
ResidualError ResidualError::non_finite_calculated(std::size_t index) {
  return ResidualError(Kind::NonFiniteCalculated, index);
}

std::string ResidualError::message() const {
  switch (kind_) {
    // Dereferenced without a check: domain() is the one factory for this kind, and it fills
    // domain_.
    case Kind::Domain: return domain_->message();
    case Kind::MissingObserved: return "observed_y is required for residual evaluation";
    case Kind::LengthMismatch:
      return fmt::format("calculated_y length {} does not match pattern length {}", first_, second_);
    case Kind::NonFiniteCalculated: return fmt::format("calculated_y contains a non-finite value at index {}", first_);
  }
  return {};
}

namespace {

template <typename Record>
std::expected<ResidualEvaluation, ResidualError> evaluate_record(const Record& pattern,
                                                                 std::span<const double> calculated_y,
                                                                 std::size_t parameter_count, bool weighted) {
  // Must come first, because evaluate_residual_arrays indexes the observed, uncertainty and mask
  // arrays without checking their lengths.
  if (auto valid = pattern.validate(); !valid) return std::unexpected(ResidualError::domain(std::move(valid.error())));
  // Views an optional array as an optional span of the same element type; an absent array stays
  // absent and no elements are copied.
  const auto span_of = [](const auto& array) {
    using Span = std::span<const typename std::decay_t<decltype(*array)>::value_type>;
    return array ? std::optional<Span>(Span(*array)) : std::nullopt;
  };
  return evaluate_residual_arrays(pattern.sample_count(), span_of(pattern.observed_y()), span_of(pattern.uncertainty()),
                                  span_of(pattern.mask()), calculated_y, parameter_count, weighted);
}

}  // namespace

std::expected<ResidualEvaluation, ResidualError> evaluate_residuals(const model::PatternRecord& pattern,
                                                                    std::span<const double> calculated_y,
                                                                    std::size_t parameter_count, bool weighted) {
  return evaluate_record(pattern, calculated_y, parameter_count, weighted);
}

std::expected<ResidualEvaluation, ResidualError> evaluate_tof_residuals(const model::TofPatternRecord& pattern,
                                                                        std::span<const double> calculated_y,
                                                                        std::size_t parameter_count, bool weighted) {
  return evaluate_record(pattern, calculated_y, parameter_count, weighted);
}

std::expected<ResidualEvaluation, ResidualError> evaluate_residual_arrays(
    std::size_t pattern_length, std::optional<std::span<const double>> observed_y,
    std::optional<std::span<const double>> uncertainty, std::optional<std::span<const std::uint8_t>> mask,
    std::span<const double> calculated_y, std::size_t parameter_count, bool weighted) {
  if (!observed_y) return std::unexpected(ResidualError::missing_observed());
  const std::size_t n = calculated_y.size();
  if (n != pattern_length) return std::unexpected(ResidualError::length_mismatch(n, pattern_length));
  // Runs before the mask is looked at, so a NaN at an excluded point also refuses the evaluation;
  // the lowest offending index is reported.
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(calculated_y[i])) return std::unexpected(ResidualError::non_finite_calculated(i));
  }
  const std::span<const double> observed = *observed_y;
  // Asking for weights without uncertainties is no error: the evaluation falls back to unit
  // weights.
  const bool weighted_mode = weighted && uncertainty.has_value();

  ResidualEvaluation out;
  out.included.resize(n, 1);
  if (mask) {
    // Any nonzero mask byte is stored as 1, so a 7 becomes 1.
    for (std::size_t i = 0; i < n; ++i) out.included[i] = (*mask)[i] != 0 ? 1 : 0;
  }
  out.residual.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.residual[i] = calculated_y[i] - observed[i];
  out.weighted_residual = out.residual;
  if (weighted_mode) {
    for (std::size_t i = 0; i < n; ++i) out.weighted_residual[i] = out.residual[i] / (*uncertainty)[i];
  }

  double sum_abs_residual = 0.0;
  double sum_abs_observed = 0.0;
  double sum_weighted_squares = 0.0;
  double sum_weighted_observed = 0.0;
  std::size_t included = 0;
  // Example with σ = 1, 2: calculated 12, 18 against observed 10, 20 gives residuals 2, -2 and
  // weighted 2, -1. Then Rp = 4/30, χ² = 5, the weighted observed sum is 100 + 400/4 = 200 and Rwp
  // = sqrt(5/200), about 0.158.
  for (std::size_t i = 0; i < n; ++i) {
    if (out.included[i] == 0) continue;
    const double o = observed[i];
    const double w = out.weighted_residual[i];
    sum_abs_residual += std::abs(out.residual[i]);
    sum_abs_observed += std::abs(o);
    sum_weighted_squares += w * w;
    if (weighted_mode) {
      const double sigma = (*uncertainty)[i];
      sum_weighted_observed += o * o * (1.0 / (sigma * sigma));
    } else {
      sum_weighted_observed += o * o;
    }
    ++included;
  }
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // A mask that excludes every point leaves all sums at zero, which makes Rp, Rwp and reduced χ²
  // infinite while χ² is 0.
  out.rp = sum_abs_observed == 0.0 ? kInfinity : sum_abs_residual / sum_abs_observed;
  out.rwp = sum_weighted_observed == 0.0 ? kInfinity : std::sqrt(sum_weighted_squares / sum_weighted_observed);
  out.chi_square = sum_weighted_squares;
  // Comparing first keeps the unsigned subtraction from wrapping to a huge divisor when parameters
  // outnumber points.
  out.reduced_chi_square =
      included > parameter_count ? sum_weighted_squares / static_cast<double>(included - parameter_count) : kInfinity;
  return out;
}

}  // namespace velkarinth::workflows
