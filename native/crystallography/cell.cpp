#include "crystallography/cell.hpp"

#include <cmath>

namespace velkarinth::crystallography {

std::string_view message(CellError error) {
  switch (error) {
    case CellError::NonFiniteParameter:
      return "unit-cell parameters must be finite";
    case CellError::NonPositiveLength:
      return "unit-cell lengths must be positive";
    case CellError::AngleOutOfRange:
      return "unit-cell angles must lie strictly within (0, 180) degrees";
    case CellError::NonPositiveVolume:
      return "unit-cell parameters must define a positive finite volume";
    case CellError::ZeroHkl:
      return "hkl = (0, 0, 0) has no finite d-spacing";
  }
  // Reached only for a value outside the enumerators; with no default label, a compiler can warn
  // when a new error lacks a text.
  return {};
}

namespace {

std::array<double, 3> to_vector(const Hkl& hkl) {
  return {static_cast<double>(hkl[0]), static_cast<double>(hkl[1]), static_cast<double>(hkl[2])};
}

std::array<double, 3> multiply(const Matrix3& m, const std::array<double, 3>& v) {
  std::array<double, 3> out{};
  for (int i = 0; i < 3; ++i) out[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  return out;
}

// xᵀ·M·y
double bilinear(const std::array<double, 3>& x, const Matrix3& m, const std::array<double, 3>& y) {
  double sum = 0.0;
  for (int i = 0; i < 3; ++i) sum += x[i] * (m[i][0] * y[0] + m[i][1] * y[1] + m[i][2] * y[2]);
  return sum;
}

}  // namespace

// Element ij of G is the dot product of axes i and j, such as a·b·cos(gamma), so each length
// touches one diagonal element and two symmetric pairs, and each angle just one pair. Both halves
// of a pair must be set, since bilinear sums over the full matrix.
std::array<Matrix3, 6> direct_metric_derivatives(const UnitCell& cell, double alpha_rad, double beta_rad,
                                                 double gamma_rad) {
  const double a = cell.a_angstrom, b = cell.b_angstrom, c = cell.c_angstrom;
  const double ca = std::cos(alpha_rad), cb = std::cos(beta_rad), cg = std::cos(gamma_rad);
  std::array<Matrix3, 6> d{};
  d[0][0][0] = 2.0 * a;
  d[0][0][1] = d[0][1][0] = b * cg;
  d[0][0][2] = d[0][2][0] = c * cb;
  d[1][1][1] = 2.0 * b;
  d[1][0][1] = d[1][1][0] = a * cg;
  d[1][1][2] = d[1][2][1] = c * ca;
  d[2][2][2] = 2.0 * c;
  d[2][0][2] = d[2][2][0] = a * cb;
  d[2][1][2] = d[2][2][1] = b * ca;
  // The factor kRadiansPerDegree makes the result per degree although the angle comes in radians:
  // b = c = 10 and alpha = 90° give −100 · 0.01745 = −1.745 Å² per degree.
  d[3][1][2] = d[3][2][1] = -b * c * std::sin(alpha_rad) * kRadiansPerDegree;
  d[4][0][2] = d[4][2][0] = -a * c * std::sin(beta_rad) * kRadiansPerDegree;
  d[5][0][1] = d[5][1][0] = -a * b * std::sin(gamma_rad) * kRadiansPerDegree;
  return d;
}

// The cofactors carry their signs through the order of the products, so no separate alternation of
// signs is applied.
std::optional<Matrix3> inverse(const Matrix3& m) {
  Matrix3 cof{};
  cof[0][0] = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  cof[0][1] = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  cof[0][2] = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  cof[1][0] = m[0][2] * m[2][1] - m[0][1] * m[2][2];
  cof[1][1] = m[0][0] * m[2][2] - m[0][2] * m[2][0];
  cof[1][2] = m[0][1] * m[2][0] - m[0][0] * m[2][1];
  cof[2][0] = m[0][1] * m[1][2] - m[0][2] * m[1][1];
  cof[2][1] = m[0][2] * m[1][0] - m[0][0] * m[1][2];
  cof[2][2] = m[0][0] * m[1][1] - m[0][1] * m[1][0];
  const double det = m[0][0] * cof[0][0] + m[0][1] * cof[0][1] + m[0][2] * cof[0][2];
  // Only an exactly zero or non-finite determinant is refused; a nearly singular matrix still
  // yields an inverse, with large elements.
  if (det == 0.0 || !std::isfinite(det)) return std::nullopt;
  const double inv_det = 1.0 / det;
  Matrix3 out{};
  // The inverse is the transposed cofactor matrix over the determinant.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = cof[j][i] * inv_det;
  return out;
}

std::expected<CellGeometry, CellError> UnitCell::geometry() const {
  const double a = a_angstrom, b = b_angstrom, c = c_angstrom;
  const double params[6] = {a, b, c, alpha_deg, beta_deg, gamma_deg};
  for (double p : params) {
    if (!std::isfinite(p)) return std::unexpected(CellError::NonFiniteParameter);
  }
  // Finiteness is tested first, so that NaN and infinity get their own error and this test only
  // has to tell signs apart.
  if (!(a > 0.0) || !(b > 0.0) || !(c > 0.0)) return std::unexpected(CellError::NonPositiveLength);
  for (double angle : {alpha_deg, beta_deg, gamma_deg}) {
    if (!(angle > 0.0 && angle < 180.0)) return std::unexpected(CellError::AngleOutOfRange);
  }
  const double alpha = alpha_deg * kRadiansPerDegree;
  const double beta = beta_deg * kRadiansPerDegree;
  const double gamma = gamma_deg * kRadiansPerDegree;
  const double ca = std::cos(alpha), cb = std::cos(beta), cg = std::cos(gamma), sg = std::sin(gamma);

  Matrix3 g{};
  g[0][0] = a * a;
  g[1][1] = b * b;
  g[2][2] = c * c;
  g[0][1] = g[1][0] = a * b * cg;
  g[0][2] = g[2][0] = a * c * cb;
  g[1][2] = g[2][1] = b * c * ca;
  const double g11 = g[0][0], g22 = g[1][1], g33 = g[2][2], g12 = g[0][1], g13 = g[0][2], g23 = g[1][2];
  // The determinant of G is the squared volume. Angles that are each in range may still not close
  // a cell: alpha = beta = 30°, gamma = 90° with unit lengths gives 1 − 0.75 − 0.75 = −0.5, which
  // is refused below before the square root.
  const double det = g11 * (g22 * g33 - g23 * g23) - g12 * (g33 * g12 - g23 * g13) + g13 * (g12 * g23 - g22 * g13);
  if (!(sg > 0.0) || !std::isfinite(det) || !(det > 0.0)) return std::unexpected(CellError::NonPositiveVolume);

  // The y component of c, solved from b·c = b·c·cos(alpha) once the x component is fixed as
  // c·cos(beta). It divides by sin(gamma), hence the earlier test of sg.
  const double m23 = c * (ca - cb * cg) / sg;
  if (!std::isfinite(m23)) return std::unexpected(CellError::NonPositiveVolume);
  const double volume = std::sqrt(det);
  // Volume over base area is the height of c above the ab plane: a right-angled 3, 4, 5 cell gives
  // 60 / 12 = 5.
  const double m33 = volume / (a * b * sg);
  if (std::isnan(m33) || m33 == 0.0 || std::isinf(m33)) return std::unexpected(CellError::NonPositiveVolume);

  CellGeometry geo;
  geo.orthogonalization_ = {{{a, b * cg, c * cb}, {0.0, b * sg, m23}, {0.0, 0.0, m33}}};
  const auto m_inv = inverse(geo.orthogonalization_);
  if (!m_inv) return std::unexpected(CellError::NonPositiveVolume);
  // The indices are swapped on purpose: the reciprocal basis is the transpose of the inverse.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) geo.reciprocal_basis_[i][j] = (*m_inv)[j][i];
  geo.metric_derivatives_ = direct_metric_derivatives(*this, alpha, beta, gamma);

  const double inv_det = 1.0 / det;
  Matrix3& r = geo.reciprocal_metric_;
  // G is symmetric, so its inverse is the cofactor matrix over det without a transposition, and
  // six elements are enough.
  r[0][0] = (g22 * g33 - g23 * g23) * inv_det;
  r[0][1] = r[1][0] = (g23 * g13 - g33 * g12) * inv_det;
  r[0][2] = r[2][0] = (g12 * g23 - g22 * g13) * inv_det;
  r[1][1] = (g11 * g33 - g13 * g13) * inv_det;
  r[1][2] = r[2][1] = (g12 * g13 - g11 * g23) * inv_det;
  r[2][2] = (g11 * g22 - g12 * g12) * inv_det;
  geo.direct_metric_ = g;
  geo.volume_ = volume;
  return geo;
}

double CellGeometry::q_squared(const Hkl& hkl) const {
  const auto h = to_vector(hkl);
  return bilinear(h, reciprocal_metric_, h);
}

// The vector v = G*·h serves both results: the value is h·v and each derivative is −vᵀ·(∂G/∂p)·v.
// For a cubic cell with a = 2 and h = (1, 0, 0), v is (0.25, 0, 0), the value 0.25 and the
// derivative by a is −0.0625 · 4 = −0.25.
ValueAndCellDerivatives CellGeometry::q_squared_and_derivatives(const Hkl& hkl) const {
  const auto h = to_vector(hkl);
  const auto v = multiply(reciprocal_metric_, h);
  ValueAndCellDerivatives out{};
  out.value = h[0] * v[0] + h[1] * v[1] + h[2] * v[2];
  for (int p = 0; p < 6; ++p) out.derivatives[p] = -bilinear(v, metric_derivatives_[p], v);
  return out;
}

std::expected<ValueAndCellDerivatives, CellError> CellGeometry::d_spacing_and_derivatives(const Hkl& hkl) const {
  const auto q2 = q_squared_and_derivatives(hkl);
  // G* is positive definite, so a zero value comes from hkl = 0; a value that is not finite is
  // reported under the same error.
  if (!std::isfinite(q2.value) || !(q2.value > 0.0)) return std::unexpected(CellError::ZeroHkl);
  ValueAndCellDerivatives out{};
  out.value = 1.0 / std::sqrt(q2.value);
  // From d = (q²)^(−1/2) follows ∂d = −½·d³·∂q². In the cubic example d = 2, and −0.5 · 8 · −0.25
  // = 1, as expected for d = a.
  const double d3 = out.value * out.value * out.value;
  for (int p = 0; p < 6; ++p) out.derivatives[p] = -0.5 * d3 * q2.derivatives[p];
  return out;
}

// Uses ∂V = ½·V·trace(G*·∂G/∂p), which follows from V² = det G. For the cubic cell with a = 2 the
// derivative by a is 0.5 · 8 · (0.25 · 4) = 4, the area b·c.
CellVector CellGeometry::volume_derivatives() const {
  CellVector out{};
  for (int p = 0; p < 6; ++p) {
    double trace = 0.0;
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) trace += reciprocal_metric_[j][k] * metric_derivatives_[p][k][j];
    out[p] = 0.5 * volume_ * trace;
  }
  return out;
}

// The squared length of reciprocal axis i is G*ii, and column i of G* plays the part that v has in
// q_squared_and_derivatives for a unit index. Dividing by twice the length turns the derivative of
// the square into that of the length itself.
ReciprocalAxisLengths CellGeometry::reciprocal_axis_lengths_and_derivatives() const {
  ReciprocalAxisLengths out{};
  for (int i = 0; i < 3; ++i) {
    const std::array<double, 3> column = {reciprocal_metric_[0][i], reciprocal_metric_[1][i], reciprocal_metric_[2][i]};
    const double length = std::sqrt(reciprocal_metric_[i][i]);
    out.lengths[i] = length;
    for (int p = 0; p < 6; ++p) out.derivatives[i][p] = -bilinear(column, metric_derivatives_[p], column) / (2.0 * length);
  }
  return out;
}

}  // namespace velkarinth::crystallography
