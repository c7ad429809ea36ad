/*
 * Computes the March-Dollase intensity multiplier of each reflection, averaged over its symmetry
 * images, with derivatives by the ratio and the six cell parameters. Work that depends only on
 * model and cell is done once in prepare_terms; image_values then evaluates one index triple from
 * those terms. write_march maps each reflection through the distinct rotations in exact integers,
 * evaluates each image up to sign, and stores the mean. It needs a model that has passed
 * check_march, because it divides by the ratio without testing it; march runs both in that order.
 */
#include "workflows/sample_physics/march_dollase.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velkarinth::workflows::sample_physics {

namespace {

using crystallography::Hkl;
using crystallography::IntegerRotation;
using crystallography::Matrix3;
using Vector3 = std::array<double, 3>;
using Image = std::array<std::int64_t, 3>;

// 1 + 2⁻⁴⁶: squared cosines up to this are rounding above 1.
constexpr double kLargestSquaredCosine = 1.0000000000000142;

// xᵀ·M, the row vector.
Vector3 row_times(const Vector3& x, const Matrix3& m) {
  Vector3 out{};
  for (int j = 0; j < 3; ++j) out[j] = x[0] * m[0][j] + x[1] * m[1][j] + x[2] * m[2][j];
  return out;
}

double dot(const Vector3& x, const Vector3& y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; }

Matrix3 product(const Matrix3& left, const Matrix3& right) {
  Matrix3 out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      out[i][j] = left[i][0] * right[0][j] + left[i][1] * right[1][j] + left[i][2] * right[2][j];
    }
  return out;
}

struct ImageValues {
  double factor = 0.0;
  double d_ratio = 0.0;
  std::array<double, 6> d_cell{};
};

// What every reflection of one call shares: G*, its six derivatives
// ∂G*/∂p = −G*·(∂G/∂p)·G*, and the axis terms uᵀG*, P = uᵀG*u, uᵀ(∂G*/∂p)
// and (∂P/∂p)/P.
struct MarchTerms {
  double ratio = 0.0;
  double ratio_squared = 0.0;
  double cell_factor = 0.0;  // r² − 1/r
  Matrix3 reciprocal{};
  std::array<Matrix3, 6> d_reciprocal{};
  Vector3 axis_row{};
  double axis_norm = 0.0;  // P
  std::array<Vector3, 6> d_axis_rows{};
  std::array<double, 6> relative_d_axis_norm{};  // (∂P/∂p) / P
};

std::expected<MarchTerms, SamplePhysicsError> prepare_terms(const MarchDollase& model,
                                                            const crystallography::CellGeometry& geometry) {
  MarchTerms terms;
  const double r = model.ratio;
  terms.ratio = r;
  terms.ratio_squared = r * r;
  // This is dt/dm for t = (1 − m)/r + r²·m, so it carries a change of the squared cosine into the
  // factor. At r = 1 it is 0 and the cell derivatives vanish.
  terms.cell_factor = r * r - 1.0 / r;
  terms.reciprocal = geometry.reciprocal_metric();
  for (std::size_t p = 0; p < 6; ++p) {
    const Matrix3& d_direct = geometry.metric_derivatives()[p];
    for (const auto& row : d_direct) {
      // A non-finite entry would spread through both matrix products into the derivatives, so it
      // is refused first.
      if (!std::ranges::all_of(row, [](double entry) { return std::isfinite(entry); })) {
        return std::unexpected(SamplePhysicsError::invalid_input());
      }
    }
    Matrix3 d = product(product(terms.reciprocal, d_direct), terms.reciprocal);
    for (auto& row : d)
      for (double& entry : row) entry = -entry;
    terms.d_reciprocal[p] = d;
  }
  const Vector3& u = model.preferred_axis_hkl;
  terms.axis_row = row_times(u, terms.reciprocal);
  terms.axis_norm = dot(terms.axis_row, u);
  // Written so that NaN fails too. Past this point P can be used as a divisor, here and in
  // image_values.
  if (!(terms.axis_norm > 0.0)) return std::unexpected(SamplePhysicsError::invalid_input());
  for (std::size_t p = 0; p < 6; ++p) {
    terms.d_axis_rows[p] = row_times(u, terms.d_reciprocal[p]);
    terms.relative_d_axis_norm[p] = dot(terms.d_axis_rows[p], u) / terms.axis_norm;
  }
  return terms;
}

