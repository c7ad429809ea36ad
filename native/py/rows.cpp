/*
 * Copies NumPy data into vectors that no longer depend on the array, checking the layout first and
 * the integer values during the copy. The float converters share one template, while the integer
 * ones add range or sign checks. A bad value abandons the whole result, so callers never receive
 * part of a table. No state is kept between calls.
 */
#include "py/rows.hpp"

#include <cstring>
#include <limits>

#include "py/errors.hpp"

namespace velkarinth::py {

namespace {

// Takes Width consecutive values per row. With Width 3, six values give two rows and rows[1][2] is
// value 5; seven values are refused because one is left over. An empty array passes and gives no
// rows.
template <std::size_t Width>
std::optional<std::vector<std::array<double, Width>>> float_rows(const Float64Array& array, const char* label,
                                                                 const char* divisibility_message) {
  const auto view = bool_slice(array, label);
  if (!view) return std::nullopt;
  if (view->size() % Width != 0) {
    raise_value_error(divisibility_message);
    return std::nullopt;
  }
  std::vector<std::array<double, Width>> rows(view->size() / Width);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < Width; ++j) rows[i][j] = (*view)[i * Width + j];
  }
  return rows;
}

}  // namespace

std::optional<std::vector<XyzRow>> xyz_rows(const Float64Array& array) {
  return float_rows<3>(array, "fractional_xyz", "flattened fractional_xyz length must be divisible by three");
}

std::optional<std::vector<TensorRow>> tensor_rows(const Float64Array& array) {
  return float_rows<6>(array, "u_aniso_cif_angstrom2",
                       "flattened u_aniso_cif_angstrom2 length must be divisible by six");
}

std::optional<std::vector<HklRow>> hkl_rows(const Int64Array& array) {
  // Must come before the values are read: the loop below indexes plain memory and would pick up
  // wrong elements from an array with gaps.
  if (!array.is_contiguous()) {
    raise_value_error("hkl must be a contiguous flattened array");
    return std::nullopt;
  }
  if (array.size() % 3 != 0) {
    raise_value_error("flattened hkl length must be divisible by three");
    return std::nullopt;
  }
  std::vector<HklRow> rows(array.size() / 3);
  const std::int64_t* values = array.data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const std::int64_t value = values[i * 3 + j];
      // Compared while still 64 bits wide, since the cast would hide the overflow: 2147483648
      // would turn into -2147483648.
      if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        raise_value_error("hkl values must fit signed 32-bit");
        return std::nullopt;
      }
      rows[i][j] = static_cast<std::int32_t>(value);
    }
  }
  return rows;
}

std::optional<std::vector<HklRow>> miller_rows(const Int64Matrix& array) {
  if (array.extent(1) != 3) {
    raise_value_error("hkl must have shape (n, 3)");
    return std::nullopt;
  }
  std::vector<HklRow> rows(array.extent(0));
  const auto* bytes = reinterpret_cast<const char*>(array.data());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      // A view may be unaligned or run backwards: copy each value out.
      std::int64_t value = 0;
      // Strides count bytes, hence the char pointer. In a packed row-major array they are 24 and
      // 8, so row 2, column 1 lies at byte 56. The signed casts let a negative stride step
      // backwards.
      std::memcpy(&value, bytes + std::ptrdiff_t(i) * array.stride(0) + std::ptrdiff_t(j) * array.stride(1),
                  sizeof value);
      if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        raise_value_error("hkl exceeds int32");
        return std::nullopt;
      }
      rows[i][j] = static_cast<std::int32_t>(value);
    }
  }
  return rows;
}

std::optional<std::vector<std::uint64_t>> multiplicity_rows(const Int64Array& array) {
  if (!array.is_contiguous()) {
    raise_value_error("multiplicity must be a contiguous array");
    return std::nullopt;
  }
  std::vector<std::uint64_t> rows(array.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t value = array.data()[i];
    // Tested before the conversion to unsigned, where -1 would become 18446744073709551615. Zero
    // is accepted.
    if (value < 0) {
      raise_value_error("multiplicity must be non-negative");
      return std::nullopt;
    }
    rows[i] = static_cast<std::uint64_t>(value);
  }
  return rows;
}

std::optional<std::optional<AxialGeometry>> axial_geometry(std::optional<double> sample_over_radius,
                                                           std::optional<double> detector_over_radius) {
  if (sample_over_radius.has_value() != detector_over_radius.has_value()) {
    raise_value_error("FCJ sample and detector ratios must be provided together");
    return std::nullopt;
  }
  // Both ratios are present or both absent by now, so testing one is enough. Their values are
  // passed on without a range check.
  if (!sample_over_radius) return std::optional<AxialGeometry>{};
  return std::optional<AxialGeometry>{AxialGeometry{*sample_over_radius, *detector_over_radius}};
}

}  // namespace velkarinth::py
