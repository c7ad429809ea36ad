// Algebraic symmetry-operation texts such as -x+1/2,y,-z+1/2 read into exact
// operations: integer rotation rows and rational translations, every
// coefficient and sum checked for overflow.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "crystallography/rational.hpp"
#include "crystallography/symmetry_operation.hpp"
#include "io/cif/io_error.hpp"

namespace velkarinth::io {

struct AffineRow {
  std::array<std::int32_t, 3> coefficients{};  // of x, y, z
  crystallography::Rational translation;
};

// One of the three comma-separated expressions, e.g. "1/2-y" or "x-y+1/3".
std::expected<AffineRow, CifIoError> parse_affine_expression(std::string_view expression);

// A whole operation "x,y,z"; the determinant is checked by SymmetryOperation.
std::expected<crystallography::SymmetryOperation, CifIoError> parse_symmetry_operation(std::string_view text);

// Least common multiple of two positive denominators, or
// "symmetry translation overflow".
std::expected<std::int64_t, CifIoError> lcm(std::int64_t a, std::int64_t b);

}  // namespace velkarinth::io
