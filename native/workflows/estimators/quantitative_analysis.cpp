/*
 * Turns the scale, Z, mass and volume of each phase into normalised weight fractions and, on
 * request, carries a scale covariance over to those fractions. An internal helper validates the
 * phases and sums their products; the plain analysis divides each product by that sum. The
 * covariance variant runs the plain analysis first, relies on its checks and reuses its fractions,
 * then builds a Jacobian and applies it to both sides of the scale covariance. No state is kept
 * between calls, and a failed allocation in either analysis comes back as an error value.
 */
#include "workflows/estimators/quantitative_analysis.hpp"

#include <cmath>
#include <new>
#include <unordered_set>
#include <utility>

namespace velkarinth::workflows {

namespace {

bool is_positive_finite(double value) { return std::isfinite(value) && value > 0.0; }

struct Contributions {
  std::vector<double> values;  // c_i = ((S_i·Z_i)·M_i)·V_i
  double total = 0.0;
};

std::expected<Contributions, QuantitativeError> contributions(std::span<const QuantitativePhase> phases) {
  if (phases.empty()) return std::unexpected(QuantitativeError::NoPhases);
  Contributions out;
  out.values.reserve(phases.size());
  // The views point into the callers' phase_id strings, which outlive this local set, so no ID is
  // copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(phases.size());
  for (const QuantitativePhase& phase : phases) {
    if (const auto valid = phase.validate(); !valid) return std::unexpected(valid.error());
    if (!seen.insert(phase.phase_id).second) return std::unexpected(QuantitativeError::DuplicatePhaseId);
    // Multiplying by the scale first makes a phase of scale zero contribute zero even when Z·M·V
    // alone would overflow.
    const double contribution = ((phase.scale * phase.z) * phase.mass) * phase.volume;
    if (!std::isfinite(contribution)) return std::unexpected(QuantitativeError::ContributionOverflow);
    out.values.push_back(contribution);
  }
  // Negative zero is the exact identity of addition: -0.0 + x gives x for every x, including -0.0
  // itself.
  double total = -0.0;
  for (const double contribution : out.values) total += contribution;
  // Dividing by the total needs it to be above zero, so phases whose scales are all zero stop
  // here. Finite contributions whose sum overflows to infinity end with the same error.
  if (!is_positive_finite(total)) return std::unexpected(QuantitativeError::NoPositiveScale);
  out.total = total;
  return out;
}

}  // namespace

std::string_view message(QuantitativeError error) {
  switch (error) {
    case QuantitativeError::NoPhases: return "quantitative phase analysis requires at least one phase";
    case QuantitativeError::EmptyPhaseId: return "quantitative phase IDs must not be empty";
    case QuantitativeError::DuplicatePhaseId: return "quantitative phase IDs must be unique";
    case QuantitativeError::InvalidScale: return "quantitative phase scales must be finite and non-negative";
    case QuantitativeError::InvalidZmv: return "quantitative Z, mass, and volume must be positive and finite";
    case QuantitativeError::ContributionOverflow: return "quantitative phase contribution overflowed";
    case QuantitativeError::NoPositiveScale: return "at least one quantitative phase scale must be positive";
    case QuantitativeError::CovarianceShape: return "scale covariance must be square with one row per phase";
    case QuantitativeError::NonFiniteCovariance: return "scale covariance and propagated covariance must be finite";
    case QuantitativeError::AllocationFailed: return "quantitative phase analysis ran out of memory";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown quantitative phase analysis error";
}

std::expected<QuantitativePhase, QuantitativeError> QuantitativePhase::create(std::string phase_id, double scale,
                                                                             double z, double mass, double volume) {
  QuantitativePhase phase{std::move(phase_id), scale, z, mass, volume};
  if (const auto valid = phase.validate(); !valid) return std::unexpected(valid.error());
  return phase;
}

std::expected<void, QuantitativeError> QuantitativePhase::validate() const {
  if (phase_id.empty()) return std::unexpected(QuantitativeError::EmptyPhaseId);
  // Negative zero passes: it compares equal to zero.
  if (!std::isfinite(scale) || scale < 0.0) return std::unexpected(QuantitativeError::InvalidScale);
  if (!is_positive_finite(z) || !is_positive_finite(mass) || !is_positive_finite(volume)) {
    return std::unexpected(QuantitativeError::InvalidZmv);
  }
  return {};
}

std::expected<std::vector<PhaseWeightFraction>, QuantitativeError> quantitative_phase_analysis(
    std::span<const QuantitativePhase> phases) try {
  const auto c = contributions(phases);
  if (!c) return std::unexpected(c.error());
  std::vector<PhaseWeightFraction> fractions;
  fractions.reserve(phases.size());
  for (std::size_t i = 0; i < phases.size(); ++i) {
    // The total is positive and no contribution is negative, so each fraction lies in 0 to 1.
    // Contributions of 1 and 3 give 0.25 and 0.75.
    fractions.push_back({phases[i].phase_id, c->values[i] / c->total});
  }
  return fractions;
} catch (const std::bad_alloc&) {
  return std::unexpected(QuantitativeError::AllocationFailed);
}

std::expected<QuantitativePhaseAnalysis, QuantitativeError> quantitative_phase_analysis_with_covariance(
    std::span<const QuantitativePhase> phases, std::span<const double> scale_covariance) try {
  auto fractions = quantitative_phase_analysis(phases);
  if (!fractions) return std::unexpected(fractions.error());
  const std::size_t p = phases.size();
  std::size_t entries = 0;
  // The overflow test comes first because a wrapped p·p could match the size of a span that is far
  // too short for the indexing below.
  if (__builtin_mul_overflow(p, p, &entries) || scale_covariance.size() != entries) {
    return std::unexpected(QuantitativeError::CovarianceShape);
  }
  for (const double value : scale_covariance) {
    if (!std::isfinite(value)) return std::unexpected(QuantitativeError::NonFiniteCovariance);
  }

  // r_k = Z_k·M_k·V_k and T' = Σ S_k·r_k, the derivative of c_k and its total.
  std::vector<double> r(p);
  double total = -0.0;
  for (std::size_t k = 0; k < p; ++k) {
    // Here the scale is left out, so r can be infinite for a phase of scale zero that passed the
    // earlier checks. Then 0·∞ makes the total NaN, and the test on each covariance entry reports
    // it.
    r[k] = (phases[k].z * phases[k].mass) * phases[k].volume;
    total += phases[k].scale * r[k];
  }
  // J[i][k] = ∂W_i/∂S_k = (δ_ik·r_i − W_i·r_k) / T', row by row.
  std::vector<double> jacobian(entries);
  for (std::size_t i = 0; i < p; ++i) {
    const double w = (*fractions)[i].weight_fraction;
    for (std::size_t k = 0; k < p; ++k) {
      const double delta = i == k ? 1.0 : 0.0;
      // With scales of 1 and r = {1, 3}, T' is 4 and W is {0.25, 0.75}, so the rows are {0.1875,
      // -0.1875} and {-0.1875, 0.1875}. Apart from rounding each column sums to zero, because the
      // fractions always add up to one.
      jacobian[i * p + k] = (delta * r[i] - w * r[k]) / total;
    }
  }
  // C_W = J·C_S·Jᵀ, each entry one sum over a (outer) and b (inner).
  std::vector<double> covariance(entries);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      double sum = -0.0;
      // The double sum runs for each of the p² entries, so the cost grows as p⁴.
      for (std::size_t a = 0; a < p; ++a) {
        const double jia = jacobian[i * p + a];
        for (std::size_t b = 0; b < p; ++b) sum += (jia * scale_covariance[a * p + b]) * jacobian[j * p + b];
      }
      // Finite input can still overflow in these products, so the result needs its own test.
      if (!std::isfinite(sum)) return std::unexpected(QuantitativeError::NonFiniteCovariance);
      covariance[i * p + j] = sum;
    }
  }
  return QuantitativePhaseAnalysis{std::move(*fractions), std::move(covariance)};
} catch (const std::bad_alloc&) {
  return std::unexpected(QuantitativeError::AllocationFailed);
}

}  // namespace velkarinth::workflows
