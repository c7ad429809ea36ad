/*
 * Estimates a non-negative scale for each phase by linear least squares against the observed
 * pattern less its background. The pattern is calculated once with the scales set to 1, and the
 * phases' contributions become the columns of a matrix, which treats a contribution as
 * proportional to its scale. An active-set solver finds the scales, and they are written into a
 * copy of the input that is validated before it is returned. The caller's input is left unchanged,
 * and errors from the Rietveld code are wrapped and passed on.
 */
#include "workflows/estimators/phase_scale_estimation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include "workflows/lebail/lebail_least_squares.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"

namespace velkarinth::workflows {

namespace {

using Kind = PhaseScaleEstimationError::Kind;

constexpr double kSingularValueCut = 2.220446049250313e-16;

std::unexpected<PhaseScaleEstimationError> fail(Kind kind) {
  return std::unexpected(PhaseScaleEstimationError::of(kind));
}

std::unexpected<PhaseScaleEstimationError> fail(RietveldError error) {
  return std::unexpected(PhaseScaleEstimationError::rietveld(std::move(error)));
}

// A copy of the input whose phase k has scale scales[k].
std::expected<RietveldInput, PhaseScaleEstimationError> with_scales(const RietveldInput& input,
                                                                    const std::vector<double>& scales) {
  // scales is read by phase index, so it needs an entry for every phase. A definition is changed
  // as a copy and goes through with_definition, which can refuse it.
  RietveldInput out = input;
  for (std::size_t k = 0; k < out.phases.size(); ++k) {
    engine::StructuralPhaseDefinition definition = input.phases[k].definition();
    definition.scale = scales[k];
    auto phase = input.phases[k].with_definition(std::move(definition));
    if (!phase) return fail(std::move(phase.error()));
    out.phases[k] = std::move(*phase);
  }
  return out;
}

// The cap on least-squares solves for p columns, 10p² + 10: 100 for p = 3. The tests come before
// the arithmetic they guard because unsigned overflow would wrap silently and give a small cap;
// the result is then nullopt.
std::optional<std::uint64_t> solve_limit(std::uint64_t p) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (p != 0 && p > kMax / p) return std::nullopt;
  const std::uint64_t squared = p * p;
  if (squared > kMax / 10) return std::nullopt;
  if (10 * squared > kMax - 10) return std::nullopt;
  return 10 * squared + 10;
}

// The system a·x ≈ b, with a row per included point and a column per phase. Where uncertainties
// are used, both sides of a row are divided by the same sigma.
struct Design {
  Eigen::MatrixXd a;
  Eigen::VectorXd b;
};

std::expected<Design, PhaseScaleEstimationError> build_design(const RietveldInput& input,
                                                              const RietveldCalculation& calculation,
                                                              bool use_uncertainty) {
  const model::PatternRecord& pattern = input.pattern;
  const std::size_t n = pattern.x_deg().size();
  const auto& mask = pattern.mask();
  // Counting the included points first gives the matrix its final size before the rows are filled.
  std::size_t m = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (!mask || (*mask)[j] != 0) ++m;
  }
  if (m == 0) return fail(Kind::NoIncludedObservations);
  const std::size_t p = calculation.phases.size();
  constexpr auto kMaxIndex = static_cast<std::size_t>(std::numeric_limits<Eigen::Index>::max());
  // Tests that m·p fits Eigen's signed index by division, as the product itself could overflow.
  if (p != 0 && m > kMaxIndex / p) return fail(Kind::AllocationOverflow);

  // The observed values must be present here; estimate checks that before building the design.
  const std::vector<double>& observed = *pattern.observed_y();
  const std::vector<double>* sigma = use_uncertainty && pattern.uncertainty() ? &*pattern.uncertainty() : nullptr;
  Design design{Eigen::MatrixXd(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(p)),
                Eigen::VectorXd(static_cast<Eigen::Index>(m))};
  Eigen::Index r = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (mask && (*mask)[j] == 0) continue;
    const double s = sigma ? (*sigma)[j] : 1.0;
    for (std::size_t k = 0; k < p; ++k) {
      design.a(r, static_cast<Eigen::Index>(k)) = calculation.phases[k].pattern.accumulation.values[j] / s;
    }
    // Dividing by s turns the squared norm into a weighted sum: a difference of 6 with sigma 2
    // becomes 3 and contributes 9.
    design.b(r) = (observed[j] - calculation.background_y[j]) / s;
    ++r;
  }
  return design;
}

