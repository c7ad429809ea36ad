// Unit-cell geometry: metric tensors, orthogonalisation, volume and the
// analytic derivatives of volume, 1/d², d and reciprocal axis lengths with
// respect to a, b, c (Å) and alpha, beta, gamma (degrees).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace velkarinth::crystallography {

// Row by row: element ij is m[i][j].
using Matrix3 = std::array<std::array<double, 3>, 3>;
// Derivatives with respect to the cell, ordered a, b, c, alpha, beta, gamma;
// lengths per ångström, angles per degree.
using CellVector = std::array<double, 6>;
using Hkl = std::array<std::int32_t, 3>;

// pi/180 as the double every angle conversion of the package uses.
inline constexpr double kRadiansPerDegree = 0.017453292519943295;

enum class CellError { NonFiniteParameter, NonPositiveLength, AngleOutOfRange, NonPositiveVolume, ZeroHkl };
std::string_view message(CellError error);

class CellGeometry;

struct UnitCell {
  double a_angstrom = 0.0;
  double b_angstrom = 0.0;
  double c_angstrom = 0.0;
  double alpha_deg = 0.0;
  double beta_deg = 0.0;
  double gamma_deg = 0.0;

  // Validates the cell (finite, positive lengths, angles in (0, 180), then a
  // positive finite volume) and builds its geometry.
  std::expected<CellGeometry, CellError> geometry() const;
};

struct ValueAndCellDerivatives {
  double value;
  CellVector derivatives;
};

struct ReciprocalAxisLengths {
  std::array<double, 3> lengths;                // |a*|, |b*|, |c*| in 1/Å
  std::array<CellVector, 3> derivatives;        // row i: the six derivatives of length i
};

class CellGeometry {
 public:
  const std::array<Matrix3, 6>& metric_derivatives() const { return metric_derivatives_; }
  // M: fractional to Cartesian (Å); columns are a, b, c; a along x, b in xy.
  const Matrix3& orthogonalization() const { return orthogonalization_; }
  // B = (M⁻¹)ᵀ: B·h is the reciprocal-lattice vector of length 1/d.
  const Matrix3& reciprocal_basis() const { return reciprocal_basis_; }
  const Matrix3& direct_metric() const { return direct_metric_; }
  const Matrix3& reciprocal_metric() const { return reciprocal_metric_; }
  double volume() const { return volume_; }

  // q² = 1/d² (Å⁻², no factor 2π).
  double q_squared(const Hkl& hkl) const;
  ValueAndCellDerivatives q_squared_and_derivatives(const Hkl& hkl) const;
  std::expected<ValueAndCellDerivatives, CellError> d_spacing_and_derivatives(const Hkl& hkl) const;
  CellVector volume_derivatives() const;
  ReciprocalAxisLengths reciprocal_axis_lengths_and_derivatives() const;

 private:
  friend struct UnitCell;
  CellGeometry() = default;

  std::array<Matrix3, 6> metric_derivatives_{};
  Matrix3 orthogonalization_{};
  Matrix3 reciprocal_basis_{};
  Matrix3 direct_metric_{};
  Matrix3 reciprocal_metric_{};
  double volume_ = 0.0;
};

// ∂G/∂p for p = a, b, c, alpha, beta, gamma; the angles in radians.
std::array<Matrix3, 6> direct_metric_derivatives(const UnitCell& cell, double alpha_rad, double beta_rad,
                                                 double gamma_rad);
// Inverse by cofactors; nothing when the determinant is zero or not finite.
std::optional<Matrix3> inverse(const Matrix3& m);

}  // namespace velkarinth::crystallography
