/*
 * Supplies the steps of a damped least-squares solver: checking its options, applying the damped
 * normal operator, solving with it by conjugate gradients, charging work to the runtime, and
 * comparing parameters and reflection lists. The solve sees the operator only as a function from
 * vector to vector, so both forms of RietveldNormalOperator serve it. A failure of the operator
 * ends the solve and is passed on. transpose_product and scaled_sum cut to the shorter operand
 * instead of failing, so callers must match lengths themselves.
 */
#include "workflows/rietveld/rietveld_solver_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <unordered_set>

namespace velkarinth::workflows {
namespace {

using Kind = RietveldRefinementError::Kind;

// Returns the std::unexpected itself, which converts to a std::expected of any value type used
// here.
std::unexpected<RietveldRefinementError> fail(Kind kind) { return std::unexpected(RietveldRefinementError::of(kind)); }

bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

using rietveld::same_bits;

}  // namespace

std::expected<void, RietveldRefinementError> RietveldRefinementOptions::validate() const {
  // Calculation options are judged first and reported as a wrapped RietveldError; a broken solver
  // rule gives the plain OptionsInvalid instead.
  if (!calculation.validate()) {
    return std::unexpected(RietveldRefinementError::rietveld(RietveldError::of(RietveldError::Kind::InvalidOptions)));
  }
  if (broken_rule()) return fail(Kind::OptionsInvalid);
  return {};
}

BrokenRule RietveldRefinementOptions::broken_rule() const {
  // The calculation options are not covered here, so a full check needs validate().
  return first_broken_rule({
      broken_damped_solver_rule({min_iterations, limits.max_iterations(), objective_tolerance, parameter_tolerance,
                                 initial_damping, damping_increase, damping_decrease}),
      rule_at_least_one("max_cg_iterations", max_cg_iterations),
      rule_finite_positive("cg_tolerance", cg_tolerance),
      rule_finite_positive("max_scaled_parameter_step", max_scaled_parameter_step),
  });
}

std::expected<std::vector<double>, RietveldRefinementError> RietveldNormalOperator::apply(
    std::span<const double> p) const {
  // With a linearization the product comes from it with the damping included, and nothing is
  // charged to the runtime here.
  if (linearization_ != nullptr) {
    auto product = linearization_->normal_product(p, damping_);
    if (!product) return std::unexpected(RietveldRefinementError::general_objective(std::move(product.error())));
    return std::move(*product);
  }
  // Charged before the work, so a refused charge ends the call with nothing computed.
  if (!objective_->dense_structural()) {
    if (auto charged = reserve_products(*runtime_, 2); !charged) {
      return std::unexpected(RietveldRefinementError::runtime(std::move(charged.error())));
    }
  }
  const RowMajorMatrix& d = *derivative_matrix_;
  // With D the derivative matrix and N the objective's normal operator, the rest computes Dᵀ·N·D·p
  // + λ·p. Without columns the physical vector is still d.rows zeros, so N gets its full length.
  const std::vector<double> physical = d.columns > 0 ? forward_product(d, p) : std::vector<double>(d.rows, 0.0);
  auto normal = objective_->normal_product(physical, 0.0);
  if (!normal) return std::unexpected(RietveldRefinementError::general_objective(std::move(normal.error())));
  std::vector<double> result = transpose_product(d, *normal);
  const std::size_t damped = std::min(result.size(), p.size());
  // Damping is added in the space of p, as λ times the identity; the 0.0 passed above keeps it
  // from also entering through D.
  for (std::size_t j = 0; j < damped; ++j) result[j] += damping_ * p[j];
  return result;
}

std::expected<ConjugateGradientSolution, RietveldRefinementError> conjugate_gradient(
    std::span<const double> rhs, std::uint64_t max_cg_iterations, double cg_tolerance,
    const NormalOperatorProduct& apply) {
  const std::size_t n = rhs.size();
  // Starting from zero makes the first residual equal to rhs, which saves one application of the
  // operator.
  std::vector<double> x(n, 0.0);
  std::vector<double> r(rhs.begin(), rhs.end());
  std::vector<double> p = r;
  double rr = 0.0;
  for (const double v : r) rr += v * v;
  // Relative for a right side with norm above 1, absolute below. With cg_tolerance 1e-6, a norm of
  // 100 gives 1e-4 and a norm of 0.01 gives 1e-6.
  const double tolerance = cg_tolerance * std::max(1.0, std::sqrt(rr));
  // An empty or small enough rhs returns zeros after 0 iterations. A NaN in rhs passes this test
  // and, unless apply fails first, ends as NotPositiveDefinite.
  if (std::sqrt(rr) <= tolerance || max_cg_iterations == 0) return ConjugateGradientSolution{std::move(x), 0};

  for (std::uint64_t k = 1; k <= max_cg_iterations; ++k) {
    auto q = apply(p);
    if (!q) return std::unexpected(std::move(q.error()));
    // Both operator forms return one value per free parameter; a shorter
    // result leaves no finite residual.
    if (q->size() < n) return fail(Kind::NonFinite);
    double pq = 0.0;
    for (std::size_t i = 0; i < n; ++i) pq += p[i] * (*q)[i];
    // pᵀ·A·p must be positive for a positive definite operator. The test also keeps the division
    // below defined, and reports a NaN or overflowed product under the same kind.
    if (!finite_positive(pq)) return fail(Kind::NotPositiveDefinite);
    const double alpha = rr / pq;
    for (std::size_t i = 0; i < n; ++i) x[i] += alpha * p[i];
    for (std::size_t i = 0; i < n; ++i) r[i] -= alpha * (*q)[i];
    double next = 0.0;
    for (const double v : r) next += v * v;
    if (!std::isfinite(next)) return fail(Kind::NonFinite);
    // Operator 4 with rhs 2: p = 2, q = 8, pq = 16, alpha = 4 / 16 = 0.25, so x = 0.5 and the
    // residual is 2 - 0.25 * 8 = 0, returned with k = 1.
    if (std::sqrt(next) <= tolerance) return ConjugateGradientSolution{std::move(x), k};
    // Uses the old rr, so rr may only be replaced after the new direction is formed.
    const double beta = next / rr;
    for (std::size_t i = 0; i < n; ++i) p[i] = r[i] + beta * p[i];
    rr = next;
  }
  // Running out of iterations is no error: the x reached so far is returned. The count alone does
  // not tell this from convergence in the last iteration.
  return ConjugateGradientSolution{std::move(x), max_cg_iterations};
}

std::expected<ConjugateGradientSolution, RietveldRefinementError> conjugate_gradient(
    std::span<const double> rhs, std::uint64_t max_cg_iterations, double cg_tolerance,
    const RietveldNormalOperator& normal_operator) {
  return conjugate_gradient(rhs, max_cg_iterations, cg_tolerance,
                            [&](std::span<const double> p) { return normal_operator.apply(p); });
}

std::expected<void, RuntimeError> reserve_products(RefinementRuntimeBase& runtime, std::uint64_t count) {
  for (std::uint64_t k = 0; k < count; ++k) {
    // A refusal part way returns at once; charges already made are not given back here.
    if (auto charged = runtime.begin_evaluation(); !charged) return charged;
  }
  return {};
}

std::expected<TerminationReason, RietveldRefinementError> normal_stop(const RuntimeError& error) {
  // A stop is an ordinary end of the run and becomes a value. Any other error is reduced to its
  // text, so its kind is Message and not Runtime.
  if (error.is_stop()) return error.termination_reason();
  return std::unexpected(RietveldRefinementError::message_text(error.message()));
}

std::optional<RietveldTopologyChange> topology_change(const RietveldPhase& before, const RietveldPhase& after) {
  const auto& old_ids = before.reflection_ids();
  const auto& new_ids = after.reflection_ids();
  // The views point into the two phases' identifier lists, which outlive them. The sets hold a
  // repeated identifier once.
  const std::unordered_set<std::string_view> old_set(old_ids.begin(), old_ids.end());
  const std::unordered_set<std::string_view> new_set(new_ids.begin(), new_ids.end());
  RietveldTopologyChange change{after.phase_id(), {}, {}, 0};
  for (const std::string& id : new_ids) {
    if (!old_set.contains(id)) change.added_reflection_ids.push_back(id);
  }
  for (const std::string& id : old_ids) {
    if (!new_set.contains(id)) change.removed_reflection_ids.push_back(id);
  }
  // The same identifiers in another order count as no change.
  if (change.added_reflection_ids.empty() && change.removed_reflection_ids.empty()) return std::nullopt;
  // Old a, b, c against new b, c, d gives d added, a removed and 2 preserved. Counting over the
  // set takes a repeated identifier once.
  for (const std::string_view id : old_set) {
    if (new_set.contains(id)) ++change.preserved_reflection_count;
  }
  return change;
}

bool parameter_values_match(std::span<const ParameterSpec> a, std::span<const ParameterSpec> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Parameters are paired by position, so the same keys in another order do not match.
    if (a[i].key() != b[i].key() || !same_bits(a[i].value(), b[i].value())) return false;
  }
  return true;
}

