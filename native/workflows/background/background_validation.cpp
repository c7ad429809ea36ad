/*
 * Holds the input checks that the background models run before they store or evaluate anything,
 * plus helpers for default bounds and numbered names. Each check stops at its first failure, so
 * the order of the tests decides which error the caller sees.
 */
#include "workflows/background/background_validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "crystallography/unicode_text.hpp"

namespace velkarinth::workflows::backgrounds {

std::expected<std::string, BackgroundError> validate_id(std::string id) {
  if (id.empty()) return std::unexpected(BackgroundError::invalid_id());
  // A byte that is not UTF-8 counts as content, not white space.
  bool first = true;
  // The text is walked forward to find its last character, because a white space character may
  // take several bytes and cannot be judged from the final byte alone. Inner white space is not
  // tested: "a b" passes, " a" and "a " do not.
  char32_t last = 0;
  for (std::size_t pos = 0; pos < id.size();) {
    const crystallography::CodePoint c = crystallography::decode_utf8(id, pos);
    if (first && crystallography::is_white_space(c.value)) return std::unexpected(BackgroundError::invalid_id());
    first = false;
    last = c.value;
    // The loop advances by the decoded length, so it relies on that length being at least 1.
    pos += c.length;
  }
  if (crystallography::is_white_space(last)) return std::unexpected(BackgroundError::invalid_id());
  return id;
}

std::expected<void, BackgroundError> validate_grid(std::span<const double> grid) {
  // A separate first pass gives non-finite values priority: {1, 1, NaN} reports index 2, not the
  // repeated 1.
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (!std::isfinite(grid[i])) return std::unexpected(BackgroundError::non_finite_grid(i));
  }
  for (std::size_t i = 1; i < grid.size(); ++i) {
    // Equal neighbours are rejected too.
    if (!(grid[i - 1] < grid[i])) return std::unexpected(BackgroundError::grid_not_increasing());
  }
  return {};
}

// An empty span passes; callers that need at least one value use validate_coefficients.
std::expected<void, BackgroundError> validate_finite(std::span<const double> values) {
  if (!std::ranges::all_of(values, [](double v) { return std::isfinite(v); })) {
    return std::unexpected(BackgroundError::non_finite_coefficients());
  }
  return {};
}

std::expected<void, BackgroundError> validate_coefficients(std::span<const double> values) {
  if (values.empty()) return std::unexpected(BackgroundError::empty_coefficients());
  return validate_finite(values);
}

std::expected<void, BackgroundError> validate_replacement(std::span<const double> values, std::size_t expected) {
  // Length is tested first, so a single NaN offered to a model of two coefficients reports the
  // mismatch.
  if (values.size() != expected) {
    return std::unexpected(BackgroundError::coefficient_length_mismatch(values.size(), expected));
  }
  return validate_finite(values);
}

std::vector<ParameterBounds> unbounded(std::size_t count) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  return std::vector<ParameterBounds>(count, ParameterBounds{-kInf, kInf});
}

std::vector<std::string> indexed_names(std::string_view prefix, std::size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t index = 0; index < count; ++index) names.push_back(fmt::format("{}_{}", prefix, index));
  return names;
}

}  // namespace velkarinth::workflows::backgrounds
