/*
 * Thins a sampled curve to a few evenly spread anchors and fits a Chebyshev background through
 * such anchors by least squares. The two functions share no state; the x and y lists that the
 * first returns have the form the second takes. Failures come back as values, with solve_failed
 * covering unusable input and a failed solve alike.
 */
#include "validation/background.hpp"

#include <Eigen/Dense>

#include <cmath>

#include "workflows/background/chebyshev_background.hpp"
#include "workflows/lebail/lebail_least_squares.hpp"

namespace velkarinth::validation {
namespace {

using workflows::LeBailError;

constexpr double kSingularValueCut = 1e-12;

// Formed in 128 bits because the product of two 64-bit sizes can overflow 64; __extension__ stops
// pedantic warnings about the non-standard type.
__extension__ typedef unsigned __int128 WideIndex;  // i·(n − 1) of any two sizes

std::unexpected<LeBailError> solve_failed() { return workflows::lebail_failure(LeBailError::Kind::ProfileSolveFailed); }

}  // namespace

std::expected<std::pair<std::vector<double>, std::vector<double>>, LeBailError> regular_background_anchors(
    std::span<const double> x, std::span<const double> y, std::size_t anchor_count) {
  const std::size_t n = x.size();
  // These bounds also guard the index formula: its divisor stays above zero, and n is at least 2,
  // so n − 1 cannot wrap.
  if (y.size() != n || anchor_count < 2 || anchor_count > n) return solve_failed();
  std::pair<std::vector<double>, std::vector<double>> out;
  out.first.reserve(anchor_count);
  out.second.reserve(anchor_count);
  std::size_t previous = 0;
  for (std::size_t i = 0; i < anchor_count; ++i) {
    // Ten samples and five anchors give 0, 9/4, 18/4, 27/4 and 36/4, cut to 0, 2, 4, 6 and 9.
    const auto index = static_cast<std::size_t>(WideIndex{i} * (n - 1) / (anchor_count - 1));
    if (i > 0 && index <= previous) return solve_failed();
    previous = index;
    out.first.push_back(x[index]);
    out.second.push_back(y[index]);
  }
  return out;
}

std::expected<workflows::BackgroundModel, LeBailError> fitted_chebyshev_from_anchors(
    std::string background_id, std::array<double, 2> domain, std::span<const double> anchor_x,
    std::span<const double> anchor_y, std::size_t coefficient_count) {
  // The all-zero model only supplies the basis at the anchors; the fitted coefficients replace its
  // own at the end.
  auto zero = workflows::ChebyshevBackground::create(std::move(background_id),
                                                     std::vector<double>(coefficient_count, 0.0), domain);
  if (!zero) return std::unexpected(LeBailError::background(std::move(zero.error())));
  const auto basis = zero->basis(anchor_x);
  if (!basis) return std::unexpected(LeBailError::background(basis.error()));
  // Must precede the map of anchor_y below, which reads one value per row without checking the
  // list's length.
  if (anchor_y.size() != anchor_x.size() || anchor_x.size() < coefficient_count) return solve_failed();

  const auto rows = static_cast<Eigen::Index>(basis->rows);
  const auto columns = static_cast<Eigen::Index>(basis->columns);
  Eigen::MatrixXd design(rows, columns);
  for (Eigen::Index r = 0; r < rows; ++r) {
    for (Eigen::Index c = 0; c < columns; ++c) {
      design(r, c) = (*basis)(static_cast<std::size_t>(r), static_cast<std::size_t>(c));
    }
  }
  const Eigen::VectorXd target = Eigen::Map<const Eigen::VectorXd>(anchor_y.data(), rows);
  const auto solution = workflows::svd_least_squares(design, target, kSingularValueCut);
  if (!solution) return solve_failed();
  std::vector<double> coefficients(solution->data(), solution->data() + solution->size());
  for (const double c : coefficients) {
    if (!std::isfinite(c)) return solve_failed();
  }
  auto fitted = zero->replace_coefficients(std::move(coefficients));
  if (!fitted) return std::unexpected(LeBailError::background(std::move(fitted.error())));
  return workflows::BackgroundModel(std::move(*fitted));
}

}  // namespace velkarinth::validation
