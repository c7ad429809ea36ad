/*
 * Turns the state left by the iteration loop into the run's result. finish_result computes the
 * residual statistics first, because the checkpoint, the reduced χ² and the scaling of the
 * covariance draw on them. It then calls the two diagnostics, coincident_reflection_groups and
 * covariance, which read the calculation still held in the state. Only after the termination event
 * has gone out are the large members moved from the state into the result, so nothing that reads
 * the state may be placed after those moves.
 */
#include "workflows/lebail/lebail_result.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "workflows/lebail/lebail_least_squares.hpp"
#include "workflows/lebail/lebail_parameters.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace velkarinth::workflows {

namespace {

using Kind = LeBailError::Kind;

// A disjoint-set forest over 0 … n−1 with path halving.
class ReflectionSets {
 public:
  explicit ReflectionSets(std::size_t n) : parent_(n) {
    for (std::size_t k = 0; k < n; ++k) parent_[k] = k;
  }
  std::size_t root(std::size_t k) {
    while (parent_[k] != k) {
      // Each visited node is pointed at its grandparent, which shortens later lookups. A root is
      // its own parent, so this cannot step past the root.
      parent_[k] = parent_[parent_[k]];
      k = parent_[k];
    }
    return k;
  }
  // j's root goes under i's root.
  void join(std::size_t i, std::size_t j) {
    const std::size_t a = root(i);
    const std::size_t b = root(j);
    if (a != b) parent_[b] = a;
  }

 private:
  std::vector<std::size_t> parent_;
};

using Covariance = std::optional<LeBailCovariance>;

// An error means a failed computation. An empty optional means that no meaningful covariance
// exists, which leaves the run successful.
std::expected<Covariance, LeBailError> covariance(const LeBailInput& input, const LeBailOptions& options,
                                                  const LeBailWorkingState& state,
                                                  const ResidualEvaluation& statistics) {
  if (!state.parameters) return Covariance();
  auto transform = ConstraintTransform::create(*state.parameters, input.constraints());
  if (!transform) return std::unexpected(LeBailError::constraint(std::move(transform.error())));
  const std::size_t n = transform->free_count();
  // Without free parameters the covariance is present with dimension 0, which differs from an
  // absent one.
  if (n == 0) return Covariance(LeBailCovariance{});
  auto derivative = transform->derivative_matrix();
  if (!derivative) return std::unexpected(LeBailError::constraint(std::move(derivative.error())));
  const auto& specs = state.parameters->specs();
  for (std::size_t row = 0; row < specs.size(); ++row) {
    // Rows of the derivative matrix follow the order of specs. A scale that is held fixed has a
    // row of zeros and does not prevent a covariance.
    if (specs[row].key().module() != "phase" || specs[row].key().name() != "scale") continue;
    for (double entry : derivative->row(row)) {
      // A phase scale moving with the free parameters trades off against
      // the extracted intensities.
      if (!(entry == 0.0)) return Covariance();
    }
  }
  const BackgroundModel* background = state.background ? &*state.background : nullptr;
  auto normal = profile_normal_equations(input.pattern(), *state.calculation, state.phases,
                                         state.instrument.wavelength_angstrom, background, *transform, options);
  if (!normal) return std::unexpected(std::move(normal.error()));
  // The rank is tested before inverting, since an LU solve of a nearly singular matrix can still
  // return finite but meaningless numbers.
  if (matrix_rank(normal->matrix) != n) return Covariance();
  const auto dimension = static_cast<Eigen::Index>(n);
  std::optional<Eigen::MatrixXd> inverse = lu_solve(normal->matrix, Eigen::MatrixXd::Identity(dimension, dimension));
  if (!inverse) return Covariance();
  if (!fit_rows(input.pattern(), options.use_uncertainty).weighted) {
    // Without real uncertainties the inverse is scaled by the reduced χ²;
    // with no degree of freedom left there is nothing to scale it by.
    if (!std::isfinite(statistics.reduced_chi_square)) return Covariance();
    *inverse *= statistics.reduced_chi_square;
  }
  // Entries are copied one by one because Eigen stores matrices by column by default, while values
  // is row by row. With n = 3, entry (1, 2) lands at 1·3 + 2 = 5.
  LeBailCovariance out{std::vector<double>(n * n), n};
  for (Eigen::Index r = 0; r < dimension; ++r) {
    for (Eigen::Index c = 0; c < dimension; ++c) out.values[static_cast<std::size_t>(r) * n + c] = (*inverse)(r, c);
  }
  return Covariance(std::move(out));
}

}  // namespace