std::expected<ImageValues, SamplePhysicsError> image_values(const MarchTerms& terms, const Vector3& h) {
  const double q = dot(row_times(h, terms.reciprocal), h);
  if (!(q > 0.0)) return std::unexpected(SamplePhysicsError::invalid_input());
  const double p = terms.axis_norm;
  const double x = dot(terms.axis_row, h);
  const double pq = p * q;
  // Squared cosine between axis and reflection in the reciprocal metric. Both lengths divide out,
  // so the axes (0, 0, 1) and (0, 0, 2) describe the same texture.
  const double kappa = (x * x) / pq;
  // NaN compares false with the limit, hence the separate finiteness test.
  if (kappa > kLargestSquaredCosine || !std::isfinite(kappa)) {
    return std::unexpected(SamplePhysicsError::invalid_input());
  }
  // Clamping keeps s from turning slightly negative when rounding puts κ just above 1.
  const double m = std::min(kappa, 1.0);
  const double s = 1.0 - m;
  const double r = terms.ratio;
  const double t = s / r + terms.ratio_squared * m;
  const double g = -1.5 * std::pow(t, -2.5);
  ImageValues out;
  // With r = 0.5, a reflection along the axis has m = 1, t = 0.25 and factor 8; one perpendicular
  // to it has m = 0, t = 2 and factor about 0.354.
  out.factor = std::pow(t, -1.5);
  // Chain rule through t, with g = df/dt. Along the axis at r = 0.5 this is (1 − 0)·(−48) = −48,
  // which agrees with f = r⁻³ there.
  out.d_ratio = (2.0 * r * m - s / terms.ratio_squared) * g;
  for (std::size_t k = 0; k < 6; ++k) {
    const double dq = dot(row_times(h, terms.d_reciprocal[k]), h);
    const double dx = dot(terms.d_axis_rows[k], h);
    // The bracket is ∂m/∂p by the quotient rule on x²/(P·Q): the numerator changes through x, the
    // denominator through the relative changes of Q and P. The factor cell_factor turns it into
    // ∂t/∂p, and g into ∂f/∂p.
    out.d_cell[k] = ((2.0 * x * dx) / pq - (dq / q + terms.relative_d_axis_norm[k]) * m) * g * terms.cell_factor;
  }
  return out;
}

// The distinct rotations in the order given; the identity when there are none.
std::expected<std::vector<IntegerRotation>, SamplePhysicsError> distinct_rotations(
    std::span<const IntegerRotation> rotations) {
  std::vector<IntegerRotation> distinct;
  for (const auto& rotation : rotations) {
    const auto determinant = crystallography::rotation_determinant(rotation);
    if (determinant != 1 && determinant != -1) return std::unexpected(SamplePhysicsError::invalid_input());
    // A repeated rotation would count twice in the mean, so only its first copy is kept.
    if (std::ranges::find(distinct, rotation) == distinct.end()) distinct.push_back(rotation);
  }
  // Guarantees at least one rotation, which write_march needs for values[0] and for its divisor.
  if (distinct.empty()) distinct.push_back(crystallography::kUnitRotation);
  return distinct;
}

// h′ⱼ = Σᵢ hᵢRᵢⱼ; false when a component leaves the 64-bit range (or is
// its most negative value, which has no negation).
bool find_image(const Hkl& h, const IntegerRotation& rotation, Image& image) {
  for (int j = 0; j < 3; ++j) {
    std::int64_t sum = 0;
    for (int i = 0; i < 3; ++i) {
      const std::int64_t term = std::int64_t{h[i]} * rotation[i][j];
      if (__builtin_add_overflow(sum, term, &sum)) return false;
    }
    // same_up_to_sign negates components, and negating this value would overflow.
    if (sum == std::numeric_limits<std::int64_t>::min()) return false;
    image[j] = sum;
  }
  return true;
}

bool same_up_to_sign(const Image& a, const Image& b) {
  // All three signs must flip together: (1, −2, 0) matches (−1, 2, 0) but not (1, 2, 0).
  return (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) || (a[0] == -b[0] && a[1] == -b[1] && a[2] == -b[2]);
}

}  // namespace

std::expected<void, SamplePhysicsError> check_march(const MarchDollase& model) {
  if (!has_valid_values(model)) return std::unexpected(SamplePhysicsError::invalid_model());
  return {};
}