// The design of the phases' patterns at unit scale; the calculation goes
// before the solve.
std::expected<Design, PhaseScaleEstimationError> unit_scale_design(const RietveldInput& input,
                                                                   const RietveldCalculationOptions& options) {
  // The input's own scales are replaced first, so a solved coefficient is the scale itself and not
  // a factor on an old one.
  auto unit = with_scales(input, std::vector<double>(input.phases.size(), 1.0));
  if (!unit) return std::unexpected(std::move(unit.error()));
  auto calculation = calculate_rietveld_pattern(*unit, options);
  if (!calculation) return fail(std::move(calculation.error()));
  return build_design(*unit, *calculation, options.use_uncertainty);
}

std::expected<PhaseScaleEstimationResult, PhaseScaleEstimationError> estimate(
    const RietveldInput& input, const RietveldCalculationOptions& options) {
  if (auto valid = input.validate(); !valid) return fail(std::move(valid.error()));
  if (!input.pattern.observed_y()) return fail(Kind::ObservedRequired);
  auto design = unit_scale_design(input, options);
  if (!design) return std::unexpected(std::move(design.error()));

  auto solution = solve_non_negative_least_squares(design->a, design->b);
  if (!solution) return std::unexpected(std::move(solution.error()));
  // A view of the solver's vector, not a copy, so it must be used before solution->x is moved into
  // the result below.
  const Eigen::Map<const Eigen::VectorXd> x(solution->x.data(), static_cast<Eigen::Index>(solution->x.size()));
  const double objective = (design->a * x - design->b).squaredNorm();
  if (!std::isfinite(objective)) return fail(Kind::SolveFailed);
  for (const double scale : solution->x) {
    if (!std::isfinite(scale) || scale < 0.0) return fail(Kind::SolveFailed);
  }

  // The scales go onto the original input. This and the count of positive scales both read
  // solution->x, so they come before the move.
  auto scaled = with_scales(input, solution->x);
  if (!scaled) return std::unexpected(std::move(scaled.error()));
  if (auto valid = scaled->validate(); !valid) return fail(std::move(valid.error()));
  const auto active = std::ranges::count_if(solution->x, [](double scale) { return scale > 0.0; });
  return PhaseScaleEstimationResult{
      .input = std::move(*scaled),
      .scales = std::move(solution->x),
      .included_points = static_cast<std::uint64_t>(design->a.rows()),
      .active_phases = static_cast<std::uint64_t>(active),
      .iterations = solution->solves,
      .objective = objective,
  };
}

}  // namespace

std::string PhaseScaleEstimationError::message() const {
  switch (kind_) {
    case Kind::ObservedRequired: return "phase-scale estimation requires observed intensities";
    case Kind::NoIncludedObservations: return "phase-scale estimation has no mask-included observations";
    case Kind::AllocationOverflow: return "phase-scale estimation matrix allocation overflow";
    case Kind::Rietveld: return rietveld_error()->message();
    case Kind::SolveFailed: return "phase-scale active least-squares solve failed";
    case Kind::NotConverged: return "phase-scale active-set solve did not converge";
  }
  return "unknown phase-scale estimation error";
}

