// Analytic derivatives of structure factors with respect to the structure
// parameter vector (P = 5N + 7: a, b, c, alpha, beta, gamma; x, y, z of each
// site; the N occupancies; the N U_iso; the scale): dense or selected
// Jacobians of Re F, Im F and the intensity, the Jacobian-vector product, and
// the vector-Jacobian product of the intensities. The s-dependence of the
// scattering values and the q²-dependence of the correction enter the cell
// columns through the batch's derivative lists. Anisotropic tensors are not
// parameters: their U columns are zero.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crystallography/structure_factor.hpp"

namespace velkarinth::crystallography {

// Derivative lists parameter-major: parameter p, reflection r at p·R + r.
struct StructureFactorDenseResult {
  StructureFactorValues values;
  std::vector<double> d_real;
  std::vector<double> d_imag;
  std::vector<double> d_intensity;
  std::size_t site_count = 0;
};

struct StructureFactorJvpResult {
  StructureFactorValues values;
  std::vector<double> d_real;
  std::vector<double> d_imag;
  std::vector<double> d_intensity;
};

struct StructureFactorVjpResult {
  StructureFactorValues values;
  std::vector<double> gradient;  // Σ_r weight_r·∂intensity_r/∂p
  std::size_t site_count = 0;
};

// The image sums of one site at one reflection (displacement factors
// included) and their derivatives.
struct SymmetryTerms {
  CellVector d_c_d_cell{};
  CellVector d_s_d_cell{};
  double c = 0.0;
  double s = 0.0;
  std::array<double, 3> d_c_d_xyz{};
  std::array<double, 3> d_s_d_xyz{};
};

struct CellTerms {
  // Asks for the cell derivatives of C and S (zero without it).
  bool with_cell_derivatives = true;
  CellVector d_q_squared{};
};

// Scratch of the reverse product: one site at the reflection in hand.
struct SiteVjpEvaluation {
  SymmetryTerms terms;
  double f_real = 0.0;
  double f_imag = 0.0;
  double g_real = 0.0;
  double g_imag = 0.0;
  double re = 0.0;  // f′·C − f″·S
  double im = 0.0;  // f′·S + f″·C
  double occupied_re = 0.0;
  double occupied_im = 0.0;
};

std::size_t structure_parameter_count(std::size_t site_count);

SymmetryTerms symmetry_terms(const ValidatedStructure& validated, std::size_t site, const Hkl& hkl,
                             const CellTerms& cell_terms, double q_squared);

// `selection`, when given, has P flags; unselected columns stay zero. Values
// are always complete.
std::expected<StructureFactorDenseResult, StructureFactorBatchError> calculate_structure_factor_selected_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    const execution::ExecutionContext& context, std::optional<std::span<const bool>> selection);

// The selected Jacobians of several batches, each exactly what
// calculate_structure_factor_selected_with_context gives it; batches sharing
// the first one's amplitudes (shares_amplitudes) take F and its derivatives
// from its evaluation and form only their intensity derivatives.
std::vector<std::expected<StructureFactorDenseResult, StructureFactorBatchError>>
calculate_structure_factor_selected_shared(const UnitCell& cell, const SpaceGroup& space_group,
                                           std::span<const StructureFactorBatch> batches,
                                           const execution::ExecutionContext& context,
                                           std::optional<std::span<const bool>> selection);

// Every column, on the calling thread.
std::expected<StructureFactorDenseResult, StructureFactorBatchError> calculate_structure_factor_dense(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch);

std::expected<StructureFactorJvpResult, StructureFactorBatchError> calculate_structure_factor_jvp_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    std::span<const double> tangent, const execution::ExecutionContext& context);

// Runs on the calling thread whatever the context.
std::expected<StructureFactorVjpResult, StructureFactorBatchError>
calculate_structure_factor_intensity_vjp_with_context(const UnitCell& cell, const SpaceGroup& space_group,
                                                      const StructureFactorBatch& batch,
                                                      std::span<const double> weights,
                                                      const execution::ExecutionContext& context);

void evaluate_dense_reflection(const ValidatedStructure& validated, std::size_t reflection,
                               StructureFactorDenseResult& result,
                               std::optional<std::span<const bool>> selection);
void evaluate_jvp_reflection(const ValidatedStructure& validated, std::size_t reflection,
                             std::span<const double> tangent, StructureFactorJvpResult& result);

}  // namespace velkarinth::crystallography
