// Row converters: flattened or (n, 3) NumPy arrays into owned rows of Miller
// indices, fractional coordinates, displacement tensors and multiplicities,
// and the optional FCJ ratio pair. Each raises ValueError (null result) on failure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "py/arrays.hpp"

namespace velkarinth::py {

using XyzRow = std::array<double, 3>;
using TensorRow = std::array<double, 6>;
using HklRow = std::array<std::int32_t, 3>;

// x, y, z per site; labels "fractional_xyz" whatever the parameter is called.
std::optional<std::vector<XyzRow>> xyz_rows(const Float64Array& array);
// U11, U22, U33, U23, U13, U12 per site (label "u_aniso_cif_angstrom2").
std::optional<std::vector<TensorRow>> tensor_rows(const Float64Array& array);
// h, k, l per reflection, each within signed 32 bits.
std::optional<std::vector<HklRow>> hkl_rows(const Int64Array& array);
// The rows of an (n, 3) array read through its strides (any layout): ValueError
// "hkl must have shape (n, 3)" for another column count, "hkl exceeds int32"
// for the first value outside signed 32 bits (h, k, l in row order).
std::optional<std::vector<HklRow>> miller_rows(const Int64Matrix& array);
// One non-negative count per reflection.
std::optional<std::vector<std::uint64_t>> multiplicity_rows(const Int64Array& array);

// Both FCJ ratios or neither; the inner optional is absent for "no axial
// geometry". The outer one is empty when only one was given (ValueError set).
struct AxialGeometry {
  double sample_over_radius;
  double detector_over_radius;
};
std::optional<std::optional<AxialGeometry>> axial_geometry(std::optional<double> sample_over_radius,
                                                           std::optional<double> detector_over_radius);

}  // namespace velkarinth::py