std::expected<void, SamplePhysicsError> write_march(const MarchDollase& model,
                                                    const crystallography::CellGeometry& geometry,
                                                    std::span<const Hkl> hkl,
                                                    std::span<const IntegerRotation> rotations,
                                                    const ContributionSlots& out) {
  // Both preparations come before any slot is written, so their failures leave the output as it
  // was. A failure inside the loop leaves the reflections before it written.
  const auto terms = prepare_terms(model, geometry);
  if (!terms) return std::unexpected(terms.error());
  const auto distinct = distinct_rotations(rotations);
  if (!distinct) return std::unexpected(distinct.error());
  const std::size_t count = distinct->size();
  std::vector<Image> images(count);
  std::vector<ImageValues> values(count);
  // Image q takes the values computed for image source[q].
  std::vector<std::size_t> source(count);

  const std::size_t n = hkl.size();
  std::ranges::fill(out.gaussian_variance_deg2, 0.0);
  std::ranges::fill(out.lorentzian_fwhm_deg, 0.0);
  std::ranges::fill(out.d_gaussian_variance_d_position, 0.0);
  std::ranges::fill(out.d_lorentzian_fwhm_d_position, 0.0);
  std::ranges::fill(out.d_intensity_multiplier_d_position, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t q = 0; q < count; ++q) {
      Image& image = images[q];
      if (!find_image(hkl[i], (*distinct)[q], image)) return std::unexpected(SamplePhysicsError::invalid_input());
      // −h′ gives the same values bit for bit as h′, so each image up to
      // sign is computed once.
      std::size_t earlier = 0;
      while (earlier < q && !same_up_to_sign(images[earlier], image)) ++earlier;
      // The first match is itself a computed image, since anything equal to it up to sign would
      // have been found earlier. So source points straight at filled values, not at another
      // reference, and image 0, having no predecessor, is computed afresh for each reflection.
      source[q] = earlier;
      if (earlier < q) continue;
      // The comparison above works on exact integers; the conversion comes after it because
      // components beyond 2⁵³ may round.
      const Vector3 h = {static_cast<double>(image[0]), static_cast<double>(image[1]), static_cast<double>(image[2])};
      auto computed = image_values(*terms, h);
      if (!computed) return std::unexpected(computed.error());
      values[q] = *computed;
    }
    ImageValues mean = values[0];
    for (std::size_t q = 1; q < count; ++q) {
      // Repeated images still add their full share, so the mean is over rotations and not over
      // different images. With the rotations 1 and −1 the single computed value is added twice and
      // divided by 2.
      const ImageValues& next = values[source[q]];
      mean.factor += next.factor;
      mean.d_ratio += next.d_ratio;
      for (std::size_t k = 0; k < 6; ++k) mean.d_cell[k] += next.d_cell[k];
    }
    if (count > 1) {
      const double divisor = static_cast<double>(count);
      mean.factor /= divisor;
      // The rotations depend on neither the ratio nor the cell, so the mean of the derivatives is
      // the derivative of the mean.
      mean.d_ratio /= divisor;
      for (double& d : mean.d_cell) d /= divisor;
    }
    out.intensity_multiplier[i] = mean.factor;
    out.d_intensity_multiplier_d_parameters[i] = mean.d_ratio;
    // One block of n entries per column, the ratio first. With n = 100, cell parameter k = 3 of
    // reflection 5 goes to (1 + 3)·100 + 5 = 405.
    for (std::size_t k = 0; k < 6; ++k) out.d_intensity_multiplier_d_parameters[(1 + k) * n + i] = mean.d_cell[k];
  }
  return {};
}

std::expected<EvaluatedSamplePhysics, SamplePhysicsError> march(double ratio,
                                                                const std::array<double, 3>& preferred_axis_hkl,
                                                                std::span<const Hkl> hkl,
                                                                const crystallography::UnitCell& cell,
                                                                std::span<const IntegerRotation> rotations) {
  const MarchDollase model{ratio, preferred_axis_hkl};
  // The model is checked before the cell, so bad values in both report InvalidModel.
  if (auto checked = check_march(model); !checked) return std::unexpected(checked.error());
  const auto geometry = cell.geometry();
  if (!geometry) return std::unexpected(SamplePhysicsError::invalid_input());
  std::vector<std::string> names(kMarchDollaseColumnNames.begin(), kMarchDollaseColumnNames.end());
  return evaluate_alone(hkl.size(), std::move(names), [&](const ContributionSlots& out) {
    return write_march(model, *geometry, hkl, rotations, out);
  });
}

}  // namespace velkarinth::workflows::sample_physics
