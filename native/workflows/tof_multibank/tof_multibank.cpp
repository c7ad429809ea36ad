/*
 * Calculates several TOF banks side by side and reduces them to residual statistics and
 * least-squares rows. calculate_states turns accepted states into calculated patterns,
 * evaluate_bank_metrics and aggregate_metrics compare those with the observations per bank and
 * jointly, and bank_rows turns them into weighted rows. Data passes between these functions as
 * lists matched by bank position, so a reordered list would pair the wrong banks. Allocation
 * failures in the functions with a try block come back as Le Bail out-of-memory errors instead of
 * exceptions.
 */
#include "workflows/tof_multibank/tof_multibank.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "profiles/accumulation.hpp"

namespace velkarinth::workflows {

namespace {

std::unexpected<TofMultiBankError> lebail_failure(TofLeBailError::Kind kind) {
  return std::unexpected(TofMultiBankError::lebail(TofLeBailError::of_kind(kind)));
}

std::unexpected<TofMultiBankError> lebail_failure(TofLeBailError error) {
  return std::unexpected(TofMultiBankError::lebail(std::move(error)));
}

// The intensities and background coefficients of one state; nothing on
// overflow.
std::optional<std::uint64_t> state_parameter_count(const AcceptedBankState& state) {
  // A state with 3 background coefficients and phases of 10 and 5 reflections counts 3 + 10 + 5 =
  // 18 parameters; without a background it counts 15.
  std::uint64_t count = state.background ? state.background->coefficients.size() : 0;
  for (const TofLeBailPhase& phase : state.phases) {
    if (__builtin_add_overflow(count, phase.integrated_intensity.size(), &count)) return std::nullopt;
  }
  return count;
}

// Without a mask every point is included, and any nonzero flag includes its point. The index is
// not checked, so the mask must hold at least i + 1 flags.
bool included(const model::TofPatternRecord& pattern, std::size_t i) {
  return !pattern.mask() || (*pattern.mask())[i] != 0;
}

bool same_phase_topology(const TofLeBailPhase& a, const TofLeBailPhase& b) {
  return a.phase_id == b.phase_id && a.name == b.name && a.reflection_ids == b.reflection_ids && a.hkl == b.hkl &&
         a.d_spacing_angstrom == b.d_spacing_angstrom;
}

}  // namespace

std::expected<void, TofMultiBankError> TofMultiBankInput::validate() const try {
  if (banks.size() < 2) return std::unexpected(TofMultiBankError::too_few_banks());
  for (std::size_t b = 0; b < banks.size(); ++b) {
    if (auto valid = banks[b].input.validate(); !valid) return lebail_failure(std::move(valid.error()));
    // Each bank's input is validated before its ID is compared with the earlier ones, so an
    // invalid bank that also repeats an ID reports the input error.
    for (std::size_t earlier = 0; earlier < b; ++earlier) {
      if (banks[earlier].bank_id == banks[b].bank_id) {
        return std::unexpected(TofMultiBankError::duplicate_bank(banks[b].bank_id));
      }
    }
  }
  // Comparing with the first bank is enough: banks that all equal it also equal each other. The
  // error names the later bank, even if the first is the odd one out. The size check above
  // guarantees that front() exists.
  for (std::size_t b = 1; b < banks.size(); ++b) {
    auto shared = validate_shared_topology(banks.front().input.phases, banks[b].input.phases, banks[b].bank_id);
    if (!shared) return shared;
  }
  return {};
} catch (const std::bad_alloc&) {
  return lebail_failure(TofLeBailError::out_of_memory());
}

std::expected<void, TofMultiBankError> validate_shared_topology(std::span<const TofLeBailPhase> reference,
                                                                std::span<const TofLeBailPhase> other,
                                                                const model::RecordId& other_bank_id) {
  if (!std::ranges::equal(reference, other, same_phase_topology)) {
    return std::unexpected(TofMultiBankError::topology_mismatch(other_bank_id));
  }
  return {};
}

std::expected<std::vector<TofLeBailCalculation>, TofMultiBankError> calculate_states(
    std::span<const TofLeBailBank> banks, std::span<const AcceptedBankState> states, const TofLeBailOptions& options,
    std::span<profiles::TofProfileMemo> memos) try {
  // Surplus entries of the longer list are ignored without an error, so a caller that needs every
  // bank must pass lists of equal length.
  const std::size_t count = std::min(banks.size(), states.size());
  std::vector<TofLeBailCalculation> calculations;
  calculations.reserve(count);
  for (std::size_t b = 0; b < count; ++b) {
    auto input = state_input(banks[b].input, states[b].phases, states[b].background);
    if (!input) return lebail_failure(std::move(input.error()));
    // A memo span shorter than the bank list, including the default empty one, gives the remaining
    // banks a null memo pointer. One failing bank drops the calculations already made for the
    // others.
    auto calculation = calculate_tof_lebail_pattern(*input, options, b < memos.size() ? &memos[b] : nullptr);
    if (!calculation) return lebail_failure(std::move(calculation.error()));
    calculations.push_back(std::move(*calculation));
  }
  return calculations;
} catch (const std::bad_alloc&) {
  return lebail_failure(TofLeBailError::out_of_memory());
}

std::expected<std::vector<ResidualEvaluation>, TofMultiBankError> evaluate_bank_metrics(
    std::span<const TofLeBailBank> banks, std::span<const AcceptedBankState> states,
    std::span<const TofLeBailCalculation> calculations, const TofLeBailOptions& options) try {
  const std::size_t count = std::min({banks.size(), states.size(), calculations.size()});
  std::vector<ResidualEvaluation> metrics;
  metrics.reserve(count);
  for (std::size_t b = 0; b < count; ++b) {
    // Each bank is judged with its own parameter count only; the parameters of all banks together
    // enter through aggregate_metrics.
    const auto parameters = state_parameter_count(states[b]);
    if (!parameters) return lebail_failure(TofLeBailError::Kind::AllocationOverflow);
    auto evaluation =
        evaluate_tof_residuals(banks[b].input.pattern, calculations[b].y, *parameters, options.use_uncertainty);
    if (!evaluation) return lebail_failure(TofLeBailError::residual(std::move(evaluation.error())));
    metrics.push_back(std::move(*evaluation));
  }
  return metrics;
} catch (const std::bad_alloc&) {
  return lebail_failure(TofLeBailError::out_of_memory());
}

std::expected<std::uint64_t, TofLeBailError> fitted_parameter_count(std::span<const AcceptedBankState> states) {
  std::uint64_t total = 0;
  for (const AcceptedBankState& state : states) {
    const auto count = state_parameter_count(state);
    // Both the count within one state and the running total can overflow, and both end in the same
    // error, so a wrapped total is not returned.
    if (!count || __builtin_add_overflow(total, *count, &total)) {
      return std::unexpected(TofLeBailError::of_kind(TofLeBailError::Kind::AllocationOverflow));
    }
  }
  return total;
}

// Example for one bank without sigma: observed 10 and 20, calculated 11 and 18 give r = 1 and −2.
// Then rp = 3 / 30 = 0.1, rwp = √(5 / 500) = 0.1 and chi_square = 5; with parameter_count 1 the
// reduced value is 5 / (2 − 1) = 5.
std::expected<AggregateMetrics, TofMultiBankError> aggregate_metrics(std::span<const TofLeBailBank> banks,
                                                                     std::span<const TofLeBailCalculation> calculations,
                                                                     const TofLeBailOptions& options,
                                                                     std::uint64_t parameter_count) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const std::size_t count = std::min(banks.size(), calculations.size());
  std::uint64_t points = 0;
  double absolute_residual = 0.0;
  double absolute_observed = 0.0;
  double weighted_residual = 0.0;
  double weighted_observed = 0.0;
  for (std::size_t b = 0; b < count; ++b) {
    const model::TofPatternRecord& pattern = banks[b].input.pattern;
    if (!pattern.observed_y()) return lebail_failure(TofLeBailError::Kind::MissingObservations);
    // The loop below indexes the mask, observed, calculated and sigma arrays up to sample_count()
    // without bounds checks, so their lengths have to be settled here first.
    if (!bank_arrays_fit(banks[b], calculations[b])) return std::unexpected(TofMultiBankError::internal_array_invariant());
    const std::vector<double>& observed = *pattern.observed_y();
    const std::vector<double>& calculated = calculations[b].y;
    // Chosen per bank, so one sum can mix banks weighted by sigma with banks of unit weight. The
    // pointer refers into the bank's pattern and is not owned.
    const std::vector<double>* sigma =
        options.use_uncertainty && pattern.uncertainty() ? &*pattern.uncertainty() : nullptr;
    for (std::size_t i = 0; i < pattern.sample_count(); ++i) {
      if (!included(pattern, i)) continue;
      if (points == std::numeric_limits<std::uint64_t>::max()) {
        return lebail_failure(TofLeBailError::Kind::AllocationOverflow);
      }
      ++points;
      const double r = calculated[i] - observed[i];
      // The two absolute sums stay unweighted even when sigma is used; only rp is built from them.
      absolute_residual += std::abs(r);
      absolute_observed += std::abs(observed[i]);
      if (sigma != nullptr) {
        const double weighted = r / (*sigma)[i];
        const double scaled = observed[i] / (*sigma)[i];
        weighted_residual += weighted * weighted;
        weighted_observed += scaled * scaled;
      } else {
        weighted_residual += r * r;
        weighted_observed += observed[i] * observed[i];
      }
    }
  }
  AggregateMetrics metrics;
  metrics.included_samples = points;
  // The zero test also covers a perfect fit to all-zero observations or no included points at all,
  // where 0 / 0 would otherwise give NaN.
  metrics.rp = absolute_observed == 0.0 ? kInfinity : absolute_residual / absolute_observed;
  metrics.rwp = weighted_observed == 0.0 ? kInfinity : std::sqrt(weighted_residual / weighted_observed);
  metrics.chi_square = weighted_residual;
  // The counts are unsigned, so the comparison has to come before the subtraction: 5 points and 7
  // parameters would wrap to a huge divisor instead of −2.
  metrics.reduced_chi_square = points > parameter_count
                                   ? weighted_residual / static_cast<double>(points - parameter_count)
                                   : kInfinity;
  return metrics;
}

