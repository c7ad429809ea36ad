#include "workflows/pawley/pawley_options.hpp"

#include <cmath>

namespace velkarinth::workflows {

namespace {

bool is_positive_finite(double value) { return std::isfinite(value) && value > 0.0; }

}  // namespace

std::string_view name(PawleySolverKind kind) {
  switch (kind) {
    case PawleySolverKind::Dense:
      return "dense";
    case PawleySolverKind::MatrixFree:
      return "matrix_free";
  }
  return "dense";
}

std::optional<PawleySolverKind> find_pawley_solver_kind(std::string_view text) {
  for (const PawleySolverKind kind : {PawleySolverKind::Dense, PawleySolverKind::MatrixFree}) {
    if (name(kind) == text) return kind;
  }
  return std::nullopt;
}

std::expected<void, PawleyError> PawleyOptions::validate() const {
  const bool valid = is_positive_finite(support_fwhm) && is_positive_finite(rank_tolerance) &&
                     is_positive_finite(tolerance) && is_positive_finite(damping) &&
                     is_positive_finite(linear_tolerance) && rank_tolerance < 1.0 && tolerance < 1.0 &&
                     max_elements >= 1 && max_active_iterations >= 1 && linear_tolerance < 1.0 &&
                     max_linear_iterations >= 1;
  if (!valid) return std::unexpected(PawleyError("invalid Pawley controls"));
  return {};
}

}  // namespace velkarinth::workflows
