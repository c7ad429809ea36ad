// Powder structure factors: the calculators of structure_factor and
// structure_factor_derivatives with the squared modulus, the intensity and
// the intensity derivatives averaged over the Friedel pair h, −h. A second
// run with conjugated scattering values f′ − i·f″ gives the mate; it is made
// only for a group without inversion and some non-zero imaginary scattering
// value or derivative. Re F, Im F and their derivatives stay those of h.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crystallography/structure_factor.hpp"
#include "crystallography/structure_factor_derivatives.hpp"

namespace velkarinth::crystallography {

// Sign-flipped copies (0.0 becomes −0.0) of the batch's imaginary lists.
struct ConjugateScattering {
  std::vector<double> scattering_imag;
  std::vector<double> d_scattering_imag_d_s;
};

std::expected<StructureFactorValues, StructureFactorBatchError> calculate_powder_structure_factor_values_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    const execution::ExecutionContext& context);

std::expected<StructureFactorDenseResult, StructureFactorBatchError>
calculate_powder_structure_factor_selected_with_context(const UnitCell& cell, const SpaceGroup& space_group,
                                                        const StructureFactorBatch& batch,
                                                        const execution::ExecutionContext& context,
                                                        std::optional<std::span<const bool>> selection);

std::expected<StructureFactorDenseResult, StructureFactorBatchError>
calculate_powder_structure_factor_dense_with_context(const UnitCell& cell, const SpaceGroup& space_group,
                                                     const StructureFactorBatch& batch,
                                                     const execution::ExecutionContext& context);

// The values and the selected Jacobians of several batches (the wavelength
// components of one phase), each exactly what the one-batch calculator gives
// it; batches that differ only in multiplicities, corrections and scale share
// one evaluation of F, and of its mate's. The list is empty only when it
// cannot be allocated.
std::vector<std::expected<StructureFactorValues, StructureFactorBatchError>>
calculate_powder_structure_factor_values_shared(const UnitCell& cell, const SpaceGroup& space_group,
                                                std::span<const StructureFactorBatch> batches,
                                                const execution::ExecutionContext& context);

std::vector<std::expected<StructureFactorDenseResult, StructureFactorBatchError>>
calculate_powder_structure_factor_selected_shared(const UnitCell& cell, const SpaceGroup& space_group,
                                                  std::span<const StructureFactorBatch> batches,
                                                  const execution::ExecutionContext& context,
                                                  std::optional<std::span<const bool>> selection);

std::expected<StructureFactorJvpResult, StructureFactorBatchError> calculate_powder_structure_factor_jvp_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    std::span<const double> tangent, const execution::ExecutionContext& context);

std::expected<StructureFactorVjpResult, StructureFactorBatchError>
calculate_powder_structure_factor_intensity_vjp_with_context(const UnitCell& cell, const SpaceGroup& space_group,
                                                             const StructureFactorBatch& batch,
                                                             std::span<const double> weights,
                                                             const execution::ExecutionContext& context);

}  // namespace velkarinth::crystallography