std::optional<MultiBankSystem> zero_system(std::size_t rows, std::size_t columns) {
  std::size_t elements = 0;
  // The product is checked before anything is allocated. For example, 1000 rows and 8 columns pass
  // with 8000 elements and come with a residual of 1000 zeros. A failed allocation still throws,
  // since nothing here catches it.
  if (__builtin_mul_overflow(rows, columns, &elements) || elements >= profiles::kMaximumElementCount) {
    return std::nullopt;
  }
  return MultiBankSystem{Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(columns)),
                         std::vector<double>(rows, 0.0)};
}

bool bank_arrays_fit(const TofLeBailBank& bank, const TofLeBailCalculation& calculation) {
  const model::TofPatternRecord& pattern = bank.input.pattern;
  const std::size_t n = pattern.sample_count();
  // The optional arrays count only when present. The background array is tested too, although the
  // loops in aggregate_metrics and bank_rows do not read it.
  return calculation.y.size() == n && pattern.background_y().size() == n &&
         (!pattern.observed_y() || pattern.observed_y()->size() == n) &&
         (!pattern.uncertainty() || pattern.uncertainty()->size() == n) &&
         (!pattern.mask() || pattern.mask()->size() == n);
}

std::optional<std::size_t> included_point_count(std::span<const TofLeBailBank> banks) {
  std::size_t total = 0;
  for (const TofLeBailBank& bank : banks) {
    const model::TofPatternRecord& pattern = bank.input.pattern;
    // Uses the same nonzero test as included(), so for banks that pass bank_arrays_fit the total
    // equals the number of rows bank_rows yields. A mask of 1, 0, 1 and an unmasked bank of 4
    // points give 2 + 4 = 6.
    const std::size_t points = pattern.mask()
                                   ? static_cast<std::size_t>(std::ranges::count_if(
                                         *pattern.mask(), [](std::uint8_t flag) { return flag != 0; }))
                                   : pattern.sample_count();
    if (__builtin_add_overflow(total, points, &total)) return std::nullopt;
  }
  return total;
}