// Active-set method for minimising ‖a·x − b‖² with x ≥ 0. Columns are either passive, free to be
// positive, or held at zero, and x starts at zero. The outer loop frees one held column at a time,
// the one with the steepest improvement; the inner loop solves over the passive columns and
// returns those that would turn non-positive to zero. It finishes when no held column promises an
// improvement above the tolerance.
std::expected<NonNegativeSolution, PhaseScaleEstimationError> solve_non_negative_least_squares(
    const Eigen::MatrixXd& a, const Eigen::VectorXd& b) {
  if (b.size() != a.rows()) return fail(Kind::SolveFailed);
  const Eigen::Index p = a.cols();
  const auto limit = solve_limit(static_cast<std::uint64_t>(p));
  if (!limit) return fail(Kind::AllocationOverflow);
  // g and c serve the test for entering columns. The solves work on a itself, because forming aᵀa
  // squares the condition number.
  const Eigen::MatrixXd g = a.transpose() * a;
  const Eigen::VectorXd c = a.transpose() * b;
  double largest = 1.0;
  for (Eigen::Index k = 0; k < p; ++k) {
    if (!std::isnan(c(k))) largest = std::max(largest, std::abs(c(k)));
  }
  // Relative to the largest |c|, with a floor of 1: a largest value of 5000 gives 5e-9.
  const double tolerance = 1e-12 * largest;

  Eigen::VectorXd x = Eigen::VectorXd::Zero(p);
  std::vector<bool> passive(static_cast<std::size_t>(p), false);
  std::vector<Eigen::Index> columns;
  Eigen::MatrixXd a_passive;
  std::uint64_t solves = 0;
  while (true) {
    // Half the negative gradient of the squared misfit, so a positive w(k) means that raising x(k)
    // lowers the misfit.
    const Eigen::VectorXd w = c - g * x;
    Eigen::Index entering = -1;
    for (Eigen::Index k = 0; k < p; ++k) {
      // Written as a negated comparison so that a NaN gradient is skipped as well. On a tie the
      // lowest index enters.
      if (passive[static_cast<std::size_t>(k)] || !(w(k) > tolerance)) continue;
      if (entering < 0 || w(k) > w(entering)) entering = k;
    }
    if (entering < 0) break;
    passive[static_cast<std::size_t>(entering)] = true;
    if (++solves > *limit) return fail(Kind::NotConverged);

    while (true) {
      columns.clear();
      for (Eigen::Index k = 0; k < p; ++k) {
        if (passive[static_cast<std::size_t>(k)]) columns.push_back(k);
      }
      if (columns.empty()) break;
      a_passive = a(Eigen::all, columns);
      const std::optional<Eigen::VectorXd> s = svd_least_squares(a_passive, b, kSingularValueCut);
      if (!s) return fail(Kind::SolveFailed);
      Eigen::VectorXd z = Eigen::VectorXd::Zero(p);
      // Spreads the compact solution back to full length; columns held at zero stay zero in z.
      for (std::size_t i = 0; i < columns.size(); ++i) z(columns[i]) = (*s)(static_cast<Eigen::Index>(i));
      if (std::ranges::all_of(columns, [&](Eigen::Index k) { return z(k) > 0.0; })) {
        x = std::move(z);
        break;
      }
      // Interpolate towards z until the first passive value reaches zero.
      // That value is set to exactly zero: rounding could leave it a
      // positive 1e-17 that would keep it passive and stall the loop.
      double alpha = 1.0;
      Eigen::Index blocking = -1;
      for (const Eigen::Index k : columns) {
        if (!(z(k) <= 0.0)) continue;
        // With x = 3 and z = -1 the quotient is 3/4, the fraction of the step at which the value
        // reaches zero. The smallest quotient wins, so no other passive value is carried past
        // zero.
        const double quotient = x(k) / (x(k) - z(k));
        if (quotient < alpha) {
          alpha = quotient;
          blocking = k;
        }
      }
      x += alpha * (z - x);
      if (blocking >= 0) x(blocking) = 0.0;
      for (const Eigen::Index k : columns) {
        // Several values can reach zero in the same step, and they all leave the passive set
        // before the next solve.
        if (x(k) <= 0.0) {
          x(k) = 0.0;
          passive[static_cast<std::size_t>(k)] = false;
        }
      }
      // The inner loop shares its counter with the outer one, so the cap covers their solves
      // together.
      if (solves == *limit) return fail(Kind::NotConverged);
      ++solves;
    }
  }
  return NonNegativeSolution{std::vector<double>(x.data(), x.data() + x.size()), solves};
}

std::expected<PhaseScaleEstimationResult, PhaseScaleEstimationError> estimate_initial_phase_scales(
    const RietveldInput& input, const RietveldCalculationOptions& options) try {
  return estimate(input, options);
} catch (const std::bad_alloc&) {
  return std::unexpected(PhaseScaleEstimationError::out_of_memory());
}

}  // namespace velkarinth::workflows