// Compares reflections pair by pair, so the cost grows with the square of their number. Pairs at
// or above the threshold are joined in a disjoint-set forest, whose sets of two or more become the
// groups.
std::vector<CoincidentReflectionGroup> coincident_reflection_groups(const LeBailCalculation& calculation,
                                                                    double unresolved_correlation) {
  const profiles::Accumulation& a = calculation.accumulation;
  // support_offsets holds one entry more than there are reflections. Testing for an empty vector
  // first keeps the unsigned 0 − 1 from wrapping to a huge count.
  const std::size_t n = std::min(a.support_starts.size(), a.support_offsets.size() > 0 ? a.support_offsets.size() - 1 : 0);
  const std::size_t stride = a.local_parameter_count;
  // Reads the first of the stride values stored for sample s of reflection k. With an offset of
  // 10, s = 2 and a stride of 4 this is entry 48.
  const auto profile = [&](std::size_t k, std::size_t s) { return a.local_jacobian[(a.support_offsets[k] + s) * stride]; };
  const auto rows = [&](std::size_t k) { return a.support_offsets[k + 1] - a.support_offsets[k]; };

  std::vector<double> norms(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    double sum = 0.0;
    for (std::size_t s = 0; s < rows(k); ++s) sum += profile(k, s) * profile(k, s);
    norms[k] = std::sqrt(sum);
  }
  ReflectionSets sets(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A zero norm would make the correlation 0/0, so such a reflection is left in a set of its
    // own.
    if (norms[i] == 0.0) continue;
    const std::size_t start_i = a.support_starts[i];
    const std::size_t end_i = start_i + rows(i);
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::size_t start_j = a.support_starts[j];
      const std::size_t first = std::max(start_i, start_j);
      const std::size_t end = std::min(end_i, start_j + rows(j));
      // Windows are half open: [10, 20) and [15, 30) share [15, 20). Without a shared point the
      // pair is not compared, though a third reflection can still link the two.
      if (first >= end || norms[j] == 0.0) continue;
      double dot = 0.0;
      for (std::size_t p = first; p < end; ++p) dot += profile(i, p - start_i) * profile(j, p - start_j);
      // This is the cosine between the two profiles, with no mean subtracted: norms 2 and 5 with a
      // dot product of 9.9 give 0.99. A NaN fails the comparison and joins nothing.
      if (dot / (norms[i] * norms[j]) >= unresolved_correlation) sets.join(i, j);
    }
  }
  std::map<std::size_t, std::vector<std::size_t>> members;
  // Ascending k keeps the members of a group in flat order. Groups are ordered by root, which need
  // not be the smallest member: joining 0 with 2 and then 1 with 2 makes 1 the root of all three.
  for (std::size_t k = 0; k < n; ++k) members[sets.root(k)].push_back(k);

  std::vector<CoincidentReflectionGroup> groups;
  for (const auto& [root, group] : members) {
    if (group.size() < 2) continue;
    std::size_t first = a.support_starts[group.front()];
    std::size_t end = first;
    for (std::size_t k : group) {
      first = std::min(first, a.support_starts[k]);
      end = std::max(end, a.support_starts[k] + rows(k));
    }
    // One column per member over the union of their windows, zero where a member has no support.
    // For windows [10, 20) and [15, 30) there are 20 rows, and the second member's first sample
    // goes to row 5.
    Eigen::MatrixXd profiles =
        Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(end - first), static_cast<Eigen::Index>(group.size()));
    CoincidentReflectionGroup out;
    for (std::size_t c = 0; c < group.size(); ++c) {
      const std::size_t k = group[c];
      for (std::size_t s = 0; s < rows(k); ++s) {
        profiles(static_cast<Eigen::Index>(a.support_starts[k] + s - first), static_cast<Eigen::Index>(c)) = profile(k, s);
      }
      if (k < calculation.reflection_keys.size()) out.reflections.push_back(calculation.reflection_keys[k]);
    }
    // Two proportional profiles give rank 1, so only a combination of their intensities is
    // determined.
    out.rank = matrix_rank(profiles);
    groups.push_back(std::move(out));
  }
  return groups;
}