std::expected<BankRows, TofMultiBankError> bank_rows(const TofLeBailBank& bank,
                                                     const TofLeBailCalculation& calculation,
                                                     const TofLeBailOptions& options) {
  const model::TofPatternRecord& pattern = bank.input.pattern;
  if (!pattern.observed_y()) return lebail_failure(TofLeBailError::Kind::MissingObservations);
  const std::vector<double>& observed = *pattern.observed_y();
  const std::vector<double>* sigma =
      options.use_uncertainty && pattern.uncertainty() ? &*pattern.uncertainty() : nullptr;
  // The three lists grow together, so entry k of each belongs to the same row. points keeps the
  // original grid index: a mask of 1, 0, 1 gives points 0 and 2.
  BankRows rows;
  for (std::size_t i = 0; i < pattern.sample_count(); ++i) {
    if (!included(pattern, i)) continue;
    const double w = sigma != nullptr ? 1.0 / (*sigma)[i] : 1.0;
    rows.points.push_back(i);
    rows.weights.push_back(w);
    // The sign is opposite to r in aggregate_metrics, which leaves the sum of squares the same
    // apart from rounding. Observed 10, calculated 8 and sigma 0.5 give w = 2 and a residual of 4.
    rows.residual.push_back((observed[i] - calculation.y[i]) * w);
  }
  return rows;
}

}  // namespace velkarinth::workflows
