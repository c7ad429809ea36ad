/*
 * Computes where each reflection of a parameterised cell appears, as an angle or a time of flight,
 * together with the derivatives by the lattice variables. Both public functions check their own
 * instrument input, then pass a small function from d to position and slope into a shared
 * template. The template obtains the variables, the Jacobian and the cell geometry once, then
 * handles the reflections in order and stops at the first error. The results are moved into the
 * public struct for the method in question.
 */
#include "workflows/lattice/lattice_geometry.hpp"

#include <cmath>
#include <new>

namespace velkarinth::workflows {
namespace {

using crystallography::Hkl;
using crystallography::UnitCell;

constexpr double kDegreesPerRadian = 57.29577951308232;

// Neutral result of the shared template: entry or row i belongs to reflection i, and the position
// is in degrees or time units depending on the function passed in.
struct Positions {
  std::vector<double> d_spacings;
  std::vector<double> positions;
  RowMajorMatrix d_spacing_derivatives;
  RowMajorMatrix position_derivatives;
};

struct PositionAndSlope {
  double position;
  double slope;  // ∂position/∂d
};

// The common part: the cell's variables, Jacobian and geometry, then per
// reflection d with its cell derivatives and `position_of(d)`, which returns
// the position and its slope or the reflection's error.
template <class PositionOf>
std::expected<Positions, LatticeError> positions_of(const LatticeParameterization& parameterization,
                                                   const UnitCell& cell, std::span<const Hkl> hkl,
                                                   PositionOf&& position_of) {
  // Besides reading the variables, this rejects a cell that the parameterisation cannot reproduce,
  // so the derivatives below describe the cell that was passed.
  const auto values = parameterization.values_from_cell(cell);
  if (!values) return std::unexpected(values.error());
  const auto jacobian = parameterization.cell_jacobian(*values);
  if (!jacobian) return std::unexpected(jacobian.error());
  const auto geometry = cell.geometry();
  if (!geometry) return std::unexpected(LatticeError::cell(geometry.error()));

  const std::size_t n = hkl.size();
  const std::size_t p = parameterization.variable_count();
  // The matrices get their full size now because they are filled by index, while the two vectors
  // are only reserved and then appended to.
  Positions out{{}, {}, {std::vector<double>(n * p, 0.0), n, p}, {std::vector<double>(n * p, 0.0), n, p}};
  out.d_spacings.reserve(n);
  out.positions.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto d = geometry->d_spacing_and_derivatives(hkl[i]);
    if (!d) return std::unexpected(LatticeError::cell(d.error()));
    const std::expected<PositionAndSlope, LatticeError> position = position_of(d->value);
    if (!position) return std::unexpected(position.error());
    out.d_spacings.push_back(d->value);
    out.positions.push_back(position->position);
    for (std::size_t j = 0; j < p; ++j) {
      double derivative = 0.0;
      // Chain rule over the six cell parameters, whose order must agree with the Jacobian's rows.
      // For a cubic lattice, column 0 has ones in rows 0 to 2, so the result is the sum of the
      // three edge derivatives.
      for (std::size_t r = 0; r < 6; ++r) derivative += d->derivatives[r] * (*jacobian)(r, j);
      out.d_spacing_derivatives.values[i * p + j] = derivative;
      // The position depends on the cell only through d, so one slope per reflection scales its
      // whole row.
      out.position_derivatives.values[i * p + j] = derivative * position->slope;
    }
  }
  return out;
}

}  // namespace

std::expected<CwLatticeGeometry, LatticeError> cw_lattice_geometry(const LatticeParameterization& parameterization,
                                                                   const UnitCell& cell, std::span<const Hkl> hkl,
                                                                   double wavelength_angstrom) try {
  const double lambda = wavelength_angstrom;
  if (!(std::isfinite(lambda) && lambda > 0.0)) return std::unexpected(LatticeError::invalid_wavelength());
  auto positions = positions_of(parameterization, cell, hkl,
                                [lambda](double d) -> std::expected<PositionAndSlope, LatticeError> {
                                  // Bragg's law: s is sin θ.
                                  const double s = lambda / (2.0 * d);
                                  // At s = 1 the square root in the slope would be zero and the
                                  // division would fail, so backscattering at exactly 180 degrees
                                  // is excluded. The negated test also turns away NaN.
                                  if (!(s < 1.0)) {
                                    return std::unexpected(LatticeError::reflection_outside_bragg_domain());
                                  }
                                  const double slope = -kDegreesPerRadian * lambda / (std::sqrt(1.0 - s * s) * (d * d));
                                  // For λ = 1 and d = 1, s is 0.5, the position is 2·30 = 60
                                  // degrees and the slope is about -66.16 degrees per Å; a larger
                                  // d moves the reflection to a smaller angle.
                                  return PositionAndSlope{2.0 * std::asin(s) * kDegreesPerRadian, slope};
                                });
  if (!positions) return std::unexpected(positions.error());
  return CwLatticeGeometry{std::move(positions->d_spacings), std::move(positions->positions),
                           std::move(positions->d_spacing_derivatives), std::move(positions->position_derivatives),
                           parameterization.names()};
} catch (const std::bad_alloc&) {
  return std::unexpected(LatticeError::allocation_failed());
}

std::expected<TofLatticeGeometry, LatticeError> tof_lattice_geometry(const LatticeParameterization& parameterization,
                                                                     const UnitCell& cell, std::span<const Hkl> hkl,
                                                                     const profiles::TofInstrument& instrument) try {
  // Validation precedes reading the coefficients, so an invalid instrument is reported before any
  // problem with the cell.
  if (auto valid = instrument.validate(); !valid) return std::unexpected(LatticeError::tof(valid.error()));
  using profiles::TofInstrumentParameter;
  const double zero = instrument[TofInstrumentParameter::Zero];
  const double difc = instrument[TofInstrumentParameter::Difc];
  const double difa = instrument[TofInstrumentParameter::Difa];
  const double difb = instrument[TofInstrumentParameter::Difb];
  auto positions = positions_of(parameterization, cell, hkl,
                                [&](double d) -> std::expected<PositionAndSlope, LatticeError> {
                                  const double t = difa * (d * d) + (difc * d + zero) + difb / d;
                                  if (!std::isfinite(t)) {
                                    return std::unexpected(
                                        LatticeError::tof(profiles::TofError::non_finite_position()));
                                  }
                                  // The slope is difc + 2·difa·d − difb/d²; the constant zero
                                  // drops out. With zero = 0, difc = 5000, difa = 10, difb = 4 and
                                  // d = 2, t is 40 + 10000 + 2 = 10042 and the slope is 40 + 5000
                                  // − 1 = 5039.
                                  return PositionAndSlope{t, d * (2.0 * difa) + difc - (1.0 / d) * (difb / d)};
                                });
  if (!positions) return std::unexpected(positions.error());
  return TofLatticeGeometry{std::move(positions->d_spacings), std::move(positions->positions),
                            std::move(positions->d_spacing_derivatives), std::move(positions->position_derivatives),
                            parameterization.names()};
} catch (const std::bad_alloc&) {
  return std::unexpected(LatticeError::allocation_failed());
}

}  // namespace velkarinth::workflows
