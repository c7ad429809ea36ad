// Derivatives of the CW structural pattern with respect to the phase's
// structure parameters (5N + 7: a, b, c, α, β, γ; x, y, z per site; the
// occupancies; the U_iso; the scale): the selected dense Jacobian, the
// Jacobian-vector product and the vector-Jacobian product, chained from the
// structure-factor intensity derivatives and the cell derivatives of the peak
// positions through the two local columns stored per window sample.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/structural_pattern.hpp"

namespace velkarinth::engine {

struct StructuralPatternDenseResult {
  StructuralPatternResult pattern;
  std::vector<double> jacobian;  // parameter k, sample j at k·n + j
  std::size_t parameter_count = 0;
};

struct StructuralPatternJvpResult {
  StructuralPatternResult pattern;
  std::vector<double> pattern_tangent;    // per sample
  std::vector<double> intensity_tangent;  // per reflection
  std::vector<double> two_theta_tangent;  // per reflection
};

struct StructuralPatternVjpResult {
  StructuralPatternResult pattern;
  std::vector<double> gradient;  // per structure parameter
};

// `selection`, when given, has one flag per structure parameter; unselected
// rows stay zero. The only calculation that uses the preparation cache.
std::expected<StructuralPatternDenseResult, StructuralPatternError> calculate_structural_pattern_selected_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context,
    std::optional<std::span<const bool>> selection, StructuralPreparationCache* cache);

std::expected<StructuralPatternJvpResult, StructuralPatternError> calculate_structural_pattern_jvp_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> tangent,
    const execution::ExecutionContext& context);

// The weights (one per grid sample, finite) are checked before anything else.
std::expected<StructuralPatternVjpResult, StructuralPatternError> calculate_structural_pattern_vjp_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> sample_weights,
    const execution::ExecutionContext& context);

}  // namespace velkarinth::engine
