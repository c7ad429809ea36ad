// The controls of the constrained Pawley solver (the names are the keys under
// which the Pawley documents store them) and their check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "workflows/pawley/pawley_error.hpp"
#include "workflows/refinement/option_rules.hpp"

namespace velkarinth::workflows {

// The step model: a dense QR of the augmented design, or matrix-free
// products with a preconditioned linear solve.
enum class PawleySolverKind : std::uint8_t { Dense, MatrixFree };

// "dense", "matrix_free".
std::string_view name(PawleySolverKind kind);
std::optional<PawleySolverKind> find_pawley_solver_kind(std::string_view name);

struct PawleyOptions {
  PawleySolverKind solver = PawleySolverKind::Dense;
  double linear_tolerance = 0.0;            // relative tolerance of the matrix-free solve
  std::uint64_t max_linear_iterations = 0;  // its iteration cap
  double support_fwhm = 0.0;                // peak support half-width in FWHM units
  bool use_uncertainty = false;             // weight residuals by 1/σ
  std::uint64_t max_elements = 0;           // element budget of the stored Jacobian
  double rank_tolerance = 0.0;              // relative singular-value cut of ranks and covariance
  double tolerance = 0.0;                   // convergence tolerance
  double damping = 0.0;                     // initial Levenberg-Marquardt damping
  std::uint64_t max_active_iterations = 0;  // passes of one active-set step

  // "invalid Pawley controls", with the first broken rule of broken_rule()
  // as the error's note.
  std::expected<void, PawleyError> validate() const;
  // In order: support_fwhm, rank_tolerance, tolerance, damping and
  // linear_tolerance finite and > 0 (positive subnormals pass);
  // rank_tolerance and tolerance < 1; max_elements and
  // max_active_iterations at least 1; linear_tolerance < 1;
  // max_linear_iterations at least 1. Named as "tolerance (1) must be below 1".
  BrokenRule broken_rule() const;

  // Field by field; doubles by value (NaN never equal, -0 equal to +0).
  friend bool operator==(const PawleyOptions&, const PawleyOptions&) = default;
};

}  // namespace velkarinth::workflows