std::expected<LeBailResult, LeBailError> finish_result(const LeBailInput& input, const LeBailOptions& options,
                                                       LeBailWorkingState state, TerminationReason reason,
                                                       LeBailRuntime& runtime) {
  if (!state.calculation) return lebail_failure(Kind::InconsistentState);
  // The free-parameter count comes first because the reduced χ² depends on it.
  auto free_count = free_parameter_count(state.parameters, input.constraints());
  if (!free_count) return std::unexpected(std::move(free_count.error()));
  auto statistics =
      evaluate_residuals(input.pattern(), state.calculation->calculated_y, *free_count, options.use_uncertainty);
  if (!statistics) return std::unexpected(LeBailError::residual(std::move(statistics.error())));

  // The members are copied, not moved, because the intensities, groups and covariance below still
  // read the state. The history size stands for the number of completed iterations.
  LeBailCheckpoint checkpoint{state.phases,
                              state.intensities,
                              state.history,
                              state.parameters,
                              state.background,
                              state.history.size(),
                              state.instrument,
                              reason == TerminationReason::Cancelled ? state.previous_rwp : statistics->rwp};
  // Validating before the event means that an inconsistent state returns an error without
  // announcing a termination.
  if (auto valid = checkpoint.validate(); !valid) return std::unexpected(std::move(valid.error()));

  // The statistics are moved here, after the checkpoint has taken its Rwp from them. Later steps
  // must use result.statistics.
  LeBailResult result{.calculation = {},
                      .phases = {},
                      .reflection_intensities = {},
                      .statistics = std::move(*statistics),
                      .history = {},
                      .coincident_groups = {},
                      .checkpoint = std::move(checkpoint),
                      .parameters = {},
                      .covariance = {},
                      .background = {},
                      .instrument = state.instrument,
                      .termination_reason = reason};
  const auto& keys = state.calculation->reflection_keys;
  for (std::size_t k = 0; k < std::min(keys.size(), state.intensities.size()); ++k) {
    result.reflection_intensities.push_back({keys[k].first, keys[k].second, state.intensities[k]});
  }
  if (options.diagnose_rank_deficiency) {
    result.coincident_groups = coincident_reflection_groups(*state.calculation, options.unresolved_correlation);
  }
  auto covariance_matrix = covariance(input, options, state, result.statistics);
  if (!covariance_matrix) return std::unexpected(std::move(covariance_matrix.error()));
  result.covariance = std::move(*covariance_matrix);

  // If the event cannot be delivered the call fails and the finished result is discarded.
  if (auto sent = runtime.emit(RefinementEventKind::Termination, "lebail", "Le Bail extraction terminated",
                               {{"termination_reason", std::string(name(reason))}});
      !sent) {
    return std::unexpected(LeBailError::runtime(std::move(sent.error())));
  }
  result.calculation = std::move(*state.calculation);
  result.phases = std::move(state.phases);
  result.history = std::move(state.history);
  result.parameters = std::move(state.parameters);
  result.background = std::move(state.background);
  return result;
}

}  // namespace velkarinth::workflows
