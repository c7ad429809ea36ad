// The checks that every background model shares (identifier, grid,
// coefficients, replacements), the unbounded coefficient bounds and the
// indexed parameter names "prefix_0", "prefix_1", ...
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workflows/background/background_error.hpp"
#include "workflows/refinement/parameters.hpp"

namespace velkarinth::workflows::backgrounds {

// The identifier itself, or InvalidId when it is empty or starts or ends
// with Unicode white space.
std::expected<std::string, BackgroundError> validate_id(std::string id);

// NonFiniteGrid with the first non-finite index (every value is scanned
// before order), then GridNotIncreasing. Empty and one-point grids pass.
std::expected<void, BackgroundError> validate_grid(std::span<const double> grid);

// EmptyCoefficients, then NonFiniteCoefficients.
std::expected<void, BackgroundError> validate_coefficients(std::span<const double> values);

// NonFiniteCoefficients when any value is NaN or infinite.
std::expected<void, BackgroundError> validate_finite(std::span<const double> values);

// A replacement of a model's coefficients: CoefficientLengthMismatch unless
// it holds `expected` values, then NonFiniteCoefficients.
std::expected<void, BackgroundError> validate_replacement(std::span<const double> values, std::size_t expected);

// (−∞, +∞) `count` times: the bounds of the coefficients of a linear model.
std::vector<ParameterBounds> unbounded(std::size_t count);

// "{prefix}_{index}" for the indices 0 to count − 1.
std::vector<std::string> indexed_names(std::string_view prefix, std::size_t count);

}  // namespace velkarinth::workflows::backgrounds
