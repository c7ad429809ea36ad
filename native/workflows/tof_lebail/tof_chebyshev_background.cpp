/*
 * Evaluates a Chebyshev series as a background over a time-of-flight grid and refits its
 * coefficients by linear least squares. The basis is a row-major matrix with one row per grid
 * point and one column per coefficient; calculating multiplies it by the coefficients, while
 * refitting weights its unmasked rows and solves for new ones by singular value decomposition.
 * Validation is repeated at each stage. Functions that allocate large arrays catch a failed
 * allocation and return it as an error value.
 */
#include "workflows/tof_lebail/tof_chebyshev_background.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "workflows/refinement/svd.hpp"
#include "workflows/tof_lebail/tof_lebail_input.hpp"

namespace velkarinth::workflows {

namespace {

using Kind = TofLeBailError::Kind;

std::unexpected<TofLeBailError> fail(Kind kind) { return std::unexpected(TofLeBailError::of_kind(kind)); }

// Singular values at or below this are dropped from the refit, whatever the
// largest one is.
constexpr double kSingularValueCutoff = 1e-12;

// Guards the element count of a matrix: a product that wraps around would otherwise size the
// storage too small for the loops that fill it.
std::expected<std::size_t, TofLeBailError> checked_product(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return fail(Kind::AllocationOverflow);
  return product;
}

std::expected<TofChebyshevBasis, TofLeBailError> build_basis(const TofChebyshevBackground& background,
                                                             std::span<const double> tof_us) {
  if (auto valid = background.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (tof_us.empty() || !std::ranges::all_of(tof_us, [](double t) { return std::isfinite(t); })) {
    return fail(Kind::InvalidBackgroundGrid);
  }
  for (std::size_t i = 1; i < tof_us.size(); ++i) {
    // The grid must rise strictly, so repeated points are rejected; a single point passes, as the
    // loop doesn't run.
    if (!(tof_us[i] > tof_us[i - 1])) return fail(Kind::InvalidBackgroundGrid);
  }
  const double lower = background.domain_us[0];
  const double upper = background.domain_us[1];
  // Allows for rounding at the domain edges, relative to the larger bound but never below a
  // magnitude of 1. For a domain from 1000 to 20000 the margin is about 2.8e-10, so x may leave
  // [-1, 1] by a tiny amount.
  const double tolerance = std::max({std::abs(lower), std::abs(upper), 1.0}) * 0x1p-46;
  for (double t : tof_us) {
    if (t < lower - tolerance || t > upper + tolerance) return fail(Kind::GridOutsideBackgroundDomain);
  }
  const std::size_t columns = background.coefficients.size();
  auto size = checked_product(tof_us.size(), columns);
  if (!size) return std::unexpected(std::move(size.error()));

  TofChebyshevBasis basis{std::vector<double>(*size), tof_us.size(), columns};
  const double width = upper - lower;
  for (std::size_t i = 0; i < tof_us.size(); ++i) {
    // Maps the domain linearly onto [-1, 1]: with bounds 1000 and 5000, a time of 2000 gives 2000
    // / 4000 - 1 = -0.5. Validation requires lower < upper, so the width is not zero.
    const double x = ((tof_us[i] - lower) * 2.0) / width - 1.0;
    double* row = basis.values.data() + i * columns;
    // Column 0 exists because validation refuses an empty coefficient list; column 1 needs the
    // test below.
    row[0] = 1.0;
    if (columns > 1) row[1] = x;
    // Chebyshev recurrence, each column from the two before it: x = -0.5 gives the row 1, -0.5,
    // -0.5, 1.
    for (std::size_t k = 2; k < columns; ++k) row[k] = (x * 2.0) * row[k - 1] - row[k - 2];
  }
  return basis;
}

std::expected<std::optional<TofChebyshevBackground>, TofLeBailError> refit(
    const TofLeBailInput& input, std::span<const double> profile_y, const TofChebyshevBackground& background,
    const TofLeBailOptions& options) {
  const model::TofPatternRecord& pattern = input.pattern;
  if (!pattern.observed_y()) return fail(Kind::MissingObservations);
  // Built on the whole grid, masked points included, so that basis row i belongs to sample i.
  auto basis = background.basis(pattern.tof_us());
  if (!basis) return std::unexpected(std::move(basis.error()));
  const std::size_t n = pattern.sample_count();
  if (basis->rows != n || profile_y.size() != n) return fail(Kind::BackgroundBasisShape);

  const auto& mask = pattern.mask();
  const std::size_t included =
      mask ? static_cast<std::size_t>(std::ranges::count_if(*mask, [](std::uint8_t m) { return m != 0; })) : n;
  const std::size_t columns = basis->columns;
  // Fewer observations than coefficients can't determine the fit. Passing this test also means at
  // least one row, and a thin decomposition with one singular value per coefficient.
  if (included < columns) return fail(Kind::TooFewBackgroundObservations);
  if (auto size = checked_product(included, columns); !size) return std::unexpected(std::move(size.error()));

  const std::vector<double>& observed = *pattern.observed_y();
  const std::vector<double>& fixed = pattern.background_y();
  // A null pointer stands for unit weights, used when the option is off or the pattern has no
  // uncertainties.
  const std::vector<double>* sigma =
      options.use_uncertainty && pattern.uncertainty() ? &*pattern.uncertainty() : nullptr;
  Eigen::MatrixXd design(static_cast<Eigen::Index>(included), static_cast<Eigen::Index>(columns));
  Eigen::VectorXd rhs(static_cast<Eigen::Index>(included));
  Eigen::Index row = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Here i walks the full arrays while `row` advances just for included samples, which packs the
    // design matrix without gaps.
    if (mask && (*mask)[i] == 0) continue;
    const double s = sigma ? (*sigma)[i] : 1.0;
    // Dividing the design row and the target by the same s makes the plain least-squares solution
    // the weighted one: s = 2 cuts a sample's squared residual to a quarter.
    for (std::size_t k = 0; k < columns; ++k) design(row, static_cast<Eigen::Index>(k)) = (*basis)(i, k) / s;
    // The target is what the series has to explain by itself: observed 120, fixed background 15
    // and profile 80 leave 25. The current series is not subtracted, so the solution replaces the
    // old coefficients instead of correcting them.
    rhs(row) = ((observed[i] - fixed[i]) - profile_y[i]) / s;
    ++row;
  }

  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(design, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) return fail(Kind::BackgroundSolveFailed);
  const Eigen::VectorXd& singular = svd.singularValues();
  // Applies the pseudo-inverse in steps: project onto the left singular vectors, divide by the
  // singular values, then rotate back with V.
  Eigen::VectorXd projected = svd.matrixU().transpose() * rhs;
  for (Eigen::Index k = 0; k < projected.size(); ++k) {
    // A dropped direction contributes zero, which picks the smallest-norm solution among
    // equivalent ones where a division would blow up the coefficients.
    projected(k) = singular(k) > kSingularValueCutoff ? projected(k) / singular(k) : 0.0;
  }
  const Eigen::VectorXd solution = svd.matrixV() * projected;
  std::vector<double> coefficients(solution.data(), solution.data() + solution.size());
  // Non-finite input or overflow surfaces here as a failed solve, before with_coefficients would
  // report it as an invalid background.
  if (coefficients.size() != columns || !std::ranges::all_of(coefficients, [](double c) { return std::isfinite(c); })) {
    return fail(Kind::BackgroundSolveFailed);
  }
  // Keeps the identifier and domain, so the new coefficients refer to the same mapping onto [-1,
  // 1] that the basis used.
  auto refitted = background.with_coefficients(std::move(coefficients));
  if (!refitted) return std::unexpected(std::move(refitted.error()));
  return std::optional<TofChebyshevBackground>(std::move(*refitted));
}

}  // namespace

std::expected<TofChebyshevBackground, TofLeBailError> TofChebyshevBackground::create(std::string background_id,
                                                                                     std::vector<double> coefficients,
                                                                                     std::array<double, 2> domain_us) {
  TofChebyshevBackground background{std::move(background_id), std::move(coefficients), domain_us};
  if (auto valid = background.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return background;
}

// Requires at least one coefficient, finite numbers throughout and a domain of positive width.
// build_basis depends on this for its first column and its division, and calls it again because
// the aggregate can be filled without create.
std::expected<void, TofLeBailError> TofChebyshevBackground::validate() const {
  const auto finite = [](double v) { return std::isfinite(v); };
  if (coefficients.empty() || !std::ranges::all_of(coefficients, finite) || !finite(domain_us[0]) ||
      !finite(domain_us[1]) || !(domain_us[0] < domain_us[1])) {
    return fail(Kind::InvalidBackground);
  }
  return {};
}

std::expected<TofChebyshevBackground, TofLeBailError> TofChebyshevBackground::with_coefficients(
    std::vector<double> values) const {
  // The number of coefficients is fixed by the original, so a basis built for it still has the
  // right number of columns for the copy.
  if (values.size() != coefficients.size()) return fail(Kind::BackgroundCoefficientLength);
  TofChebyshevBackground copy{background_id, std::move(values), domain_us};
  if (auto valid = copy.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return copy;
}

std::expected<TofChebyshevBasis, TofLeBailError> TofChebyshevBackground::basis(std::span<const double> tof_us) const {
  try {
    return build_basis(*this, tof_us);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TofLeBailError::out_of_memory());
  }
}

std::expected<std::vector<double>, TofLeBailError> TofChebyshevBackground::calculate_from_basis(
    const TofChebyshevBasis& basis) const {
  if (auto valid = validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto size = checked_product(basis.rows, basis.columns);
  if (!size) return std::unexpected(std::move(size.error()));
  // Compares shapes only: a basis from another grid or domain with matching columns is accepted,
  // so the caller must pair basis and background correctly. Reusing one basis saves rebuilding it
  // when just the coefficients change.
  if (basis.columns != coefficients.size() || basis.values.size() != *size) return fail(Kind::BackgroundBasisShape);
  try {
    return row_major_product(basis.values, basis.columns, coefficients);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TofLeBailError::out_of_memory());
  }
}

// Builds the basis for one use, so grid errors come from the first step and are returned before
// any product is formed.
std::expected<std::vector<double>, TofLeBailError> TofChebyshevBackground::calculate(
    std::span<const double> tof_us) const {
  auto values = basis(tof_us);
  if (!values) return std::unexpected(std::move(values.error()));
  return calculate_from_basis(*values);
}

std::expected<std::optional<TofChebyshevBackground>, TofLeBailError> refine_background(
    const TofLeBailInput& input, std::span<const double> profile_y,
    const std::optional<TofChebyshevBackground>& background, const TofLeBailOptions& options) {
  // Having no background is a success with an empty result, decided before the observations or the
  // profile are looked at.
  if (!background) return std::optional<TofChebyshevBackground>();
  try {
    return refit(input, profile_y, *background, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TofLeBailError::out_of_memory());
  }
}

}  // namespace velkarinth::workflows
