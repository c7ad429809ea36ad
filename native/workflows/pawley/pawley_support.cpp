/*
 * Derives the support radius of a reflection from the free variables of a Pawley step and sets
 * limits on radii whose windows end on a grid sample. Free values are expanded into an instrument,
 * the profile is evaluated at a fixed centre, and width derivatives are combined with the
 * transform's derivative matrix where a gradient is needed. support_guard records radii and
 * gradients at the current state; constrain turns the gradients into rows for the next step, and
 * retract compares a trial point with the recorded radii. Nothing is stored between calls, so
 * guards describe only the state they were built from.
 */
#include "workflows/pawley/pawley_support.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <new>
#include <set>

#include "profiles/cw_instrument.hpp"
#include "workflows/pawley/pawley_parameters.hpp"
#include "workflows/refinement/svd.hpp"

namespace velkarinth::workflows {

namespace {

// 2⁻⁴⁶ and 2⁻⁴⁸ of (|c| + 1 + r): how near a sample must be to a window
// edge to bound it, and how far inside its permitted side a retraction aims.
constexpr double kEdgeTolerance = 0x1p-46;
// A quarter of the edge tolerance, which keeps the step inside small against the distance at which
// a sample counts as bounding. With c = 100 and r = 1 the tolerance is about 1.4e-12 and the
// margin about 3.6e-13.
constexpr double kRetractionMargin = 0x1p-48;
constexpr int kRetractionPasses = 12;
constexpr double kSingularValueCut = 1e-13;

// The transform's derivative rows of U … Y, held for one call.
struct ProfileDerivatives {
  // One row per table parameter and one column per free variable; rows[k] is the row of the k-th
  // profile key.
  RowMajorMatrix derivatives;
  std::array<std::size_t, 5> rows{};
};

// The derivative matrix when guards apply: no axial asymmetry, one
// wavelength, and no lattice parameter moved by the free variables.
std::expected<std::optional<RowMajorMatrix>, PawleyError> applicable_derivatives(const PawleyInput& input,
                                                                                const ConstraintTransform& transform) {
  if (input.axial || input.fixed_spectrum) return std::nullopt;
  auto derivatives = transform.derivative_matrix();
  if (!derivatives) return std::unexpected(PawleyError::from(derivatives.error()));
  const ParameterSet& parameters = transform.parameters();
  for (std::size_t k = 0; k < parameters.size(); ++k) {
    if (parameters.specs()[k].key().module() != "pawley_lattice") continue;
    const auto row = derivatives->row(k);
    // A guard holds its centre fixed while the radius changes, and a non-zero lattice entry would
    // move the centre too. A lattice whose rows are all zero passes, so a fixed cell keeps its
    // guards.
    if (std::any_of(row.begin(), row.end(), [](double entry) { return entry != 0.0; })) return std::nullopt;
  }
  return std::move(*derivatives);
}

// The input's wavelength with U … Y read from the expanded values.
std::expected<profiles::ConstantWavelengthInstrument, PawleyError> current_instrument(const PawleyInput& input,
                                                                                     const ParameterValues& values) {
  // The key order must match the order of the instrument's fields, since the values are passed by
  // position below.
  const auto keys = pawley_profile_keys();
  if (!keys) return std::unexpected(keys.error());
  std::array<double, 5> profile{};
  for (std::size_t k = 0; k < profile.size(); ++k) {
    const auto found = values.find((*keys)[k]);
    if (found == values.end()) return std::unexpected(PawleyError("missing parameter"));
    profile[k] = found->second;
  }
  return profiles::ConstantWavelengthInstrument{input.instrument.wavelength_angstrom, profile[0], profile[1],
                                                profile[2], profile[3], profile[4]};
}

std::expected<profiles::ConstantWavelengthInstrument, PawleyError> instrument_at(const PawleyInput& input,
                                                                                const ConstraintTransform& transform,
                                                                                std::span<const double> free) {
  const auto values = transform.unpack(free, false);
  if (!values) return std::unexpected(PawleyError::from(values.error()));
  return current_instrument(input, *values);
}

std::expected<profiles::CwProfileParameters, PawleyError> profile_at(
    const profiles::ConstantWavelengthInstrument& instrument, double center_deg) {
  auto profile = profiles::CwProfileParameters::from_instrument(instrument, center_deg);
  if (!profile) return std::unexpected(PawleyError::from(profile.error()));
  return *profile;
}

// Rows are looked up in the input's table, while the matrix they index comes from the transform,
// so both must list the parameters in the same order.
std::expected<std::array<std::size_t, 5>, PawleyError> profile_rows(const ParameterSet& parameters) {
  const auto keys = pawley_profile_keys();
  if (!keys) return std::unexpected(keys.error());
  std::array<std::size_t, 5> rows{};
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto index = parameters.index_of((*keys)[k]);
    if (!index) return std::unexpected(PawleyError("missing profile coefficient"));
    rows[k] = *index;
  }
  return rows;
}

// r = support_fwhm·FWHM(c) and Σ_k support_fwhm·∂FWHM/∂k · (row k of D).
std::pair<double, std::vector<double>> radius_and_gradient(const profiles::CwProfileParameters& profile,
                                                           double support_fwhm, const ProfileDerivatives& rows) {
  std::vector<double> gradient(rows.derivatives.columns, 0.0);
  for (std::size_t k = 0; k < rows.rows.size(); ++k) {
    // Chain rule: a coefficient changes the partial widths, these change the total FWHM, and the
    // matrix row carries that to the free variables. With support_fwhm = 10, ∂FWHM/∂G = 0.6, ∂G/∂U
    // = 0.5 and no Lorentzian share, the coefficient is 3, and a row (0, 1) adds (0, 3).
    const double coefficient =
        support_fwhm * (profile.tch.d_fwhm_d_gaussian * profile.d_gaussian_fwhm_d_parameters[k] +
                        profile.tch.d_fwhm_d_lorentzian * profile.d_lorentzian_fwhm_d_parameters[k]);
    const auto row = rows.derivatives.row(rows.rows[k]);
    for (std::size_t j = 0; j < gradient.size(); ++j) gradient[j] += coefficient * row[j];
  }
  return {support_fwhm * profile.tch.fwhm, std::move(gradient)};
}

// Samples x < value.
std::size_t count_below(std::span<const double> grid, double value) {
  // With grid 10, 11, 12 and window [10, 12] this gives first = 0 and count_not_above gives end =
  // 3, so both edges belong to the window. Both searches need an ascending grid.
  return static_cast<std::size_t>(std::lower_bound(grid.begin(), grid.end(), value) - grid.begin());
}

// Samples x <= value.
std::size_t count_not_above(std::span<const double> grid, double value) {
  return static_cast<std::size_t>(std::upper_bound(grid.begin(), grid.end(), value) - grid.begin());
}

// The minimum-norm least-squares solution of M·Δ = h, singular values at or
// below 1e-13 of the largest dropped; nothing when it is not finite.
std::optional<Eigen::VectorXd> minimum_norm_solution(const Eigen::MatrixXd& m, const Eigen::VectorXd& h) {
  if (!m.allFinite() || !h.allFinite()) return std::nullopt;
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& sigma = svd.singularValues();
  // Eigen sorts singular values in decreasing order, so sigma[0] is the largest. The cut drops
  // directions that nearly parallel gradients leave undetermined, where the division would blow up
  // the step.
  const double cut = sigma.size() > 0 ? kSingularValueCut * sigma[0] : 0.0;
  Eigen::VectorXd projected = svd.matrixU().transpose() * h;
  // For M = (3, 4) and h = 10 the one singular value is 5 and the result is (1.2, 1.6), the
  // shortest step with 3·1.2 + 4·1.6 = 10.
  for (Eigen::Index k = 0; k < sigma.size(); ++k) projected[k] = sigma[k] > cut ? projected[k] / sigma[k] : 0.0;
  Eigen::VectorXd delta = svd.matrixV() * projected;
  if (!delta.allFinite()) return std::nullopt;
  return delta;
}

// Entry i belongs to positions[i], duplicates included. The derivative matrix serves only to test
// whether guards apply; the windows come from the current widths, and one without samples has
// first equal to end.
std::expected<std::optional<SupportWindows>, PawleyError> membership(const PawleyInput& input,
                                                                    const ConstraintTransform& transform,
                                                                    std::span<const double> free,
                                                                    std::span<const double> positions,
                                                                    double support_fwhm) {
  const auto derivatives = applicable_derivatives(input, transform);
  if (!derivatives) return std::unexpected(derivatives.error());
  if (!*derivatives) return std::nullopt;
  const auto instrument = instrument_at(input, transform, free);
  if (!instrument) return std::unexpected(instrument.error());
  const std::span<const double> grid = input.pattern.x_deg();
  SupportWindows windows;
  windows.reserve(positions.size());
  for (const double center : positions) {
    const auto profile = profile_at(*instrument, center);
    if (!profile) return std::unexpected(profile.error());
    const double radius = support_fwhm * profile->tch.fwhm;
    windows.emplace_back(count_below(grid, center - radius), count_not_above(grid, center + radius));
  }
  return windows;
}

// Sums intensities by position, finds the samples on each window edge, works out the objective
// change if they crossed it, and keeps the guards that forbid a rise. A nullopt on the way gives
// up all guards, not just the one at hand.
std::expected<std::optional<SupportGuards>, PawleyError> guards_of(const PawleyInput& input,
                                                                  const ConstraintTransform& transform,
                                                                  std::span<const double> free,
                                                                  const PawleyEvaluation& evaluation,
                                                                  double support_fwhm, bool use_uncertainty) {
  auto derivatives = applicable_derivatives(input, transform);
  if (!derivatives) return std::unexpected(derivatives.error());
  if (!*derivatives) return std::nullopt;
  // Bit patterns of non-negative doubles sort as unsigned integers in numeric order, so the guards
  // come out by increasing position. Reflections with equal bits share a window and cross its edge
  // together, hence the sum; positions that differ in the last bit stay apart.
  std::map<std::uint64_t, double> intensity_by_position;
  const std::size_t count = std::min(evaluation.positions.size(), evaluation.intensities.size());
  for (std::size_t r = 0; r < count; ++r) {
    const auto [entry, inserted] =
        intensity_by_position.try_emplace(std::bit_cast<std::uint64_t>(evaluation.positions[r]), 0.0);
    entry->second += evaluation.intensities[r];
  }
  const auto instrument = instrument_at(input, transform, free);
  if (!instrument) return std::unexpected(instrument.error());
  const auto rows = profile_rows(input.parameters);
  if (!rows) return std::unexpected(rows.error());
  const ProfileDerivatives profile_derivatives{std::move(**derivatives), *rows};

  const std::span<const double> grid = input.pattern.x_deg();
  const std::optional<std::vector<double>>& sigma = input.pattern.uncertainty();
  std::set<std::size_t> bounding;  // boundary samples of every window so far
  SupportGuards result;
  bool negative_change = false;
  for (const auto& [bits, intensity] : intensity_by_position) {
    // With no net intensity a sample can enter or leave without changing the objective.
    if (intensity == 0.0) continue;
    const double center = std::bit_cast<double>(bits);
    const auto profile = profile_at(*instrument, center);
    if (!profile) return std::unexpected(profile.error());
    const double radius = support_fwhm * profile->tch.fwhm;
    const double tolerance = (std::abs(center) + 1.0 + radius) * kEdgeTolerance;
    const double lower = center - radius;
    const double upper = center + radius;

    std::vector<std::size_t> boundary;
    for (const double edge : {lower, upper}) {
      // grid[k - 1] < edge <= grid[k], so these are the nearest samples on either side. With k = 0
      // both candidates are sample 0, and in a very narrow window one sample can be near both
      // edges; the search before push_back keeps it once.
      const std::size_t k = count_below(grid, edge);
      for (const std::size_t sample : {k == 0 ? std::size_t{0} : k - 1, k}) {
        // The size test must come first, since k equals the grid size when the edge lies past the
        // last sample. The negated <= also rejects a NaN distance.
        if (sample >= grid.size() || !(std::abs(grid[sample] - edge) <= tolerance) || !evaluation.included[sample]) {
          continue;
        }
        if (std::find(boundary.begin(), boundary.end(), sample) == boundary.end()) boundary.push_back(sample);
      }
    }
    if (boundary.empty()) continue;
    for (const std::size_t sample : boundary) {
      // The squared residual mixes the contributions of all windows meeting at a sample, so
      // changes worked out window by window would not add up there.
      if (!bounding.insert(sample).second) return std::nullopt;
    }

    double margin = 0.0;
    double inside_change = 0.0;
    double outside_change = 0.0;
    for (const std::size_t sample : boundary) {
      const double x = grid[sample];
      margin = std::max(margin, std::abs(std::abs(x - center) - radius));
      const double weight = use_uncertainty && sigma ? 1.0 / (*sigma)[sample] : 1.0;
      const bool inside = lower <= x && x <= upper;
      // The weight must match the one in weighted_residual, so use_uncertainty has to agree with
      // how the evaluation was made.
      double contribution = weight * profile->tch.evaluate(x - center).value * intensity;
      if (inside) contribution = -contribution;
      // (R + d)² − R² for residual R and signed contribution d, negative when an inside sample is
      // dropped. With R = 0.5, d = 2 outside gives 4 + 2 = 6 and d = −2 inside gives 4 − 2 = 2,
      // both rises to prevent. With R = −3, d = 2 gives −8, so entering lowers the objective.
      const double change =
          contribution * contribution + 2.0 * evaluation.weighted_residual[sample] * contribution;
      (inside ? inside_change : outside_change) += change;
    }
    auto [guard_radius, gradient] = radius_and_gradient(*profile, support_fwhm, profile_derivatives);
    (void)guard_radius;
    negative_change = negative_change || inside_change < 0.0 || outside_change < 0.0;
    // Samples on both sides can set both flags, which pins the radius; a summed change of zero or
    // less leaves that direction free.
    result.guards.push_back(SupportGuard{std::move(gradient), center, radius, support_fwhm, margin,
                                         outside_change > 0.0, inside_change > 0.0});
  }
  // Tested before pruning, so a guard about to be pruned still counts. A single guard may have a
  // negative change, as it merely lacks the flag for that side.
  if (negative_change && result.guards.size() > 1) return std::nullopt;
  // A guard without a flag yields no row, and a zero gradient would make constrain divide by a
  // zero norm.
  std::erase_if(result.guards, [](const SupportGuard& guard) {
    const bool flagged = guard.keep_outside || guard.keep_inside;
    const bool moves =
        std::any_of(guard.gradient.begin(), guard.gradient.end(), [](double entry) { return entry != 0.0; });
    return !flagged || !moves;
  });
  if (result.guards.empty()) return std::nullopt;
  return result;
}

// Newton-style iteration: each pass evaluates the radii at the current free values, collects the
// violated guards and solves for one joint correction. All guards are tested again in the next
// pass, because correcting one can push another over its limit.
std::expected<void, PawleyError> retract_onto(const SupportGuards& guards, const PawleyInput& input,
                                              const ConstraintTransform& transform, std::vector<double>& free) {
  if (guards.guards.empty()) return {};
  std::optional<ProfileDerivatives> profile_derivatives;
  for (int pass = 0; pass < kRetractionPasses; ++pass) {
    const auto instrument = instrument_at(input, transform, free);
    if (!instrument) return std::unexpected(instrument.error());
    // The derivative matrix does not take the free values, so one copy serves all passes, while
    // the profile derivatives are renewed in each.
    if (!profile_derivatives) {
      const auto rows = profile_rows(input.parameters);
      if (!rows) return std::unexpected(rows.error());
      auto derivatives = transform.derivative_matrix();
      if (!derivatives) return std::unexpected(PawleyError::from(derivatives.error()));
      profile_derivatives = ProfileDerivatives{std::move(*derivatives), *rows};
    }
    std::vector<std::vector<double>> violated_gradients;
    std::vector<double> corrections;
    for (const SupportGuard& guard : guards.guards) {
      const auto profile = profile_at(*instrument, guard.center_deg);
      if (!profile) return std::unexpected(profile.error());
      auto [radius, gradient] = radius_and_gradient(*profile, guard.support_fwhm, *profile_derivatives);
      const double reference = guard.radius_deg;
      const double margin = (std::abs(guard.center_deg) + 1.0 + reference) * kRetractionMargin;
      std::optional<double> target;
      // With one flag the target lies a margin inside, to absorb rounding; both flags permit the
      // reference alone. With reference 1, radius 1.25 and only keep_outside, the correction is
      // −0.25 minus the margin.
      if (guard.keep_outside && radius > reference) {
        target = guard.keep_inside ? reference : reference - margin;
      } else if (guard.keep_inside && radius < reference) {
        target = guard.keep_outside ? reference : reference + margin;
      }
      if (!target) continue;
      violated_gradients.push_back(std::move(gradient));
      corrections.push_back(*target - radius);
    }
    // With guards present, success needs a pass that finds nothing violated. The correction of the
    // last pass is applied but not tested again.
    if (violated_gradients.empty()) return {};
    const auto rows = static_cast<Eigen::Index>(violated_gradients.size());
    const auto columns = static_cast<Eigen::Index>(free.size());
    Eigen::MatrixXd m(rows, columns);
    Eigen::VectorXd h(rows);
    for (Eigen::Index i = 0; i < rows; ++i) {
      for (Eigen::Index j = 0; j < columns; ++j) {
        m(i, j) = violated_gradients[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
      }
      h[i] = corrections[static_cast<std::size_t>(i)];
    }
    const auto delta = minimum_norm_solution(m, h);
    if (!delta) return std::unexpected(PawleyError("support-boundary retraction failed"));
    for (std::size_t j = 0; j < free.size(); ++j) free[j] += (*delta)[static_cast<Eigen::Index>(j)];
  }
  return std::unexpected(PawleyError("support-boundary retraction failed"));
}

}  // namespace

// Dividing by column_scales puts the gradient into the scaled step coordinates, and the unit norm
// makes rows comparable between guards. A gradient (6, 4) with scales (2, 1) becomes (3, 4), norm
// 5, and the row (0.6, 0.8). The norm must not be zero, hence the pruning in guards_of.
InequalitySystem SupportGuards::constrain(InequalitySystem rows, std::span<const double> column_scales) const {
  const std::size_t n = rows.columns();
  std::vector<double> scaled(n);
  std::vector<double> negated(n);
  for (const SupportGuard& guard : guards) {
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      scaled[j] = guard.gradient[j] / column_scales[j];
      sum += scaled[j] * scaled[j];
    }
    const double norm = std::sqrt(sum);
    for (std::size_t j = 0; j < n; ++j) {
      scaled[j] /= norm;
      negated[j] = -scaled[j];
    }
    // These rows limit the radius to first order only; curvature can still carry a finite step
    // over the limit, which retract then corrects.
    if (guard.keep_outside) rows.add_row(negated, 0.0);
    if (guard.keep_inside) rows.add_row(scaled, 0.0);
  }
  return rows;
}