bool parameter_contract_matches(std::span<const ParameterSpec> a, std::span<const ParameterSpec> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const ParameterSpec& x = a[i];
    const ParameterSpec& y = b[i];
    // The value is not compared, so two states of one refinement can share a contract;
    // parameter_values_match covers the value.
    if (x.key() != y.key() || x.unit() != y.unit() || !(x.lower() == y.lower()) || !(x.upper() == y.upper()) ||
        !same_bits(x.scale(), y.scale()) || x.refine() != y.refine()) {
      return false;
    }
  }
  return true;
}

std::vector<double> forward_product(const RowMajorMatrix& matrix, std::span<const double> x) {
  return row_major_product(matrix.values, matrix.columns, x);
}

std::vector<double> transpose_product(const RowMajorMatrix& matrix, std::span<const double> v) {
  // Surplus rows or entries are ignored; with no rows in common the result is one zero per column.
  const std::size_t rows = std::min(matrix.rows, v.size());
  std::vector<double> z(matrix.columns);
  for (std::size_t c = 0; c < matrix.columns; ++c) {
    double sum = 0.0;
    for (std::size_t r = 0; r < rows; ++r) sum += matrix(r, c) * v[r];
    z[c] = sum;
  }
  return z;
}

std::vector<double> scaled_sum(std::span<const double> x, double s, std::span<const double> d) {
  const std::size_t count = std::min(x.size(), d.size());
  std::vector<double> sum(count);
  for (std::size_t i = 0; i < count; ++i) sum[i] = x[i] + s * d[i];
  return sum;
}

std::vector<double> negated(std::span<const double> v) {
  std::vector<double> result(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Flips the sign bit only: 0.0 becomes -0.0, where 0.0 - v would give 0.0, and negating twice
    // restores the exact bits.
    result[i] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v[i]) ^ (std::uint64_t{1} << 63));
  }
  return result;
}

}  // namespace velkarinth::workflows