std::expected<void, PawleyError> SupportGuards::retract(const PawleyInput& input, const ConstraintTransform& transform,
                                                        std::vector<double>& free) const {
  try {
    return retract_onto(*this, input, transform, free);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PawleyError::allocation_failed());
  }
}

std::expected<std::optional<SupportWindows>, PawleyError> support_membership(const PawleyInput& input,
                                                                            const ConstraintTransform& transform,
                                                                            std::span<const double> free,
                                                                            std::span<const double> positions,
                                                                            double support_fwhm) {
  try {
    return membership(input, transform, free, positions, support_fwhm);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PawleyError::allocation_failed());
  }
}

std::expected<std::optional<SupportGuards>, PawleyError> support_guard(const PawleyInput& input,
                                                                      const ConstraintTransform& transform,
                                                                      std::span<const double> free,
                                                                      const PawleyEvaluation& evaluation,
                                                                      double support_fwhm, bool use_uncertainty) {
  return guards_of(input, transform, free, evaluation, support_fwhm, use_uncertainty);
}

// Makes no test for axial asymmetry, spectrum or lattice. The gradient is taken with center_deg
// fixed, so it holds no share from a centre that moves with the cell.
std::expected<std::pair<double, std::vector<double>>, PawleyError> radius_gradient(
    double center_deg, double support_fwhm, const PawleyInput& input, const ConstraintTransform& transform,
    std::span<const double> free) try {
  const auto instrument = instrument_at(input, transform, free);
  if (!instrument) return std::unexpected(instrument.error());
  const auto rows = profile_rows(input.parameters);
  if (!rows) return std::unexpected(rows.error());
  const auto profile = profile_at(*instrument, center_deg);
  if (!profile) return std::unexpected(profile.error());
  auto derivatives = transform.derivative_matrix();
  if (!derivatives) return std::unexpected(PawleyError::from(derivatives.error()));
  return radius_and_gradient(*profile, support_fwhm, ProfileDerivatives{std::move(*derivatives), *rows});
} catch (const std::bad_alloc&) {
  return std::unexpected(PawleyError::allocation_failed());
}

}  // namespace velkarinth::workflows
